#include "source-inspector/source_package.h"

#include <stdexcept>

namespace morve {

namespace {

[[noreturn]] void malformed(const std::string& key) {
  throw std::invalid_argument("package record: \"" + key + "\" missing or of the wrong type");
}

const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) malformed(key);
  return object.at(key);
}

std::string text(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_string()) malformed(key);
  return value.get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, const std::string& key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
  return text(object, key);
}

std::uint64_t unsignedCount(const Json& object, const std::string& key) {
  const auto value = readStrictUnsigned(member(object, key));
  if (!value) malformed(key);
  return *value;
}

}  // namespace

Json SourceCapacityEntry::toJson() const {
  return {{"path", path}, {"type", type}, {"size_bytes", size_bytes}};
}

SourceCapacityEntry SourceCapacityEntry::fromJson(const Json& object) {
  return {text(object, "path"), text(object, "type"), unsignedCount(object, "size_bytes")};
}

Json SourcePackage::toJson() const {
  Json object = {{"sourceId", sourceId},         {"displayName", displayName},
                 {"packageIdentity", packageIdentity}, {"provider", provider},
                 {"sourcePath", sourcePath},     {"relativeRoot", relativeRoot},
                 {"bytes", bytes},               {"fileCount", fileCount},
                 {"assetIDs", assetIDs}};
  if (mediaIdentity) object["mediaIdentity"] = *mediaIdentity;
  if (generation) object["generation"] = *generation;
  if (capacityEntries) {
    Json entries = Json::array();
    for (const auto& entry : *capacityEntries) entries.push_back(entry.toJson());
    object["capacityEntries"] = std::move(entries);
  }
  return object;
}

SourcePackage SourcePackage::fromJson(const Json& object) {
  SourcePackage package;
  package.sourceId = text(object, "sourceId");
  package.displayName = text(object, "displayName");
  package.packageIdentity = text(object, "packageIdentity");
  package.provider = text(object, "provider");
  package.sourcePath = text(object, "sourcePath");
  package.relativeRoot = text(object, "relativeRoot");
  package.bytes = unsignedCount(object, "bytes");
  const auto fileCount = readStrictSigned(member(object, "fileCount"), INT64_MIN, INT64_MAX);
  if (!fileCount) malformed("fileCount");
  package.fileCount = *fileCount;
  const Json& assets = member(object, "assetIDs");
  if (!assets.is_array()) malformed("assetIDs");
  for (const auto& asset : assets) {
    if (!asset.is_string()) malformed("assetIDs");
    package.assetIDs.push_back(asset.get<std::string>());
  }
  package.mediaIdentity = optionalText(object, "mediaIdentity");
  package.generation = optionalText(object, "generation");
  if (object.contains("capacityEntries") && !object.at("capacityEntries").is_null()) {
    const Json& entries = object.at("capacityEntries");
    if (!entries.is_array()) malformed("capacityEntries");
    std::vector<SourceCapacityEntry> list;
    for (const auto& entry : entries) list.push_back(SourceCapacityEntry::fromJson(entry));
    package.capacityEntries = std::move(list);
  }
  return package;
}

}  // namespace morve

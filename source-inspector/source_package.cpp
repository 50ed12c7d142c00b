/*
 * Turns package records and their capacity entries into JSON and back. A package hands each
 * element of its capacity list to the entry's own conversions, and both decoders read through one
 * helper, so a bad field ends as std::invalid_argument naming its key. Absent optionals are left
 * out on encoding, so they are absent again after decoding.
 */
#include "source-inspector/source_package.h"

#include <stdexcept>

#include "platform/json_fields.h"

namespace morve {

namespace {

// The callback throws instead of returning, so decoding stops at the first bad key and no
// half-filled record reaches the caller.
JsonFields fieldsOf(const Json& object) {
  return JsonFields(object, [](std::string_view key) {
    throw std::invalid_argument("package record: \"" + std::string(key) + "\" missing or of the wrong type");
  });
}

}  // namespace

Json SourceCapacityEntry::toJson() const {
  return {{"path", path}, {"type", type}, {"size_bytes", size_bytes}};
}

SourceCapacityEntry SourceCapacityEntry::fromJson(const Json& object) {
  const JsonFields fields = fieldsOf(object);
  return {fields.text("path"), fields.text("type"), fields.unsignedInteger("size_bytes")};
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
    // Starting from an explicit array makes a present but empty list encode as [], which stays
    // distinct from an absent one.
    Json entries = Json::array();
    for (const auto& entry : *capacityEntries) entries.push_back(entry.toJson());
    object["capacityEntries"] = std::move(entries);
  }
  return object;
}

SourcePackage SourcePackage::fromJson(const Json& object) {
  const JsonFields fields = fieldsOf(object);
  SourcePackage package;
  package.sourceId = fields.text("sourceId");
  package.displayName = fields.text("displayName");
  package.packageIdentity = fields.text("packageIdentity");
  package.provider = fields.text("provider");
  package.sourcePath = fields.text("sourcePath");
  package.relativeRoot = fields.text("relativeRoot");
  package.bytes = fields.unsignedInteger("bytes");
  package.fileCount = fields.signedInteger("fileCount");
  package.assetIDs = fields.texts("assetIDs");
  package.mediaIdentity = fields.optionalText("mediaIdentity");
  package.generation = fields.optionalText("generation");
  if (const Json* entries = jsonPresent(object, "capacityEntries")) {
    // Checked before the loop because a JSON object can be iterated too, and its values would be
    // taken for entries.
    if (!entries->is_array()) fields.refuse("capacityEntries");
    std::vector<SourceCapacityEntry> list;
    // One bad entry ends the whole decode.
    for (const auto& entry : *entries) list.push_back(SourceCapacityEntry::fromJson(entry));
    package.capacityEntries = std::move(list);
  }
  return package;
}

}  // namespace morve

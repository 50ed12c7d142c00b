/*
 * Builds source items for folders and held disks, writes them as JSON and reads them back
 * leniently. The factories set only the members that fit their kind, and toJson() leaves out each
 * optional member that is unset. readLenient() hands the nested parts to the helpers above it and
 * to SourceClassification::ofItem(), and listLenient() runs it over a list. The provider text
 * decides whether a disk entry is read, so it has to be known before that step.
 */
#include "core/protocol/source_item.h"

#include <algorithm>

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

// A missing number becomes 0 and a missing text empty, so afterwards they look the same as a real
// 0 or an empty text. An identity without a source class is not remote().
std::optional<SourceFolderIdentity> folderIdentityOf(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  return SourceFolderIdentity{.filesystemType = jsonText(value, "filesystem_type").value_or(""),
                              .mountPoint = jsonText(value, "mount_point").value_or(""),
                              .mountSource = jsonText(value, "mount_source").value_or(""),
                              .device = jsonUnsigned(value, "st_dev").value_or(0),
                              .inode = jsonUnsigned(value, "st_ino").value_or(0),
                              .mode = jsonUnsigned(value, "st_mode").value_or(0),
                              .fsidHex = jsonText(value, "fsid_hex").value_or(""),
                              .sourceClass = jsonText(value, "source_class").value_or("")};
}

// The state is taken as it stands and not checked against the other members. A location can read
// as "READY" and still have no selection or digest, so isReady() alone does not prove that either
// is there.
std::optional<SourceLocation> locationOf(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const Json* selection = jsonMember(*value, "selection");
  return SourceLocation{.state = jsonText(*value, "state").value_or(""),
                        .selection = selection != nullptr ? folderIdentityOf(*selection) : std::nullopt,
                        .digest = jsonText(*value, "digest"),
                        .reason = jsonText(*value, "reason")};
}

// The list is taken whole or not at all, as a shortened one would pass for a complete count. If
// the second of three entries lacks "size_bytes", the result is nothing, not two entries. That
// holds for a directory too, whose size toJson() also writes. An empty list is a result of its
// own: set, with no entries.
std::optional<std::vector<SourceCapacityEntry>> capacityEntriesOf(const Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<SourceCapacityEntry> entries;
  for (const Json& entry : *value) {
    const std::optional<std::string> path = jsonText(entry, "path");
    const std::optional<std::string> type = jsonText(entry, "type");
    const std::optional<std::int64_t> size = jsonSigned(entry, "size_bytes");
    if (!path || !type || !size) return std::nullopt;
    entries.push_back({.path = *path, .type = *type, .sizeBytes = *size});
  }
  return entries;
}

}  // namespace

SourceFolderIdentity SourceFolderIdentity::of(const V2SourceFilesystemIdentity& identity) {
  return {.filesystemType = identity.filesystem,
          .mountPoint = identity.mountPoint,
          .mountSource = identity.mountSource,
          .device = identity.device,
          .inode = identity.inode,
          .mode = identity.mode,
          .fsidHex = identity.fsidHex(),
          .sourceClass = identity.sourceClass()};
}

Json SourceFolderIdentity::toJson() const {
  return {{"filesystem_type", filesystemType}, {"mount_point", mountPoint}, {"mount_source", mountSource},
          {"st_dev", device},                  {"st_ino", inode},           {"st_mode", mode},
          {"fsid_hex", fsidHex},               {"source_class", sourceClass}};
}

SourceLocation SourceLocation::ready(SourceFolderIdentity selection, std::string digest) {
  return {.state = std::string(kReady), .selection = std::move(selection), .digest = std::move(digest)};
}

SourceLocation SourceLocation::unavailable(std::string reason) {
  return {.state = std::string(kUnavailable), .reason = std::move(reason)};
}

// Unset members are left out, not written as null, so an unavailable location carries just its
// state and reason.
Json SourceLocation::toJson() const {
  Json location{{"state", state}};
  if (selection) location["selection"] = selection->toJson();
  if (digest) location["digest"] = *digest;
  if (reason) location["reason"] = *reason;
  return location;
}

// Leaves the disk, source names, file count and capacity entries unset, so toJson() writes none of
// them for a folder made here.
SourceItem SourceItem::folder(std::string id, std::string name, std::string path, std::uint64_t bytes,
                              SourceClassification classification, SourceLocation location) {
  return {.id = std::move(id),
          .name = std::move(name),
          .provider = std::string(kFolderSource),
          .sourcePath = std::move(path),
          .bytes = bytes,
          .classification = std::move(classification),
          .location = std::move(location)};
}

SourceItem SourceItem::heldDisk(MediaEntry disk, std::string id, std::string name,
                                SourceClassification classification) {
  // The size is read while the entry is still whole, before it is moved into the item, so the
  // item's bytes equal those of its disk.
  const std::uint64_t bytes = disk.bytes;
  return {.id = std::move(id),
          .name = std::move(name),
          .provider = std::string(kExtMediaSource),
          .bytes = bytes,
          .classification = std::move(classification),
          .disk = std::move(disk)};
}

Json SourceItem::toJson() const {
  // The disk's listing entry is the base object and the item's own members are set on top of it.
  // The order matters: where both have a key such as "id" or "name", the item's value replaces the
  // entry's. Starting from the entry later would lose the item's members.
  Json item = disk ? disk->toJson() : Json::object();
  item["id"] = id;
  item["name"] = name;
  item["provider"] = provider;
  if (sourcePath) item["sourcePath"] = *sourcePath;
  if (bytes) item["bytes"] = *bytes;
  if (classification) item["sourceClassification"] = classification->toJson();
  if (location) item["sourceLocation"] = location->toJson();
  if (sourceNames) item["sourceNames"] = *sourceNames;
  if (fileCount) item["fileCount"] = *fileCount;
  // A set but empty list is written as [], which capacityEntriesOf() reads back as set, unlike an
  // absent member.
  if (capacityEntries) {
    Json entries = Json::array();
    for (const SourceCapacityEntry& entry : *capacityEntries) {
      entries.push_back({{"path", entry.path}, {"type", entry.type}, {"size_bytes", entry.sizeBytes}});
    }
    item["capacityEntries"] = std::move(entries);
  }
  return item;
}

std::optional<SourceItem> SourceItem::readLenient(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  SourceItem item{.id = jsonText(value, "id").value_or(""),
                  .name = jsonText(value, "name").value_or(""),
                  .provider = jsonText(value, "provider").value_or(""),
                  .sourcePath = jsonText(value, "sourcePath"),
                  .bytes = jsonUnsigned(value, "bytes"),
                  .classification = SourceClassification::ofItem(value),
                  .location = locationOf(jsonMember(value, "sourceLocation")),
                  .fileCount = jsonSigned(value, "fileCount"),
                  .capacityEntries = capacityEntriesOf(jsonMember(value, "capacityEntries"))};
  // isDisk() looks at the provider filled in just above. The entry is read from the same object as
  // the item, since its members lie beside the item's own and not under a key. For another
  // provider the disk stays unset.
  if (item.isDisk()) item.disk = MediaEntry::readLenient(value);
  if (const Json* names = jsonMember(value, "sourceNames")) item.sourceNames = jsonTexts(*names);
  return item;
}

// Unlike a bad capacity entry, a bad element here costs only itself: [{…}, 5, {…}] gives two
// items, so an item's index need not match its place in the JSON. An empty object still counts as
// an item, with empty id, name and provider.
std::optional<std::vector<SourceItem>> SourceItem::listLenient(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<SourceItem> items;
  for (const Json& element : value) {
    if (std::optional<SourceItem> item = readLenient(element)) items.push_back(std::move(*item));
  }
  return items;
}

Json sourceItemsJson(const std::vector<SourceItem>& items) {
  Json list = Json::array();
  for (const SourceItem& item : items) list.push_back(item.toJson());
  return list;
}

}  // namespace morve::RunnerMessages

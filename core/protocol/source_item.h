// One selected source as the runner's answers carry it in "items": its
// "id", "name" and "provider" ("FolderSource" for a DCP folder,
// "ExtMediaSource" for a source disk), the folder's "sourcePath", the
// source's "bytes", what the runner found of it ("sourceClassification",
// source_classification.h) and, for a folder, where it lies
// ("sourceLocation"). A source disk's item is the disk's listing entry
// (media_entry.h) with these members beside it and, once the disk was
// read, the "sourceNames" of the packages on it. An item may name the
// folder's files itself ("capacityEntries", "fileCount"); the runner names
// none, and the application then counts them from the folder.
//
// The runner writes an item with toJson(); the application reads each item
// once, where the answer arrives, with readLenient().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/media_entry.h"
#include "core/protocol/source_classification.h"
#include "core/source/filesystem_identity.h"
#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

// A folder's filesystem identity as its location's "selection" tells it:
// "filesystem_type", "mount_point", "mount_source", "st_dev", "st_ino",
// "st_mode", "fsid_hex" and "source_class".
struct SourceFolderIdentity {
  std::string filesystemType;
  std::string mountPoint;
  std::string mountSource;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t mode = 0;
  std::string fsidHex;
  std::string sourceClass;

  static SourceFolderIdentity of(const V2SourceFilesystemIdentity& identity);
  // A remote share, whose disk the application cannot tell.
  bool remote() const { return sourceClass == "REMOTE_SMB" || sourceClass == "REMOTE_NFS"; }
  Json toJson() const;
  bool operator==(const SourceFolderIdentity&) const = default;
};

// Where a folder lies: "state" "READY" with the folder's identity as
// "selection" and its "digest", or "UNAVAILABLE" with the "reason" the
// identity could not be taken.
struct SourceLocation {
  static constexpr std::string_view kReady = "READY";
  static constexpr std::string_view kUnavailable = "UNAVAILABLE";

  std::string state;
  std::optional<SourceFolderIdentity> selection;
  std::optional<std::string> digest;
  std::optional<std::string> reason;

  static SourceLocation ready(SourceFolderIdentity selection, std::string digest);
  static SourceLocation unavailable(std::string reason);
  bool isReady() const { return state == kReady; }
  Json toJson() const;
  bool operator==(const SourceLocation&) const = default;
};

// One file or folder below a source folder, as the capacity check counts
// it: its "path", its "type" ("regular_file", "directory" or "other") and,
// for a file, its "size_bytes".
struct SourceCapacityEntry {
  std::string path;
  std::string type;
  std::int64_t sizeBytes = 0;
  bool operator==(const SourceCapacityEntry&) const = default;
};

struct SourceItem {
  static constexpr std::string_view kFolderSource = "FolderSource";
  static constexpr std::string_view kExtMediaSource = "ExtMediaSource";

  std::string id;
  std::string name;
  std::string provider;
  std::optional<std::string> sourcePath;
  std::optional<std::uint64_t> bytes;
  std::optional<SourceClassification> classification;
  std::optional<SourceLocation> location;
  // A source disk's listing entry, whose members the item carries beside
  // its own.
  std::optional<MediaEntry> disk;
  std::optional<std::vector<std::string>> sourceNames;
  std::optional<std::int64_t> fileCount;
  std::optional<std::vector<SourceCapacityEntry>> capacityEntries;

  // A folder the runner checked, and a source disk it holds.
  static SourceItem folder(std::string id, std::string name, std::string path, std::uint64_t bytes,
                           SourceClassification classification, SourceLocation location);
  static SourceItem heldDisk(MediaEntry disk, std::string id, std::string name, SourceClassification classification);

  bool isFolder() const { return provider == kFolderSource; }
  bool isDisk() const { return provider == kExtMediaSource; }
  // The folder's path, for a folder source that names one.
  const std::string* folderPath() const { return isFolder() && sourcePath ? &*sourcePath : nullptr; }

  Json toJson() const;
  // The item as the application takes it: nothing for a value that is no
  // object. A member out of its form counts as missing: "id", "name" and
  // "provider" empty unless text, "sourcePath" and "bytes" unset unless a
  // text and an unsigned number, "sourceClassification" as ofItem() reads
  // it, "sourceLocation" unset unless an object (its "state" empty unless
  // text, its "selection" unset unless an object, each of the selection's
  // members empty or 0 unless of its form, "digest" and "reason" unset
  // unless text), "sourceNames" unset unless a list of texts, "fileCount"
  // unset unless a signed number, and "capacityEntries" unset unless a
  // list of objects each with a text "path" and "type" and a signed
  // "size_bytes". A source disk's entry is
  // read as the listing reads it (MediaEntry::readLenient).
  static std::optional<SourceItem> readLenient(const Json& value);
  // Each item of a list; nothing when `value` is no list. An element that
  // is no object is left out.
  static std::optional<std::vector<SourceItem>> listLenient(const Json& value);
  bool operator==(const SourceItem&) const = default;
};

// The items of a list, as their writer writes them.
Json sourceItemsJson(const std::vector<SourceItem>& items);

}  // namespace morve::RunnerMessages

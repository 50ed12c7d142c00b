// What the source inspector knows about one DCP package, and each directory
// and file of it as the capacity model counts them. Value records; their
// JSON keys are the field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

struct SourceCapacityEntry {
  std::string path;  // the folder's name, or that name, "/" and a path below it
  std::string type;  // "directory" or "regular_file"
  std::uint64_t size_bytes = 0;
  bool operator==(const SourceCapacityEntry&) const = default;

  Json toJson() const;
  // Requires the three keys with their types; throws std::invalid_argument.
  static SourceCapacityEntry fromJson(const Json& object);
};

struct SourcePackage {
  std::string sourceId;
  std::string displayName;
  std::string packageIdentity;
  std::string provider;
  std::string sourcePath;
  std::string relativeRoot;
  std::uint64_t bytes = 0;
  std::int64_t fileCount = 0;
  std::vector<std::string> assetIDs;
  std::optional<std::string> mediaIdentity;
  std::optional<std::string> generation;
  std::optional<std::vector<SourceCapacityEntry>> capacityEntries;
  bool operator==(const SourcePackage&) const = default;

  // The nine fixed keys always; the optional ones only when present.
  Json toJson() const;
  // Requires the nine fixed keys with their types; the optional ones may be
  // missing or null. Throws std::invalid_argument.
  static SourcePackage fromJson(const Json& object);
};

}  // namespace morve

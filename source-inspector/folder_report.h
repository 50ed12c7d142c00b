// The summary of one inspected DCP folder, and one DCP source as the source
// manifest and the source set validator handle it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

struct DCPFolderReport {
  std::string url;  // the inspected folder's path
  std::string name;
  std::uint64_t byteCount = 0;
  bool hasAssetmap = false;
  bool hasVolindex = false;
  std::int64_t cplCount = 0;
  std::int64_t pklCount = 0;
  std::int64_t mxfCount = 0;
  std::int64_t fileCount = 0;
  std::vector<std::string> cplFiles;
  std::vector<std::string> pklFiles;
  std::vector<std::string> mxfFiles;
  std::vector<std::string> excludedItems;
  std::vector<std::string> markerConflicts;
  // The walk stopped at one of its bounds (depth, entries): the counts and
  // lists cover only what it saw.
  bool walkIncomplete = false;

  static const std::string volumeIndexCompatibilityMessage;
  static const std::string walkIncompleteMessage;

  // `byteCount` in decimal units ("1.5 MB").
  std::string displaySize() const;
  std::vector<std::string> warnings() const;
};

struct DCPSourceItem {
  std::string id;
  std::string sourcePath;
  std::string displayName;
  std::string folderName;
  std::string destinationRelativePath;
  std::uint64_t sizeBytes = 0;
  std::int64_t fileCount = 0;
  bool assetmapPresent = false;
  bool volindexPresent = false;
  std::vector<std::string> cplFiles;
  std::vector<std::string> pklFiles;
  std::vector<std::string> mxfFiles;
  std::string validationSummary;
  std::optional<std::string> addedAt;
  std::optional<std::vector<std::string>> markerConflicts;
  bool operator==(const DCPSourceItem&) const = default;

  // A folder placed at the destination under its own name.
  static DCPSourceItem single(const DCPFolderReport& report, const std::optional<std::string>& addedAt);
  // "source-" and hexadecimal digits derived from the SHA-256 of the two
  // texts: the same in every run and on every machine, never negative.
  static std::string stableID(const std::string& sourcePath, const std::string& destinationRelativePath);
  std::optional<std::string> volumeIndexCompatibilityNotice() const;

  Json toJson() const;
  // Throws std::invalid_argument for a missing required member or a wrong type.
  static DCPSourceItem fromJson(const Json& object);
};

}  // namespace morve

// A set of DCP sources meant to go together onto one target: checked
// (non-empty DCP-like folders, no shared source path or destination name, no
// source inside another, agreeing marker aliases, a total that fits), with
// the sources normalised on the way; and the source manifest that records
// such a set.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "source-inspector/folder_report.h"

namespace morve {

struct DCPSourceSetValidationIssue {
  enum class Code {
    duplicateSourcePath,
    duplicateDestinationName,
    nestedSourcePath,
    nonDCPLikeFolder,
    emptyOrUnreadableFolder,
    totalSizeOverflow,
    ambiguousMarkers,
  };
  Code code;
  std::string message;
  std::optional<std::string> sourcePath;
  bool operator==(const DCPSourceSetValidationIssue&) const = default;
};

// The case's own name.
const char* name(DCPSourceSetValidationIssue::Code code);

struct DCPSourceSetValidationResult {
  std::vector<DCPSourceItem> items;
  std::vector<DCPSourceSetValidationIssue> issues;
  bool isValid() const { return issues.empty(); }
  // The items' sizes summed, held at the largest 64-bit count.
  std::uint64_t totalSizeBytes() const;
};

struct DCPSourceSetValidator {
  DCPSourceSetValidator() = delete;
  static DCPSourceSetValidationResult validate(const std::vector<DCPSourceItem>& items,
                                               std::optional<std::uint64_t> maximumTotalBytes = std::nullopt);
  static std::uint64_t totalSizeBytes(const std::vector<DCPSourceItem>& items);
  // One line per item, sorted by destination in an order that is the same
  // in every locale, so two sets compare alike everywhere.
  static std::string canonicalIdentityInput(const std::vector<DCPSourceItem>& items);
  static bool sourceSetMatches(const std::vector<DCPSourceItem>& a, const std::vector<DCPSourceItem>& b);

  static DCPSourceItem normalized(const DCPSourceItem& item);
  // Absolute (a relative path taken against the current folder), without
  // ".", "..", repeated or trailing "/"; the file system is not consulted.
  static std::string normalizedPath(const std::string& path);
  static bool looksLikeDCP(const DCPSourceItem& item);
  static bool pathsAreNested(const std::string& a, const std::string& b);
  // Case ignored, digit runs by their value, then the texts themselves:
  // a total order that does not depend on the locale.
  static bool precedesAsFileName(const std::string& a, const std::string& b);
};

enum class DCPSourceManifestMode { single, multiple };

struct DCPSourceManifestItem {
  std::string id;
  std::string sourcePath;
  std::string displayName;
  std::string folderName;
  std::string destinationRelativePath;
  std::uint64_t sizeBytes = 0;
  std::string validationSummary;
  bool operator==(const DCPSourceManifestItem&) const = default;

  static DCPSourceManifestItem from(const DCPSourceItem& item);
};

struct DCPSourceManifest {
  std::int64_t schemaVersion = 1;
  DCPSourceManifestMode sourceMode = DCPSourceManifestMode::single;
  std::string createdBy;
  std::string createdAt;
  std::uint64_t totalSizeBytes = 0;
  std::vector<DCPSourceManifestItem> items;
  bool operator==(const DCPSourceManifest&) const = default;

  static DCPSourceManifest make(const std::vector<DCPSourceItem>& items, std::time_t createdAt = std::time(nullptr),
                                const std::string& createdBy = "QEL DCP Morve");
  Json toJson() const;
  // Pretty-printed, keys sorted, "/" not escaped, no final line feed.
  std::string encodedData() const;
  // Replaces `path` whole or not at all.
  void write(const std::string& path) const;
  // Throws std::invalid_argument for a missing key, a wrong type or an unknown mode.
  static DCPSourceManifest fromJson(const Json& object);
};

}  // namespace morve

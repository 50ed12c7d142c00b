/*
 * Checks a set of DCP sources, derives a text that identifies the set, and records the set as a
 * JSON manifest. Validation first normalises every item and then collects issues without stopping
 * at the first, so its result carries both the cleaned items and everything found. The manifest is
 * built from those cleaned items, and the identity text normalises its input in the same way.
 * Names and paths are compared in composed form, and size sums are held at the largest 64-bit
 * value instead of wrapping round.
 */
#include "source-inspector/source_set.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "core/dcp/dcp_xml.h"
#include "platform/unicode.h"

namespace morve {

namespace {

constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();

// Composed form, so canonically equivalent texts compare equal; text that is
// not UTF-8 stays as it is.
std::string composed(const std::string& text) {
  // The fallback keeps validation going: a name that cannot be composed is compared by its bytes
  // instead of ending the check with an exception.
  try {
    return toNfc(text);
  } catch (const std::exception&) {
    return text;
  }
}

std::string trimmed(const std::string& text) {
  // Unicode white space and line breaks at both ends.
  std::string out = text;
  try {
    out = trimWhitespaceAndNewlines(text);
  } catch (const std::exception&) {
    // Text that is not UTF-8 stays as it is, as in composed().
  }
  return out;
}

std::string lowered(const std::string& text) {
  try {
    return toLowerDefault(text);
  } catch (const std::exception&) {
    return text;
  }
}

}  // namespace

const char* name(DCPSourceSetValidationIssue::Code code) {
  using Code = DCPSourceSetValidationIssue::Code;
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a code is added. The empty text after the switch is for a value outside the enumeration.
  switch (code) {
    case Code::duplicateSourcePath: return "duplicateSourcePath";
    case Code::duplicateDestinationName: return "duplicateDestinationName";
    case Code::nestedSourcePath: return "nestedSourcePath";
    case Code::nonDCPLikeFolder: return "nonDCPLikeFolder";
    case Code::emptyOrUnreadableFolder: return "emptyOrUnreadableFolder";
    case Code::totalSizeOverflow: return "totalSizeOverflow";
    case Code::ambiguousMarkers: return "ambiguousMarkers";
  }
  return "";
}

std::uint64_t DCPSourceSetValidationResult::totalSizeBytes() const {
  std::uint64_t total = 0;
  // The test subtracts instead of adding, because the sum itself could wrap. With 5 left below the
  // maximum, an item of 7 sets the total to the maximum, and every later item leaves it there.
  for (const auto& item : items) total = item.sizeBytes > kMaxTotal - total ? kMaxTotal : total + item.sizeBytes;
  return total;
}

std::string DCPSourceSetValidator::normalizedPath(const std::string& path) {
  std::filesystem::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ignored;
    // The overload with an error code does not throw when the current folder cannot be read; it
    // yields an empty path, and the result then stays relative.
    absolute = std::filesystem::current_path(ignored) / absolute;
  }
  // Purely textual: "/a/link/../b" becomes "/a/b" even where "link" is a symbolic link to another
  // place. The loop that follows drops trailing slashes but keeps the root "/" whole.
  std::string normal = absolute.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

DCPSourceItem DCPSourceSetValidator::normalized(const DCPSourceItem& item) {
  DCPSourceItem copy = item;
  copy.sourcePath = normalizedPath(item.sourcePath);
  copy.displayName = trimmed(item.displayName);
  copy.folderName = trimmed(item.folderName);
  copy.destinationRelativePath = trimmed(item.destinationRelativePath);
  return copy;
}

bool DCPSourceSetValidator::looksLikeDCP(const DCPSourceItem& item) {
  // All four kinds of marker are needed; a volume index is not asked for.
  return item.assetmapPresent && !item.cplFiles.empty() && !item.pklFiles.empty() && !item.mxfFiles.empty();
}

bool DCPSourceSetValidator::pathsAreNested(const std::string& a, const std::string& b) {
  const auto strip = [](std::string path) {
    path = composed(normalizedPath(path));
    const auto first = path.find_first_not_of('/');
    if (first == std::string::npos) return std::string();
    return path.substr(first, path.find_last_not_of('/') - first + 1);
  };
  // Both paths lose their outer slashes, so "/a/DCP/" and "/a/DCP" become the same "a/DCP". Equal
  // paths are not nested; validate() reports those as duplicates.
  const std::string first = strip(a), second = strip(b);
  if (first.empty() || second.empty() || first == second) return false;
  // The added "/" limits the match to whole folder names: "a/DCP" contains "a/DCP/x" but not
  // "a/DCP2".
  return first.starts_with(second + "/") || second.starts_with(first + "/");
}

// Issues come in a fixed order: those of each item in input order, then nested pairs, then the
// configured maximum. One item can raise several, and its position in result.items is its position
// in the input.
DCPSourceSetValidationResult DCPSourceSetValidator::validate(const std::vector<DCPSourceItem>& input,
                                                             std::optional<std::uint64_t> maximumTotalBytes) {
  using Code = DCPSourceSetValidationIssue::Code;
  DCPSourceSetValidationResult result;
  for (const auto& item : input) result.items.push_back(normalized(item));
  std::uint64_t total = 0;
  std::set<std::string> sources, destinations;
  for (const auto& item : result.items) {
    if (item.sourcePath.empty() || item.destinationRelativePath.empty() || item.fileCount <= 0) {
      result.issues.push_back({Code::emptyOrUnreadableFolder, "DCP source item is empty or unreadable.", item.sourcePath});
    }
    // The item is entered even if it has other issues, so a later item with the same path is the
    // one reported. Three equal paths give two issues, for the second and the third.
    if (!sources.insert(composed(normalizedPath(item.sourcePath))).second) {
      result.issues.push_back({Code::duplicateSourcePath, "Duplicate DCP source path.", item.sourcePath});
    }
    // Lower case makes "Feature" and "FEATURE" collide, since they could not stand side by side on
    // a target that ignores case.
    if (!destinations.insert(composed(lowered(trimmed(item.destinationRelativePath)))).second) {
      result.issues.push_back(
          {Code::duplicateDestinationName, "Duplicate media-root destination folder name.", item.sourcePath});
    }
    // Conflicting markers take the place of the marker check, so an item gets one of these two
    // issues at most. Conflicts "A" and "B" are shown as "A, B".
    if (item.markerConflicts && !item.markerConflicts->empty()) {
      std::string names;
      for (const auto& conflict : *item.markerConflicts) names += (names.empty() ? "" : ", ") + conflict;
      result.issues.push_back({Code::ambiguousMarkers,
                               "DCP source has conflicting or unreadable " + names +
                                   " aliases. Marker aliases must be byte-identical; review the source package.",
                               item.sourcePath});
    } else if (!looksLikeDCP(item)) {
      result.issues.push_back(
          {Code::nonDCPLikeFolder, "DCP source item does not contain the expected DCP markers.", item.sourcePath});
    }
    if (item.sizeBytes > kMaxTotal - total) {
      result.issues.push_back({Code::totalSizeOverflow, "Total DCP source size overflow.", item.sourcePath});
      // Once held at the maximum, the total leaves no room, so every later item with a size above
      // zero is reported as an overflow as well.
      total = kMaxTotal;
    } else {
      total += item.sizeBytes;
    }
  }
  for (std::size_t i = 0; i < result.items.size(); ++i) {
    // Starting at i + 1 visits each pair once, since nesting is tested in both directions. The
    // issue names the earlier item, whether it is the outer or the inner folder.
    for (std::size_t j = i + 1; j < result.items.size(); ++j) {
      if (pathsAreNested(result.items[i].sourcePath, result.items[j].sourcePath)) {
        result.issues.push_back({Code::nestedSourcePath, "DCP source paths must not contain each other.",
                                 result.items[i].sourcePath});
      }
    }
  }
  // A total equal to the maximum passes. The issue carries no source path, because the excess
  // belongs to the set and not to one item.
  if (maximumTotalBytes && total > *maximumTotalBytes) {
    result.issues.push_back(
        {Code::totalSizeOverflow, "Total DCP source size exceeds the configured maximum.", std::nullopt});
  }
  return result;
}

std::uint64_t DCPSourceSetValidator::totalSizeBytes(const std::vector<DCPSourceItem>& items) {
  // The issues are dropped here: an invalid set still has a total, and normalising does not change
  // sizes.
  return validate(items).totalSizeBytes();
}

// Walks both lowered texts in step, taking a run of digits as one number and anything else byte by
// byte. "Reel2" precedes "reel10", because 2 is less than 10.
bool DCPSourceSetValidator::precedesAsFileName(const std::string& a, const std::string& b) {
  const std::string x = composed(lowered(a)), y = composed(lowered(b));
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    const bool digitX = std::isdigit(static_cast<unsigned char>(x[i])) != 0;
    const bool digitY = std::isdigit(static_cast<unsigned char>(y[j])) != 0;
    if (digitX && digitY) {
      std::size_t endX = i, endY = j;
      while (endX < x.size() && std::isdigit(static_cast<unsigned char>(x[endX]))) ++endX;
      while (endY < y.size() && std::isdigit(static_cast<unsigned char>(y[endY]))) ++endY;
      // By value: leading zeros aside, the longer run is larger.
      std::string runX = x.substr(i, endX - i), runY = y.substr(j, endY - j);
      // A run of zeros alone has no other digit, so the search gives npos; the limit to the run's
      // length then erases it to empty, the smallest value.
      runX.erase(0, std::min(runX.find_first_not_of('0'), runX.size()));
      runY.erase(0, std::min(runY.find_first_not_of('0'), runY.size()));
      // With the zeros gone, runs of equal length compare as text just as they do by value. No
      // conversion to an integer is made, so long runs cannot overflow.
      if (runX.size() != runY.size()) return runX.size() < runY.size();
      if (runX != runY) return runX < runY;
      // Equal values may differ in length, as in "007" and "7", so each side moves past its own
      // run.
      i = endX;
      j = endY;
      continue;
    }
    if (x[i] != y[j]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[j]);
    ++i;
    ++j;
  }
  // At least one text is used up here; the one with something left comes later.
  if ((x.size() - i) != (y.size() - j)) return (x.size() - i) < (y.size() - j);
  // Separates texts that differ only in case, leading zeros or composition, so that two different
  // names never tie.
  return a < b;
}

// Ids, display names, folder names and summaries are left out, and marker files count by number
// only. Two sets that differ in nothing else therefore match in sourceSetMatches().
std::string DCPSourceSetValidator::canonicalIdentityInput(const std::vector<DCPSourceItem>& input) {
  std::vector<DCPSourceItem> items;
  for (const auto& item : input) items.push_back(normalized(item));
  // Sorting makes the order of selection irrelevant for different destinations; items with the
  // very same destination text keep their input order.
  std::stable_sort(items.begin(), items.end(), [](const DCPSourceItem& a, const DCPSourceItem& b) {
    return precedesAsFileName(a.destinationRelativePath, b.destinationRelativePath);
  });
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += '\n';
    text += item.destinationRelativePath + "|" + normalizedPath(item.sourcePath) + "|" +
            std::to_string(item.sizeBytes) + "|" + std::to_string(item.fileCount) + "|" + "assetmap=" +
            (item.assetmapPresent ? "1" : "0") + "|" + "volindex=" + (item.volindexPresent ? "1" : "0") + "|" +
            "cpl=" + std::to_string(item.cplFiles.size()) + "|" + "pkl=" + std::to_string(item.pklFiles.size()) +
            "|" + "mxf=" + std::to_string(item.mxfFiles.size());
  }
  return text;
}

bool DCPSourceSetValidator::sourceSetMatches(const std::vector<DCPSourceItem>& a, const std::vector<DCPSourceItem>& b) {
  return canonicalIdentityInput(a) == canonicalIdentityInput(b);
}

DCPSourceManifestItem DCPSourceManifestItem::from(const DCPSourceItem& item) {
  return {item.id,          item.sourcePath, item.displayName,      item.folderName,
          item.destinationRelativePath, item.sizeBytes, item.validationSummary};
}

DCPSourceManifest DCPSourceManifest::make(const std::vector<DCPSourceItem>& items, std::time_t createdAt,
                                          const std::string& createdBy) {
  DCPSourceManifest manifest;
  // The issues are not consulted, so a set that fails validation still yields a manifest.
  const auto validated = DCPSourceSetValidator::validate(items);
  // An empty list counts as single, like a list of one.
  manifest.sourceMode = items.size() >= 2 ? DCPSourceManifestMode::multiple : DCPSourceManifestMode::single;
  manifest.createdAt = iso8601Utc(createdAt);
  manifest.totalSizeBytes = DCPSourceSetValidator::totalSizeBytes(items);
  // The validated items are recorded, so the manifest holds normalised paths and trimmed names,
  // not the caller's spelling.
  for (const auto& item : validated.items) manifest.items.push_back(DCPSourceManifestItem::from(item));
  manifest.schemaVersion = 1;
  manifest.createdBy = createdBy;
  return manifest;
}

Json DCPSourceManifest::toJson() const {
  Json list = Json::array();
  for (const auto& item : items) {
    list.push_back({{"id", item.id},
                    {"source_path", item.sourcePath},
                    {"display_name", item.displayName},
                    {"folder_name", item.folderName},
                    {"destination_relative_path", item.destinationRelativePath},
                    {"size_bytes", item.sizeBytes},
                    {"validation_summary", item.validationSummary}});
  }
  return {{"schema_version", schemaVersion},
          {"source_mode", sourceMode == DCPSourceManifestMode::multiple ? "multiple" : "single"},
          {"created_by", createdBy},
          {"created_at", createdAt},
          {"total_size_bytes", totalSizeBytes},
          {"items", list}};
}

std::string DCPSourceManifest::encodedData() const { return toJson().dump(2); }

void DCPSourceManifest::write(const std::string& path) const {
  publishFile(path, asBytes(encodedData()), IfExists::replace, {.mode = 0644});
}

namespace {

JsonFields fieldsOf(const Json& object) {
  return JsonFields(object, [](std::string_view key) {
    throw std::invalid_argument("source manifest: \"" + std::string(key) + "\" missing or of the wrong type");
  });
}

}  // namespace

// Reads the stored values as they stand: the total is not summed again from the items, and the
// mode is not derived from their number.
DCPSourceManifest DCPSourceManifest::fromJson(const Json& object) {
  const JsonFields fields = fieldsOf(object);
  DCPSourceManifest manifest;
  manifest.schemaVersion = fields.signedInteger("schema_version");
  const std::string mode = fields.text("source_mode");
  // Checked before the conversion below, which would turn any unknown word into single.
  if (mode != "single" && mode != "multiple") fields.refuse("source_mode");
  manifest.sourceMode = mode == "multiple" ? DCPSourceManifestMode::multiple : DCPSourceManifestMode::single;
  manifest.createdBy = fields.text("created_by");
  manifest.createdAt = fields.text("created_at");
  manifest.totalSizeBytes = fields.unsignedInteger("total_size_bytes");
  const Json& items = fields.member("items");
  if (!items.is_array()) fields.refuse("items");
  for (const auto& item : items) {
    // Each item gets its own reader with the same callback, so a bad item is reported by its key,
    // without its position in the list.
    const JsonFields entry = fieldsOf(item);
    manifest.items.push_back({entry.text("id"), entry.text("source_path"), entry.text("display_name"),
                              entry.text("folder_name"), entry.text("destination_relative_path"),
                              entry.unsignedInteger("size_bytes"), entry.text("validation_summary")});
  }
  return manifest;
}

}  // namespace morve

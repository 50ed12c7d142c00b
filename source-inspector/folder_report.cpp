/*
 * Turns the result of a folder inspection into display text, warnings and a source item that can
 * be stored as JSON. A report becomes an item through single, which copies its counts and lists,
 * derives the id and reduces the warnings to one word. toJson and fromJson use the same member
 * names, so a member added to one must be added to the other. Optional members are written only
 * when set, which keeps unset apart from empty.
 */
#include "source-inspector/folder_report.h"

#include <cstdio>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

const std::string DCPFolderReport::volumeIndexCompatibilityMessage =
    "No usable Volume Index was recognized. This does not by itself prevent DCP recognition. Some delivery "
    "profiles expect a valid Volume Index; confirm the destination's requirements.";
const std::string DCPFolderReport::walkIncompleteMessage =
    "The folder is too large or too deep to inspect completely; its counts are incomplete";

std::string DCPFolderReport::displaySize() const {
  char text[64];
  const double bytes = static_cast<double>(byteCount);
  // The unit is chosen on the integer count, and double serves only for the printed figure:
  // 1,500,000 falls below the 1,000,000,000 limit and prints as "1.5 MB".
  if (byteCount == 0) return "Zero KB";
  if (byteCount < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(byteCount));
  } else if (byteCount < 1'000'000) {
    std::snprintf(text, sizeof text, "%.0f KB", bytes / 1e3);
  } else if (byteCount < 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  } else if (byteCount < 1'000'000'000'000ULL) {
    std::snprintf(text, sizeof text, "%.2f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.2f TB", bytes / 1e12);
  }
  return text;
}

// An empty list is what single records as "ok", so any warning added here also changes the summary
// of new items.
std::vector<std::string> DCPFolderReport::warnings() const {
  std::vector<std::string> list;
  if (!hasAssetmap) list.push_back("ASSETMAP not found");
  if (!hasVolindex) list.push_back(volumeIndexCompatibilityMessage);
  if (cplCount == 0) list.push_back("CPL XML not found by filename");
  if (pklCount == 0) list.push_back("PKL XML not found by filename");
  if (mxfCount == 0) list.push_back("MXF files not found");
  if (!excludedItems.empty()) {
    list.push_back(std::to_string(excludedItems.size()) + " macOS metadata item(s) will be excluded");
  }
  if (walkIncomplete) list.push_back(walkIncompleteMessage);
  return list;
}

std::string DCPSourceItem::stableID(const std::string& sourcePath, const std::string& destinationRelativePath) {
  // The separator is escaped in both parts, so no two pairs join alike.
  const auto escaped = [](const std::string& part) {
    std::string out;
    for (const char c : part) {
      // Without escaping, "a|b" with "c" and "a" with "b|c" would both join as "a|b|c"; now they
      // give "a\|b|c" and "a|b\|c". The backslash is escaped too, so that a part ending in one
      // cannot pass for an escaped separator.
      if (c == '\\' || c == '|') out += '\\';
      out += c;
    }
    return out;
  };
  const std::string joined = escaped(sourcePath) + "|" + escaped(destinationRelativePath);
  const auto hash = sha256(asBytes(joined));
  std::uint64_t value = 0;
  // Takes the first eight hash bytes, most significant first. Shifting, rather than copying
  // memory, gives the same number whatever the machine's byte order.
  for (int index = 0; index < 8; ++index) value = (value << 8) | hash[static_cast<std::size_t>(index)];
  // 63 bits: a non-negative 64-bit value, so there is no sign to drop.
  value &= 0x7fff'ffff'ffff'ffffULL;
  char digits[32];
  // There is no zero padding, so the id has at most 16 digits and may have fewer.
  std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(value));
  return std::string("source-") + digits;
}

DCPSourceItem DCPSourceItem::single(const DCPFolderReport& report, const std::optional<std::string>& addedAt) {
  DCPSourceItem item;
  // The id depends on the path and name alone, so a folder inspected again after its contents
  // changed keeps its id.
  item.id = stableID(report.url, report.name);
  item.sourcePath = report.url;
  item.displayName = report.name;
  item.folderName = report.name;
  item.destinationRelativePath = report.name;
  item.sizeBytes = report.byteCount;
  item.fileCount = report.fileCount;
  item.assetmapPresent = report.hasAssetmap;
  item.volindexPresent = report.hasVolindex;
  item.cplFiles = report.cplFiles;
  item.pklFiles = report.pklFiles;
  item.mxfFiles = report.mxfFiles;
  // A marker conflict needs no test of its own: a conflicting marker is reported as not usable,
  // which already gives a warning.
  item.validationSummary = report.warnings().empty() ? "ok" : "warning";
  item.addedAt = addedAt;
  // Left unset when there are no conflicts, so toJson omits the member instead of writing an empty
  // array.
  if (!report.markerConflicts.empty()) item.markerConflicts = report.markerConflicts;
  return item;
}

std::optional<std::string> DCPSourceItem::volumeIndexCompatibilityNotice() const {
  if (volindexPresent) return std::nullopt;
  return DCPFolderReport::volumeIndexCompatibilityMessage;
}

Json DCPSourceItem::toJson() const {
  Json object = {{"id", id},
                 {"sourcePath", sourcePath},
                 {"displayName", displayName},
                 {"folderName", folderName},
                 {"destinationRelativePath", destinationRelativePath},
                 {"sizeBytes", sizeBytes},
                 {"fileCount", fileCount},
                 {"assetmapPresent", assetmapPresent},
                 {"volindexPresent", volindexPresent},
                 {"cplFiles", cplFiles},
                 {"pklFiles", pklFiles},
                 {"mxfFiles", mxfFiles},
                 {"validationSummary", validationSummary}};
  if (addedAt) object["addedAt"] = *addedAt;
  if (markerConflicts) object["markerConflicts"] = *markerConflicts;
  return object;
}

namespace {

// The handler throws, so a bad member ends fromJson with its key in the message and no partly
// filled item is returned.
JsonFields fieldsOf(const Json& object) {
  return JsonFields(object, [](std::string_view key) {
    throw std::invalid_argument("source item: \"" + std::string(key) + "\" missing or of the wrong type");
  });
}

}  // namespace

DCPSourceItem DCPSourceItem::fromJson(const Json& object) {
  const JsonFields fields = fieldsOf(object);
  DCPSourceItem item;
  item.id = fields.text("id");
  item.sourcePath = fields.text("sourcePath");
  item.displayName = fields.text("displayName");
  item.folderName = fields.text("folderName");
  item.destinationRelativePath = fields.text("destinationRelativePath");
  item.sizeBytes = fields.unsignedInteger("sizeBytes");
  item.fileCount = fields.signedInteger("fileCount");
  item.assetmapPresent = fields.flag("assetmapPresent");
  item.volindexPresent = fields.flag("volindexPresent");
  item.cplFiles = fields.texts("cplFiles");
  item.pklFiles = fields.texts("pklFiles");
  item.mxfFiles = fields.texts("mxfFiles");
  item.validationSummary = fields.text("validationSummary");
  item.addedAt = fields.optionalText("addedAt");
  // Presence is tested first because absence is valid here and must leave the optional unset,
  // unlike the required lists above.
  if (jsonPresent(object, "markerConflicts") != nullptr) item.markerConflicts = fields.texts("markerConflicts");
  return item;
}

}  // namespace morve

/*
 * Parses a mount table in the layout of /proc/self/mountinfo, one mount to a line.
 * parseMountTableLine() does the work for both readers of whole texts: parseMountTable() gives up
 * on the first malformed line, while findMountTableEntry() parses only the line whose mount ID
 * matches, so damage elsewhere does not matter to it.
 */
#include "platform/mount_table.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>

#include "platform/canonical_json.h"
#include "platform/lines.h"

namespace morve {
namespace {

// Compares whole entries, so an option that merely contains the wanted text does not count.
bool listsOption(std::string_view options, std::string_view wanted) {
  const std::vector<std::string_view> listed = splitFields(options, ',');
  return std::find(listed.begin(), listed.end(), wanted) != listed.end();
}

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The optional fields start at the seventh.
constexpr std::size_t kOptionalFieldsStart = 6;

}  // namespace

// Turns an escape of a backslash and three octal digits into its byte: \040 is 4 << 3 = 32, a
// blank. A backslash without three such digits after it is kept as it stands.
std::string unescapeMountField(std::string_view field) {
  std::string plain;
  plain.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) && isOctalDigit(field[i + 2]) &&
        isOctalDigit(field[i + 3])) {
      plain.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      plain.push_back(field[i]);
    }
  }
  return plain;
}

std::optional<dev_t> parseDeviceNumber(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The bound of 32 bits lets both numbers be cast to unsigned below without loss.
  const auto major = parseStrictDecimal(text.substr(0, colon), UINT32_MAX);
  const auto minor = parseStrictDecimal(text.substr(colon + 1), UINT32_MAX);
  if (!major || !minor) return std::nullopt;
  return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

std::optional<MountTableEntry> parseMountTableLine(std::string_view line) {
  // Single blanks separate the fields, so an empty field stays one.
  const std::vector<std::string_view> fields = splitFields(line, ' ');
  // Nine fields at least: the six fixed ones, then the "-", the filesystem type and the source.
  if (fields.size() < kOptionalFieldsStart + 3) return std::nullopt;
  // Any number of optional fields may stand before the "-", so it is searched for, and only from
  // the seventh field on, lest an earlier field that is just "-" be taken for it.
  const auto separator = std::find(fields.begin() + kOptionalFieldsStart, fields.end(), std::string_view("-"));
  // Counts the "-" itself, the type and the source. With no "-" the search ends at the end and the
  // count is 0, so this refuses that line too.
  if (fields.end() - separator < 3) return std::nullopt;
  const auto mountID = parseStrictDecimal(fields[0]);
  const auto parentID = parseStrictDecimal(fields[1]);
  const auto device = parseDeviceNumber(fields[2]);
  if (!mountID || !parentID || !device) return std::nullopt;
  // Unescaping comes after the split, so a blank inside a path does not break the fields apart.
  // The options after the source may be absent, hence the bounds check before they are read.
  return MountTableEntry{.mountID = *mountID,
                         .parentID = *parentID,
                         .device = *device,
                         .root = unescapeMountField(fields[3]),
                         .mountPoint = unescapeMountField(fields[4]),
                         .filesystemType = unescapeMountField(*(separator + 1)),
                         .source = unescapeMountField(*(separator + 2)),
                         .writable = listsOption(fields[5], "rw") ||
                                     (separator + 3 < fields.end() && listsOption(*(separator + 3), "rw"))};
}

std::optional<std::vector<MountTableEntry>> parseMountTable(std::string_view text) {
  std::vector<MountTableEntry> entries;
  for (const std::string_view line : splitLines(text)) {
    if (line.empty()) continue;
    std::optional<MountTableEntry> entry = parseMountTableLine(line);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<MountTableEntry> findMountTableEntry(std::string_view text, std::uint64_t mountID) {
  for (const std::string_view line : splitLines(text)) {
    // A first field that is no number gives an empty optional, which equals no ID, so such a line
    // is passed over.
    if (parseStrictDecimal(line.substr(0, line.find(' '))) != mountID) continue;
    // The first match decides: if that line is malformed the answer is nothing, and no later line
    // is tried.
    return parseMountTableLine(line);
  }
  return std::nullopt;
}

}  // namespace morve

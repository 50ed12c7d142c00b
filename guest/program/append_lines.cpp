/*
 * Builds the text that the append phases print: single event lines, hex-coded tool output, and two
 * sorted listings of a file tree that can travel in Base64 between a begin and an end line. It
 * also holds the checks and lookups that text depends on, such as which paths may be listed and
 * which phase belongs to a role. The functions share no mutable state and do no input or output,
 * so the caller gathers the entries and prints the result. Both listings sort their finished rows,
 * so the order in which a tree was walked does not show in them.
 */
#include "guest/program/append_lines.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "guest/program/events.h"
#include "platform/lines.h"

namespace morve::guest::append {

namespace ev = append_events;

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  // Char may be signed, in which case bytes from 0x80 up would be negative and fail the range
  // tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t value = 0;
  // 0xc0 and 0xc1 could only begin overlong two-byte forms, so starting at 0xc2 means the overlong
  // test further down needs no case for length 2.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2, value = first & 0x1f;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3, value = first & 0x0f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4, value = first & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to `length` bytes; a sequence cut off by the end of
  // the text is refused here.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    value = value << 6 | (byte(at + i) & 0x3f);
  }
  // For example, e0 80 af has a well-formed pattern but decodes to 0x2f, which fits in one byte,
  // so it is refused.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xd800 && value <= 0xdfff;
  if (overlong || surrogate || value > 0x10ffff) return 0;
  return length;
}

bool hexOrHyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Anything but a directory gives 'F'; existingMetadataListing turns Kind::other away before asking
// for a letter.
char kindLetter(TreeEntry::Kind kind) { return kind == TreeEntry::Kind::directory ? 'D' : 'F'; }

}  // namespace

// The enumerator's value is used directly as an index into kPhases, so the enum and that table
// must keep the same order.
std::size_t phaseIndex(Phase phase) { return static_cast<std::size_t>(phase); }

std::string_view phaseName(Phase phase) { return append_phase::kPhases.at(phaseIndex(phase)).id; }

std::string_view roleName(Phase phase) { return append_phase::kPhases.at(phaseIndex(phase)).guestRole; }

std::optional<Phase> phaseOfRole(std::string_view role) {
  const append_phase::Phase* phase = append_phase::byGuestRole(role);
  if (phase == nullptr) return std::nullopt;
  // Relies on the table's `number` being the enumerator's value, the inverse of phaseIndex.
  return static_cast<Phase>(phase->number);
}

bool readOnly(Phase phase) { return append_phase::readOnly(append_phase::kPhases.at(phaseIndex(phase))); }

std::string stagingName(std::string_view operation) { return std::string(ev::kStagingPrefix) + std::string(operation); }

std::string boundLine(Phase phase, std::string_view operation, std::string_view targetSerial) {
  return ev::eventLine("TARGET_BOUND phase=" + std::string(phaseName(phase)) + " operation=" + std::string(operation) +
                       " target=" + std::string(targetSerial));
}

std::string healthLine(bool ext3) {
  return ev::eventLine(std::string("TARGET_HEALTH_PASS filesystem=") + (ext3 ? "EXT3" : "EXT2"));
}

std::string toolOutputLines(std::string_view tool, std::string_view output) {
  std::string lines;
  for (const std::string_view line : splitLines(output)) {
    lines += "MORVE_GUEST_TOOL_OUTPUT tool=" + std::string(tool) + " line_hex=" + hexOf(line) + "\n";
  }
  return lines;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, since each started group of three bytes gives four characters: 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4d616e, which splits into 19, 22, 5 and 46, giving "TWFu".
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 0x3f]);
  }
  // One or two bytes left over are padded with zero bits and '=': "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(alphabet[(group >> 18) & 0x3f]);
    out.push_back(alphabet[(group >> 12) & 0x3f]);
    out.push_back(rest == 2 ? alphabet[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string documentBlock(std::string_view beginWord, std::string_view endWord, std::string_view document) {
  constexpr std::size_t kLine = 76;
  const std::string encoded = base64(document);
  std::string block = ev::eventLine(beginWord) + "\n";
  // 100 bytes encode to 136 characters, so they make one line of 76 and one of 60. An empty
  // document leaves just the begin and end lines.
  for (std::size_t at = 0; at < encoded.size(); at += kLine) block += encoded.substr(at, kLine) + "\n";
  return block + ev::eventLine(endWord) + "\n";
}

bool listablePath(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t length = sequenceLength(path, at);
    if (length == 0) return false;
    const auto first = static_cast<unsigned char>(path[at]);
    // The control characters refused here are all single bytes, so longer sequences need no test.
    // An empty path passes, which is why existingMetadataListing tests for that itself.
    if (length == 1 && (first < 0x20 || first == 0x7f)) return false;
    at += length;
  }
  return true;
}

std::optional<std::string> existingMetadataListing(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> records;
  records.reserve(entries.size());
  for (const TreeEntry& entry : entries) {
    // One unlistable entry voids the whole listing, so a caller never gets a partial one.
    if (entry.kind == TreeEntry::Kind::other || entry.path.empty() || !listablePath(entry.path)) return std::nullopt;
    records.push_back("M|" + hexOf(entry.path) + "|" + kindLetter(entry.kind) + "|" + number(entry.inode) + "|" +
                      number(entry.size) + "|" + number(entry.uid) + "|" + number(entry.gid) + "|" +
                      number(entry.mode) + "|" + number(entry.links) + "|" + std::to_string(entry.mtimeSeconds) +
                      "|" + std::to_string(entry.ctimeSeconds));
  }
  // Compares whole records as bytes, starting with the hex path. As '|' sorts after the hex
  // digits, "a/b" (612f62) comes before its folder "a" (61).
  std::sort(records.begin(), records.end());
  std::string listing = "MORVE_EXISTING_METADATA_V1\n";
  for (const std::string& record : records) listing += record + "\n";
  return listing;
}

bool identifierDocument(std::string_view name) {
  if (name == "ASSETMAP" || name == "ASSETMAP.xml") return true;
  // Case matters, and "CPL_.xml", with nothing between prefix and suffix, is just long enough at 8
  // characters.
  return (name.starts_with("CPL_") || name.starts_with("PKL_")) && name.ends_with(".xml") && name.size() >= 8;
}

std::vector<std::string> dcpIdentifiers(std::string_view text) {
  static constexpr std::string_view kPrefix = "urn:uuid:";
  constexpr std::size_t kDigits = 36;
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = text.find(kPrefix, at)) != std::string_view::npos) {
    const std::size_t start = at + kPrefix.size();
    // The length test must come first, as it keeps the iterators within the text. Where the
    // hyphens stand is not checked, and repeated identifiers are all kept.
    if (start + kDigits <= text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start),
                    text.begin() + static_cast<std::ptrdiff_t>(start + kDigits), hexOrHyphen)) {
      std::string identifier(text.substr(at, kPrefix.size() + kDigits));
      std::transform(identifier.begin(), identifier.end(), identifier.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      found.push_back(std::move(identifier));
      at = start + kDigits;
    } else {
      // Steps over the prefix alone, so that another "urn:uuid:" within the next 36 characters is
      // still found.
      at = start;
    }
  }
  return found;
}

std::string timestampText(std::int64_t seconds, std::int64_t nanoseconds) {
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are padded to nine digits: 0 and 5
  // give "1970-01-01 00:00:00.000000005 +0000".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09lld +0000", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(nanoseconds));
  return text;
}

std::string uuidText(const std::array<std::uint8_t, 16>& bytes) {
  const std::string hex = hexOf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The 16 bytes give 32 digits, cut at 8, 12, 16 and 20 in stored order, with no byte swapping.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Works in two passes, because an entry below a commit may come before its folder in `after`: the
// first collects the commit folders, the second drops them with their contents.
std::vector<TreeEntry> withoutReplayedCommits(const std::vector<TreeEntry>& after,
                                              const std::vector<TreeEntry>& before,
                                              const std::vector<EarlierStage>& renamed,
                                              std::vector<std::string>& published) {
  const auto heldBefore = [&](const std::string& path) {
    return std::any_of(before.begin(), before.end(), [&](const TreeEntry& entry) { return entry.path == path; });
  };
  const auto stageInode = [&](std::uint64_t inode) {
    return std::any_of(renamed.begin(), renamed.end(), [&](const EarlierStage& stage) { return stage.inode == inode; });
  };
  std::vector<std::string> commits;
  for (const TreeEntry& entry : after) {
    // The inode alone ties a folder to an earlier stage, since the rename changed its name. A name
    // already in `before` is never taken for a commit, whatever its inode.
    if (entry.kind == TreeEntry::Kind::directory && entry.path.find('/') == std::string::npos &&
        !heldBefore(entry.path) && stageInode(entry.inode)) {
      commits.push_back(entry.path);
    }
  }
  std::vector<TreeEntry> kept;
  for (const TreeEntry& entry : after) {
    const bool inCommit = std::any_of(commits.begin(), commits.end(), [&](const std::string& top) {
      // The added "/" keeps a sibling that merely shares the beginning: with commit "FILM",
      // "FILM/a" is dropped but "FILM2" stays.
      return entry.path == top || entry.path.starts_with(top + "/");
    });
    if (!inCommit) kept.push_back(entry);
  }
  // Appends, so names the caller already had in `published` remain.
  published.insert(published.end(), commits.begin(), commits.end());
  return kept;
}

std::string verifiedTreeDocument(std::string_view filesystemUuid, const std::vector<TreeEntry>& entries) {
  std::vector<std::string> rows;
  rows.reserve(entries.size());
  for (const TreeEntry& entry : entries) {
    char permissions[8];
    // Masks off the type bits and prints octal, so mode 0100644 becomes "644", where
    // existingMetadataListing writes the full value in decimal, 33188. Four digits at most fit the
    // buffer with its terminator.
    std::snprintf(permissions, sizeof permissions, "%llo", static_cast<unsigned long long>(entry.mode & 07777));
    rows.push_back("M|" + hexOf(entry.path) + "|" + kindLetter(entry.kind) + "|" + number(entry.inode) + "|" +
                   number(entry.size) + "|" + number(entry.uid) + "|" + number(entry.gid) + "|" + permissions + "|" +
                   number(entry.links) + "|" + timestampText(entry.mtimeSeconds, entry.mtimeNanoseconds) + "|" +
                   (entry.path == "." ? std::string("-")
                                      : timestampText(entry.ctimeSeconds, entry.ctimeNanoseconds)));
  }
  std::sort(rows.begin(), rows.end());
  std::string document = std::string(ev::kVerifiedTreeHeader) + "\n" + std::string(ev::kVerifiedTreeUuidPrefix) +
                         std::string(filesystemUuid) + "\n";
  for (const std::string& row : rows) document += row + "\n";
  return document;
}

}  // namespace morve::guest::append

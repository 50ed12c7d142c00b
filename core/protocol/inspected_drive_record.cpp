/*
 * Writes and reads the one-line record that names an inspected drive. Reading peels the fields off
 * the front of the line in the order line() writes them, so a missing, extra or reordered one ends
 * it. The forms are checked once all four are cut out. line() checks nothing itself: a drive with
 * a malformed name or digest gives a line that read() refuses.
 */
#include "core/protocol/inspected_drive_record.h"

#include <algorithm>
#include <charconv>

namespace morve {

namespace {

bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool diskName(std::string_view text) {
  return !text.empty() && text.size() <= 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The value of "<key>=" at the start of `text`, up to the next blank or the
// end; `text` moves past it and its blank.
std::optional<std::string_view> field(std::string_view& text, std::string_view key, bool last) {
  // The size test comes first, so the index stays in range.
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') return std::nullopt;
  text.remove_prefix(key.size() + 1);
  const std::size_t end = text.find(' ');
  // The last field must reach the end of the line and any other must not, so a trailing blank
  // refuses the record.
  if (last != (end == std::string_view::npos)) return std::nullopt;
  const std::string_view value = text.substr(0, end);
  text.remove_prefix(last ? text.size() : end + 1);
  return value;
}

}  // namespace

std::string InspectedDrive::line() const {
  return std::string(kInspectedDrivePrefix) + "bsd=" + wholeDisk + " serial=" + serialSHA256 +
         " generation=" + generationDigest + " bytes=" + std::to_string(bytes);
}

std::optional<InspectedDrive> InspectedDrive::read(std::string_view line) {
  if (!line.starts_with(kInspectedDrivePrefix)) return std::nullopt;
  line.remove_prefix(kInspectedDrivePrefix.size());
  const auto wholeDisk = field(line, "bsd", false);
  const auto serial = wholeDisk ? field(line, "serial", false) : std::nullopt;
  const auto generation = serial ? field(line, "generation", false) : std::nullopt;
  const auto bytes = generation ? field(line, "bytes", true) : std::nullopt;
  if (!bytes || !diskName(*wholeDisk) || !lowerHexDigest(*serial) || !lowerHexDigest(*generation)) return std::nullopt;
  InspectedDrive drive{std::string(*wholeDisk), std::string(*serial), std::string(*generation), 0};
  // 20 digits fit the largest value, 18446744073709551615; from_chars reports a larger one as an
  // error. "0" passes and "07" does not, so a size has one spelling.
  if (bytes->empty() || bytes->size() > 20 || (bytes->size() > 1 && bytes->front() == '0')) return std::nullopt;
  const auto [end, error] = std::from_chars(bytes->data(), bytes->data() + bytes->size(), drive.bytes);
  if (error != std::errc() || end != bytes->data() + bytes->size()) return std::nullopt;
  return drive;
}

}  // namespace morve

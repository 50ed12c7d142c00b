// The drive the read inspector Sabrette read, stated on a line of its own
// in its output before it asks for the right to read it, so that whoever
// takes that output as a drive's inspection (Marnock's append) can tell
// whose it is:
//
//   APPEND_READ_STATE TARGET bsd=<name> serial=<64 hex> generation=<64 hex> bytes=<n>
//
// <name> is the whole disk's kernel name (lower-case letters and digits),
// serial and generation the identity's digests, bytes its exact size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morve {

struct InspectedDrive {
  std::string wholeDisk;
  std::string serialSHA256;
  std::string generationDigest;
  std::uint64_t bytes = 0;

  std::string line() const;
  // The record of a line of exactly that form; nothing for any other.
  static std::optional<InspectedDrive> read(std::string_view line);
  bool operator==(const InspectedDrive&) const = default;
};

inline constexpr std::string_view kInspectedDrivePrefix = "APPEND_READ_STATE TARGET ";

}  // namespace morve

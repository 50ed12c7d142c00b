// What the read-only probe guest found on a whole disk, read from its
// console lines "MORVE_PROBE_V1 KEY=VALUE ...". The reading is strict and
// all-or-nothing: a line, key, value or combination outside the grammar
// makes the whole transcript unusable and nothing is returned.
//
// A probe line is a line that begins with "MORVE_PROBE_V1 ". Console output
// that merely holds the marker somewhere inside a line (an error message
// quoting a file name, say) is not a probe line and is skipped, so it can
// never add or override a probe fact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace morve {

struct V2ProbeResult {
  enum class Status { pass, other, unknown };
  static std::optional<Status> statusFromRaw(std::string_view raw);
  static std::string_view rawValue(Status status);

  struct Entry {
    // The name's bytes in lowercase hexadecimal (1 to 255 bytes).
    std::string nameHex;
    // "FILE", "DIR" or "LINK".
    std::string kind;
    // Only a "DIR" may look like a DCP.
    bool dcpLike = false;

    bool operator==(const Entry&) const = default;
  };

  Status status = Status::unknown;
  // "NONE" exactly when status is pass.
  std::string errorClass;
  std::optional<std::uint64_t> deviceBytes;
  // "EXT2" or "EXT3".
  std::optional<std::string> filesystem;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::uint64_t> usedBytes;
  std::optional<std::uint64_t> freeBytes;
  std::optional<std::uint64_t> availableBytes;
  std::optional<std::string> labelHex;
  // In transcript order, at most kMaxEntries.
  std::vector<Entry> entries;

  bool operator==(const V2ProbeResult&) const = default;

  static constexpr std::size_t kMaxTranscriptBytes = 65536;
  static constexpr std::size_t kMaxEntries = 256;

  // With `expectedDeviceBytes`, the transcript must carry a device line of
  // exactly that size.
  static std::optional<V2ProbeResult> parse(ByteView transcript,
                                            std::optional<std::uint64_t> expectedDeviceBytes);
};

}  // namespace morve

// The stage and byte count a user sees of a running carrier, read from the
// guest console text that has arrived so far. Nothing is given whenever no
// honest value can be: no complete line yet, text that is not UTF-8, a count
// above the total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace morve {

struct V2GuestVisualProgress {
  // "PREPARING", "FORMATTING", "COPYING" or "VERIFYING".
  std::string stage;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  bool operator==(const V2GuestVisualProgress&) const = default;

  // `role` is "write" or "verify"; `eventPrefix` "ALPHA_EVENT" (the carrier
  // guest) or "NATIVE_APPEND_EVENT" (the append dispatch, which has no
  // format stages and passes `requiresFormat` false). Only complete lines
  // (up to the last line feed) are read; event lines are recognised only
  // when they begin with the prefix.
  static std::optional<V2GuestVisualProgress> parse(ByteView console, std::string_view role,
                                                    std::uint64_t totalBytes,
                                                    std::string_view eventPrefix = "ALPHA_EVENT",
                                                    bool requiresFormat = true);
};

}  // namespace morve

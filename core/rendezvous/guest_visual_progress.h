// The stage and byte count a user sees of a running carrier, read from the
// guest console text that has arrived so far. Nothing is given whenever no
// honest value can be: no complete line yet, text that is not UTF-8, a count
// above the total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/guest_visual_progress.h"
#include "platform/bytes.h"

namespace morve {

// Reads the progress from the guest console text that has arrived so far.
struct V2GuestVisualProgressReader {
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

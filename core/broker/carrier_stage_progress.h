// The stage and byte count a user sees of a running carrier: what the
// carrier registry reads from the guest's console and the core hands to the
// client's progress read.
#pragma once

#include <cstdint>
#include <string>

namespace morve {

struct V2GuestVisualProgress {
  // "PREPARING", "FORMATTING", "COPYING" or "VERIFYING".
  std::string stage;
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;

  bool operator==(const V2GuestVisualProgress&) const = default;
};

}  // namespace morve

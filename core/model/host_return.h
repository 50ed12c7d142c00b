// How long a runtime client waits for its drive's return to this computer
// once it said "HOST_RETURNING", a MORV's and an append's alike: the
// broker's window needs a minute of steady samples, on a busy machine more.
// Marnock names this limit in the lines it prints while the return lasts,
// and says one at least every `kHostReturnWaitingEverySeconds`.
// Header only, standard library only.
#pragma once

#include <cstdint>

namespace morve {

inline constexpr std::uint64_t kHostReturnLimitSeconds = 180;
inline constexpr std::uint64_t kHostReturnWaitingEverySeconds = 10;

}  // namespace morve

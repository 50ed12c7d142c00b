// How long a guest machine may print nothing before its carrier stops it
// as stalled: the guest beats every 10 seconds while it works, and software
// emulation on a busy host is slow. MORVE_GUEST_SILENCE_SECONDS (1 to
// 86400) replaces the default; anything else there is ignored. The carrier
// judges by it, and Marnock names it while it waits on a quiet machine.
// Header only, standard library only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morve {

inline constexpr std::uint64_t kDefaultGuestSilenceSeconds = 300;

inline std::uint64_t guestSilenceBoundSeconds() {
  const char* text = std::getenv("MORVE_GUEST_SILENCE_SECONDS");
  if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return kDefaultGuestSilenceSeconds;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kDefaultGuestSilenceSeconds;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return value >= 1 && value <= 86400 ? value : kDefaultGuestSilenceSeconds;
}

}  // namespace morve

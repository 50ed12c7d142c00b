// What every fuzz target keeps to: a broken promise aborts (libFuzzer saves
// the input), and a reader's own refusal is an answer, not a failure.
#pragma once

#include <cstdlib>

namespace morve::fuzz {

inline void require(bool promise) {
  if (!promise) std::abort();
}

// Runs `read`; the refusals `First, Rest...` are expected answers, anything
// else thrown leaves the target and aborts the run.
template <typename First, typename... Rest, typename F>
void refusedOrRead(F&& read) {
  try {
    if constexpr (sizeof...(Rest) == 0) {
      read();
    } else {
      refusedOrRead<Rest...>(read);
    }
  } catch (const First&) {
  }
}

}  // namespace morve::fuzz

// The time a test has before ctest ends it. CMake hands every test its
// TIMEOUT in MORVE_TEST_LIMIT_SECONDS as well (cmake/morve.cmake), and ctest
// runs each test in a process of its own, so the limit is counted from this
// process's start. A wait cut to it ends kTestLimitMargin before ctest would
// kill the test, so the test ends on its own and says what it saw. Outside
// ctest (a benchmark, a test program run by hand) nothing is cut.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace morve::testing {

inline constexpr std::chrono::seconds kTestLimitMargin{60};

inline const std::chrono::steady_clock::time_point kTestProcessStarted = std::chrono::steady_clock::now();

// When this test's waits must be over: nothing outside ctest.
inline std::optional<std::chrono::steady_clock::time_point> testLimitDeadline() {
  const char* text = std::getenv("MORVE_TEST_LIMIT_SECONDS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds <= 0) return std::nullopt;
  return kTestProcessStarted + std::chrono::seconds(seconds) - kTestLimitMargin;
}

// `wanted` from now, cut so that it ends by the test's limit (never below
// one second, so that a wait that comes late still looks once; a shorter
// wait stays as it is).
template <class Duration>
Duration withinTestLimit(Duration wanted) {
  const std::optional<std::chrono::steady_clock::time_point> deadline = testLimitDeadline();
  if (!deadline) return wanted;
  const auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
  return std::min(wanted, std::max(left, std::chrono::duration_cast<Duration>(std::chrono::seconds(1))));
}

}  // namespace morve::testing

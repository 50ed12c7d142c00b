// The one rule for tests that need root, loop devices, QEMU or another part
// of the host the disk layer runs on: where that is missing they skip,
// saying why; with MORVE_REQUIRE_PRIVILEGED=1 in the environment (as .ci/run
// sets it) they fail instead, so that a green CI run means they all ran.
//
//   if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: ...";
//   if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
//
// Like GTEST_SKIP() it returns from the current function (a test body or
// SetUp()). Skips for other reasons (a filesystem feature of the host, disk
// space) stay GTEST_SKIP().
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace morve::testing {

inline constexpr const char* kRequirePrivilegedVariable = "MORVE_REQUIRE_PRIVILEGED";

// True when MORVE_REQUIRE_PRIVILEGED is "1".
inline bool privilegedRequired() {
  const char* value = std::getenv(kRequirePrivilegedVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace morve::testing

#define MORVE_SKIP_PRIVILEGED()                                                             \
  return ::testing::internal::AssertHelper(                                                 \
             ::morve::testing::privilegedRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                    : ::testing::TestPartResult::kSkip,        \
             __FILE__, __LINE__,                                                              \
             ::morve::testing::privilegedRequired()                                           \
                 ? "MORVE_REQUIRE_PRIVILEGED=1 and this test cannot run here"                 \
                 : "") = ::testing::Message()

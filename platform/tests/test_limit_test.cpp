// A test's waits cut to its ctest limit: untouched outside ctest or well
// inside the limit, cut to what is left near it, never below a second.
#include "platform/testing/test_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/scoped_guards.h"

namespace morve {
namespace {

using std::chrono::seconds;

seconds sinceStart() {
  return std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - testing::kTestProcessStarted);
}

TEST(TestLimit, CutsAWaitToWhatIsLeftBeforeTheLimitAndNothingOutsideCtest) {
  // The limit, in seconds from this process's start, that leaves `left`
  // for waits now.
  const auto leaving = [](seconds left) {
    return std::to_string((sinceStart() + testing::kTestLimitMargin + left).count());
  };
  struct Case {
    std::optional<std::string> limit;
    seconds wanted;
    seconds expectedAtLeast;
    seconds expectedAtMost;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, seconds(3600), seconds(3600), seconds(3600)},
                                         {"", seconds(3600), seconds(3600), seconds(3600)},
                                         {"nine hundred", seconds(3600), seconds(3600), seconds(3600)},
                                         {"0", seconds(3600), seconds(3600), seconds(3600)},
                                         {leaving(seconds(10000)), seconds(600), seconds(600), seconds(600)},
                                         {leaving(seconds(300)), seconds(3600), seconds(290), seconds(300)},
                                         {"1", seconds(600), seconds(1), seconds(1)},
                                         {"1", seconds(0), seconds(0), seconds(0)}}) {
    const testing::ScopedEnvironmentVariable limit("MORVE_TEST_LIMIT_SECONDS", c.limit);
    const seconds cut = testing::withinTestLimit(c.wanted);
    EXPECT_GE(cut, c.expectedAtLeast) << c.limit.value_or("(unset)");
    EXPECT_LE(cut, c.expectedAtMost) << c.limit.value_or("(unset)");
  }
}

}  // namespace
}  // namespace morve

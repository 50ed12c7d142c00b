/*
 * Checks that the epoch parses as a UUID, is already in lowercase form, and reads the same on a
 * second call within one process.
 */
#include "core/service/s4b_provider.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/uuid.h"

namespace morve {
namespace {

TEST(S4BProviderTest, TheEpochIsOneLowercaseUuidForTheWholeProcess) {
  const std::string first = S4BProvider::epoch();
  EXPECT_EQ(first.size(), 36u);
  ASSERT_TRUE(Uuid::parse(first).has_value());
  EXPECT_EQ(Uuid::parse(first)->lowercase(), first);
  EXPECT_EQ(S4BProvider::epoch(), first);
}

}  // namespace
}  // namespace morve

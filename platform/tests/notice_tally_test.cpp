/*
 * Checks that notices are limited per user: the first is told, later ones within the interval are
 * only counted, and the count goes into that user's next told line. The fixture captures the log
 * and moves the clock by hand, so no test waits.
 */
#include "platform/notice_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morve {
namespace {

class NoticeTallyTest : public ::testing::Test {
 protected:
  std::vector<std::string> told() const { return log_.messages(); }

  LogCapture log_;
  std::uint64_t now_ = 1000;
  // The clock counts milliseconds, so ten seconds are 10'000 steps of now_. The lambda reads now_
  // through `this`, so tally_ is declared after it.
  NoticeTally tally_{Logger("test", "tally"), std::chrono::seconds(10), [this] { return now_; }};
};

TEST_F(NoticeTallyTest, TellsEachUserOnceAnIntervalAndCountsTheRest) {
  // The first of the 1000 is told and 999 are counted. The one at 9'999 ms makes 1000, the number
  // told once the interval is full.
  for (int n = 0; n < 1000; ++n) tally_.notice(1000, "request not read");
  tally_.notice(1001, "reply not sent");
  EXPECT_EQ(told(), (std::vector<std::string>{"request not read (user 1000)", "reply not sent (user 1001)"}))
      << "one user's flood leaves another's notice alone";
  now_ += 9'999;
  tally_.notice(1000, "request not read");
  EXPECT_EQ(told().size(), 2u);
  now_ += 1;
  tally_.notice(1000, "reply not sent");
  tally_.notice(1000, "reply not sent");
  ASSERT_EQ(told().size(), 3u);
  EXPECT_EQ(told()[2],
            "reply not sent (user 1000; 1000 more of this user's notices left out since the last one told)");
  now_ += 10'000;
  tally_.notice(1000, "request not read");
  ASSERT_EQ(told().size(), 4u);
  EXPECT_EQ(told()[3], "request not read (user 1000; 1 more of this user's notices left out since the last one told)");
}

TEST_F(NoticeTallyTest, KeepsTheCountOfAUserWithNoticesLeftOutAmongMany) {
  tally_.notice(7, "first");
  tally_.notice(7, "left out");
  // Many users, each told once, long after: the quiet ones are forgotten,
  // user 7's count is kept for its next line.
  now_ += 60'000;
  for (uid_t user = 100; user < 300; ++user) tally_.notice(user, "once");
  tally_.notice(7, "again");
  EXPECT_EQ(told().back(), "again (user 7; 1 more of this user's notices left out since the last one told)");
  for (uid_t user = 100; user < 300; ++user) tally_.notice(user, "inside the interval");
  // 202 is user 7's two told lines and one for each of the 200 others. Their second round adds
  // none.
  EXPECT_EQ(told().size(), 202u) << "users told within the interval are still counted";
}

}  // namespace
}  // namespace morve

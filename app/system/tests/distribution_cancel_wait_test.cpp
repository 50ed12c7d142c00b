// The cancel wait's escalation rule on the uptimes a caller passes in: the
// first windows, the time without progress, the hard limit, what counts as
// progress, and that nothing holds once the wait is resolved.
#include <gtest/gtest.h>

#include "app/system/distribution_cancel_wait.h"

namespace morve::app {
namespace {

constexpr const char* kTarget0 = "11111111-2222-4333-8444-555555555555";
// The one target with letters in it, which the upper-case row of the table needs.
constexpr const char* kTarget1 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kTarget2 = "22222222-3333-4444-8555-666666666666";
constexpr const char* kTarget3 = "33333333-4444-4555-8666-777777777777";
// The fifth target, one more than a wait keeps track of.
constexpr const char* kTarget4 = "44444444-5555-4666-8777-888888888888";

// Runs each row through a fresh wait. The rows show the product's limits: a normal cancel without
// progress may escalate from 180 s, a stop wait from 60 s once 60 s have passed without progress,
// and from 300 s recent progress no longer matters.
TEST(DistributionCancelWait, EscalationTable) {
  struct Step {
    double at;                            // seconds after the wait began
    std::map<std::string, int> progress;  // observed at `at`, before asking
    bool unresolved;
    bool mayEscalate;
  };
  struct Case {
    const char* name;
    bool normal;
    std::vector<Step> steps;
  };
  // The times sit just before and on a limit, which belongs to the allowed side. Progress at 40 s
  // holds a stop wait until 40 + 60 = 100 s. The last two rows report ignored input at 30 s: had
  // it counted, 61 s would be only 31 s after progress and refused, while the real progress at 1 s
  // is by then exactly 60 s old.
  const Case cases[] = {
      {"ordinary cancel without progress", true, {{179.9, {}, true, false}, {180, {}, true, true}}},
      {"stop wait with progress 30 s ago",
       false,
       {{40, {{kTarget0, 1}}, true, false},
        {70, {}, true, false},
        {99.9, {}, true, false},
        {100, {}, true, true}}},
      {"progress keeps the forced stop away until the hard limit",
       false,
       {{61, {{kTarget0, 1}}, true, false},
        {120, {{kTarget0, 2}}, true, false},
        {179, {{kTarget0, 3}}, true, false},
        {238, {{kTarget0, 4}}, true, false},
        {299.9, {{kTarget0, 5}}, true, false},
        {300, {}, true, true}}},
      {"a stop the caller judges resolved never escalates", true, {{400, {}, false, false}}},
      {"a first milestone 0 is no progress, a later 1 is",
       false,
       {{50, {{kTarget0, 0}}, true, false},
        {60, {}, true, true},
        {61, {{kTarget0, 1}}, true, false},
        {120.9, {}, true, false},
        {121, {}, true, true}}},
      {"the same or a lower milestone is no progress",
       false,
       {{10, {{kTarget0, 3}}, true, false},
        {50, {{kTarget0, 3}}, true, false},
        {60, {{kTarget0, 2}}, true, false},
        {70, {}, true, true}}},
      {"a fifth target, a key that is no UUID and milestones 6 and -1 are ignored",
       false,
       {{1, {{kTarget0, 1}, {kTarget1, 1}, {kTarget2, 1}, {kTarget3, 1}}, true, false},
        {30, {{kTarget4, 1}, {"not-a-uuid", 2}, {kTarget0, 6}, {kTarget1, -1}}, true, false},
        {61, {}, true, true}}},
      {"the same target in upper case is the same target",
       false,
       {{1, {{kTarget1, 2}}, true, false}, {30, {{"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", 2}}, true, false},
        {61, {}, true, true}}},
  };
  // Not zero, so a rule that took the uptime for the time since the start would fail the table.
  constexpr double kBegan = 1000;
  for (const Case& c : cases) {
    DistributionCancelWait wait;
    wait.begin(kBegan, c.normal);
    for (const Step& step : c.steps) {
      // Progress seen at the very time of the question counts: at 61 s a first milestone 1 still
      // refuses.
      wait.observe(step.progress, kBegan + step.at);
      EXPECT_EQ(wait.mayEscalate(kBegan + step.at, step.unresolved), step.mayEscalate) << c.name << " at " << step.at;
    }
  }
}

TEST(DistributionCancelWait, ProgressNeverMovesBackAndNothingHoldsOnceResolved) {
  DistributionCancelWait wait;
  EXPECT_FALSE(wait.mayEscalate(1e6, true)) << "no wait";
  wait.observe({{kTarget0, 1}}, 50);
  EXPECT_EQ(wait.lastProgress(), 0) << "nothing is observed without a wait";

  wait.begin(100, false);
  const std::optional<Uuid> first = wait.token();
  ASSERT_TRUE(first);
  wait.observe({{kTarget0, 1}}, 150);
  // Milestone 2 is new, but its time lies before the stored 150, so the stored time stays.
  wait.observe({{kTarget0, 2}}, 120);  // an earlier uptime than the stored one
  EXPECT_EQ(wait.lastProgress(), 150);

  wait.resolved();
  EXPECT_FALSE(wait.token());
  // Resolving drops the token but leaves the times readable.
  EXPECT_EQ(wait.began(), 100);
  EXPECT_EQ(wait.lastProgress(), 150);
  EXPECT_FALSE(wait.normalCancel());
  wait.observe({{kTarget0, 3}}, 200);
  EXPECT_EQ(wait.lastProgress(), 150);
  EXPECT_FALSE(wait.mayEscalate(1e6, true));

  // A new wait starts afresh: a new token, the times reset, no targets.
  wait.begin(500, true);
  ASSERT_TRUE(wait.token());
  EXPECT_NE(*wait.token(), *first);
  EXPECT_EQ(wait.lastProgress(), 500);
  EXPECT_TRUE(wait.normalCancel());
  // Milestone 1 was already seen in the earlier wait, so it moves the time to 510 only because
  // begin() cleared the targets.
  wait.observe({{kTarget0, 1}}, 510);
  EXPECT_EQ(wait.lastProgress(), 510) << "the earlier wait's milestone 3 is forgotten";
}

// The limits a caller gives replace the product's in every step of the rule.
TEST(DistributionCancelWait, GivenLimitsReplaceTheProducts) {
  DistributionCancelWait wait({.hardLimit = 4, .stopWaitWindow = 1, .normalCancelWindow = 2, .withoutProgress = 1.5});
  wait.begin(0, true);
  EXPECT_FALSE(wait.mayEscalate(1.9, true));
  EXPECT_TRUE(wait.mayEscalate(2, true));
  wait.observe({{kTarget0, 1}}, 2);
  // Progress at 2 holds until 2 + 1.5 = 3.5.
  EXPECT_FALSE(wait.mayEscalate(3.4, true));
  EXPECT_TRUE(wait.mayEscalate(3.5, true));
  // Only 0.1 s before the question, so the limit of 4 alone allows the escalation.
  wait.observe({{kTarget0, 2}}, 3.9);
  EXPECT_TRUE(wait.mayEscalate(4, true)) << "the hard limit";
  wait.begin(10, false);
  EXPECT_FALSE(wait.mayEscalate(10.9, true));
  // The window of 1 s has passed, but begin() counts as the last progress, at 10, so 10 + 1.5 =
  // 11.5 decides.
  EXPECT_FALSE(wait.mayEscalate(11, true)) << "1 s without progress is not 1.5";
  EXPECT_TRUE(wait.mayEscalate(11.5, true));
}

}  // namespace
}  // namespace morve::app

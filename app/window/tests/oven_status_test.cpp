// The oven panel's status line and its remaining-time text, each rule
// against the one below it, with the clock given by hand.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/window/oven_status.h"
#include "app/window/tests/window_fixture.h"
#include "core/model/runner_phase.h"

namespace morve::app::window {
namespace {

using testing::stringsIn;
using Kind = OvenStatus::Kind;

// Sets the stage and the two byte counts and leaves the rest at its defaults. With no phase id and
// no estimate, a case built from this alone is judged by its bytes and its pace.
RoroMorvProgress sample(RoroMorvStage stage, std::uint64_t completed, std::uint64_t total) {
  RoroMorvProgress progress;
  progress.stage = stage;
  progress.completedBytes = completed;
  progress.totalBytes = total;
  return progress;
}

// Turns a sample into one whose phase the runner has named. The estimate may be empty or negative,
// and both must end in the calculating text, not in a time worked out from the pace.
RoroMorvProgress reported(RoroMorvProgress progress, std::optional<std::int64_t> estimate) {
  progress.phaseID = "phase-1";
  progress.estimatedRemainingSeconds = estimate;
  return progress;
}

// With bytes left at 0, the whole completed count is taken as moved since the pace began. A case
// whose pace starts partway through the copy gives the count at that moment.
std::optional<ProgressPace> paceFrom(double since, std::uint64_t bytes = 0) {
  return ProgressPace{.since = since, .bytes = bytes};
}

// Without a phase the time left is the bytes still to go, times the seconds since the pace began,
// divided by the bytes moved since then. 250 of 1000 in 30 s gives 750 * 30 / 250 = 90, told as 1
// and 30. From a pace begun at 250, reaching 500 gives 500 * 30 / 250 = 60. Moving 7 of the 750
// bytes left at the pace's start is under a hundredth (7.5), so no time is told.
TEST(OvenStatus, TheRemainingTimeFollowsTheReportedPhaseOrTheBytesMovedSinceThePaceBegan) {
  const AlphaStrings strings = stringsIn("en");
  const std::string calculating = strings.t("calculatingTime");
  const auto remaining = [&](std::int64_t minutes, std::int64_t seconds) {
    return strings.format("remainingSeconds", {minutes, seconds});
  };
  struct Case {
    const char* name;
    RoroMorvProgress progress;
    std::optional<ProgressPace> pace;
    std::string expected;
  };
  // The pace starts below are written relative to this, so now - 30 reads as thirty seconds of
  // copying.
  const double now = 1000;
  const Case cases[] = {
      {"a reported phase at its end finishes, whatever its estimate",
       reported(sample(RoroMorvStage::copying, 1000, 1000), 125), std::nullopt, strings.t("finishingCopy")},
      {"a reported verification at its end", reported(sample(RoroMorvStage::verifying, 1000, 1000), 125), std::nullopt,
       strings.t("finishingVerify")},
      {"a reported estimate in minutes and seconds", reported(sample(RoroMorvStage::copying, 10, 1000), 125), paceFrom(now - 50),
       remaining(2, 5)},
      {"a reported phase without an estimate", reported(sample(RoroMorvStage::copying, 10, 1000), std::nullopt), paceFrom(now - 50),
       calculating},
      {"a negative estimate is none", reported(sample(RoroMorvStage::copying, 10, 1000), -3), std::nullopt, calculating},
      {"no phase, no start, nothing to copy", sample(RoroMorvStage::copying, 0, 0), std::nullopt, strings.t("finishingCopy")},
      {"no phase, no start, nothing copied yet", sample(RoroMorvStage::copying, 0, 500), std::nullopt, calculating},
      {"a quarter copied in 30 seconds leaves 90", sample(RoroMorvStage::copying, 250, 1000), paceFrom(now - 30), remaining(1, 30)},
      {"three quarters copied in 30 seconds leaves 10, told in seconds alone",
       sample(RoroMorvStage::copying, 750, 1000), paceFrom(now - 30), strings.format("remainingSecondsOnly", {std::int64_t{10}})},
      {"too soon to tell", sample(RoroMorvStage::copying, 250, 1000), paceFrom(now - 2), calculating},
      {"a pace begun at a quarter: a further quarter in 30 seconds leaves 60",
       sample(RoroMorvStage::copying, 500, 1000), paceFrom(now - 30, 250), remaining(1, 0)},
      {"bytes not moved since the pace began", sample(RoroMorvStage::copying, 250, 1000), paceFrom(now - 30, 250),
       calculating},
      {"less than a hundredth of the rest moved since the pace began", sample(RoroMorvStage::copying, 257, 1000),
       paceFrom(now - 30, 250), calculating},
      {"all read back without a phase", sample(RoroMorvStage::verifying, 700, 700), paceFrom(now - 30), strings.t("finishingVerify")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressRemaining(c.progress, c.pace, now, strings), c.expected) << c.name;
  }
}

// A copy of 33 seconds, sampled each second as the window polls: its phase
// opens with 8 seconds of set-up before the first byte moves, then moves
// 4% a second for 25 seconds. No estimate shows before the rate is known,
// and every estimate shown is within two seconds of the truth.
TEST(OvenStatus, NoEstimateShowsBeforeTheCopysRateIsKnown) {
  constexpr double kSetUp = 8;
  constexpr std::uint64_t kTotal = 100'000'000;
  // Starts empty and is carried through the whole loop: observe fills it in place once bytes move,
  // so the samples must be fed in order of time.
  std::optional<ProgressPace> pace;
  int estimates = 0;
  // Stops at 32 because the copy ends at 33, where nothing would be left to estimate.
  for (int second = 0; second <= 32; ++second) {
    const double now = 500 + second;
    // Held at zero during set-up. Second 8 still gives no bytes, and second 9 gives the first
    // 4,000,000.
    const double copying = std::max(0.0, second - kSetUp);
    const auto completed = static_cast<std::uint64_t>(copying * 0.04 * static_cast<double>(kTotal));
    // The sample has to be observed before the pace is read, since the first moving sample is the
    // one that creates it.
    ProgressPace::observe(pace, completed, now);
    // A missing pace is accepted just while nothing has been copied; once bytes move, the lack of
    // one fails here.
    if (!pace) {
      EXPECT_EQ(completed, 0u) << second;
      continue;
    }
    // The start is 509 in every later round too, so this also catches a pace that restarts with a
    // new sample or one that began during the set-up.
    EXPECT_EQ(pace->since, 500 + kSetUp + 1) << "the pace starts with the first moving sample";
    RoroMorvProgress progress = sample(RoroMorvStage::copying, completed, kTotal);
    const std::optional<std::int64_t> left = pace->remaining(progress, now);
    // Seconds 9 to 13 fall here, with 0 to 4 seconds of pace behind them. The first estimate is
    // due at second 14, exactly five seconds after the start.
    if (now - pace->since < 5) {
      EXPECT_FALSE(left) << second << " s: too soon to tell";
      continue;
    }
    // An assertion and not an expectation, because the value is dereferenced just below.
    ASSERT_TRUE(left) << second;
    // At second 14, 24 million bytes are done, 20 million of them since the pace began, and 76
    // million are left: 76 * 5 / 20 = 19, which is 33 - 14. Dividing by all 24 million would give
    // about 16 and miss the tolerance of two seconds.
    const double truth = 33 - second;
    EXPECT_NEAR(static_cast<double>(*left), truth, 2) << second << " s into the phase";
    ++estimates;
  }
  // Seconds 14 to 32 should give 19 estimates. The count keeps the test from passing on a loop
  // that skipped its own checks.
  EXPECT_GT(estimates, 10);
}

// The facts' stage is copying whatever stage the live progress carries, which lets a case pass a
// progress of another stage and expect it to be ignored. The clock stands at 1000, so a start of
// 970 means 30 seconds ago.
OvenStatusFacts copying(std::optional<RoroMorvProgress> live) {
  OvenStatusFacts facts;
  facts.busy = true;
  facts.morvRunning = true;
  facts.phase = "Copying";
  facts.stage = RoroMorvStage::copying;
  facts.liveProgress = std::move(live);
  facts.now = 1000;
  return facts;
}

// Takes the facts by value, so a change stays within its own case and the shared base is
// untouched.
template <typename Change>
OvenStatusFacts with(OvenStatusFacts facts, Change change) {
  change(facts);
  return facts;
}

// Starts are subtracted from the clock at 1000: 987.1 leaves 12.9, shown as 12, and 1004 would be
// negative, shown as 0. Of the target starts 990, 970 and 995 the earliest counts, giving 30, and
// the phase's own start at 900 is passed over.
TEST(OvenStatus, TheFirstRuleThatAppliesGivesTheLine) {
  const AlphaStrings strings = stringsIn("en");
  const auto elapsedText = [&](std::int64_t seconds) { return strings.format("extSourceLoadingElapsed", {seconds}); };
  struct Case {
    const char* name;
    OvenStatusFacts facts;
    OvenStatus expected;
  };
  // Left unchanged, these facts call for a bar at 25%. A case that adds one fact and expects
  // another line therefore shows that its rule comes before the bar.
  const OvenStatusFacts quarter = copying(sample(RoroMorvStage::copying, 250, 1000));
  const Case cases[] = {
      {"a batch of two with one row closed counts before everything else",
       with(quarter, [](auto& f) { f.multipleTargetBatch = true, f.closedRows = 1, f.selectedTargets = 2, f.sourceLoading = true; }),
       {.kind = Kind::closedCount, .text = strings.countedFormat("parallelClosedCount", 2, {std::int64_t{1}, std::int64_t{2}})}},
      {"a source read for 12.9 seconds shows 12",
       with(quarter, [](auto& f) { f.sourceLoading = true, f.sourceLoadingStartedAt = 987.1; }),
       {.kind = Kind::elapsed, .text = elapsedText(12)}},
      {"a source without its start counts from now", with(quarter, [](auto& f) { f.sourceLoading = true; }),
       {.kind = Kind::elapsed, .text = elapsedText(0)}},
      {"a target inspection counts from its earliest start",
       with(quarter, [](auto& f) { f.targetLoading = {990, 970, 995}, f.phaseStartedAt = 900; }),
       {.kind = Kind::elapsed, .text = elapsedText(30)}},
      {"an inspection that began after the clock shows 0", with(quarter, [](auto& f) { f.targetLoading = {1004}; }),
       {.kind = Kind::elapsed, .text = elapsedText(0)}},
      {"a recovery counts from its phase's start",
       with(quarter, [](auto& f) { f.phase = "Recovery Pending", f.phaseStartedAt = 940; }),
       {.kind = Kind::elapsed, .text = elapsedText(60)}},
      {"an append before its copy counts from its phase's start",
       with(quarter, [](auto& f) { f.operation = JobOperation::append, f.stage = RoroMorvStage::preparing, f.phaseStartedAt = 995; }),
       {.kind = Kind::elapsed, .text = elapsedText(5)}},
      {"an append waiting for its confirmation counts nothing",
       with(OvenStatusFacts{}, [](auto& f) { f.operation = JobOperation::append, f.busy = true, f.confirmationPending = true; }),
       {}},
      {"a verification being prepared shows its spinner alone",
       with(quarter, [](auto& f) { f.preparingVerification = true; }),
       {.kind = Kind::spinner, .text = strings.t("verifyPreparationTitle")}},
      {"copying shows the bar, the percentage and the time left",
       with(quarter, [](auto& f) { f.progressPace = ProgressPace{.since = 970}; }),
       {.kind = Kind::progress, .fraction = 0.25, .percent = "25%",
        .remaining = strings.format("remainingSeconds", {std::int64_t{1}, std::int64_t{30}})}},
      {"a progress of another stage is none", copying(sample(RoroMorvStage::verifying, 500, 1000)),
       {.kind = Kind::progress, .percent = "0%", .remaining = strings.t("calculatingTime")}},
      {"no progress yet", copying(std::nullopt),
       {.kind = Kind::progress, .percent = "0%", .remaining = strings.t("calculatingTime")}},
      {"idle", OvenStatusFacts{}, {}},
      {"formatting", with(quarter, [](auto& f) { f.stage = RoroMorvStage::formatting; }), {}},
  };
  // A mismatch is told by the case's name and the loop goes on, so one run shows all the rules
  // that moved.
  for (const Case& c : cases) {
    EXPECT_EQ(ovenStatus(c.facts, strings), c.expected) << c.name;
  }
}

TEST(OvenStatus, TheWorkspacesProgressKeepsItsPhaseAsTheStage) {
  // The byte counts and times differ from one another, so a value read into the wrong field shows
  // up below.
  const RunnerMessages::LiveProgress verifying{.phase = runner_phase::Id::verifying,
                                               .completedBytes = 5,
                                               .totalBytes = 10,
                                               .phaseComplete = true,
                                               .phaseId = "v",
                                               .phaseElapsedSeconds = 3.5,
                                               .estimatedRemainingSeconds = 7};
  const std::optional<RoroMorvProgress> read = progressOf(verifying);
  // The lines below dereference the result, so the test has to end here if it is empty.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->stage, RoroMorvStage::verifying);
  EXPECT_EQ(read->completedBytes, 5u);
  EXPECT_EQ(read->totalBytes, 10u);
  EXPECT_EQ(read->phaseID, "v");
  EXPECT_TRUE(read->phaseComplete);
  EXPECT_EQ(read->measuredElapsed, 3.5);
  EXPECT_EQ(read->estimatedRemainingSeconds, 7);
  // Differs from the first message in its phase alone, so the changed stage can have come from
  // nowhere else.
  RunnerMessages::LiveProgress copying = verifying;
  copying.phase = runner_phase::Id::copying;
  EXPECT_EQ(progressOf(copying)->stage, RoroMorvStage::copying);
  // No message gives no progress, not one with zero counts.
  EXPECT_FALSE(progressOf(std::nullopt).has_value());
}

}  // namespace
}  // namespace morve::app::window

// The counting phase's progress taken from the runner's live state, and its
// published document written and read back as the window's oven takes it.
#include "core/protocol/live_progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// The live state as the workspace reads it off the wire.
LiveState counting(std::string phase, std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total) {
  // The state is built as JSON and then read, so these tests pass through the lenient wire reading
  // as well.
  Json live{{"phase", std::move(phase)}};
  // A count that is not given leaves its member out altogether; it is not written as null or 0.
  if (completed) live["completedBytes"] = *completed;
  if (total) live["totalBytes"] = *total;
  return LiveState::readLenient(live);
}

// Progress needs a counting phase in its exact spelling, both counts, a total above zero and no
// more done than the total. So 4 of 4 is shown, while 5 of 4 and 0 of 0 are not.
TEST(LiveProgress, OnlyTheCountingPhasesWithBytesThatAddUpShowProgress) {
  struct Case {
    const char* name;
    LiveState live;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"copying", counting("Copying", 1, 4), true},
      {"verifying", counting("Verifying", 4, 4), true},
      {"formatting", counting("Formatting", 1, 4), false},
      {"a phase text in another case", counting("copying", 1, 4), false},
      {"no completed count", counting("Copying", std::nullopt, 4), false},
      {"no total", counting("Copying", 1, std::nullopt), false},
      {"a total of none", counting("Copying", 0, 0), false},
      {"more done than the total", counting("Verifying", 5, 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(LiveProgress::of(c.live).has_value(), c.shown) << c.name;
}

// The phase text becomes an enum value and the other facts pass through unchanged.
TEST(LiveProgress, KeepsThePhaseAndTheRunnersFacts) {
  LiveState live = counting("Verifying", 5, 10);
  // These facts are set on the state directly, because counting fills in nothing but the phase and
  // the two byte counts.
  live.phaseId = "v";
  live.phaseComplete = true;
  live.phaseElapsedSeconds = 2.5;
  live.estimatedRemainingSeconds = 7;
  const std::optional<LiveProgress> progress = LiveProgress::of(live);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(*progress, (LiveProgress{.phase = runner_phase::Id::verifying,
                                     .completedBytes = 5,
                                     .totalBytes = 10,
                                     .phaseComplete = true,
                                     .phaseId = "v",
                                     .phaseElapsedSeconds = 2.5,
                                     .estimatedRemainingSeconds = 7}));
  // The document's names are not the struct's: phase is written as stage, phaseId as phaseID and
  // phaseElapsedSeconds as measuredElapsed. Renaming a field must leave these keys alone.
  EXPECT_EQ(progress->toJson(), (Json{{"stage", "Verifying"},
                                      {"completedBytes", 5},
                                      {"totalBytes", 10},
                                      {"phaseComplete", true},
                                      {"phaseID", "v"},
                                      {"measuredElapsed", 2.5},
                                      {"estimatedRemainingSeconds", 7}}));
  EXPECT_EQ(LiveProgress::read(progress->toJson()), progress);
}

// Where the live state is read leniently, this document is refused whole for one member out of
// form.
TEST(LiveProgress, ItsDocumentReadsStrictly) {
  // A negative count, a boolean in place of a number and a phase that does not count bytes are all
  // refused, as is a null document.
  const std::vector<Json> wrong = {
      Json(),
      Json{{"stage", "Copying"}, {"completedBytes", -1}, {"totalBytes", 10}},
      Json{{"stage", "copying"}, {"completedBytes", 1}, {"totalBytes", 10}},
      Json{{"stage", "Formatting"}, {"completedBytes", 1}, {"totalBytes", 10}},
      Json{{"stage", "Copying"}, {"completedBytes", true}, {"totalBytes", 10}},
      Json{{"stage", "Copying"}, {"completedBytes", 1}, {"totalBytes", 10}, {"phaseID", 3}},
      Json{{"stage", "Copying"}, {"completedBytes", 1}, {"totalBytes", 10}, {"phaseComplete", "yes"}},
  };
  for (const Json& value : wrong) EXPECT_FALSE(LiveProgress::read(value).has_value()) << value.dump();
}

}  // namespace
}  // namespace morve::RunnerMessages

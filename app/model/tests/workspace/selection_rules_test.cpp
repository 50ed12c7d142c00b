/*
 * Checks the selection rules and the observation gate directly, with no runner or workspace behind
 * them. The rule tests call static functions with literal lists, so they share no state and can
 * run in any order. The gate test is one long sequence instead: its steps depend on the tokens and
 * the epoch left by the steps before them, so its lines can't be reordered.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/model/selection_rules.h"

namespace morve::app {
namespace {

using Rules = CanonicalSelectionRules;
using RunnerMessages::JobExecution;
using RunnerMessages::JobOperation;

// Sixty-four copies of one character, the length the rules accept as a serial; tests below pass 63
// and 65 characters to see them refused. Different letters give different serials.
std::string serial(char fill) { return std::string(64, fill); }

struct ExecutionCase {
  JobExecution mode;
  JobOperation operation;
  std::size_t targets;
  bool permitted;
};

TEST(SelectionRules, PermitsExecutionOnlyInTheSystemsShape) {
  // Serial takes one to four targets; parallel takes two to four and refuses append. The rows sit
  // on both sides of those limits: serial morv is refused with 0 and 5, parallel morv with 1.
  const ExecutionCase cases[] = {
      {JobExecution::serial, JobOperation::morv, 1, true},
      {JobExecution::serial, JobOperation::append, 4, true},
      {JobExecution::serial, JobOperation::morv, 0, false},
      {JobExecution::serial, JobOperation::morv, 5, false},
      {JobExecution::parallel, JobOperation::morv, 2, true},
      {JobExecution::parallel, JobOperation::morv, 4, true},
      {JobExecution::parallel, JobOperation::morv, 1, false},
      {JobExecution::parallel, JobOperation::append, 2, false},
  };
  for (const auto& c : cases) {
    // One expectation serves the whole table, so the message has to name the row that failed.
    EXPECT_EQ(Rules::permitsExecution(c.mode, c.operation, c.targets), c.permitted)
        << RunnerMessages::executionText(c.mode) << " " << RunnerMessages::operationText(c.operation) << " "
        << c.targets;
  }
}

TEST(SelectionRules, ParallelNeedsFolderSourcesAndNoPhysicalSource) {
  EXPECT_TRUE(Rules::permitsParallelSources({"FolderSource", "FolderSource"}, {}));
  EXPECT_FALSE(Rules::permitsParallelSources({"FolderSource", "FolderSource"}, {serial('a')}));
  // An empty provider list is refused too, so it isn't enough for the rule to look for a wrong
  // provider.
  EXPECT_FALSE(Rules::permitsParallelSources({}, {}));
  EXPECT_FALSE(Rules::permitsParallelSources({"FolderSource", "ExtSource"}, {}));
}

TEST(SelectionRules, PotentialExtSourceTrimsAndFoldsCase) {
  EXPECT_TRUE(Rules::potentialExtSource("  EXT3\n"));
  // Blank text counts as a potential source: an unreported file system is not ruled out, while a
  // named other one such as ext4 is.
  EXPECT_TRUE(Rules::potentialExtSource(""));
  EXPECT_TRUE(Rules::potentialExtSource("   "));
  EXPECT_TRUE(Rules::potentialExtSource("Linux (\u5f62\u5f0f\u4e0d\u660e)"));
  EXPECT_TRUE(Rules::potentialExtSource("linux\uff08\u5f62\u5f0f\u4e0d\u660e\uff09"));
  EXPECT_TRUE(Rules::potentialExtSource("\u4e0d\u660e"));
  // Without the space before the ASCII bracket the same words no longer match, while the
  // full-width form above matches with none.
  EXPECT_FALSE(Rules::potentialExtSource("linux(\u5f62\u5f0f\u4e0d\u660e)"));
  EXPECT_FALSE(Rules::potentialExtSource("ext4"));
  EXPECT_FALSE(Rules::potentialExtSource("apfs"));
}

TEST(SelectionRules, SourcesAndTargetRoots) {
  EXPECT_TRUE(Rules::canAddSource(serial('a'), {serial('b')}, {}));
  EXPECT_FALSE(Rules::canAddSource(std::string(63, 'a'), {}, {}));
  EXPECT_FALSE(Rules::canAddSource(serial('a'), {serial('a')}, {}));
  // The serial itself is new here; a different one in the third list is enough to refuse it.
  EXPECT_FALSE(Rules::canAddSource(serial('a'), {}, {serial('c')}));
  // Zero is refused even with an empty list, whereas 7 is refused because the list already holds
  // it.
  EXPECT_FALSE(Rules::canTargetRoot(0, {}));
  EXPECT_FALSE(Rules::canTargetRoot(7, {7}));
  EXPECT_TRUE(Rules::canTargetRoot(7, {8}));
}

TEST(SelectionRules, AddingTargets) {
  const std::vector<std::string> three{serial('a'), serial('b'), serial('c')};
  EXPECT_TRUE(Rules::canAdd(three, serial('d'), {}, false));
  EXPECT_FALSE(Rules::canAdd({serial('a'), serial('b'), serial('c'), serial('d')}, serial('e'), {}, false));
  EXPECT_FALSE(Rules::canAdd({}, serial('a'), {}, true));
  EXPECT_FALSE(Rules::canAdd(three, serial('a'), {}, false));
  // No target is selected yet, so this refusal comes from the third argument alone.
  EXPECT_FALSE(Rules::canAdd({}, serial('s'), {serial('s')}, false));
  EXPECT_FALSE(Rules::canAdd({}, std::string(65, 'a'), {}, false));

  // A batch is judged by the total it would give: three and two make five and are refused, two and
  // two make four and pass. An empty batch, a repeated serial or an overlap with the current
  // targets refuses it as a whole.
  EXPECT_FALSE(Rules::canAddBatch(three, {serial('d'), serial('e')}, {}, false));
  EXPECT_TRUE(Rules::canAddBatch({serial('a'), serial('b')}, {serial('c'), serial('d')}, {}, false));
  EXPECT_FALSE(Rules::canAddBatch({}, {serial('c'), serial('c')}, {}, false));
  EXPECT_FALSE(Rules::canAddBatch({}, {}, {}, false));
  EXPECT_FALSE(Rules::canAddBatch({}, {serial('c')}, {}, true));
  EXPECT_FALSE(Rules::canAddBatch({serial('a')}, {serial('a')}, {}, false));
}

TEST(SelectionRules, SnapshotsAppendAndStart) {
  // Two empty snapshots do not match, so having nothing to compare can't pass for agreement. Order
  // counts as well.
  EXPECT_FALSE(Rules::snapshotsMatch(std::vector<int>{}, std::vector<int>{}));
  EXPECT_FALSE(Rules::snapshotsMatch(std::vector<int>{1, 2}, std::vector<int>{2, 1}));
  EXPECT_TRUE(Rules::snapshotsMatch(std::vector<int>{1, 2}, std::vector<int>{1, 2}));
  EXPECT_TRUE(Rules::canAppend(1, "EXT2"));
  EXPECT_FALSE(Rules::canAppend(2, "EXT3"));
  // Case matters here, unlike in potentialExtSource, which folds it.
  EXPECT_FALSE(Rules::canAppend(1, "ext3"));

  const std::string a = serial('a');
  const std::string b = serial('b');
  // Two targets with a count of one pass, because the count is of DCPs and not of targets.
  EXPECT_TRUE(Rules::mayStart(JobOperation::morv, {a, b}, 1, {}, "EXT3"));
  EXPECT_TRUE(Rules::mayStart(JobOperation::append, {a}, 1, {}, "EXT2"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::append, {a}, 2, {}, "EXT3"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::morv, {a}, 1, {}, "EXT4"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::morv, {a, b}, 1, {b}, "EXT3"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::morv, {a, a}, 1, {}, "EXT3"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::morv, {a}, 0, {}, "EXT3"));
  EXPECT_FALSE(Rules::mayStart(JobOperation::morv, {a, b}, 2, {}, "EXT3")) << "one DCP per MORV, as the runner takes";
}

TEST(PreparationObservationGate, OneObservationAtATimeAndStaleEndsReadFalse) {
  CanonicalPreparationObservationGate gate;
  const auto first = gate.begin(3);
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.begin(3));
  // A token the gate did not hand out is refused without ending the running observation, so its
  // owner can still finish it.
  EXPECT_FALSE(gate.finish(Uuid::random(), 3));
  EXPECT_TRUE(gate.inProgress());
  EXPECT_TRUE(gate.finish(*first, 3));
  EXPECT_FALSE(gate.inProgress());
  EXPECT_FALSE(gate.finish(*first, 3));

  // An observation made stale while it runs: it stays the active one
  // until it ends, and its end reads false.
  const auto stale = gate.begin(3);
  ASSERT_TRUE(stale) << "a new observation may begin once the first has ended";
  EXPECT_NE(*stale, *first);
  const std::uint64_t before = gate.epoch();
  gate.invalidate();
  EXPECT_EQ(gate.epoch(), before + 1);
  EXPECT_TRUE(gate.inProgress()) << "invalidating does not end the observation";
  EXPECT_FALSE(gate.begin(3)) << "the stale observation still holds the gate";
  // The revision is still 3, so the false answer comes from the changed epoch alone.
  EXPECT_FALSE(gate.finish(*stale, 3));
  EXPECT_FALSE(gate.inProgress());
  EXPECT_FALSE(gate.finish(*stale, 3)) << "a stale observation ends only once";

  const auto moved = gate.begin(3);
  ASSERT_TRUE(moved);
  // No invalidation this time: beginning at 3 and ending at 4 is enough to make the end read
  // false.
  EXPECT_FALSE(gate.finish(*moved, 4));
  EXPECT_FALSE(gate.inProgress()) << "a changed revision still ends the observation";

  const auto current = gate.begin(5);
  ASSERT_TRUE(current);
  EXPECT_TRUE(gate.finish(*current, 5)) << "after the invalidation, a fresh observation is current";

  // Starting at the largest 64-bit value makes invalidate() wrap the epoch to 0. The observation
  // began at the maximum, so a check that merely looked for a greater epoch would take it for
  // current.
  CanonicalPreparationObservationGate wrapping(std::numeric_limits<std::uint64_t>::max());
  const auto last = wrapping.begin(0);
  ASSERT_TRUE(last);
  wrapping.invalidate();
  EXPECT_EQ(wrapping.epoch(), 0u);
  EXPECT_FALSE(wrapping.finish(*last, 0));
}

}  // namespace
}  // namespace morve::app

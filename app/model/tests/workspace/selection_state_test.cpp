/*
 * Drives a CanonicalWorkspace against a scripted runner and reads back its selection state.
 * Classification tests write replies into the script, refresh the sources and wait for the link to
 * settle before they look at readiness and problem lines. The selection and execution tests leave
 * the script empty, because they check what the setters do to the workspace's own state, above all
 * the preparation revision. In each test the runner is declared before the workspace, so it is
 * destroyed after it and its folder object outlives the workspace that was given its paths.
 */
#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"

namespace morve::app {
namespace {

using namespace testing;

// Points the workspace at the runner's own temporary folder, so tests share no stored files, and
// shortens the link's limits. The returned options are a plain value that a test can still change
// before it builds the workspace.
CanonicalWorkspace::Options options(const ScriptedRunner& runner) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  return result;
}

// A workspace whose source items came from one "refreshSources" reply.
void loadItems(CanonicalWorkspace& workspace) {
  // The refresh does not deliver its items before returning, so the wait needs both conditions: no
  // request open and no idle refresh running. A failed ASSERT leaves this helper but not the
  // calling test, whose later expectations then run on a workspace that has not settled.
  workspace.refreshSources();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.idleSourceRefreshInProgress(); }));
}

// A folder item with a fixed id and path, so that the classification is the one thing that differs
// between cases.
Json item(const Json& classification) {
  return {{"id", "s1"}, {"provider", "FolderSource"}, {"sourcePath", "/srv/dcp/s1"}, {"sourceClassification", classification}};
}

// The name becomes the suffix of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores.
struct ReadinessCase {
  const char* name;
  Json items;
  bool ready;
};

class SourceReadiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(SourceReadiness, FollowsEveryClassification) {
  // The script is an array of steps, here a single one whose reply carries the case's items.
  const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}, {"items", GetParam().items}}}}}));
  CanonicalWorkspace workspace(options(runner));
  loadItems(workspace);
  EXPECT_EQ(workspace.sourceClassificationReady(), GetParam().ready);
}

// Readiness needs at least one item and the exact text READY on each of them. In OneUnclassified
// the first item is ready, but the second has no classification at all, and that holds back the
// whole list. A state of another type, such as the number 1, reads as not ready rather than as an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceReadiness,
    ::testing::Values(ReadinessCase{"NoItems", Json::array(), false},
                      ReadinessCase{"OneReady", Json::array({item({{"state", "READY"}})}), true},
                      ReadinessCase{"OneUnclassified",
                                    Json::array({item({{"state", "READY"}}), Json{{"id", "s2"}, {"provider", "ExtMediaSource"}}}), false},
                      ReadinessCase{"StateInOtherCase", Json::array({item({{"state", "Ready"}})}), false},
                      ReadinessCase{"StateAsNumber", Json::array({item({{"state", 1}})}), false},
                      ReadinessCase{"EmptyClassification", Json::array({item(Json::object())}), false}),
    [](const ::testing::TestParamInfo<ReadinessCase>& info) { return std::string(info.param.name); });

TEST(SourceClassification, ProblemLinesAndExcludedFilesInItemOrder) {
  // The second item is READY and still has a detail, so problem lines don't depend on a blocked
  // state. Its malformed fields test the reading: a string in place of the file list adds no
  // files, and a reason that is a number becomes UNKNOWN.
  const Json items = Json::array(
      {item({{"state", "BLOCKED"},
             {"excludedFiles", {"a.mxf", "a.mxf"}},
             {"details", {{{"reason", "UNREADABLE"}, {"path", "x/y.mxf"}, {"attributes", {"hidden", "locked"}}}}}}),
       item({{"state", "READY"},
             {"excludedFiles", "not-a-list"},
             {"details", {{{"reason", 7}, {"path", "z.xml"}, {"attributes", Json::array()}}}}})});
  const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}, {"items", items}}}},
                                           {{"reply", {{"accepted", false}, {"diagnostic", "SOURCE_GONE"}}}}}));
  CanonicalWorkspace workspace(options(runner));
  loadItems(workspace);
  // The second refresh gets the rejected reply. The items of the first one stay, which is why
  // their lines appear below next to the SOURCE_GONE diagnostic.
  loadItems(workspace);
  workspace.setLocalSourceIdentityReady(false);

  // Duplicates are kept as the runner sent them; the list is not a set.
  EXPECT_EQ(workspace.sourceExcludedFiles(), (std::vector<std::string>{"a.mxf", "a.mxf"}));
  const auto lines = workspace.sourceClassificationProblems();
  // Stops the test on a wrong count, before the indexing below could read past the end. The order
  // is the refused refresh, then the unverified identity, then one line per detail in item order.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("SOURCE_GONE"), std::string::npos);
  // A search from the end limited to position 0 finds the text only at the start, so this checks
  // the prefix and leaves the wording after it free.
  EXPECT_EQ(lines[1].rfind("SOURCE_IDENTITY_UNVERIFIED \u2014 ", 0), 0u);
  EXPECT_EQ(lines[2], "UNREADABLE: x/y.mxf \u00b7 hidden, locked");
  // An empty attribute list drops the separator as well, so nothing follows the path.
  EXPECT_EQ(lines[3], "UNKNOWN: z.xml");
  EXPECT_FALSE(workspace.sourceClassificationReady());
}

TEST(SourceClassification, AnUnansweredFolderSelectionHoldsTheStart) {
  const Json items = Json::array({item({{"state", "READY"}})});
  const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}, {"items", items}}}}}));
  CanonicalWorkspace workspace(options(runner));
  loadItems(workspace);
  // Shows that the item alone is ready, so the false below can come only from the pending
  // selection.
  ASSERT_TRUE(workspace.sourceClassificationReady());
  workspace.setPendingFolderSelections(1);
  EXPECT_FALSE(workspace.sourceClassificationReady());
}

TEST(SelectionState, ResetsOnlyOnAnEffectiveChange) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  EXPECT_EQ(workspace.preparationRevision(), 0);
  EXPECT_FALSE(workspace.selectionSyncPending());
  // These three calls leave the revision at 0, while the switch to append raises it to 1 and
  // leaves a sync pending. Setting targets or a label is therefore not a reset by itself.
  workspace.setOperation(JobOperation::morv);
  workspace.setOrderedTargets({kTargetA});
  workspace.setVolumeLabel("FEATURE");
  EXPECT_EQ(workspace.preparationRevision(), 0);
  workspace.setOperation(JobOperation::append);
  EXPECT_EQ(workspace.preparationRevision(), 1);
  EXPECT_TRUE(workspace.selectionSyncPending());
}

TEST(SelectionState, InspectionsCountTheirTokens) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  const std::string first = workspace.beginInspection();
  const std::string second = workspace.beginInspection();
  EXPECT_NE(first, second);
  EXPECT_EQ(workspace.pendingInspections(), 2);
  // An unknown token and one already finished are both ignored. The count goes 2, 2, 1 and stays
  // at 1, so a double finish can't release the other inspection.
  workspace.finishInspection("not-a-token");
  EXPECT_EQ(workspace.pendingInspections(), 2);
  workspace.finishInspection(first);
  workspace.finishInspection(first);
  EXPECT_EQ(workspace.pendingInspections(), 1);
}

TEST(SelectionState, LockedWhileATargetSnapshotIsTaken) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  EXPECT_FALSE(workspace.locked());
  workspace.setTargetSnapshotInProgress(true);
  EXPECT_TRUE(workspace.locked());
}

// Execution defaults ----------------------------------------------------------

CanonicalWorkspace::Options withStoredDefault(const ScriptedRunner& runner, const Json& stored) {
  auto result = options(runner);
  result.storedDefaultMode = stored;
  return result;
}

// The stored text is matched exactly: "Parallel" counts, while other casings, a boolean and null
// fall back to serial. Taking over parallel is a change from the initial serial mode, so the
// constructor alone brings the revision to 1 with a sync pending; the fallback leaves it at 0.
TEST(ExecutionDefaults, StoredParallelStartsAResetAndAnyOtherTextReadsSerial) {
  const ScriptedRunner runner;
  const CanonicalWorkspace parallel(withStoredDefault(runner, "Parallel"));
  EXPECT_EQ(parallel.execution(), JobExecution::parallel);
  EXPECT_EQ(parallel.defaultMultipleTargetMode(), JobExecution::parallel);
  EXPECT_EQ(parallel.preparationRevision(), 1);
  EXPECT_TRUE(parallel.selectionSyncPending());
  for (const Json& stored : {Json("parallel"), Json("PARALLEL"), Json(true), Json()}) {
    const CanonicalWorkspace serial(withStoredDefault(runner, stored));
    EXPECT_EQ(serial.execution(), JobExecution::serial) << stored;
    EXPECT_EQ(serial.preparationRevision(), 0) << stored;
  }
}

TEST(ExecutionDefaults, AppliedOnceTheSelectionHasSeveralTargetsAndNeverAgainInTheCycle) {
  const ScriptedRunner runner;
  auto settings = options(runner);
  std::vector<JobExecution> stored;
  // The callback writes through a reference, so the vector is declared before the workspace and
  // outlives it.
  settings.storeDefaultMode = [&stored](JobExecution mode) { stored.push_back(mode); };
  CanonicalWorkspace workspace(settings);
  workspace.setDefaultMultipleTargetMode(JobExecution::parallel);
  EXPECT_EQ(stored, std::vector<JobExecution>{JobExecution::parallel});
  // Changing the default stores it at once but leaves the current mode alone until it is applied
  // to several targets.
  EXPECT_EQ(workspace.execution(), JobExecution::serial);

  workspace.setOrderedTargets({kTargetA});
  workspace.applyDefaultExecutionToTargets();
  EXPECT_EQ(workspace.execution(), JobExecution::serial);
  EXPECT_EQ(workspace.selectedExecution(), JobExecution::serial);

  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.applyDefaultExecutionToTargets();
  EXPECT_EQ(workspace.execution(), JobExecution::parallel);
  EXPECT_EQ(workspace.preparationRevision(), 1);

  // An explicit choice that differs from the current mode is a change of its own, so the revision
  // goes from 1 to 2. Reordering the targets and applying the default again then leaves the choice
  // in place.
  workspace.selectExecutionForCurrentJob(JobExecution::serial);
  EXPECT_EQ(workspace.preparationRevision(), 2);
  workspace.setOrderedTargets({kTargetB, kTargetA});
  workspace.applyDefaultExecutionToTargets();
  EXPECT_EQ(workspace.execution(), JobExecution::serial);

  // Choosing the mode already in force changes nothing, so the revision stays at 2.
  workspace.selectExecutionForCurrentJob(JobExecution::serial);
  EXPECT_EQ(workspace.preparationRevision(), 2);
}

// The mode the person picks for a batch is what the next batch starts from:
// it is stored as the default, so re-arming after the summary closes (and
// the next launch) finds it instead of the mode the settings held before.
TEST(ExecutionDefaults, ThePersonsChoiceIsTheDefaultTheNextBatchStartsFrom) {
  const ScriptedRunner runner;
  auto settings = options(runner);
  std::vector<JobExecution> stored;
  settings.storeDefaultMode = [&stored](JobExecution mode) { stored.push_back(mode); };
  CanonicalWorkspace workspace(settings);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.applyDefaultExecutionToTargets();
  EXPECT_EQ(workspace.execution(), JobExecution::serial) << "the default as stored";
  workspace.selectExecutionForCurrentJob(JobExecution::parallel);
  EXPECT_EQ(workspace.execution(), JobExecution::parallel);
  EXPECT_EQ(workspace.defaultMultipleTargetMode(), JobExecution::parallel);
  EXPECT_EQ(stored, std::vector<JobExecution>{JobExecution::parallel});
  // The same choice again stores nothing more.
  workspace.selectExecutionForCurrentJob(JobExecution::parallel);
  EXPECT_EQ(stored.size(), 1u);
  // The stored text is given by hand here: the callback above records the mode as an enum value,
  // and this workspace reads the text form.
  const CanonicalWorkspace next(withStoredDefault(runner, "Parallel"));
  EXPECT_EQ(next.execution(), JobExecution::parallel);
}

TEST(ExecutionDefaults, AppendNeverTakesTheDefaultNorTheChoice) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(withStoredDefault(runner, "Parallel"));
  // Puts the mode back to serial while the default stays parallel, so a parallel result below
  // could come only from applying the default or from the choice. With append, neither takes
  // effect even with two targets.
  workspace.setExecution(JobExecution::serial);
  workspace.setOperation(JobOperation::append);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.applyDefaultExecutionToTargets();
  workspace.selectExecutionForCurrentJob(JobExecution::parallel);
  EXPECT_EQ(workspace.execution(), JobExecution::serial);
  EXPECT_EQ(workspace.selectedExecution(), JobExecution::serial);
}

}  // namespace
}  // namespace morve::app

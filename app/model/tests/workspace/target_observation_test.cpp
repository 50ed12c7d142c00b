/*
 * Drives a CanonicalWorkspace against a scripted runner and checks how it reacts to observed
 * targets and to a finished batch. The first tests feed it target lists directly and read back the
 * selection identity, the unavailable set and the preparation revision, or open and close
 * observations and discoveries. The batch tests either play start and poll replies over report and
 * diagnostics files laid out on disk, or hand in report roots directly. The files and the script
 * are in place before the workspace starts, because the replies name those paths.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/crypto.h"

namespace morve::app {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Storage and command come from the same ScriptedRunner, so both sides work on one folder. Each
// test declares the runner first, which destroys it after the workspace.
CanonicalWorkspace::Options options(const ScriptedRunner& runner) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  return result;
}

// The hashed text is the observations joined by "|", then "|unavailable:", then the unavailable
// serials joined by ",". Two empty inputs still hash "|unavailable:", and that first call already
// counts as a change.
TEST(TargetObservation, TheSelectionIdentityDigestsTheListAndItsUnavailableTargets) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  workspace.targetObservationsDidChange({}, {});
  EXPECT_EQ(workspace.selectionIdentity(), sha256Hex(std::string_view("|unavailable:")));
  EXPECT_EQ(workspace.preparationRevision(), 1);
  // The serials go in as B, A but are hashed as A, B, so their order cannot change the identity.
  workspace.targetObservationsDidChange({"first", "second"}, {kTargetB, kTargetA});
  EXPECT_EQ(workspace.selectionIdentity(),
            sha256Hex(std::string_view("first|second|unavailable:" + kTargetA + "," + kTargetB)));
  EXPECT_EQ(workspace.unavailableTargets(), (std::set<std::string>{kTargetA, kTargetB}));
  EXPECT_EQ(workspace.preparationRevision(), 2);
  workspace.targetObservationsDidChange({"first", "second"}, {kTargetB, kTargetA});
  EXPECT_EQ(workspace.preparationRevision(), 2);
}

TEST(TargetObservation, WhileLockedOnlyTheUnavailableSetFollows) {
  const ScriptedRunner runner;
  auto settings = options(runner);
  settings.inspectStartup = [](std::stop_token) { return Json{{"may_enter_existing_admission", true}}; };
  CanonicalWorkspace workspace(settings);
  workspace.targetObservationsDidChange({"first"}, {kTargetA});
  // The identity stays empty and the revision 0, yet A is already recorded: the unavailable set is
  // updated regardless of the lock.
  EXPECT_EQ(workspace.selectionIdentity(), "");
  EXPECT_EQ(workspace.unavailableTargets(), std::set<std::string>{kTargetA});
  EXPECT_EQ(workspace.preparationRevision(), 0);
  EXPECT_FALSE(workspace.beginPreparationObservation()) << "no observation while locked";
}

TEST(TargetObservation, OneObservationAtATimeAndOneDiscoveryMore) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  const auto token = workspace.beginPreparationObservation();
  ASSERT_TRUE(token);
  EXPECT_FALSE(workspace.beginPreparationObservation());
  EXPECT_EQ(workspace.pendingInspections(), 1);
  EXPECT_FALSE(workspace.beginMediaDiscovery());
  // Finishing after an invalidation returns false, so a result gathered before it is not to be
  // used. The finish still counts: nothing is pending afterwards and new work can begin.
  workspace.invalidatePreparationObservation();
  EXPECT_FALSE(workspace.finishPreparationObservation(*token));
  EXPECT_EQ(workspace.pendingInspections(), 0);
  EXPECT_FALSE(workspace.preparationObservationInProgress());
  EXPECT_FALSE(workspace.finishMediaDiscovery()) << "nothing was remembered during the observation";

  // Two requests made during a running discovery fold into one. The first finish returns true to
  // ask for one more run, the second returns false.
  EXPECT_TRUE(workspace.beginMediaDiscovery());
  EXPECT_FALSE(workspace.beginMediaDiscovery());
  EXPECT_FALSE(workspace.beginMediaDiscovery());
  EXPECT_TRUE(workspace.finishMediaDiscovery());
  EXPECT_FALSE(workspace.finishMediaDiscovery());
}

const std::string kOperationA = "2a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f9";
const std::string kOperationB = "3a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f9";
const std::string kSession = "5E6F7081-92A3-44B5-86C7-D8E9F0A1B2C3";

// Adds the two fields the lookups depend on to a completed row: the operation id leads to the
// diagnostics file, the path to the report.
Json finishedRow(const std::string& serial, int slot, const std::string& operation, const std::string& reportPath) {
  Json row = targetRow(serial, slot, 3, "Complete", "COMPLETE", true);
  row["operationId"] = operation;
  row["reportPath"] = reportPath;
  return row;
}

TEST(BatchReports, ReportsAndTimingsAreReadOnlyFromTheTargetsOwnFolder) {
  const ScriptedRunner runner;
  // Resolving links first keeps the expected strings comparable with the root the workspace
  // reports, even if the temporary folder lies behind a symbolic link.
  const fs::path storage = fs::canonical(runner.storage());
  const fs::path root = storage / ("morve-beta-session-" + kSession) / ("operation-" + kWorkspaceOperation);
  fs::create_directories(root / "job0" / "reports");
  fs::create_directories(root / "job1" / "diagnostics");
  const fs::path reportA = root / "job0" / "reports" / "target.TXT";
  std::ofstream(reportA) << "report A";
  // This file exists, so only its place in job0 can be the reason why B, in slot 1, does not get
  // it.
  const fs::path misplacedB = root / "job0" / "reports" / "other.txt";
  std::ofstream(misplacedB) << "report B in A's folder";
  std::ofstream(root / "job1" / "diagnostics" / ("morv-" + kOperationB + ".json"))
      << Json{{"schema", "morve_single_media_diagnostic_v1"},
              {"operation_id", kOperationB},
              {"final_result", "SUCCESS"},
              {"copy_seconds", 60}}
             .dump();
  const Json scope = operationScope({kTargetA, kTargetB});
  // The first reply answers the start, the second the poll. The second one's "active" folder
  // becomes the batch report root, and its rows close both targets.
  runner.write(Json::array(
      {{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
       {{"reply",
         {{"accepted", true},
          {"operationScope", scope},
          {"active", root.string()},
          {"live",
           {{"phase", "Complete"},
            {"targets", {finishedRow(kTargetA, 0, kOperationA, reportA.string()),
                         finishedRow(kTargetB, 1, kOperationB, misplacedB.string())}}}},
          {"result", {{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}}}));
  CanonicalWorkspace workspace(options(runner));
  workspace.setExecution(JobExecution::parallel);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  ASSERT_EQ(workspace.batchReportRoot(), std::optional<std::string>(root.string()));
  ASSERT_TRUE(workspace.allTargetRowsClosed());

  EXPECT_EQ(workspace.existingTargetReport(kTargetA), std::optional<std::string>(reportA.string()));
  EXPECT_EQ(workspace.existingTargetReport(kTargetB), std::nullopt) << "B's report must lie in job1";
  // The recorded 60 seconds show as one minute. B's file has no verify time and A has no
  // diagnostics file at all, so both of those show a dash.
  EXPECT_EQ(workspace.targetCardTiming(kTargetB, "copy"), "00:01:00");
  EXPECT_EQ(workspace.targetCardTiming(kTargetB, "verify"), "\u2014");
  EXPECT_EQ(workspace.targetCardTiming(kTargetA, "copy"), "\u2014");
  const AlphaStrings strings;
  EXPECT_EQ(workspace.completionTiming(kTargetB, "verify", strings), strings.t("notObserved"));
  // Read once per operation.
  fs::remove(root / "job1" / "diagnostics" / ("morv-" + kOperationB + ".json"));
  EXPECT_EQ(workspace.targetCardTiming(kTargetB, "copy"), "00:01:00");

  // A target list change after the closed summary was acknowledged keeps
  // the finished batch on screen and only moves the selection on.
  workspace.acknowledgeMultipleResult(workspace.batchSummary()->id);
  // Compared with its current value, since the steps before may have moved the revision already.
  const auto revision = workspace.preparationRevision();
  workspace.targetObservationsDidChange({"changed"}, {});
  EXPECT_EQ(workspace.preparationRevision(), revision + 1);
  EXPECT_FALSE(workspace.operationProjection());
  EXPECT_EQ(workspace.targetProgress().size(), 2u);
  EXPECT_EQ(workspace.targetCardTiming(kTargetB, "copy"), "00:01:00");
}

TEST(BatchReports, AReportRootOutsideTheRunnersSessionIsRefused) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  const std::string storage = fs::canonical(runner.storage()).string();
  const std::string good = storage + "/morve-beta-session-" + kSession + "/operation-" + kWorkspaceOperation;
  // Each path breaks one condition of the accepted form: it is relative, has another folder
  // prefix, lies outside the storage, or ends in something that is no UUID.
  const std::string cases[] = {
      "morve-beta-session-" + kSession + "/operation-" + kWorkspaceOperation,
      storage + "/session-" + kSession + "/operation-" + kWorkspaceOperation,
      "/var/tmp/morve-beta-session-" + kSession + "/operation-" + kWorkspaceOperation,
      storage + "/morve-beta-session-" + kSession + "/operation-not-a-uuid",
  };
  for (const std::string& refused : cases) {
    // A good root is set again before each case, so the empty result shows that a refused path
    // clears the earlier root instead of leaving it in place.
    workspace.observeBatchReportRoot(good);
    ASSERT_TRUE(workspace.batchReportRoot());
    workspace.observeBatchReportRoot(refused);
    EXPECT_FALSE(workspace.batchReportRoot()) << refused;
  }
  workspace.observeBatchReportRoot(good);
  EXPECT_EQ(workspace.batchReportRoot(), std::optional<std::string>(good));
  workspace.observeBatchReportRoot(std::nullopt);
  EXPECT_EQ(workspace.batchReportRoot(), std::optional<std::string>(good)) << "no folder: unchanged";
}

}  // namespace
}  // namespace morve::app

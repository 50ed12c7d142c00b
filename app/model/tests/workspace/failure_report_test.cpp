/*
 * Drives a CanonicalWorkspace against a scripted runner and checks what it tells of a job that
 * failed or was cancelled. Each test writes the runner's replies as one JSON array, in the order
 * the workspace will send its requests, before the first request goes out. The job is then
 * started, the test waits until requesting() falls, polls once and waits again. The last reply of
 * the script carries the failure or the result, so notices, causes and reports are read only after
 * that poll. A script that is one reply short or long shifts the replies onto the wrong requests.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The tests declare the runner before the workspace, so the workspace is destroyed first and the
// runner's storage is still there while it is in use.
CanonicalWorkspace::Options options(const ScriptedRunner& runner) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  return result;
}

// A Serial batch onto two targets started and polled once, the runner's
// answers as scripted.
void runSerialBatch(CanonicalWorkspace& workspace) {
  // Execution, targets and selection are set before commitStart, which starts the job from them.
  // This takes two replies of the script, one for the start and one for the poll. A failed ASSERT
  // in here ends only this helper, not the test that called it, so callers assert again on what
  // they read.
  workspace.setExecution(JobExecution::serial);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
}

// A Serial batch onto two targets whose first target failed while the
// second still copies; the failed target's medium is listed.
void runFailedTarget(CanonicalWorkspace& workspace, const ScriptedRunner& runner, const Json& sourceItems) {
  // The scope names both targets and is repeated in the start's reply and the poll's, so both
  // replies speak of the same operation.
  const Json scope = operationScope({kTargetA, kTargetB}, "Serial");
  Json failed = targetRow(kTargetA, 0, 2, "Copying", "FAILED", true);
  failed["diagnostic"] = "COPY_FAILED";
  // The medium belongs to the failed row through serialSHA256, which holds kTargetA in both. Only
  // this medium has a location and a size; the second has just a label and an identity.
  const Json media = Json::array({{{"label", "Stick A"},
                                   {"bsdLocation", "sdb"},
                                   {"identity", {{"serialSHA256", kTargetA}, {"exactBytes", 4000000000ULL}}}},
                                  {{"label", "Stick B"}, {"identity", {{"serialSHA256", kTargetB}}}}});
  // Three replies in the order they are used: the source items for refreshSources, then the
  // accepted start, then the status with one row FAILED and one still ACTIVE.
  runner.write(Json::array(
      {{{"reply", {{"accepted", true}, {"items", sourceItems}}}},
       {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
       {{"reply",
         {{"accepted", true},
          {"operationScope", scope},
          {"media", media},
          {"live", {{"phase", "Copying"}, {"targets", {failed, targetRow(kTargetB, 1, 2, "Copying", "ACTIVE")}}}}}}}}));
  workspace.refreshSources();
  // The source refresh has a flag of its own, so both are awaited. Starting the batch earlier
  // could let the start run into the refresh and the replies fall out of step.
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.idleSourceRefreshInProgress(); }));
  runSerialBatch(workspace);
}

// The notice and the report share one id, and acknowledging that id takes both away. The job has
// no result yet, since the second target is still copying, so the failure is known from the live
// row alone.
TEST(FailureReport, AFailedTargetIsReportedWithItsOwnRowAndMediumUntilClosed) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  runFailedTarget(workspace, runner, Json::array());
  ASSERT_EQ(workspace.targetNotices().size(), 1u);
  const std::string id = workspace.targetNotices().front().id;

  const auto report = workspace.failureReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id(), id);
  EXPECT_NE(report->technical().find("COPY_FAILED"), std::string::npos) << report->technical();
  ASSERT_EQ(report->targets().size(), 1u);
  const Json target = report->targets()[0];
  EXPECT_EQ(target["identity"], kTargetA) << target.dump();
  EXPECT_FALSE(workspace.operationFailureReport()) << "a target's failure belongs to its notice";
  EXPECT_TRUE(workspace.failureRecoveryComplete());
  EXPECT_FALSE(workspace.failureRecoveryPending());

  // Closing it while it is being saved changes nothing.
  workspace.beginErrorReportSave();
  workspace.acknowledgeMultipleResult(id);
  EXPECT_EQ(workspace.targetNotices().size(), 1u);
  // No path means that no file is written, but the save still has to be finished: while it is
  // open, an acknowledgement is ignored, as the one above was.
  workspace.finishErrorReportSave(*report, std::nullopt, "en");
  EXPECT_FALSE(workspace.errorReportSaving());

  // The same call with the same id that did nothing during the save now closes the notice, and the
  // report goes with it.
  workspace.acknowledgeMultipleResult(id);
  EXPECT_TRUE(workspace.targetNotices().empty());
  EXPECT_FALSE(workspace.failureReport());
}

// The failed drive is described as the job's start observed it, whatever
// the listing holds since (a pulled drive is no longer listed); a job
// started without a snapshot has only the listing's size of it.
TEST(FailureReport, TheFailedDriveIsDescribedAsItsStartObservedIt) {
  const auto snapshotTarget = [](const std::string& serial, const std::string& disk, std::uint64_t registry) {
    return Json{{"identity", {{"wholeBSD", disk}, {"serialSHA256", serial}, {"mediaRegistryID", registry},
                              {"exactBytes", 4000000000ULL}}},
                {"label", "Stick " + disk},
                {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(registry)}};
  };
  const RunnerMessages::TargetSnapshot snapshot = RunnerMessages::TargetSnapshot::readLenient(
      {{"targets", Json::array({snapshotTarget(kTargetA, "sdb", 10), snapshotTarget(kTargetB, "sdc", 11)})}});
  // The listing differs from the snapshot in every described value: other disk names (sdd and sde
  // instead of sdb and sdc), 8000000000 bytes instead of 4000000000, and registry id 20 instead of
  // 10 and 11. A value in the report therefore shows which of the two it was taken from.
  const auto listedStick = [](const std::string& serial, const std::string& disk) {
    return RunnerMessages::MediaEntry{.wholeDisk = disk,
                                      .model = "Listed",
                                      .identity = {.serialSHA256 = serial, .mediaRegistryID = 20, .exactBytes = 8000000000ULL}}
        .toJson();
  };
  const Json both = Json::array({listedStick(kTargetA, "sdd"), listedStick(kTargetB, "sde")});
  const Json pulled = Json::array({listedStick(kTargetB, "sde")});
  // Each case pairs a snapshot or none with a listing. With a snapshot the report says sdb and
  // 4000000000 even where the listing has the drive as sdd with 8000000000. Without one, the
  // capacity 8000000000 is taken from the listing, but its model and disk name are not, and a
  // drive found in neither has no capacity either.
  const struct {
    const char* why;
    std::optional<RunnerMessages::TargetSnapshot> started;
    Json listing;
    Json described;
  } cases[] = {
      {"started, then pulled", snapshot, pulled, {{"model", "Stick sdb"}, {"capacity", 4000000000ULL}, {"disk", "sdb"}}},
      {"started and still listed", snapshot, both, {{"model", "Stick sdb"}, {"capacity", 4000000000ULL}, {"disk", "sdb"}}},
      {"listed, started without a snapshot", std::nullopt, both,
       {{"model", "UNKNOWN"}, {"capacity", 8000000000ULL}, {"disk", "UNVERIFIED"}}},
      {"neither", std::nullopt, pulled, {{"model", "UNKNOWN"}, {"capacity", "UNVERIFIED"}, {"disk", "UNVERIFIED"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ScriptedRunner runner;
    CanonicalWorkspace::Options settings = options(runner);
    // Any path is answered with registry id 1, which no drive here has, so the outcome does not
    // hang on the disks of the machine that runs the test.
    settings.physicalRegistryIDs = [](const std::string&) { return std::optional<std::set<std::uint64_t>>({1}); };
    CanonicalWorkspace workspace(settings);
    const Json scope = operationScope({kTargetA, kTargetB}, "Serial");
    Json failed = targetRow(kTargetA, 0, 2, "Copying", "FAILED", true);
    failed["diagnostic"] = "COPY_FAILED";
    // Two replies are enough here, because no source refresh comes before the start.
    runner.write(Json::array(
        {{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
         {{"reply",
           {{"accepted", true},
            {"operationScope", scope},
            {"media", c.listing},
            {"live", {{"phase", "Copying"}, {"targets", {failed, targetRow(kTargetB, 1, 2, "Copying", "ACTIVE")}}}}}}}}));
    workspace.setExecution(JobExecution::serial);
    workspace.setOrderedTargets({kTargetA, kTargetB});
    workspace.observeSelectionIdentity("selection-1");
    workspace.commitStart(c.started);
    ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
    ASSERT_TRUE(workspace.busy()) << "the start went out";
    workspace.poll();
    ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
    const auto report = workspace.failureReport();
    ASSERT_TRUE(report);
    ASSERT_EQ(report->targets().size(), 1u);
    const Json target = report->targets()[0];
    EXPECT_EQ(target["identity"], kTargetA);
    // Facts that are not known are written out as UNKNOWN or UNVERIFIED, so the key is expected to
    // be there in every case.
    for (const auto& [key, value] : c.described.items()) EXPECT_EQ(target[key], value) << key << " in " << target.dump();
  }
}

// The source folder is known to the workspace from the items of the first reply, so the refusal
// covers what the runner listed as a source and not a path given at save time.
TEST(FailureReport, IsNeverSavedInsideASourceFolderButBesideIt) {
  morve::testing::TemporaryFolder place("morve-error-report");
  const fs::path source = place.path() / "DCP";
  fs::create_directories(source);
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  runFailedTarget(workspace, runner, Json::array({{{"provider", "FolderSource"}, {"sourcePath", source.string()}}}));
  const auto report = workspace.failureReport();
  ASSERT_TRUE(report);

  workspace.beginErrorReportSave();
  workspace.finishErrorReportSave(*report, (source / "error.txt").string(), "en");
  // A message is set after a refusal and after a success alike, so it is the file on disk that
  // tells the two apart.
  EXPECT_TRUE(workspace.errorReportSaveMessage());
  EXPECT_FALSE(fs::exists(source / "error.txt"));
  EXPECT_FALSE(workspace.errorReportSaving());

  // The refusal ended the first save, so a second one is begun for the same report.
  workspace.beginErrorReportSave();
  // The name starts with the same letters as the source folder: "DCP-sibling.txt" beside "DCP".
  // Comparing the two paths as plain text would take the file to be inside the source; they have
  // to be compared by whole path components.
  workspace.finishErrorReportSave(*report, (place.path() / "DCP-sibling.txt").string(), "en");
  EXPECT_TRUE(fs::exists(place.path() / "DCP-sibling.txt"));
  EXPECT_TRUE(workspace.errorReportSaveMessage());
}

// A batch ended FAILED on one drive among drives read back whole: the
// workspace keeps the result as read when it came, and what each drive's
// failure cause and the report read of it is that drive's own row. A row
// out of its form (no binding) is left out without hiding the others.
TEST(FailureReport, TheKeptResultTellsEachDrivesCauseFromItsOwnRow) {
  // A third serial that is not in the operation's scope, in the same 64-character form as the
  // others.
  const std::string kTargetC(64, 'c');
  Json verified = targetRow(kTargetA, 0, 3, "Verifying", "COMPLETE", true);
  verified["diagnostic"] = "";
  Json failed = targetRow(kTargetB, 1, 3, "Verifying", "FAILED", true);
  // The older name of the row's words.
  failed["reason"] = "HOST_RETURN_TARGET_VANISHED";
  // This row says FAILED and is put first in the list, so code that simply took the first failed
  // row would report this drive and its SOURCE_DRIFT instead of kTargetB.
  const Json unbound = {{"serialSHA256", kTargetC}, {"state", "FAILED"}, {"phase", "Copying"},
                        {"diagnostic", "SOURCE_DRIFT"}};
  // The result has a diagnostic for the whole batch, TARGET_FAILED. The cause of a single drive
  // must not be taken from it but from the drive's row, which says HOST_RETURN_TARGET_VANISHED.
  const Json result = {{"result", "FAILED"},
                       {"operation", "MORV"},
                       {"diagnostic", "TARGET_FAILED"},
                       {"resourceRecoveryComplete", true},
                       {"recoveryPending", false},
                       {"targets", {unbound, verified, failed}}};
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  const Json scope = operationScope({kTargetA, kTargetB}, "Serial");
  runner.write(Json::array(
      {{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
       {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Verifying"}}}, {"result", result}}}}}));
  runSerialBatch(workspace);

  const std::optional<RunnerMessages::JobResult>& kept = workspace.run().lastResult();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->targets);
  // Three rows came and two are kept, the verified and the failed one.
  ASSERT_EQ(kept->targets->size(), 2u) << "the unbound row is left out, the bound ones kept";
  EXPECT_FALSE(workspace.failureCauseOf(kTargetA)) << "a drive read back whole has no cause";
  EXPECT_FALSE(workspace.failureCauseOf(kTargetC)) << "a row out of its form tells nothing";
  const std::optional<TargetFailureCause> cause = workspace.failureCauseOf(kTargetB);
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->key, kTargetRemovedUnverifiedKey) << "gone in its read-back, as its row's phase says";
  EXPECT_NE(cause->words.find("HOST_RETURN_TARGET_VANISHED"), std::string::npos) << cause->words;

  const auto report = workspace.failureReport();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->targets().size(), 1u);
  EXPECT_EQ(report->targets()[0]["identity"], kTargetB) << "the failed drive, not the first row that failed";
  EXPECT_EQ(report->targets()[0]["generation"], std::string(64, 'd')) << "from the row's binding";
  EXPECT_EQ(report->phase(), "Verifying");
  EXPECT_EQ(report->operationId(), "NOT_CREATED_OR_UNVERIFIED") << "the row's operation is no identifier";
  EXPECT_EQ(report->service(), "READY");
  EXPECT_TRUE(workspace.failureRecoveryComplete());
  EXPECT_FALSE(workspace.failureRecoveryPending());
}

// A cancel ends in a terminal notice and not in a failure report. Until that notice is
// acknowledged by its own id, the workspace stays in the phase of the ended job.
TEST(FailureReport, ACancelledJobsNoticeIsAcknowledgedBackToPreparation) {
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner));
  const Json scope = operationScope({kTargetA}, "Serial");
  runner.write(Json::array(
      {{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
       {{"reply",
         {{"accepted", true},
          {"operationScope", scope},
          {"live", {{"phase", "Cancelled"}}},
          {"result",
           {{"result", "CANCELLED"}, {"diagnostic", "USER_CANCEL"}, {"resourceRecoveryComplete", true},
            {"recoveryPending", false}}}}}}}));
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  ASSERT_TRUE(workspace.terminalNotice());
  // The live state said Cancelled, yet the phase is shown as Cancelling as long as the notice is
  // open. It turns to PREP only with the acknowledgement below.
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Cancelling");
  EXPECT_FALSE(workspace.failureReport()) << "a cancel is no failure";

  // An id that is not the open notice's is ignored, so an acknowledgement meant for an earlier
  // notice cannot close a later one.
  workspace.acknowledgeTerminalNotice("another-notice");
  EXPECT_TRUE(workspace.terminalNotice());
  workspace.acknowledgeTerminalNotice(workspace.terminalNotice()->id);
  EXPECT_FALSE(workspace.terminalNotice());
  EXPECT_EQ(runner_phase::text(workspace.phase()), "PREP");
  // Back in preparation, the default execution for the next job is still to be chosen.
  EXPECT_TRUE(workspace.nextJobExecutionDefaultPending());
}

}  // namespace
}  // namespace morve::app

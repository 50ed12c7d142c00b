/*
 * Runs a CanonicalWorkspace against a scripted runner and checks what becomes of a finished job:
 * the success notice, the execution default, the report files and the reopening of a saved report.
 * Most tests build the workspace from options(), then let runSingle() start one job and poll it to
 * its end, so the result JSON handed to runSingle() decides what there is to check. ReportPlace is
 * shared by reference between a test and the workspace's hooks, which lets a test move the report
 * folder's disk under a live workspace.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/log.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The report folder and the disk it lies on, as the tests choose them.
struct ReportPlace {
  morve::testing::TemporaryFolder folder{"morve-reports"};
  // Handed out by the physicalRegistryIDs hook whatever path is asked about. The 7 equals the
  // mediaRegistryID of the stick in the selected-target test, and an empty set plays a disk that
  // cannot be identified.
  std::optional<std::set<std::uint64_t>> disk = std::set<std::uint64_t>{7};
};

// The two lambdas keep a reference to place, so it must outlive the workspace. The tests get this
// by declaring place first, as locals are destroyed in reverse order.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, ReportPlace& place) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  result.savedReportDirectory = [&place] { return place.folder.path().string(); };
  result.physicalRegistryIDs = [&place](const std::string&) { return place.disk; };
  return result;
}

// A report entry that succeeded in all its steps; only the id and the target name vary. The start
// and completion times lie five minutes apart, in agreement with the total of 00:05:00, and the
// null verify time covers a step without a timing.
Json job(const std::string& operationId, const std::string& target) {
  return {{"operationId", operationId},
          {"dcpNames", {"Feature_FTR"}},
          {"target", target},
          {"capacity", 4000000000ULL},
          {"filesystem", "EXT3"},
          {"result", "SUCCESS"},
          {"formatResult", "PASS"},
          {"copyResult", "PASS"},
          {"verifyResult", "PASS"},
          {"copiedBytes", 1000},
          {"verifiedBytes", 1000},
          {"timings", {{"format", "00:00:05"}, {"copy", "00:04:07"}, {"verify", nullptr}, {"total", "00:05:00"}}},
          {"timingBasis", "MONOTONIC"},
          {"startedAt", "2025-03-14T09:26:53Z"},
          {"completedAt", "2025-03-14T09:31:53Z"}};
}

// Expects jobs to be an array even for one target, since it becomes the reports member as it
// stands.
Json presented(const Json& jobs) {
  return {{"schema", "morve_presented_morv_result_v1"},
          {"batchId", kBatch},
          {"operation", "MORV"},
          {"result", "SUCCESS"},
          {"reports", jobs}};
}

// The two ids differ in their first digit only, so a link filed under the wrong job shows up in
// the id checks.
const std::string kJobA = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kJobB = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Members of extra are merged over the plain completion: a new key is added and an existing one
// replaced. By the rules of a merge patch, a null in extra would remove the key instead.
Json complete(const Json& extra = Json::object()) {
  Json result{{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
  result.merge_patch(extra);
  return result;
}

// A one-target MORV started and answered with `result` on the first poll.
// Further replies of the same runner follow in `after`.
void runSingle(CanonicalWorkspace& workspace, const ScriptedRunner& runner, const Json& result,
               const Json& after = Json::array()) {
  const Json scope = operationScope({kTargetA}, "Serial");
  // The first reply is meant for the start request and the second for the poll, which carries the
  // result. Both repeat the same operation scope.
  Json script = Json::array(
      {{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
       {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Complete"}}}, {"result", result}}}}});
  // These steps stay queued behind the first two, for requests the test makes after runSingle()
  // has returned.
  for (const Json& step : after) script.push_back(step);
  runner.write(script);
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its own
  // checks.
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  // Polling waits for the start reply, because the scripted replies are matched to requests by
  // their order.
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
}

// Counts records, not occurrences: a message holding the text twice adds one.
std::size_t linesWith(const LogCapture& log, const std::string& text) {
  std::size_t count = 0;
  for (const auto& record : log.records()) count += record.message.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST(SingleSuccess, StaysUntilAcknowledgedAndLogsAnImplicitDismissalOnce) {
  LogCapture log;
  ReportPlace place;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, place));
  runSingle(workspace, runner, complete());
  ASSERT_EQ(workspace.singleSuccessOperationID(), std::optional<std::string>(kWorkspaceOperation));
  EXPECT_FALSE(workspace.busy());
  EXPECT_FALSE(workspace.recoveryBlocked());
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Complete");
  EXPECT_EQ(linesWith(log, "Morve Single notification pending operation=" + kWorkspaceOperation + " generation=1"), 1u);

  // Shown, hidden, hidden again: the notice was never acknowledged, so the success must stay, and
  // the repeated hiding must not add a second log line.
  workspace.singleSuccessPresentationChanged(true);
  workspace.singleSuccessPresentationChanged(false);
  workspace.singleSuccessPresentationChanged(false);
  EXPECT_EQ(linesWith(log, "implicit-dismiss-ignored"), 1u);
  EXPECT_TRUE(workspace.singleSuccessOperationID());

  // An acknowledgement counts only with the id of the pending operation; a foreign one changes
  // nothing and logs nothing.
  workspace.acknowledgeSingleSuccess("another-operation");
  EXPECT_TRUE(workspace.singleSuccessOperationID());
  EXPECT_EQ(linesWith(log, "human-acknowledged"), 0u);
  // The revision is taken before the call so that an ignored preparation change can be told from
  // one that was applied.
  const auto revision = workspace.preparationRevision();
  workspace.preparationDidChange();
  EXPECT_EQ(workspace.preparationRevision(), revision) << "a retained success is never wiped";

  workspace.acknowledgeSingleSuccess(kWorkspaceOperation);
  EXPECT_FALSE(workspace.singleSuccessOperationID());
  // Acknowledging removes the notice only. The completion itself, and the pending default for the
  // next job, last until the next preparation change, which clears both below.
  EXPECT_TRUE(workspace.retainsSingleCompletion());
  EXPECT_TRUE(workspace.nextJobExecutionDefaultPending());
  EXPECT_EQ(linesWith(log, "human-acknowledged operation=" + kWorkspaceOperation), 1u);
  workspace.preparationDidChange();
  EXPECT_FALSE(workspace.retainsSingleCompletion());
  EXPECT_FALSE(workspace.nextJobExecutionDefaultPending());
}

TEST(ExecutionDefaults, AnAcknowledgedJobReArmsTheDefaultForTheNextSelection) {
  ReportPlace place;
  const ScriptedRunner runner;
  auto settings = options(runner, place);
  // The stored default has to differ from the serial mode chosen by hand, or the final check could
  // not tell which of the two was applied.
  settings.storedDefaultMode = "Parallel";
  CanonicalWorkspace workspace(settings);
  workspace.setExecution(JobExecution::serial);
  runSingle(workspace, runner, complete());
  workspace.acknowledgeSingleSuccess(kWorkspaceOperation);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.applyDefaultExecutionToTargets();
  EXPECT_EQ(workspace.execution(), JobExecution::serial) << "a target change while re-arming applies nothing";
  // Serial is set once more, so the parallel mode expected at the end can only come from
  // prepareExecutionPreferenceForNewJob().
  workspace.setExecution(JobExecution::serial);
  workspace.prepareExecutionPreferenceForNewJob();
  EXPECT_EQ(workspace.execution(), JobExecution::parallel);
}

// Follows two jobs from the presented result to the saved files, the links and the popup text,
// then removes one file to see that links and text are worked out from what is on disk at that
// moment.
TEST(Reports, APresentedBatchResultIsSavedWholeAndPerTargetAndLinked) {
  ReportPlace place;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, place));
  runSingle(workspace, runner,
            complete({{"morvReport", presented(Json::array({job(kJobA, "Stick A"), job(kJobB, "Stick B")}))}}));
  ASSERT_TRUE(workspace.presentedReport());
  EXPECT_FALSE(workspace.reports().error()) << *workspace.reports().error();
  EXPECT_EQ(workspace.reportRevision(), 1);
  ASSERT_TRUE(workspace.existingReportURL());
  EXPECT_TRUE(workspace.existingReportURL()->starts_with(place.folder.path().string() + "/"));
  ASSERT_EQ(workspace.reports().targetURLs().size(), 2u);
  const auto links = workspace.completionReportLinks();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].id, kJobA);
  EXPECT_EQ(links[0].target, "Stick A");
  EXPECT_EQ(links[1].id, kJobB);
  // One pair for the whole batch and one for each of the two targets: 3 times 2 gives 6 files.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(place.folder.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 6u) << "three report pairs";
  const auto popup = workspace.completionPopupText("en");
  ASSERT_TRUE(popup);
  const auto& result = *workspace.presentedReport();
  // The expected text comes from the same popupText(), so this checks which URLs are passed to it
  // and not the wording.
  EXPECT_EQ(*popup, result.popupText("en", workspace.existingReportURL(),
                                     std::map<std::string, std::string>{{kJobA, links[0].url}, {kJobB, links[1].url}}));

  // A report file that went away is no longer offered, nor linked.
  fs::remove(links[0].url);
  ASSERT_EQ(workspace.completionReportLinks().size(), 1u);
  EXPECT_EQ(workspace.completionReportLinks()[0].id, kJobB);
  EXPECT_EQ(*workspace.completionPopupText("en"),
            result.popupText("en", workspace.existingReportURL(),
                             std::map<std::string, std::string>{{kJobB, links[1].url}}));
}

TEST(Reports, AFolderOnAnUnknownDiskIsRefusedButTheResultIsShown) {
  ReportPlace place;
  // The hook still answers, but with no disk at all.
  place.disk = std::set<std::uint64_t>{};
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, place));
  runSingle(workspace, runner, complete({{"morvReport", presented(Json::array({job(kJobA, "Stick A")}))}}));
  EXPECT_TRUE(workspace.presentedReport());
  EXPECT_EQ(workspace.reports().error(), std::optional<std::string>(AlphaStrings().t("reportFailed")));
  EXPECT_FALSE(workspace.reports().url());
  // The revision counts the result that was presented, though nothing could be saved for it.
  EXPECT_EQ(workspace.reportRevision(), 1);
  EXPECT_TRUE(fs::is_empty(place.folder.path()));
}

TEST(Reports, AFolderInsideASourceFolderIsRefusedAlsoThroughALink) {
  ReportPlace place;
  const fs::path source = place.folder.path() / "DCP";
  fs::create_directories(source);
  fs::create_directory_symlink(source, place.folder.path() / "via-link");
  const Json items = {{{"provider", "FolderSource"}, {"sourcePath", source.string()}}};
  const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}, {"items", items}}}}}));
  std::string chosen;
  auto settings = options(runner, place);
  // Replaces the hook from options(), so the loop below can offer one folder after another to the
  // same workspace.
  settings.savedReportDirectory = [&chosen] { return chosen; };
  CanonicalWorkspace workspace(settings);
  workspace.refreshSources();
  // The source folder must be known to the workspace before any folder is judged against it, hence
  // the wait for both the request and the refresh.
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.idleSourceRefreshInProgress(); }));
  // The second path enters the source through the link, and its last two parts do not exist, so
  // resolving must cope with a folder yet to be created.
  for (const fs::path& refused : {source, place.folder.path() / "via-link" / "Reports" / "Later"}) {
    chosen = refused.string();
    EXPECT_THROW(workspace.safeReportDirectory(), std::system_error) << chosen;
  }
  // A sibling whose name merely begins with DCP is accepted; comparing the paths as plain text by
  // prefix would refuse it.
  chosen = (place.folder.path() / "DCP-Reports").string();
  EXPECT_EQ(workspace.safeReportDirectory(), chosen);
}

TEST(Reports, AReportFolderOnASelectedTargetDiskIsRefused) {
  ReportPlace place;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, place));
  const RunnerMessages::MediaEntry stick{.wholeDisk = "sdb", .identity = {.serialSHA256 = kTargetA, .mediaRegistryID = 7}};
  const Json media = Json::array({stick.toJson()});
  // The extra reply answers refreshMedia() and tells the workspace that the selected target sits
  // on disk 7.
  runSingle(workspace, runner, complete(), Json::array({{{"reply", {{"accepted", true}, {"media", media}}}}}));
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
  EXPECT_THROW(workspace.safeReportDirectory(), std::system_error);
  // With the folder now on disk 8 the same workspace accepts it, so the disk is asked for on each
  // check and not remembered.
  place.disk = std::set<std::uint64_t>{8};
  EXPECT_NO_THROW(workspace.safeReportDirectory());
}

TEST(Reports, AFinishedTextReportUpToItsLimitIsWrittenAsANewPrivateFile) {
  // The limit is 262144 bytes: the first size just fits and the second is one byte over.
  for (const std::size_t size : {std::size_t{262144}, std::size_t{262145}}) {
    ReportPlace place;
    const ScriptedRunner runner;
    CanonicalWorkspace workspace(options(runner, place));
    // The runner's own error is sent in both rounds; it must surface only where no file was
    // written.
    runSingle(workspace, runner, complete({{"humanReportText", std::string(size, 'r')}, {"reportError", "RUNNER_REPORT"}}));
    if (size == 262144) {
      ASSERT_TRUE(workspace.reports().url());
      const fs::path file(*workspace.reports().url());
      EXPECT_TRUE(file.filename().string().starts_with("APPEND_"));
      EXPECT_EQ(file.extension(), ".txt");
      EXPECT_EQ(fs::file_size(file), size);
      struct stat status {};
      ASSERT_EQ(::stat(file.c_str(), &status), 0);
      // The mask drops the file type bits and leaves the permissions: reading and writing for the
      // owner, nothing for others.
      EXPECT_EQ(status.st_mode & 0777, 0600u);
      EXPECT_FALSE(workspace.reports().error());
    } else {
      EXPECT_FALSE(workspace.reports().url());
      EXPECT_EQ(workspace.reports().error(), std::optional<std::string>("RUNNER_REPORT"));
    }
  }
}

TEST(Reports, ASavedResultReopensOnlyFromAMorvereportFileWithinItsLimit) {
  ReportPlace place;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, place));
  const std::string document = presented(Json::array({job(kJobA, "Stick A")})).dump();
  const fs::path saved = place.folder.path() / "saved.morvereport";
  std::ofstream(saved) << document;
  const fs::path otherCase = place.folder.path() / "saved.MORVEREPORT";
  std::ofstream(otherCase) << document;
  const fs::path padded = place.folder.path() / "padded.morvereport";
  // Trailing spaces are valid JSON whitespace, so the document still parses and only its size of
  // 262145 bytes can be the ground for refusal.
  std::ofstream(padded) << document << std::string(262145 - document.size(), ' ');
  const fs::path limit = place.folder.path() / "limit.morvereport";
  std::ofstream(limit) << document << std::string(262144 - document.size(), ' ');

  // A FIFO never holds the window: it is refused, not read.
  const fs::path pipe = place.folder.path() / "pipe.morvereport";
  // Nobody opens the other end, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  for (const fs::path& refused : {otherCase, padded, pipe, place.folder.path() / "missing.morvereport"}) {
    workspace.openSavedReport(refused.string());
    EXPECT_FALSE(workspace.presentedReport()) << refused;
    EXPECT_EQ(workspace.diagnostic(), std::optional<std::string>(AlphaStrings().t("reportUnavailable")));
  }
  workspace.openSavedReport(limit.string());
  EXPECT_TRUE(workspace.presentedReport());
  workspace.openSavedReport(saved.string());
  ASSERT_TRUE(workspace.presentedReport());
  // Two reports were opened, limit and saved; the four refusals before them did not move the
  // revision.
  EXPECT_EQ(workspace.reportRevision(), 2);
}

}  // namespace
}  // namespace morve::app

/*
 * Covers what the workspace does around the end of a job and of the application: the wait after a
 * cancel and its forced stop, quitting, idle source refreshes, the start-up inspection, folder
 * access and service admission alerts. The workspace tests script the runner's replies in the
 * order the requests will come, then move the clocks by hand and wait for the workspace to settle
 * before checking it. Uptime drives the stop waits and the quit limit, while wall time spaces the
 * idle refreshes. Comparing the list of actions the runner received shows both what was sent and
 * that nothing else was.
 */
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/testing/published_state.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/system/distribution_startup.h"
#include "app/system/distribution_stop_control.h"
#include "app/system/roro_error.h"
#include "platform/log.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

using namespace testing;

// The clocks a test moves by hand; no wait here depends on real time
// passing.
struct Clocks {
  // The two are separate so that a test can pass a stop window without also making an idle refresh
  // due, and the other way round.
  double uptime = 1000;
  double wall = 1.7e9;
};

// The clock callbacks refer to the caller's Clocks, so it must outlive the workspace: declare it
// first in each test.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, Clocks& clocks) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  result.uptime = [&clocks] { return clocks.uptime; };
  result.wallClock = [&clocks] { return clocks.wall; };
  result.quitStep = std::chrono::milliseconds(1);
  result.requestStep = std::chrono::milliseconds(1);
  return result;
}

// Both halves are needed, because an idle source refresh does not count as requesting.
bool settled(const CanonicalWorkspace& workspace) {
  return !workspace.requesting() && !workspace.idleSourceRefreshInProgress();
}

std::vector<std::string> actions(const ScriptedRunner& runner) {
  std::vector<std::string> result;
  for (const Json& request : runner.requests()) result.push_back(request["action"].get<std::string>());
  return result;
}

// Wraps a reply in an accepted answer scoped to the single target that startSingle chooses. The
// merge adds the given keys to the common ones: a `live` phase of Copying gives accepted,
// operationScope and live side by side, and an empty object leaves the plain acceptance. A key
// given as null would be removed by the merge.
Json scoped(const Json& reply) {
  Json result{{"accepted", true}, {"operationScope", operationScope({kTargetA}, "Serial")}};
  result.merge_patch(reply);
  return {{"reply", result}};
}

// Uses up the first scripted reply, the one to "start". A failed ASSERT in here returns from this
// helper only, not from the test that called it.
void startSingle(CanonicalWorkspace& workspace) {
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  ASSERT_TRUE(workspace.busy());
}

// The window after a user's cancel is 180 seconds of uptime: at 179 there is no alert, at 180
// there is. Waiting on opens a shorter one of 60 seconds, checked the same way at 59 and at 60.
// The script answers start, cancel, a status still cancelling and a status with the final result.
TEST(StopWait, AUserCancelThatDoesNotWindDownOffersTheForcedStopOnlyAfterItsWindow) {
  Clocks clocks;
  const ScriptedRunner runner(Json::array({scoped({{"live", {{"phase", "Copying"}}}}), scoped(Json::object()),
                                           scoped({{"live", {{"phase", "Cancelling"}}}}),
                                           scoped({{"result",
                                                    {{"result", "CANCELLED"},
                                                     {"resourceRecoveryComplete", true},
                                                     {"recoveryPending", false}}}})}));
  CanonicalWorkspace workspace(options(runner, clocks));
  startSingle(workspace);
  workspace.cancel();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));

  clocks.uptime += 179;
  workspace.observeStopWait();
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  clocks.uptime += 1;
  workspace.observeStopWait();
  ASSERT_TRUE(workspace.run().stopWaitAlert());
  EXPECT_EQ(workspace.run().stopWaitAlert()->titleKey, "stopWaitTitle");
  EXPECT_EQ(workspace.run().stopWaitAlert()->firstButtonKey, "stopContinue");
  EXPECT_EQ(workspace.run().stopWaitAlert()->secondButtonKey, "stopForce");
  EXPECT_FALSE(workspace.run().stopWaitAlert()->uncertain);

  // Keep waiting starts a new window of the stop wait's own length.
  workspace.answerStopWait(CanonicalWorkspace::AlertResponse::first);
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  clocks.uptime += 59;
  // This status still says Cancelling. It neither raises the alert early nor restarts the window,
  // which ends one second later as counted from the answer.
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  clocks.uptime += 1;
  workspace.observeStopWait();
  ASSERT_TRUE(workspace.run().stopWaitAlert());

  // The stop resolves: the alert comes down and a late answer does nothing.
  const auto stale = *workspace.run().stopWaitAlert();
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_FALSE(workspace.busy());
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  EXPECT_FALSE(workspace.cancelWait().token());
  // The answer comes for the alert that was shown (its forced stop) after
  // the wait ended: no forced stop, no alert again, nothing sent.
  EXPECT_FALSE(stale.token.empty());
  EXPECT_EQ(stale.secondButtonKey, "stopForce");
  workspace.answerStopWait(CanonicalWorkspace::AlertResponse::second);
  EXPECT_FALSE(workspace.finalStopInProgress());
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  // The two statuses are the test's own two polls, so neither the choice to wait on nor the late
  // answer sent anything.
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "cancel", "status", "status"}));
}

// A cancelled job whose processes' end the runner could not confirm in
// time: the status names the unconfirmed closure, the wait is begun on the
// result's signal, and waiting on asks the runner to check the stop again.
TEST(StopWait, AClosureTimedOutResultIsRecheckedWhenTheUserKeepsWaiting) {
  Clocks clocks;
  const Json unconfirmed{{"result", "CANCELLED"},
                         {"closureTimedOut", true},
                         {"stopVerification", "CONFIRMED"},
                         {"resourceRecoveryComplete", false},
                         {"recoveryPending", true}};
  const ScriptedRunner runner(Json::array({scoped({{"live", {{"phase", "Copying"}}}}), scoped(Json::object()),
                                           scoped({{"result", unconfirmed}}), scoped({{"result", unconfirmed}}),
                                           scoped({{"result", unconfirmed}})}));
  CanonicalWorkspace workspace(options(runner, clocks));
  startSingle(workspace);
  workspace.cancel();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  // CANCELLED alone does not end the job: with the recovery incomplete and pending, the workspace
  // stays busy and goes on waiting.
  EXPECT_EQ(workspace.status(), AlphaStrings().t("sourceClosureUnconfirmed"));
  EXPECT_TRUE(workspace.busy());

  workspace.observeStopWait();
  clocks.uptime += 180;
  workspace.observeStopWait();
  ASSERT_TRUE(workspace.run().stopWaitAlert());
  // In the test before, the same answer only began a new window. After a closure that timed out it
  // also sends a request, hence the wait for it to settle.
  workspace.answerStopWait(CanonicalWorkspace::AlertResponse::first);
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "cancel", "status", "recheckStop"}));
  EXPECT_FALSE(workspace.finalStopInProgress());
}

// A job that ends without its cancel wait resolved leaves nothing to the
// next one: the next start begins with no wait, so a healthy job is never
// offered the forced stop by the time an earlier cancel has waited.
TEST(StopWait, ANewJobStartsWithoutTheWaitOfAnEarlierCancel) {
  Clocks clocks;
  // This result ends the job through preCaptureClosed although it says nothing of a completed
  // recovery, which is how a job can end with its cancel wait unresolved.
  const Json closedBeforeCapture{{"result", "CANCELLED"}, {"serviceRequiresApproval", true}, {"preCaptureClosed", true}};
  const ScriptedRunner runner(Json::array({scoped({{"live", {{"phase", "Preparing"}}}}), scoped(Json::object()),
                                           scoped({{"result", closedBeforeCapture}}),
                                           scoped({{"live", {{"phase", "Copying"}}}}),
                                           scoped({{"live", {{"phase", "Copying"}}}})}));
  CanonicalWorkspace workspace(options(runner, clocks));
  startSingle(workspace);
  workspace.cancel();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  ASSERT_FALSE(workspace.busy());

  // 400 seconds is well past the 180 second window, so a wait carried over from the first job
  // would raise the alert as soon as it was observed in the second.
  clocks.uptime += 400;
  startSingle(workspace);
  EXPECT_FALSE(workspace.cancelWait().token()) << "the earlier cancel's wait ended with the start";
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_TRUE(workspace.busy());
  EXPECT_FALSE(workspace.run().stopWaitAlert()) << "nobody cancelled the running job";
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "cancel", "status", "start", "status"}));
}

// Nobody cancels here: the wait comes from the runner's own report of a pending recovery, and
// normalCancel tells the two kinds apart. The alert is due after 60 seconds, where a user's cancel
// is given 180.
TEST(StopWait, ARecoveryTheRunnerReportsPendingMayEscalateAfterAMinute) {
  Clocks clocks;
  const ScriptedRunner runner(Json::array(
      {scoped({{"live", {{"phase", "Copying"}}}}),
       scoped({{"result", {{"result", "FAILED"}, {"resourceRecoveryComplete", false}, {"recoveryPending", true}}}})}));
  CanonicalWorkspace workspace(options(runner, clocks));
  startSingle(workspace);
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  ASSERT_EQ(runner_phase::text(workspace.phase()), "Recovery Pending");
  // The wait has to exist before the clock moves; observing it first makes the minute count from
  // the present uptime.
  workspace.observeStopWait();
  ASSERT_TRUE(workspace.cancelWait().token());
  EXPECT_FALSE(workspace.cancelWait().normalCancel());
  clocks.uptime += 60;
  workspace.observeStopWait();
  EXPECT_TRUE(workspace.run().stopWaitAlert());
}

// A forced stop whose every recovery fails is unconfirmed, with the
// reason of the last failure: the service's own reason code where the
// service said why, the generic one otherwise.
TEST(StopWait, AnUnconfirmedForcedStopKeepsTheReasonTheServiceGave) {
  // Each `fail` throws, and `reason` is the code expected in the diagnostics once the forced stop
  // has given up.
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"timeout", [] { throw DistributionServiceFailure::of(DistributionServiceFailure::Case::queryTimeout); },
       "SERVICE_CLOSURE_QUERY_TIMEOUT"},
      {"not registered", [] { throw DistributionServiceFailure::unavailable(0); }, "SERVICE_NOT_REGISTERED"},
      {"other", [] { throw std::runtime_error("no answer"); }, "NATIVE_STOP_UNCONFIRMED"},
  };
  for (const Case& failure : cases) {
    SCOPED_TRACE(failure.name);
    Clocks clocks;
    const ScriptedRunner runner(Json::array(
        {scoped({{"live", {{"phase", "Copying"}}}}),
         scoped({{"result", {{"result", "FAILED"}, {"resourceRecoveryComplete", false}, {"recoveryPending", true}}}})}));
    CanonicalWorkspace::Options settings = options(runner, clocks);
    // The return after fail() is not reached; it is there for the callback's result type. The
    // callback refers to `failure`, which lives in `cases` and so outlasts the workspace made in
    // this pass of the loop.
    settings.recoverIdle = [&failure](double) -> Json {
      failure.fail();
      return Json::object();
    };
    // Short limits let the forced stop give up on its own: the test does not move its clocks again
    // after choosing it.
    settings.stopRecoverySeconds = 0.5;
    settings.stopRetrySeconds = 0.01;
    CanonicalWorkspace workspace(settings);
    startSingle(workspace);
    workspace.poll();
    ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
    workspace.observeStopWait();
    clocks.uptime += 60;
    workspace.observeStopWait();
    ASSERT_TRUE(workspace.run().stopWaitAlert());
    workspace.answerStopWait(CanonicalWorkspace::AlertResponse::second);
    ASSERT_TRUE(waitUntil([&] { return workspace.run().finalStopAlert().has_value(); }));
    const Json& outcome = morve::app::testing::errorDiagnostics(workspace)["finalStop"];
    EXPECT_EQ(outcome["stopConfirmed"], false) << outcome;
    EXPECT_EQ(outcome["reasonCode"], failure.reason) << outcome;
    // The stop is over but not confirmed, so the user is told and recovery stays blocked, where a
    // confirmed end would have to show itself in stopConfirmed.
    EXPECT_EQ(workspace.run().finalStopAlert()->titleKey, "stopUnconfirmedTitle");
    EXPECT_TRUE(workspace.recoveryBlocked());
  }
}

// No request has been made before the quit, so there is no runner to close and the script can be
// empty. The folders must still be given back.
TEST(Quit, WhileIdleWithoutARunnerEndsAtOnceAndGivesTheFoldersBack) {
  Clocks clocks;
  const ScriptedRunner runner;
  std::vector<std::string> stopped;
  auto settings = options(runner, clocks);
  settings.folderAccessStop = [&stopped](const std::string& path) { stopped.push_back(path); };
  CanonicalWorkspace workspace(settings);
  workspace.folderAccess().beginSelection({"/srv/dcp/Feature"});
  std::optional<bool> answer;
  workspace.prepareForQuit([&answer](bool mayEnd) { answer = mayEnd; });
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(workspace.quitting());
  // Checked without a further wait, so the folders have to be given back before the quit is
  // answered.
  EXPECT_EQ(stopped, std::vector<std::string>{"/srv/dcp/Feature"});
  EXPECT_TRUE(workspace.folderAccess().referencesReleased());
  EXPECT_TRUE(runner.requests().empty());
}

using morve::testing::descriptorsOf;

// Uses a real folder and the workspace's own access functions, and counts this process's
// descriptors for that folder: one after the selection, none once the quit has been answered.
TEST(Quit, WithTheDefaultAccessClosesTheDescriptorHeldOfEveryChosenFolder) {
  Clocks clocks;
  const ScriptedRunner runner;
  morve::testing::TemporaryFolder folder("morve-workspace-access");
  const std::string chosen = (folder.path() / "Feature_FTR").string();
  std::filesystem::create_directory(chosen);
  CanonicalWorkspace workspace(options(runner, clocks));
  workspace.folderAccess().beginSelection({chosen});
  EXPECT_EQ(descriptorsOf(chosen), 1) << "the chosen folder is held while the workspace needs it";
  std::optional<bool> answer;
  workspace.prepareForQuit([&answer](bool mayEnd) { answer = mayEnd; });
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_EQ(descriptorsOf(chosen), 0);
  EXPECT_TRUE(workspace.folderAccess().referencesReleased());
}

// The test calls neither cancel nor poll: the quit itself sends the cancel, asks for the status
// until the job has ended and then closes the runner. The result does not carry preCaptureClosed,
// and recoverIdle is called once, with a limit of 30 seconds.
TEST(Quit, DuringAJobCancelsItWaitsForItsEndClosesTheRunnerAndAsksTheBroker) {
  Clocks clocks;
  const ScriptedRunner runner(Json::array(
      {scoped({{"live", {{"phase", "Copying"}}}}), scoped(Json::object()),
       scoped({{"result", {{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}),
       {{"reply", {{"accepted", true}}}}}));
  int recoveries = 0;
  auto settings = options(runner, clocks);
  settings.recoverIdle = [&recoveries](double seconds) {
    ++recoveries;
    EXPECT_EQ(seconds, 30);
    return Json::object();
  };
  CanonicalWorkspace workspace(settings);
  startSingle(workspace);
  std::optional<bool> answer;
  std::optional<bool> second;
  workspace.prepareForQuit([&answer](bool mayEnd) { answer = mayEnd; });
  // Asked while the first quit is still under way. The refusal comes within the call and must not
  // disturb the first, which goes on to answer true.
  workspace.prepareForQuit([&second](bool mayEnd) { second = mayEnd; });
  EXPECT_EQ(second, std::optional<bool>(false)) << "a second quit is refused at once";
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "cancel", "status", "close"}));
  EXPECT_EQ(recoveries, 1);
  EXPECT_FALSE(workspace.pipe());
}

TEST(Quit, AJobThatOutlastsTheLimitRefusesTheQuitAndALaterQuitSucceeds) {
  Clocks clocks;
  const ScriptedRunner runner;
  // The script is written after the runner is made because the gate's name has to come from that
  // same runner. The gate stands between the reply to the cancel and the one that reports the end,
  // so the job cannot finish until the test lets it.
  runner.write(Json::array(
      {scoped({{"live", {{"phase", "Copying"}}}}), scoped(Json::object()), {{"holdUntil", runner.gate("ended")}},
       scoped({{"result", {{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false},
                           {"preCaptureClosed", true}}}}),
       {{"reply", {{"accepted", true}}}}}));
  CanonicalWorkspace workspace(options(runner, clocks));
  startSingle(workspace);
  std::optional<bool> answer;
  workspace.prepareForQuit([&answer](bool mayEnd) { answer = mayEnd; });
  // Start and cancel have reached the runner by now and a request is still open, so the quit is
  // truly waiting for the job when the clock moves.
  ASSERT_TRUE(waitUntil([&] { return runner.requests().size() == 2 && workspace.requesting(); }));
  ASSERT_FALSE(answer) << workspace.status() << " " << workspace.diagnostic().value_or("");
  // Takes the uptime from 1000 to 1075, which is enough to pass the quit's limit while the job is
  // still held.
  clocks.uptime += 75;
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_EQ(workspace.status(), AlphaStrings().t("finalizationChecking"));
  // A refused quit must clear this state, as a second quit is turned away while one is under way.
  EXPECT_FALSE(workspace.quitting());

  // The application's once-a-second poll goes on after the refusal.
  runner.release("ended");
  // The condition also does work: it polls, but only when nothing is in flight and the job is
  // still busy, so that it never adds a request on top of the open one.
  ASSERT_TRUE(waitUntil([&] {
    if (settled(workspace) && workspace.busy()) workspace.poll();
    return settled(workspace) && !workspace.busy();
  }))
      << runner.requests().size() << workspace.requesting() << workspace.busy() << workspace.status() << " "
      << workspace.diagnostic().value_or("") << workspace.connectionUncertain();
  std::optional<bool> again;
  workspace.prepareForQuit([&again](bool mayEnd) { again = mayEnd; });
  ASSERT_TRUE(waitUntil([&] { return again.has_value(); }));
  EXPECT_TRUE(*again) << "no broker query once the capture closed early";
}

TEST(Quit, ARunnerThatDoesNotCloseCleanlyRefusesTheQuit) {
  Clocks clocks;
  // The runner acknowledges the close, then ends with a failure status.
  const ScriptedRunner runner(
      Json::array({{{"reply", {{"accepted", true}}}}, {{"reply", {{"accepted", true}}}}, {{"exit", 3}}}));
  CanonicalWorkspace workspace(options(runner, clocks));
  // A first request is needed to have a runner running; without one the quit would end at once, as
  // in the idle test. This uses the first reply, and the second one answers the close.
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  std::optional<bool> answer;
  workspace.prepareForQuit([&answer](bool mayEnd) { answer = mayEnd; });
  ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
  // The accepted close is not enough: the runner then ends with status 3, and the quit is refused
  // with a reason in both the diagnostic and the status.
  EXPECT_FALSE(*answer);
  EXPECT_EQ(workspace.diagnostic(), std::optional<std::string>("NATIVE_STOP_UNCONFIRMED"));
  EXPECT_EQ(workspace.status(), AlphaStrings().t("serviceStopUnconfirmed"));
}

// Idle source refresh ---------------------------------------------------------

Json sourceRows() {
  return {{"accepted", true},
          {"rows", {{{"id", "s1"}, {"name", "Feature"}}}},
          {"items", {{{"id", "s1"}, {"provider", "FolderSource"}, {"sourcePath", "/srv/dcp/Feature"}}}}};
}

// The interval is 60 seconds of wall time after the last read: a poll at 59 does nothing, one at
// 60 starts a refresh. The held reply then lets the test look at a refresh that is overdue but not
// over.
TEST(IdleRefresh, AtMostOncePerIntervalAndReportedFailedPastItsDeadline) {
  Clocks clocks;
  const ScriptedRunner runner;
  runner.write(Json::array({{{"reply", sourceRows()}}, {{"holdUntil", runner.gate("refresh")}}, {{"reply", sourceRows()}}}));
  auto settings = options(runner, clocks);
  // One millisecond makes the held reply overdue almost at once.
  settings.idleRefreshDeadline = std::chrono::milliseconds(1);
  CanonicalWorkspace workspace(settings);
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));

  clocks.wall += 59;
  workspace.poll();
  EXPECT_FALSE(workspace.idleSourceRefreshInProgress());
  clocks.wall += 1;
  workspace.poll();
  ASSERT_TRUE(workspace.idleSourceRefreshInProgress());
  EXPECT_FALSE(workspace.requesting()) << "an idle refresh leaves the link to others";
  clocks.wall += 600;
  // Ten more minutes have passed, yet the poll starts nothing while the first refresh is open; the
  // action list at the end holds a single refreshSources.
  workspace.poll();

  // Its reply is held: the deadline reports it failed, once.
  ASSERT_TRUE(waitUntil([&] { return workspace.sources().idleRefreshFailures() == 1; }));
  EXPECT_EQ(workspace.diagnostic(), std::optional<std::string>(AlphaStrings().t("sourceRefreshTimeout")));
  std::optional<bool> waited;
  // Passing the deadline reports the failure but does not end the refresh, so this wait stays open
  // until its own limit of 5 seconds of uptime runs out, and then answers false.
  workspace.waitForIdleSourceRefresh(5, [&waited](bool ended) { waited = ended; });
  EXPECT_FALSE(waited);
  clocks.uptime += 5;
  ASSERT_TRUE(waitUntil([&] { return waited.has_value(); }));
  EXPECT_FALSE(*waited);

  runner.release("refresh");
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  // The late reply ends the refresh without counting the same failure again.
  EXPECT_EQ(workspace.sources().idleRefreshFailures(), 1);
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"media", "refreshSources"}));
  // With no refresh left the answer is true within the call. `waited` still held false from
  // before, so the change shows that the new callback ran.
  workspace.waitForIdleSourceRefresh(5, [&waited](bool ended) { waited = ended; });
  EXPECT_EQ(waited, std::optional<bool>(true));
}

TEST(IdleRefresh, AReplyThatDoesNotNameItsFoldersFailsAndHoldsTheFolders) {
  Clocks clocks;
  Json unnamed = sourceRows();
  // The item keeps its id but loses its provider and path. The reply is accepted all the same, so
  // it is this missing link to a folder that makes the refresh count as failed.
  unnamed["items"] = {{{"id", "s1"}}};
  const ScriptedRunner runner(Json::array({{{"reply", sourceRows()}}, {{"reply", unnamed}}}));
  CanonicalWorkspace workspace(options(runner, clocks));
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  clocks.wall += 60;
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_EQ(workspace.sources().idleRefreshFailures(), 1);
  EXPECT_EQ(workspace.diagnostic()->rfind("SOURCE_REFRESH_BINDING: ", 0), 0u);
  // While the owners are uncertain no folder is given back, even one that is no longer selected;
  // ownersDidClose is what ends that.
  EXPECT_TRUE(workspace.folderAccess().uncertainOwners());
}

// Start-up inspection ----------------------------------------------------------

// The "startup" timing span's end line, when one was written.
std::optional<std::string> startupSpanEnd(const LogCapture& log) {
  for (const std::string& message : log.messages()) {
    if (message.rfind("end op=startup ", 0) == 0) return message;
  }
  return std::nullopt;
}

TEST(StartupInspection, LocksTheSelectionUntilItsAnswerAndRecordsARefusal) {
  setLogDebug(true);
  LogCapture log;
  Clocks clocks;
  const ScriptedRunner runner;
  auto answer = std::make_shared<std::promise<Json>>();
  // A std::function must be copyable and a std::future is not, so the callback holds a
  // shared_future. It blocks there until the test sets the answer, which keeps the inspection open
  // for the checks on the lock.
  auto reply = answer->get_future().share();
  int inspections = 0;
  auto settings = options(runner, clocks);
  settings.inspectStartup = [reply, &inspections](std::stop_token) {
    ++inspections;
    return reply.get();
  };
  CanonicalWorkspace workspace(settings);
  // The lock is there from construction, before any inspection is asked for, so there is no moment
  // at start-up when the selection is open.
  EXPECT_TRUE(workspace.sourceSelectionLocked());
  workspace.inspectServiceOnStartup();
  // The second call joins or is ignored, but starts no inspection of its own: the count is one at
  // the end.
  workspace.inspectServiceOnStartup();
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.selectExecutionForCurrentJob(JobExecution::parallel);
  EXPECT_EQ(workspace.execution(), JobExecution::serial) << "locked until the answer";
  // The admission value here is the text "true", not a JSON boolean, and comes with a reason code;
  // it is treated as a refusal. The test of an admitted service sends the boolean.
  answer->set_value({{"may_enter_existing_admission", "true"}, {"reason_code", "SERVICE_REQUIRES_APPROVAL"}});
  ASSERT_TRUE(waitUntil([&] { return !workspace.startupInspectionInProgress(); }));
  EXPECT_EQ(inspections, 1);
  // A refusal also lifts the lock; it is recorded in the status and the diagnostics instead of
  // keeping the selection closed.
  EXPECT_FALSE(workspace.sourceSelectionLocked());
  EXPECT_EQ(workspace.status(), AlphaStrings().t("runtimeApprovalBody"));
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["phase"], "STARTUP");
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["serviceState"], "UNVERIFIED");
  const auto spanEnd = startupSpanEnd(log);
  ASSERT_TRUE(spanEnd);
  EXPECT_NE(spanEnd->find(" result=failed "), std::string::npos) << *spanEnd;
  setLogDebug(false);
}

// The application closes while the service's start-up inspection hangs:
// the workspace goes at once, the inspection's worker ends on its own later.
TEST(StartupInspection, AHungInspectionDoesNotHoldTheWorkspacesEnd) {
  Clocks clocks;
  const ScriptedRunner runner;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto settings = options(runner, clocks);
  // The promise and future are captured by value because the worker outlives the workspace. The
  // limit of one hour is far too long to end the inspection here, so it has to be the stop token
  // that lets the workspace go.
  settings.inspectStartup = [released, started](std::stop_token quit) {
    return DistributionStartup::inspectStartupBounded(
        std::chrono::hours(1),
        [released, started] {
          started->set_value();
          released.wait();
          return Json{{"may_enter_existing_admission", true}};
        },
        quit);
  };
  // The count may include workers from elsewhere in the process, so the checks compare with this
  // starting value instead of with zero.
  const int workersBefore = DistributionStopControl::runningWorkers();
  auto workspace = std::make_unique<CanonicalWorkspace>(settings);
  workspace->inspectServiceOnStartup();
  // Waits until the worker is inside the inspection; otherwise the workspace might be closed
  // before anything hangs and the test would prove nothing.
  started->get_future().wait();
  // Closing on another thread turns a workspace that waits for the inspection into a failed check,
  // where closing it here would block the test.
  std::future<void> closed = std::async(std::launch::async, [&] { workspace.reset(); });
  // Generous for a loaded machine, and far below the test's own limit.
  const bool closedWhileHung = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(closedWhileHung) << "the workspace waited for the hung inspection";
  EXPECT_EQ(DistributionStopControl::runningWorkers(), workersBefore + 1);
  // The release comes before the wait on `closed`, so that even a close that did hang on the
  // inspection can finish and the test can end.
  release->set_value();
  closed.wait();
  ASSERT_TRUE(waitUntil([&] { return DistributionStopControl::runningWorkers() == workersBefore; }));
}

// The counterpart of the refusal: an admission lifts the lock and leaves no diagnostics and no
// status text, and the timing span ends as completed.
TEST(StartupInspection, AnAdmittedServiceOnlyUnlocks) {
  setLogDebug(true);
  LogCapture log;
  Clocks clocks;
  const ScriptedRunner runner;
  auto settings = options(runner, clocks);
  settings.inspectStartup = [](std::stop_token) { return Json{{"may_enter_existing_admission", true}}; };
  CanonicalWorkspace workspace(settings);
  workspace.inspectServiceOnStartup();
  ASSERT_TRUE(waitUntil([&] { return !workspace.startupInspectionInProgress(); }));
  EXPECT_TRUE(morve::app::testing::errorDiagnostics(workspace).empty());
  EXPECT_EQ(workspace.status(), "");
  const auto spanEnd = startupSpanEnd(log);
  ASSERT_TRUE(spanEnd);
  EXPECT_NE(spanEnd->find(" result=completed "), std::string::npos) << *spanEnd;
  setLogDebug(false);
}

// Folder access ---------------------------------------------------------------

TEST(SourceFolderAccess, KeepsWhatAnOwnerOrTheSelectionNeedsAndNothingWhileUncertain) {
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  SourceFolderAccess access([&started](const std::string& path) {
                              started.push_back(path);
                              return true;
                            },
                            [&stopped](const std::string& path) { stopped.push_back(path); });
  // A selection needs at least one folder, and each path must be absolute.
  EXPECT_THROW(access.beginSelection({}), SourceFolderError);
  EXPECT_THROW(access.beginSelection({"relative/DCP"}), SourceFolderError);
  // "/srv/dcp/A/" and "/srv/dcp/A" count as one folder. The second selection therefore starts
  // nothing, but it adds another owner, which stays open until ownersDidClose. The folder keeps
  // the spelling it was first given, so it is later stopped as "/srv/dcp/A/".
  const Uuid owner = access.beginSelection({"/srv/dcp/A/", "/srv/dcp/B"});
  access.beginSelection({"/srv/dcp/A"});
  EXPECT_EQ(started, (std::vector<std::string>{"/srv/dcp/A/", "/srv/dcp/B"})) << "never started twice";
  EXPECT_TRUE(access.selectedPathsForCleanup().empty()) << "an owner is still open";

  access.observeSelectedPaths({"/srv/dcp/A"}, true);
  // Closing the first owner frees B, which nothing else needs. A is kept twice over, by the
  // selection and by the second owner, and that open owner is also why there is still no path for
  // cleanup.
  access.finishSelection(owner);
  EXPECT_EQ(stopped, std::vector<std::string>{"/srv/dcp/B"}) << "A stays: it is selected and still owned";
  EXPECT_TRUE(access.selectedPathsForCleanup().empty());

  access.holdForUncertainOwners();
  access.observeSelectedPaths({}, true);
  EXPECT_EQ(stopped.size(), 1u) << "nothing is given back while the owners are uncertain";
  // Ends the hold and every remaining owner together. A is no longer selected either, so now it
  // goes, and nothing is left to release.
  access.ownersDidClose();
  EXPECT_EQ(stopped, (std::vector<std::string>{"/srv/dcp/B", "/srv/dcp/A/"})) << "given back as chosen";
  EXPECT_TRUE(access.referencesReleased());
}

TEST(SourceFolderAccess, ReadsTheFolderSourcesOfAReply) {
  // The items of a reply that carries `items`, as the workspace reads them.
  const auto itemsOf = [](const Json* items) {
    // A null pointer stands for a reply without the `items` key, which is a different input from
    // one whose `items` is present but malformed.
    return RunnerMessages::SourcesReply::readLenient(items != nullptr ? Json{{"items", *items}} : Json::object()).items;
  };
  // The ExtMediaSource item is accepted but adds no path, and the folders keep the order of the
  // reply.
  const Json items = {{{"provider", "FolderSource"}, {"sourcePath", "/srv/dcp/A"}},
                      {{"provider", "ExtMediaSource"}},
                      {{"provider", "FolderSource"}, {"sourcePath", "/srv/dcp/B"}}};
  EXPECT_EQ(SourceFolderAccess::selectedFolderPaths(itemsOf(&items)),
            std::optional<std::vector<std::string>>({"/srv/dcp/A", "/srv/dcp/B"}));
  // One bad item refuses the whole reply: in turn a relative path, an unknown provider, a missing
  // provider, and `items` that is not a list.
  for (const Json& refused : {Json{{{"provider", "FolderSource"}, {"sourcePath", "srv/dcp"}}},
                              Json{{{"provider", "Other"}}}, Json{{{"sourcePath", "/srv"}}}, Json("items")}) {
    EXPECT_EQ(SourceFolderAccess::selectedFolderPaths(itemsOf(&refused)), std::nullopt) << refused;
  }
  // Missing items give no value, not an empty list, so a caller can tell "not said" from "no
  // folders".
  EXPECT_EQ(SourceFolderAccess::selectedFolderPaths(itemsOf(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// The approval result closes the job before capture, so the phase returns to PREP, and the
// workspace raises an alert instead of a stop wait. Its diagnostics carry the phase PRESTART,
// where a refusal at start-up is filed under STARTUP.
TEST(ServiceAdmission, AnApprovalTheServiceAwaitsEndsTheJobAndRaisesItsAlert) {
  Clocks clocks;
  const Json approval{{"result", "FAILED"},          {"serviceRequiresApproval", true}, {"preCaptureClosed", true},
                      {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
  const ScriptedRunner runner(Json::array({scoped({{"live", {{"phase", "Preparing"}}}}), scoped({{"result", approval}})}));
  int opened = 0;
  auto settings = options(runner, clocks);
  settings.openApprovalSettings = [&opened] { ++opened; };
  CanonicalWorkspace workspace(settings);
  startSingle(workspace);
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_FALSE(workspace.busy());
  EXPECT_EQ(runner_phase::text(workspace.phase()), "PREP");
  ASSERT_TRUE(workspace.service().alert());
  EXPECT_EQ(workspace.service().alert()->messageKey, "runtimeApprovalTitle");
  EXPECT_EQ(workspace.service().alert()->buttonKeys,
            (std::vector<std::string>{"openSystemSettings", "serviceApprovalCancel"}));
  EXPECT_TRUE(workspace.service().restartRequired());
  EXPECT_EQ(workspace.serviceGuidanceRevision(), 1);
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["phase"], "PRESTART");
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["serviceStatus"], -1);
  // The responses follow the order of the buttons, so `first` is openSystemSettings: it calls the
  // callback once and takes the alert down.
  workspace.answerServiceAdmissionAlert(CanonicalWorkspace::AlertResponse::first);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(workspace.service().alert());
}

TEST(ServiceAdmission, AnUnavailableServiceOffersItsErrorReport) {
  Clocks clocks;
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(options(runner, clocks));
  // With false as the first argument the failure is shown as an unavailable service and asks for
  // no restart, unlike the approval case above.
  workspace.presentServiceAdmissionFailure(false, "SERVICE_NOT_OBSERVED");
  ASSERT_TRUE(workspace.service().alert());
  EXPECT_FALSE(workspace.service().restartRequired());
  EXPECT_EQ(workspace.status(), AlphaStrings().t("serviceUnavailableBody"));
  // The second button creates the report and begins saving it at once. Saving stays on until
  // finishErrorReportSave is called for that report, and a further save request in between keeps
  // the same report, as its unchanged id shows.
  workspace.answerServiceAdmissionAlert(CanonicalWorkspace::AlertResponse::second);
  ASSERT_TRUE(workspace.service().report());
  EXPECT_TRUE(workspace.errorReportSaving());
  EXPECT_EQ(workspace.service().report()->code(), "SERVICE_NOT_OBSERVED");
  const auto id = workspace.service().report()->id();
  workspace.saveServiceAdmissionReport();
  EXPECT_EQ(workspace.service().report()->id(), id) << "one save at a time";
  workspace.finishErrorReportSave(*workspace.service().report(), std::nullopt, "system");
  EXPECT_FALSE(workspace.errorReportSaving());
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// The slot supplies the last digit of the operation id: slot 0 ends it in "8f0" and slot 1 in
// "8f1". It must stay a single digit, or the id would grow past the length of a UUID.
Json cleaningRow(const std::string& serial, int slot, std::uint64_t sequence, int milestone) {
  Json row = targetRow(serial, slot, sequence, "Cancelling", "ACTIVE");
  row["key"] = {{"operationId", "4a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f" + std::to_string(slot)}};
  row["cleanupMilestone"] = milestone;
  return row;
}

// The cancel comes at uptime 1000 and the cleanup moves at 1170. At 1180 the usual 180 seconds are
// over, but the alert is held back; it comes at 1230, 60 seconds after that progress.
TEST(StopWait, CleanupProgressPostponesTheForcedStop) {
  Clocks clocks;
  const Json scope = operationScope({kTargetA, kTargetB});
  const auto reply = [&scope](const Json& live) {
    return Json{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", live}}}};
  };
  const ScriptedRunner runner(Json::array(
      {reply({{"phase", "Copying"}}), reply({{"phase", "Cancelling"}}),
       reply({{"phase", "Cancelling"}, {"targets", {cleaningRow(kTargetA, 0, 1, 1), cleaningRow(kTargetB, 1, 1, 1)}}}),
       reply({{"phase", "Cancelling"}, {"targets", {cleaningRow(kTargetA, 0, 2, 3), cleaningRow(kTargetB, 1, 2, 1)}}})}));
  CanonicalWorkspace workspace(options(runner, clocks));
  workspace.setExecution(JobExecution::parallel);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  workspace.cancel();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));

  clocks.uptime += 170;
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return settled(workspace); }));
  EXPECT_EQ(workspace.cancelWait().lastProgress(), clocks.uptime);
  clocks.uptime += 10;
  workspace.observeStopWait();
  EXPECT_FALSE(workspace.run().stopWaitAlert()) << "the cleanup moved ten seconds ago";
  clocks.uptime += 50;
  workspace.observeStopWait();
  EXPECT_TRUE(workspace.run().stopWaitAlert());
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

TEST(StopWait, AReplyOverdueForAMinuteOffersTheRecheck) {
  Clocks clocks;
  const ScriptedRunner runner;
  const Json copying = scoped({{"live", {{"phase", "Copying"}}}});
  runner.write(Json::array({copying, {{"holdUntil", runner.gate("late")}}, copying, copying}));
  auto settings = options(runner, clocks);
  // Short limits make the held reply overdue quickly. The minute before the alert is still counted
  // on the hand-moved uptime.
  settings.pipeTimeouts.rpc = 0.2;
  settings.recheckReplySeconds = 0.2;
  CanonicalWorkspace workspace(settings);
  startSingle(workspace);
  workspace.poll();
  // Waits for the recheck to be over as well, so that the clock moves only once the connection has
  // settled into being uncertain.
  ASSERT_TRUE(waitUntil([&] { return workspace.connectionUncertain() && !workspace.recheckInProgress(); }));

  clocks.uptime += 59;
  workspace.poll();
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  clocks.uptime += 1;
  // Here the poll raises the alert itself, without a call to observeStopWait. At 59 seconds it
  // does not, at 60 it does.
  workspace.poll();
  ASSERT_TRUE(workspace.run().stopWaitAlert());
  EXPECT_TRUE(workspace.run().stopWaitAlert()->uncertain);
  EXPECT_EQ(workspace.run().stopWaitAlert()->titleKey, "communicationWaitTitle");
  EXPECT_EQ(workspace.run().stopWaitAlert()->firstButtonKey, "communicationRecheck");
  // The token ties the alert to the one request that is overdue.
  EXPECT_EQ(workspace.run().stopWaitAlert()->token, workspace.communicationPending()->requestID);

  // The gate opens before the answer, so that the runner can reply to the recheck that the first
  // button asks for.
  runner.release("late");
  workspace.answerStopWait(CanonicalWorkspace::AlertResponse::first);
  EXPECT_FALSE(workspace.run().stopWaitAlert());
  ASSERT_TRUE(waitUntil([&] { return !workspace.connectionUncertain() && settled(workspace); }));
  // The recheck only restores the connection: the job is still copying and no stop was begun.
  EXPECT_TRUE(workspace.busy());
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Copying");
  EXPECT_FALSE(workspace.finalStopInProgress());
}

}  // namespace
}  // namespace morve::app

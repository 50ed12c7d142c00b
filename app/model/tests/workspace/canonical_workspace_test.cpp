/*
 * Drives a CanonicalWorkspace against a scripted runner process and checks what it sends, what it
 * publishes and when it blocks further work. A test writes a script of replies, makes a selection,
 * starts a job and then lets poll(), decisions or cancels use up the script entry by entry,
 * waiting for idleness between steps. The runner's record of requests and the published state are
 * the two things compared. Gates hold a reply back to bring about time-outs and requests in
 * flight, and a replaced uptime clock moves past limits without waiting.
 */
#include "app/model/canonical_workspace.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/system/distribution_stop_control.h"
#include "platform/log.h"
#include "app/model/testing/published_state.h"

namespace morve::app {
namespace {

using namespace testing;

// True once no request is under way; a started job may still be running. The tests wait for it
// before they send the next request or read the state a reply brought.
bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// Leaves the clocks at the workspace's own defaults; the forced-stop tests replace `uptime`
// themselves. The time-outs are a parameter because the late-reply tests need a short one for the
// request.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, WorkspacePipeTimeouts timeouts = quickTimeouts()) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = timeouts;
  result.recheckReplySeconds = 60;
  return result;
}

// The selection of two targets, MORV onto EXT3.
void selectTwoTargets(CanonicalWorkspace& workspace, JobExecution execution = JobExecution::parallel) {
  // The order A, B matters: the scope in the replies must list the targets in the same order.
  // These calls bring the preparation revision to 2, the generation the requests then carry, so a
  // further setter here could change the numbers the tests expect.
  workspace.setExecution(execution);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.observeSelectionIdentity("selection-1");
}

// The published state must equal `expected` after `step` and the reply it
// brings, each field compared.
void expectState(const CanonicalWorkspace& workspace, const Json& expected, const std::string& step) {
  // Walks the keys of `expected`, so a field found only in the state is not compared. The state is
  // const, where operator[] must not be used with a missing key: whatever is in `expected` has to
  // be a published field.
  const Json state = publishedState(workspace);
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(state[key], value) << "after " << step << ": " << key;
  }
}

// Five requests use up the five replies: start, status, confirmation, status, status. After each
// one the complete published state is compared, not just the fields the step is about.
TEST(CanonicalWorkspace, MorvRoadFromSelectionToCompletion) {
  LogCapture log;
  const ScriptedRunner runner;
  const Json binding = confirmationBinding({kTargetA, kTargetB});
  const Json scope = operationScope({kTargetA, kTargetB});
  Json copyingRowA = targetRow(kTargetA, 0, 2, "Copying", "ACTIVE");
  // Only the first target gets byte counts. The second row of the same reply has none, which shows
  // below that counts are not carried from one target to the other.
  copyingRowA.merge_patch({{"completedBytes", 512}, {"totalBytes", 1024}});
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live",
          {{"phase", "Formatting"},
           {"targets", {targetRow(kTargetA, 0, 1, "Formatting", "ACTIVE"), targetRow(kTargetB, 1, 1, "Formatting", "ACTIVE")}}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live",
          {{"phase", "Copying"},
           {"completedBytes", 512},
           {"totalBytes", 1024},
           {"targets",
            {copyingRowA, targetRow(kTargetB, 1, 2, "Copying", "ACTIVE")}}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live",
          {{"phase", "Complete"},
           {"targets",
            {targetRow(kTargetA, 0, 3, "Complete", "complete", true),
             targetRow(kTargetB, 1, 3, "Complete", "COMPLETE", true)}}}},
         {"result", {{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
  }));
  CanonicalWorkspace workspace(options(runner));
  // Begins with everything a new workspace publishes. Each step then patches just what it should
  // change, so a field that changes unasked fails the comparison.
  Json expected = publishedState(workspace);
  EXPECT_EQ(expected["phase"], "PREP");
  EXPECT_EQ(expected["busy"], false);

  selectTwoTargets(workspace);
  expected.merge_patch({{"execution", "Parallel"}, {"orderedTargets", {kTargetA, kTargetB}}, {"preparationRevision", 2}});
  expectState(workspace, expected, "the selection");

  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  expected.merge_patch({{"busy", true}, {"phase", "Preparing"}, {"activeExecution", "Parallel"}});
  expectState(workspace, expected, "start");
  // ASSERT guards the dereference that follows. The projection holds the operation identifier
  // taken from the accepted start reply.
  ASSERT_TRUE(workspace.operationProjection().has_value());
  EXPECT_EQ(workspace.operationProjection()->workspaceID, kWorkspaceOperation);

  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  expected.merge_patch({{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"},
                        {"destructiveConfirmation", "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"}});
  expectState(workspace, expected, "the confirmation request");

  // The answer goes out as request 2, after the start and the first status. The user's decision
  // has to repeat the binding, its digest and its canonical form exactly as the runner sent them.
  workspace.decideDestructiveConfirmation(true);
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  const Json decision = runner.requests().at(2)["reply"];
  EXPECT_EQ(decision["decision"], "CONFIRM");
  EXPECT_EQ(decision["binding"], binding);
  EXPECT_EQ(decision["requestDigest"], confirmationRequest(binding)["requestDigest"]);
  EXPECT_EQ(decision["canonicalBinding"], confirmationRequest(binding)["canonicalBinding"]);
  // The row as it is published, which the later expectations are derived from. Its identifier
  // stays "operation-0|attempt-1" through all phases, so the phase is not part of a row's
  // identity.
  const Json formatting{{"id", "operation-0|attempt-1"}, {"phase", "Formatting"}, {"state", "ACTIVE"},
                        {"canCancel", true}, {"cancelPending", false}, {"resourceRecoveryComplete", false},
                        {"diagnostic", ""}};
  Json rowB = formatting;
  rowB["id"] = "operation-1|attempt-1";
  expected.merge_patch({{"phase", "Formatting"},
                        {"destructiveConfirmation", nullptr},
                        {"targetProgress", {{kTargetA, formatting}, {kTargetB, rowB}}}});
  // The merge patch above treats null as "remove this key", so it took the field out of
  // `expected`. Setting it here puts it back with a null value; without this line the cleared
  // confirmation would no longer be compared.
  expected["destructiveConfirmation"] = nullptr;
  expectState(workspace, expected, "the confirmation answer");

  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  Json copyingA = formatting;
  copyingA.merge_patch({{"phase", "Copying"}, {"completedBytes", 512}, {"totalBytes", 1024}});
  Json copyingB = rowB;
  copyingB["phase"] = "Copying";
  expected["phase"] = "Copying";
  // Assigned and not patched, so the object is expected to have exactly these fields.
  expected["liveProgress"] = {{"stage", "Copying"}, {"completedBytes", 512}, {"totalBytes", 1024}, {"phaseComplete", false}};
  expected["targetProgress"] = {{kTargetA, copyingA}, {kTargetB, copyingB}};
  expectState(workspace, expected, "copying");

  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  // Derived from the formatting row and not from the copying one, so the byte counts are expected
  // to be gone. The reply writes the first state as "complete" and the second as "COMPLETE"; both
  // must be published in capitals.
  Json doneA = formatting;
  doneA.merge_patch({{"phase", "Complete"}, {"state", "COMPLETE"}, {"canCancel", false}, {"resourceRecoveryComplete", true}});
  Json doneB = doneA;
  doneB["id"] = "operation-1|attempt-1";
  expected["phase"] = "Complete";
  // A direct assignment again, since a merge patch with null would drop the key from the
  // comparison.
  expected["liveProgress"] = nullptr;
  expected["busy"] = false;
  expected["recoveryBlocked"] = false;
  expected["status"] = "COMPLETE \u2014 ";
  expected["targetProgress"] = {{kTargetA, doneA}, {kTargetB, doneB}};
  expected["targetNotices"] = Json::array();
  // The identifier is built from epoch, batch and the word SUMMARY. The acknowledgement below has
  // to name exactly this text to close the notice.
  expected["batchSummary"] = {{"id", "epoch-1|" + kBatch + "|SUMMARY"},
                              {"outcome", "COMPLETE"},
                              {"complete", 2},
                              {"titleKey", "intermediateMorvComplete"}};
  expected["lastResult"] = {{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
  expectState(workspace, expected, "completion");
  EXPECT_EQ(workspace.multipleResultNotices().size(), 1u);
  EXPECT_TRUE(workspace.allTargetRowsClosed());
  EXPECT_EQ(workspace.successfulTargetCount(), 2);
  EXPECT_TRUE(workspace.closedBatchResult().has_value());

  // Closing the summary re-arms the default mode, the job being over.
  workspace.acknowledgeMultipleResult("epoch-1|" + kBatch + "|SUMMARY");
  // Nothing but the summary may change: the final phase, rows and last result stay published after
  // the user has closed the notice.
  expected["batchSummary"] = nullptr;
  expectState(workspace, expected, "the summary's acknowledgement");
  EXPECT_TRUE(workspace.nextJobExecutionDefaultPending());
  EXPECT_TRUE(workspace.multipleResultNotices().empty());

  // Every request carried the envelope of the selection it was sent for.
  for (const Json& sent : runner.requests()) {
    // The generation stays 2 from the start to the last status: progress, the confirmation and
    // completion do not count as changes of the selection.
    EXPECT_EQ(sent["selectionGeneration"], 2);
    EXPECT_EQ(sent["selectionIdentity"], "selection-1");
  }
  EXPECT_EQ(runner.requests()[0]["spec"]["targets"], Json::array({{{"serialSHA256", kTargetA}}, {{"serialSHA256", kTargetB}}}));
}

// The reply gates: which replies reach the state, and which block further
// work with "OPERATION_PROJECTION_BINDING".
struct GateCase {
  // A row is one start reply and perhaps one status reply, with the three things to be seen
  // afterwards: whether the start's projection is held, whether work is blocked, and how many
  // replies were ignored.
  const char* name;
  Json startScope;               // the "start" reply's operationScope (patch over the right one)
  Json statusReply;              // a following "status" reply (null: none)
  bool projectionStored;
  bool blocked;
  long long ignored;
};

class ReplyGates : public ::testing::TestWithParam<GateCase> {};

TEST_P(ReplyGates, JudgeEachReply) {
  const GateCase& gate = GetParam();
  LogCapture log;
  const ScriptedRunner runner;
  Json scope = operationScope({kTargetA, kTargetB});
  // A merge patch changes single fields of the fitting scope but replaces an array as a whole,
  // which is how the swapped target order gets in.
  scope.merge_patch(gate.startScope);
  Json script = Json::array({{{"reply", {{"accepted", true}, {"operationScope", scope}}}}});
  if (!gate.statusReply.is_null()) script.push_back({{"reply", gate.statusReply}});
  runner.write(script);
  CanonicalWorkspace workspace(options(runner));
  selectTwoTargets(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  if (!gate.statusReply.is_null()) {
    workspace.poll();
    // The runner's record must show the second request as well, so the checks below cannot run on
    // the state the start left.
    ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  }
  EXPECT_EQ(workspace.operationProjection().has_value(), gate.projectionStored);
  EXPECT_EQ(workspace.recoveryBlocked(), gate.blocked);
  // Compares two truths: a blocked row must show this very diagnostic and an unblocked row must
  // not. Another diagnostic in an unblocked row would not be noticed here.
  EXPECT_EQ(workspace.diagnostic() == std::optional<std::string>("OPERATION_PROJECTION_BINDING"), gate.blocked);
  EXPECT_EQ(workspace.ignoredProjectionResponses(), gate.ignored);
}

const Json kRightScope = operationScope({kTargetA, kTargetB});

// A fitting status reply with the patch merged in depth, so a row can change one field inside
// "operationScope" and keep the rest. A key the reply lacks, such as "active", is added.
Json statusWith(const Json& patch) {
  Json reply{{"accepted", true}, {"operationScope", kRightScope}, {"live", {{"phase", "Preparing"}}}};
  reply.merge_patch(patch);
  return reply;
}

// A bad start stores no projection, while a bad status leaves the one from the start in place;
// both block and count one ignored reply. Types count as well as values: true and the text "2" are
// refused as a generation. The two folder rows share the session name and differ in the operation
// identifier, which is what decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyGates,
    ::testing::Values(
        GateCase{"MatchingStart", Json::object(), Json(), true, false, 0},
        GateCase{"StartWithTargetsInAnotherOrder", {{"targetSerials", {kTargetB, kTargetA}}}, Json(), false, true, 1},
        GateCase{"StartWithLowerCaseFilesystem", {{"filesystem", "ext3"}}, Json(), false, true, 1},
        GateCase{"StartWithGenerationAsBoolean", {{"selectionGeneration", true}}, Json(), false, true, 1},
        GateCase{"StartWithAnotherIntent", {{"startIntent", "6A7B8C9D-0E1F-4203-A4B5-C6D7E8F90A1B"}}, Json(), false,
                 true, 1},
        GateCase{"StatusOfAnotherOperation",
                 Json::object(),
                 statusWith({{"operationScope", {{"workspaceOperationId", "7B8C9D0E-1F20-4314-B5C6-D7E8F90A1B2C"}}}}),
                 true, true, 1},
        GateCase{"StatusForAnotherOperationFolder", Json::object(),
                 statusWith({{"active", "/work/morve-beta-session-X/operation-7B8C9D0E-1F20-4314-B5C6-D7E8F90A1B2C"}}),
                 true, true, 1},
        GateCase{"StatusOfAnotherGeneration", Json::object(), statusWith({{"selectionGeneration", 1}}), true, true, 1},
        GateCase{"StatusWithGenerationAsText", Json::object(), statusWith({{"selectionGeneration", "2"}}), true, true, 1},
        GateCase{"StatusInItsOwnFolder", Json::object(),
                 statusWith({{"active", "/work/morve-beta-session-X/operation-" + kWorkspaceOperation}}), true, false,
                 0}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// A late reply after a status time-out while the runner owns the job is
// taken only when it belongs to the pending request, the selection and the
// started operation.
struct LateCase {
  const char* name;
  // An empty object leaves the late reply fitting. Other patches change one thing that ties it to
  // the pending request, the selection or the operation.
  Json latePatch;
  bool confirmed;
  const char* failure;   // "communicationRecheckFailure" when not confirmed
};

class LateReply : public ::testing::TestWithParam<LateCase> {};

// The start is answered, the status after it is held at a gate until its time-out has passed, and
// then the late reply is let through. The "holdUntil" entry delays a request but does not answer
// it, so it shares that request with the entry after it.
TEST_P(LateReply, IsRecheckedAgainstGenerationAndScope) {
  const LateCase& late = GetParam();
  LogCapture log;
  const ScriptedRunner runner;
  const Json scope = operationScope({kTargetA, kTargetB});
  Json lateReply{{"accepted", true},
                 {"operationScope", scope},
                 {"live", {{"phase", "Cancelling"}}},
                 {"result", {{"result", "FAILED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}};
  lateReply.merge_patch(late.latePatch);
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"holdUntil", runner.gate("late")}},
      {{"reply", lateReply}},
  }));
  WorkspacePipeTimeouts timeouts = quickTimeouts();
  // The gate opens only when the test says so, so the time-out is certain to come first; the short
  // 0.2 s just keeps the test quick.
  timeouts.rpc = 0.2;
  CanonicalWorkspace workspace(options(runner, timeouts));
  selectTwoTargets(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  ASSERT_TRUE(workspace.busy());

  // Both conditions are needed: the link counts as uncertain and the workspace is already waiting
  // for the late reply. Releasing the gate earlier could turn it into an ordinary reply.
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return workspace.connectionUncertain() && workspace.recheckInProgress(); }));
  EXPECT_TRUE(workspace.recoveryBlocked());
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["controlChannel"], "SOURCE_RPC_REPLY_UNCONFIRMED");
  // Nothing else is sent while the outcome is open.
  workspace.poll();
  // The record shows the start alone. The held status is entered when its gate opens, so a second
  // request sent by the poll above is not what this number would count first.
  EXPECT_EQ(runner.requests().size(), 1u);

  runner.release("late");
  ASSERT_TRUE(waitUntil([&] { return !workspace.recheckInProgress(); }));
  // The late reply reports a failed job whose recovery is complete. Once taken, it ends the job
  // and returns the workspace to PREP, though the live phase beside it says "Cancelling".
  if (late.confirmed) {
    EXPECT_FALSE(workspace.connectionUncertain());
    EXPECT_EQ(runner_phase::text(workspace.phase()), "PREP");
    EXPECT_FALSE(workspace.busy());
    EXPECT_FALSE(workspace.recoveryBlocked());
  } else {
    // A refused late reply must leave no trace apart from its reason: the phase is still
    // "Preparing" from the start reply, and the job stays busy and blocked, as its true state is
    // unknown.
    EXPECT_TRUE(workspace.connectionUncertain());
    EXPECT_TRUE(workspace.busy());
    EXPECT_TRUE(workspace.recoveryBlocked());
    EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["communicationRecheckFailure"], late.failure);
    EXPECT_EQ(runner_phase::text(workspace.phase()), "Preparing");
  }
}

// The rows differ in generation, operation identifier and selection identity. All three mismatches
// give the same reason, so the name of the row is what tells them apart in a failure.
INSTANTIATE_TEST_SUITE_P(
    Table, LateReply,
    ::testing::Values(
        LateCase{"OfThePendingRequest", Json::object(), true, ""},
        LateCase{"OfAnotherGeneration", {{"selectionGeneration", 5}}, false, "REPLY_OR_OPERATION_BINDING_UNCONFIRMED"},
        LateCase{"OfAnotherOperation",
                 {{"operationScope", {{"workspaceOperationId", "7B8C9D0E-1F20-4314-B5C6-D7E8F90A1B2C"}}}}, false,
                 "REPLY_OR_OPERATION_BINDING_UNCONFIRMED"},
        LateCase{"OfAnotherSelection", {{"operationScope", {{"selectionIdentity", "selection-2"}}}}, false,
                 "REPLY_OR_OPERATION_BINDING_UNCONFIRMED"}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// A late reply that proves no recovery is not final: a status probe with a
// new identifier decides, and the cancel the user asked for meanwhile goes
// out once the probe confirmed the job.
TEST(CanonicalWorkspace, ProbeConfirmsTheJobAndTheDeferredCancelFollows) {
  // The replies after the gate are, in order, the late answer to the lost status, the answer to
  // the probe and the answer to the cancel. The probe is sent by the workspace itself; the test
  // does not poll for it.
  LogCapture log;
  const ScriptedRunner runner;
  const Json scope = operationScope({kTargetA, kTargetB});
  // Has no "result", so it says that the job runs but proves no recovery. That is what makes the
  // probe necessary, where the late reply of the test above settled the matter alone.
  const Json copying{{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Copying"}}}};
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"holdUntil", runner.gate("late")}},
      {{"reply", copying}},
      {{"reply", copying}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Cancelling"}}}}}},
  }));
  WorkspacePipeTimeouts timeouts = quickTimeouts();
  timeouts.rpc = 0.2;
  CanonicalWorkspace workspace(options(runner, timeouts));
  selectTwoTargets(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return workspace.connectionUncertain() && workspace.recheckInProgress(); }));
  // Read while the request is still pending, because the identifier is needed later to tell the
  // probe from the lost request.
  const std::string lostRequest = workspace.communicationPending()->requestID;
  // Asked for while the outcome is open, so it is noted and published but not sent yet. Its place
  // as the fourth request shows that it waited for the probe.
  workspace.cancel();
  EXPECT_EQ(publishedState(workspace)["cancelRequested"], true);

  runner.release("late");
  // Start, lost status, probe and cancel make four. The recheck must be over too, as the checks
  // below expect a settled link.
  ASSERT_TRUE(waitUntil([&] { return runner.requests().size() == 4 && idle(workspace) && !workspace.recheckInProgress(); }));
  const auto sent = runner.requests();
  EXPECT_EQ(sent[1]["requestId"], lostRequest);
  EXPECT_EQ(sent[2]["action"], "status");
  // With the lost identifier, a late duplicate of the first answer could pass for the probe's. The
  // generation, in contrast, must be the same, since the selection has not changed.
  EXPECT_NE(sent[2]["requestId"], lostRequest);
  EXPECT_EQ(sent[2]["selectionGeneration"], sent[1]["selectionGeneration"]);
  EXPECT_EQ(sent[3]["action"], "cancel");
  EXPECT_FALSE(workspace.connectionUncertain());
  EXPECT_TRUE(workspace.busy());
  EXPECT_FALSE(workspace.recoveryBlocked());
  EXPECT_EQ(runner_phase::text(workspace.phase()), "Cancelling");
}

// The runner ends at its first request without answering it. The same pipe object before and after
// the second action is the proof that no other runner was started.
TEST(CanonicalWorkspace, LinkLostAfterExtStartsNoSecondRunner) {
  LogCapture log;
  const ScriptedRunner runner;
  runner.write(Json::array({{{"exit", 0}}}));
  CanonicalWorkspace workspace(options(runner));
  workspace.loadSource({.wholeDisk = "sdb"});
  ASSERT_TRUE(waitUntil([&] { return workspace.connectionUncertain() && idle(workspace); }));
  // Holding the pipe here also keeps the object alive, so a new one could not have the same
  // address and pass the comparison below by chance.
  const auto first = workspace.pipe();
  ASSERT_TRUE(first);
  EXPECT_TRUE(workspace.recoveryBlocked());
  // The runner that got "ext" may still hold the source disk: the link is
  // kept and no request reaches a new runner.
  workspace.exclude("dcp-1");
  ASSERT_TRUE(waitUntil([&] { return !workspace.recheckInProgress() && idle(workspace); }));
  EXPECT_EQ(workspace.pipe(), first);
  EXPECT_TRUE(workspace.connectionUncertain());
  // The record is empty: the runner ended before entering the request that reached it, and the
  // exclusion was not sent to a successor.
  EXPECT_EQ(runner.requests().size(), 0u);
}

// The counterpart of the test above: the answer cannot be read, but a media listing leaves no job
// or source disk in doubt, so the pipe is dropped and the link is not uncertain.
TEST(CanonicalWorkspace, FinalLinkFailureWhileIdleDropsTheStoppedRunner) {
  LogCapture log;
  const ScriptedRunner runner;
  runner.write(Json::array({{{"raw", "not json\n"}}}));
  CanonicalWorkspace workspace(options(runner));
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 1; }));
  // Dropping the pipe may come after the request has been recorded, so it is awaited and not
  // checked at once.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && !workspace.pipe(); }));
  EXPECT_FALSE(workspace.connectionUncertain());
  // The next request starts a fresh runner with a new session.
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"media", Json::array({{{"id", "m1"}}})}}}}}));
  workspace.refreshMedia();
  // The record goes on across runners: one listing from the stopped runner and one from its
  // successor make two. The new script is read from its beginning.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  ASSERT_TRUE(workspace.pipe());
  EXPECT_FALSE(workspace.pipe()->failed());
}

// The runner accepts a start of two targets and then its cancel.
void acceptsStartAndCancel(const ScriptedRunner& runner) {
  // Neither reply has a "result", so the job is still open after the cancel was accepted, as a
  // forced stop needs it to be.
  const Json scope = operationScope({kTargetA, kTargetB});
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"operationScope", scope}}}},
                            {{"reply", {{"accepted", true}, {"operationScope", scope}}}}}));
}

// Starts the two targets and asks for the cancel; the user's cancel does
// not wind down, so only past the cancel wait's hard limit may the stop be
// forced.
void startAndCancel(CanonicalWorkspace& workspace) {
  // Its assertions end this helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  selectTwoTargets(workspace);
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  workspace.cancel();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
}

// A promise keeps the recovery from finishing until the user has been shown the time-out. The
// recovery then succeeds late, and the written record must still agree with what was shown.
TEST(CanonicalWorkspace, ForcedStopPastItsLimitRecordsWhatTheUserWasShown) {
  LogCapture log;
  const ScriptedRunner runner;
  acceptsStartAndCancel(runner);
  // Shared ownership, because the recovery may still be running after the stop's wait has ended:
  // the callback holds its own references to the objects it uses.
  auto recovery = std::make_shared<std::promise<void>>();
  auto recoveryDone = std::make_shared<std::shared_future<void>>(recovery->get_future().share());
  auto lateWorkEnded = std::make_shared<std::promise<void>>();
  CanonicalWorkspace::Options settings = options(runner);
  // The stop gives up after 100 ms of real time, while the recovery is allowed 600 s and is
  // blocked by the promise. So the time-out is reached by the attempt limit and not by the
  // recovery's own.
  settings.stopAttemptLimit = std::chrono::milliseconds(100);
  settings.stopRecoverySeconds = 600;
  auto lateWorkEndedFuture = lateWorkEnded->get_future();
  // Waits for the test's signal, reports that it got past it and returns an empty result. The
  // second promise can be fulfilled once, so a second call of this callback would throw.
  settings.recoverIdle = [recoveryDone, lateWorkEnded](double) {
    recoveryDone->wait();
    lateWorkEnded->set_value();
    return Json::object();
  };
  double clock = 1000;
  settings.uptime = [&clock] { return clock; };
  CanonicalWorkspace workspace(settings);
  ASSERT_NO_FATAL_FAILURE(startAndCancel(workspace));
  // The clock has not moved since the cancel, so the hard limit is not reached and the call must
  // do nothing.
  workspace.forceStop();
  EXPECT_FALSE(workspace.finalStopInProgress());
  // Moves the uptime by 300 s, which is past the cancel's hard limit; the same call as before is
  // now accepted.
  clock += 300;
  // The record is written into the operation's folder, which the scripted runner does not make. It
  // has to exist before the stop; the next test shows what happens without it.
  const std::filesystem::path operationFolder =
      std::filesystem::path(workspace.pipe()->session()) / ("operation-" + std::string("0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b"));
  std::filesystem::create_directories(operationFolder);
  // Sets the mode of both folders to the owner's rights alone, whatever the umask left when they
  // were made.
  std::filesystem::permissions(workspace.pipe()->session(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(operationFolder, std::filesystem::perms::owner_all);

  workspace.forceStop();
  // Ends while the recovery is still held, since the promise is fulfilled further down; the stop's
  // result can therefore be nothing but the time-out.
  ASSERT_TRUE(waitUntil([&] { return !workspace.finalStopInProgress(); }));
  EXPECT_EQ(morve::app::testing::errorDiagnostics(workspace)["finalStop"]["reasonCode"], "FINAL_STOP_CONFIRMATION_TIMEOUT");
  // The job is given up, but the block remains: without a confirmed stop the resources may still
  // be in use.
  EXPECT_FALSE(workspace.busy());
  EXPECT_TRUE(workspace.recoveryBlocked());
  // The recovery proves the stop only after the user saw the time-out: the
  // record keeps the time-out.
  recovery->set_value();
  // Returns when the recovery has passed its hold, so the record is read after the late success
  // was under way and not merely after the time-out.
  lateWorkEndedFuture.wait();
  std::ifstream record(operationFolder / "FINAL_STOP_RESULT.json");
  const Json recorded = Json::parse(record);
  EXPECT_EQ(recorded["reasonCode"], "FINAL_STOP_CONFIRMATION_TIMEOUT");
  EXPECT_EQ(recorded["stopConfirmed"], false);
}

// The user is told the stop's outcome even when its record cannot be
// written (here: the operation has no folder), and the log says so.
TEST(CanonicalWorkspace, AForcedStopWhoseRecordCannotBeWrittenIsShownAndLogged) {
  LogCapture log;
  const ScriptedRunner runner;
  acceptsStartAndCancel(runner);
  CanonicalWorkspace::Options settings = options(runner);
  // Returns at once, so the stop does not run into its time limit and the missing folder is the
  // one thing that sets this test apart.
  settings.recoverIdle = [](double) { return Json::object(); };
  double clock = 1000;
  settings.uptime = [&clock] { return clock; };
  CanonicalWorkspace workspace(settings);
  ASSERT_NO_FATAL_FAILURE(startAndCancel(workspace));
  clock += 300;
  workspace.forceStop();
  ASSERT_TRUE(waitUntil([&] { return !workspace.finalStopInProgress(); }));
  EXPECT_TRUE(morve::app::testing::errorDiagnostics(workspace).contains("finalStop")) << morve::app::testing::errorDiagnostics(workspace);
  const std::vector<std::string> messages = log.messages();
  // The prefix ends with a space, so a longer event name that begins the same way would not match.
  // The captured messages are printed if none fits.
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& message) {
                           return message.starts_with("QEL_DCP_MORVE_FINAL_STOP_RECORD_FAILED ");
                         }),
            messages.end())
      << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

using namespace testing;

// A batch of two copying targets whose second row may not be cancelled;
// the poll after them is held at the gate "held" and it and the next one
// are answered with `heldRows`.
Json targetCancelScript(const ScriptedRunner& runner, const Json& heldRows) {
  // Five entries for four requests, as the gate entry shares its request with the one after it.
  // `heldRows` comes twice: the first answers the held status, the second either the cancel or the
  // next poll, so one script serves both cases.
  const Json scope = operationScope({kTargetA, kTargetB});
  Json rowB = targetRow(kTargetB, 1, 2, "Copying", "ACTIVE");
  rowB["canCancel"] = false;
  const auto live = [&scope](const Json& rows) {
    return Json{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Copying"}, {"targets", rows}}}}}};
  };
  return Json::array({{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
                      live({targetRow(kTargetA, 0, 2, "Copying", "ACTIVE"), rowB}),
                      {{"holdUntil", runner.gate("held")}},
                      live(heldRows),
                      live(heldRows)});
}

// Cancels are asked for while a status is in flight. Whether the noted cancel goes out is decided
// by the rows that status brings back, not by those the user saw when asking.
TEST(TargetCancel, WaitsForTheRequestInFlightAndGoesOutOnlyForTheSameCancellableAttempt) {
  Json stillCancellable = Json::array({targetRow(kTargetA, 0, 3, "Copying", "ACTIVE"), targetRow(kTargetB, 1, 3, "Copying", "ACTIVE")});
  stillCancellable[1]["canCancel"] = false;
  Json noLongerCancellable = stillCancellable;
  noLongerCancellable[0]["canCancel"] = false;
  struct Case {
    const char* name;
    Json heldRows;
    bool sent;
  };
  // Each case has a runner and a workspace of its own, so no request or noted cancel passes from
  // the first to the second.
  for (const Case& item : {Case{"the row is unchanged", stillCancellable, true},
                           Case{"the row may no longer be cancelled", noLongerCancellable, false}}) {
    SCOPED_TRACE(item.name);
    const ScriptedRunner runner;
    runner.write(targetCancelScript(runner, item.heldRows));
    CanonicalWorkspace workspace(options(runner));
    selectTwoTargets(workspace);
    workspace.commitStart();
    ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
    workspace.poll();
    ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
    const std::string rowA = workspace.targetProgress().at(kTargetA).id();
    const std::string rowB = workspace.targetProgress().at(kTargetB).id();
    // A copy, taken before the held reply replaces the rows. The cancel sent later must carry this
    // same binding as its key.
    const auto bindingA = workspace.targetProgress().at(kTargetA).binding;

    workspace.poll();
    // Makes sure the status is really in flight; otherwise the cancel could go out directly and
    // the deferral would not be tested.
    ASSERT_TRUE(workspace.requesting());
    workspace.cancelTarget(rowB);
    EXPECT_TRUE(workspace.run().targetCancelRequests().empty()) << "a row that may not be cancelled";
    // The row is named once by its own identifier and once by its target's digest. Both lead to
    // the same attempt, so the set holds one entry and one cancel is sent.
    workspace.cancelTarget(rowA);
    workspace.cancelTarget(kTargetA);
    EXPECT_EQ(workspace.run().targetCancelRequests(), (std::set<std::string>{rowA}));
    runner.release("held");
    if (!item.sent) {
      // Nothing more goes out after the held reply; the next poll is the
      // only request that follows.
      ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 3; }));
      // Provides the fourth request in the case without a cancel. Had a cancel gone out after the
      // held reply, it would stand in this fourth place and the list of actions would differ.
      workspace.poll();
    }
    ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 4; }));
    const auto sent = runner.requests();
    std::vector<std::string> actions;
    for (const Json& request : sent) actions.push_back(request["action"]);
    if (item.sent) {
      EXPECT_EQ(actions, (std::vector<std::string>{"start", "status", "status", "cancelTarget"}));
      EXPECT_EQ(sent[3]["key"], Json(bindingA));
    } else {
      EXPECT_EQ(actions, (std::vector<std::string>{"start", "status", "status", "status"}));
    }
    // The request stays noted in both cases, whether it was sent or dropped.
    EXPECT_EQ(workspace.run().targetCancelRequests(), (std::set<std::string>{rowA}));
  }
}

// The job runs and its one target is named correctly, so the number of targets is what rules the
// target cancel out: nothing is noted, and the start remains the sole request.
TEST(TargetCancel, ASingleTargetJobHasNoTargetCancel) {
  const ScriptedRunner runner(Json::array(
      {{{"reply", {{"accepted", true}, {"operationScope", operationScope({kTargetA}, "Serial")}, {"live", {{"phase", "Copying"}}}}}}}));
  CanonicalWorkspace workspace(options(runner));
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));
  ASSERT_TRUE(workspace.busy());
  workspace.cancelTarget(kTargetA);
  EXPECT_TRUE(workspace.run().targetCancelRequests().empty());
  EXPECT_EQ(runner.requests().size(), 1u);
}

}  // namespace
}  // namespace morve::app

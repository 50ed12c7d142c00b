// The batch engine's creation, transport failures, stage receipts and
// callbacks.
#include <gtest/gtest.h>

#include <functional>

#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;
using Code = S4ReceiptErrorCode;
using Strings = std::vector<std::string>;

// The harness holds the bridge, the recording channel and the shortcuts that bring a job to a
// given state. Tests that loop over cases call start() again in each round to begin with a new
// batch.
class Bridge : public ::testing::Test, protected BridgeHarness {
 protected:
  // The refusal of one stage receipt and the guard it names.
  std::pair<std::optional<Code>, Json> stage(const S4NativeStageReceipt& receipt, double now = kStart) {
    const std::optional<Code> code = refusalOf([&] { bridge->nativeStage(receipt, now); });
    // Reads the diagnostic right after the call, since the next receipt replaces it. This relies
    // on nativeStage leaving one behind for accepted and refused receipts alike; without one the
    // dereference would be invalid.
    return {code, *bridge->lastStageDiagnostic()};
  }
  // An empty result means that the callback was accepted.
  std::optional<Code> call(const S4NativeCallback& message, double now = kStart) {
    return refusalOf([&] { bridge->nativeCallback(message, now); });
  }
};

TEST(BridgeCreation, RefusesContextsThatDoNotDescribeTheBatch) {
  const BatchSpec spec = batch_testing::batch(3);
  const auto channel = std::make_shared<RecordingChannel>();
  // Each edit breaks one agreement between otherwise correct contexts and the batch, and all of
  // them must end in the same binding refusal.
  const struct {
    const char* label;
    std::function<void(std::vector<S4JobContext>&)> edit;
  } cases[] = {
      {"two contexts for three jobs", [](std::vector<S4JobContext>& c) { c.pop_back(); }},
      {"slots out of order",
       [](std::vector<S4JobContext>& c) {
         // Both contexts remain valid in themselves but stand at each other's position, so
         // matching them as an unordered set would not be enough.
         std::swap(c[0], c[1]);
       }},
      {"slot numbers not positions", [](std::vector<S4JobContext>& c) { c[2].slot = 3; }},
      {"shared master handle", [](std::vector<S4JobContext>& c) { c[1].masterHandleId = c[0].masterHandleId; }},
      {"other target generation",
       [](std::vector<S4JobContext>& c) { c[1].target.generation = sha256Hex(std::string_view("moved")); }},
      {"other batch", [](std::vector<S4JobContext>& c) { c[0].key.batchId = freshId(); }},
      {"other attempt", [](std::vector<S4JobContext>& c) { c[2].key.attemptId = freshId(); }},
  };
  for (const auto& c : cases) {
    std::vector<S4JobContext> contexts = contextsFor(spec);
    c.edit(contexts);
    EXPECT_EQ(refusalOf([&] { S4NativeSerialBridge(spec, contexts, kEpoch, channel); }), Code::binding) << c.label;
  }
}

TEST(BridgeCreation, LeavesARepeatedOperationToTheScheduler) {
  BatchSpec spec = batch_testing::batch(2);
  spec.jobs[1].operationId = spec.jobs[0].operationId;
  try {
    // The contexts are made from the already altered batch, so they agree with it and pass the
    // binding checks. The repeated id then surfaces as the scheduler's own error type, which
    // callers must expect from the constructor as well.
    S4NativeSerialBridge bridge(spec, contextsFor(spec), kEpoch, std::make_shared<RecordingChannel>());
    FAIL() << "created";
  } catch (const SchedulerError& error) {
    EXPECT_STREQ(error.what(), "DUPLICATE_JOB_OR_TARGET");
  }
}

TEST(BridgeCreation, DrawsNewRouteTokensForEveryBridge) {
  const BatchSpec spec = batch_testing::batch(2);
  const auto channel = std::make_shared<RecordingChannel>();
  S4NativeSerialBridge first(spec, contextsFor(spec), kEpoch, channel);
  S4NativeSerialBridge second(spec, contextsFor(spec), kEpoch, channel);
  // Batch, contexts, epoch and channel are the same for both bridges, so a token computed from
  // those inputs would be equal.
  EXPECT_NE(first.adapter().registrations()[0].routeToken, second.adapter().registrations()[0].routeToken);
}

TEST_F(Bridge, InvalidatesAJobWhoseTransportFailed) {
  start(2);
  activate(0);
  // Drops the commands that activation sent, so the later comparison shows just what the failure
  // caused.
  channel->take();
  // The right job with one changed field. The failure report must match the whole context;
  // otherwise it is refused and the job keeps running.
  S4JobContext refrozen = job(0);
  refrozen.freezeDigest = "other";
  EXPECT_EQ(refusalOf([&] { bridge->transportFailed(refrozen, kNativeChannelLost, kStart); }), Code::binding);
  EXPECT_EQ(state(0), JobState::active);
  bridge->transportFailed(job(0), kNativeChannelLost, kStart);
  EXPECT_EQ(record(0).reason, "NATIVE_CHANNEL_LOST");
  EXPECT_EQ(record(1).reason, "STOP_REMAINING_QUEUE") << "a lost channel stops the batch";
  // The writer is cancelled before the target is released, and the job still waiting gets no
  // command at all.
  EXPECT_EQ(channel->take(), (Strings{"cancel:0", "release:0"}));
}

// A runtime client serves one target alone: its loss stops that target and
// lets a Parallel batch's other targets go on; in a Serial batch nothing can
// go on past it. No proof of the lost job's return can come any more.
TEST_F(Bridge, ALostClientStopsItsOwnTargetWhereTheBatchAllowsIt) {
  for (const std::string policy : {"Parallel", "Serial"}) {
    SCOPED_TRACE(policy);
    start(2, policy);
    activate(0);
    // A Serial batch runs one job at a time, so its second job stays waiting.
    if (policy == "Parallel") activate(1);
    channel->take();
    bridge->transportFailed(job(0), kTargetClientLost, kStart);
    EXPECT_EQ(state(0), JobState::recoveryRequired);
    EXPECT_EQ(record(0).reason, "TARGET_CLIENT_LOST");
    if (policy == "Parallel") {
      EXPECT_EQ(channel->take(), (Strings{"cancel:0", "release:0"})) << "the other target is left alone";
      EXPECT_EQ(state(1), JobState::active);
      // Takes the surviving job all the way to its end: writer, verifier, report, and then the
      // return, which has to quote the report's reference.
      writerDone(1);
      verified(1);
      const S4IndividualReport success = reportFor(job(1), Outcome::success, reports.path(), kStart);
      bridge->nativeReport(success, kStart);
      bridge->nativeReturned(cleanReceipt(job(1), kStart), success.reference, kStart);
      EXPECT_EQ(state(1), JobState::complete);
      // One complete job does not hide the other: the batch as a whole still needs recovery for
      // the lost target.
      EXPECT_EQ(bridge->scheduler().snapshot().state, BatchState::recoveryRequired);
    } else {
      EXPECT_EQ(record(1).reason, "STOP_REMAINING_QUEUE");
    }
  }
}

// A job stopped before its client was lost keeps why it stopped.
TEST_F(Bridge, AJobStoppedBeforeItsClientWasLostKeepsItsReason) {
  for (const std::string reason : {"JOURNAL_IO_FAILURE", "TARGET_IO_FAILURE"}) {
    SCOPED_TRACE(reason);
    start(2, "Parallel");
    activate(0);
    activate(1);
    ASSERT_EQ(call(callback(job(0), "fatal", kStart, reason)), std::nullopt);
    // The fatal callback has already moved the job to returning, with its reason recorded.
    ASSERT_EQ(state(0), JobState::returning);
    bridge->transportFailed(job(0), kTargetClientLost, kStart);
    // The state still moves on, since the return can no longer be proved, but the first reason
    // stays and is not overwritten with TARGET_CLIENT_LOST.
    EXPECT_EQ(state(0), JobState::recoveryRequired);
    EXPECT_EQ(record(0).reason, reason);
  }
}

TEST_F(Bridge, MovesAJobThroughItsBarriersOnStageReceipts) {
  start(1);
  activate(0);
  EXPECT_EQ(channel->take(), Strings{"writer:0"});
  writerDone(0);
  EXPECT_EQ(state(0), JobState::verifying);
  EXPECT_EQ(channel->take(), Strings{"verifier:0"});
  const Json diagnostic = *bridge->lastStageDiagnostic();
  // The diagnostic records the state in which the receipt found the job. It says active although
  // the accepted receipt has since moved the job to verifying.
  EXPECT_EQ(diagnostic["currentJobState"], "active");
  EXPECT_TRUE(diagnostic["firstFailedGuard"].is_null());
  EXPECT_EQ(diagnostic["checks"]["STAGE_ADAPTER_ACCEPTED"], true);
  // An accepted receipt has passed through every guard, so this number has to change whenever a
  // guard is added or removed.
  EXPECT_EQ(diagnostic["checks"].size(), 17u);
  verified(0);
  EXPECT_EQ(state(0), JobState::returning);
  EXPECT_EQ(channel->take(), Strings{"release:0"});
}

TEST_F(Bridge, RefusesAStageReceiptForAJobInAnotherState) {
  start(1);
  activate(0);
  writerDone(0);
  // A second writer receipt, after the first has already moved the job to verifying.
  const auto [code, diagnostic] = stage(writerReceipt(job(0), kStart));
  EXPECT_EQ(code, Code::binding);
  EXPECT_EQ(diagnostic["checks"]["STAGE_JOB_STATE"], false);
  EXPECT_EQ(diagnostic["firstFailedGuard"], "STAGE_JOB_STATE");
  EXPECT_EQ(diagnostic["currentJobState"], "verifying");
  // The adapter's check is absent, not false: the receipt was stopped before it got that far, so
  // no barrier was attempted.
  EXPECT_FALSE(diagnostic["checks"].contains("STAGE_ADAPTER_ACCEPTED"));
  EXPECT_EQ(state(0), JobState::verifying);

  S4NativeStageReceipt stranger = writerReceipt(job(0), kStart);
  // No job has this operation id. The diagnostic must still be produced, with a placeholder in
  // place of a state.
  stranger.context.key.operationId = freshId();
  EXPECT_EQ(stage(stranger).second["currentJobState"], "NOT_FOUND");
}

TEST_F(Bridge, KeepsTheAdmissionsDiagnosticWhenItRefuses) {
  start(1);
  activate(0);
  S4NativeStageReceipt receipt = writerReceipt(job(0), kStart);
  // Makes the digest one character too short. The job's state is right, so this refusal comes from
  // the admission, and its diagnostic must survive with the bridge's own check added.
  receipt.nativeProofDigest.pop_back();
  const auto [code, diagnostic] = stage(receipt);
  EXPECT_EQ(code, Code::binding);
  EXPECT_EQ(diagnostic["firstFailedGuard"], "STAGE_PROOF_LENGTH");
  EXPECT_EQ(diagnostic["checks"]["STAGE_JOB_STATE"], true);
  EXPECT_EQ(diagnostic["expectedEpoch"], kEpoch);
  // A malformed receipt leaves the job active, unlike an expired one or one spent by a refused
  // barrier.
  EXPECT_EQ(state(0), JobState::active);
}

// The receipt's event id was already spent by a progress callback: the
// adapter refuses the barrier as a replay. The admission has spent the
// receipt too, and the broker issues no second one, so the job must not be
// left active waiting for it.
TEST_F(Bridge, FailsTheJobWhoseOnlyStageReceiptWasSpentByARefusedBarrier) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  channel->take();
  const S4NativeCallback progress = callback(job(0), "progress", kStart, std::nullopt, JobProgress{"writer", 1, 10});
  ASSERT_EQ(call(progress), std::nullopt);
  S4NativeStageReceipt receipt = writerReceipt(job(0), kStart);
  // Callbacks and stage receipts share one set of spent event ids in the adapter, so the id used
  // by the progress callback cannot be used again here.
  receipt.eventId = progress.eventId;
  const auto [code, diagnostic] = stage(receipt);
  EXPECT_EQ(code, Code::binding);
  EXPECT_EQ(diagnostic["firstFailedGuard"], "ADAPTER_EVENT_REPLAY");
  EXPECT_EQ(diagnostic["checks"]["STAGE_ADAPTER_ACCEPTED"], false);
  EXPECT_EQ(diagnostic["jobFailedReason"], "NATIVE_STAGE_BARRIER_REFUSED");
  EXPECT_EQ(record(0).reason, "NATIVE_STAGE_BARRIER_REFUSED");
  EXPECT_EQ(record(0).outcome, Outcome::failed);
  EXPECT_EQ(channel->take(), (Strings{"cancel:0", "release:0"}));
  EXPECT_EQ(state(1), JobState::active) << "only the stuck target is stopped";
  // Presented again, the receipt meets the state guard first, because the job is no longer active.
  EXPECT_EQ(stage(receipt).second["firstFailedGuard"], "STAGE_JOB_STATE");
}

TEST_F(Bridge, FailsTheJobWhoseOnlyStageReceiptExpired) {
  start(1);
  activate(0);
  channel->take();
  S4NativeStageReceipt forged = writerReceipt(job(0), kStart);
  forged.providerEpoch = freshId();
  // This receipt is both of another epoch and 31 seconds old. The age must not fail the job here,
  // or any outdated message from elsewhere could stop a running target.
  EXPECT_EQ(stage(forged, kStart + 31).first, Code::binding);
  EXPECT_EQ(state(0), JobState::active) << "a receipt of another epoch fails nothing";

  // Genuine apart from its age of 31 seconds. The job is failed, cancelled and released instead of
  // waiting on.
  const auto [code, diagnostic] = stage(writerReceipt(job(0), kStart), kStart + 31);
  EXPECT_EQ(code, Code::binding);
  EXPECT_EQ(diagnostic["firstFailedGuard"], "STAGE_EXPIRED");
  EXPECT_EQ(diagnostic["jobFailedReason"], "NATIVE_STAGE_RECEIPT_EXPIRED");
  EXPECT_EQ(record(0).reason, "NATIVE_STAGE_RECEIPT_EXPIRED");
  EXPECT_EQ(state(0), JobState::returning);
  EXPECT_EQ(channel->take(), (Strings{"cancel:0", "release:0"}));
}

TEST_F(Bridge, AStageReceiptFromTheFutureFailsNothing) {
  start(1);
  activate(0);
  // Issued five seconds ahead of the bridge's clock. It is refused, but in contrast to an expired
  // receipt it leaves the job active and without a reason.
  EXPECT_EQ(stage(writerReceipt(job(0), kStart + 5)).second["firstFailedGuard"], "STAGE_FUTURE");
  EXPECT_EQ(state(0), JobState::active);
  EXPECT_FALSE(record(0).reason);
}

// The adapter delivers a barrier to the scheduler and the scheduler refuses
// it only when the host drives the scheduler directly at the same moment, so
// the judgement of the adapter's answer is tested on its own.
TEST(StageBarrierRefusal, CountsABarrierAsAcceptedOnlyWhenTheSchedulerTookIt) {
  EXPECT_EQ(stageBarrierRefusal(AdapterDelivery{true, true}, std::nullopt), std::nullopt);
  // The first flag without the second means the barrier was handed on but not taken, which must
  // not pass as success. With both flags clear, the adapter's own guard is reported, or a fixed
  // name if it gave none.
  EXPECT_EQ(stageBarrierRefusal(AdapterDelivery{true, false}, std::nullopt), "STAGE_SCHEDULER_REFUSED");
  EXPECT_EQ(stageBarrierRefusal(AdapterDelivery{false, false}, "ADAPTER_EVENT_REPLAY"), "ADAPTER_EVENT_REPLAY");
  EXPECT_EQ(stageBarrierRefusal(AdapterDelivery{false, false}, std::nullopt), "STAGE_ADAPTER_UNKNOWN");
}

TEST_F(Bridge, AppliesStageProgressCancelAndFatalCallbacks) {
  start(1);
  activate(0);
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "FORMATTING")), std::nullopt);
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "COPYING")), std::nullopt);
  EXPECT_EQ(record(0).nativePhase, "COPYING");
  // Stages move forward only: COPYING was already reached, so going back to FORMATTING is refused.
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "FORMATTING")), Code::binding) << "the scheduler refuses";
  EXPECT_EQ(call(callback(job(0), "stage", kStart)), Code::binding) << "no stage named";
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "WRITING")), Code::binding);
  EXPECT_EQ(call(callback(job(0), "progress", kStart, std::nullopt, JobProgress{"writer", 4, 10})), std::nullopt);
  EXPECT_EQ(record(0).progress, (JobProgress{"writer", 4, 10}));
  EXPECT_EQ(call(callback(job(0), "progress", kStart)), Code::binding) << "no progress";
  // The job is still writing, so progress of the verifier does not fit. The refusal must reach the
  // caller, and the earlier 4 of 10 stays in the record.
  EXPECT_EQ(call(callback(job(0), "progress", kStart, std::nullopt, JobProgress{"verifier", 5, 10})), Code::binding)
      << "passed on by the adapter but not taken by the scheduler";
  EXPECT_EQ(record(0).progress, (JobProgress{"writer", 4, 10}));
  // A kind of callback the bridge does not know is refused, not ignored.
  EXPECT_EQ(call(callback(job(0), "reboot", kStart)), Code::binding);
}

TEST_F(Bridge, RefusesStageCallbacksForJobsThatAreNotRunning) {
  // No job has been activated, so neither a stage nor a fatal callback may touch the first one.
  start(2);
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "COPYING")), Code::binding);
  EXPECT_EQ(call(callback(job(0), "fatal", kStart)), Code::binding);
  EXPECT_EQ(state(0), JobState::waiting);
}

TEST_F(Bridge, CancelsOneTargetOrTheWholeBatch) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  channel->take();
  EXPECT_EQ(call(callback(job(1), "cancel", kStart, "TARGET_CANCEL")), std::nullopt);
  EXPECT_EQ(record(1).outcome, Outcome::cancelled);
  EXPECT_EQ(state(0), JobState::active);
  EXPECT_EQ(channel->take(), (Strings{"cancel:1", "release:1"}));

  // Kept in a variable because the same event id is needed twice: the first delivery is accepted
  // without effect, the second is refused as a replay.
  const S4NativeCallback lateTargetCancel = callback(job(1), "cancel", kStart, "TARGET_CANCEL");
  EXPECT_EQ(call(lateTargetCancel), std::nullopt) << "a returning job is not touched";
  EXPECT_TRUE(channel->take().empty());
  EXPECT_EQ(call(lateTargetCancel), Code::binding) << "but its event id is spent";

  // Without the TARGET_CANCEL reason the cancel applies to the whole batch.
  EXPECT_EQ(call(callback(job(0), "cancel", kStart)), std::nullopt);
  EXPECT_EQ(bridge->scheduler().snapshot().state, BatchState::stopping);
  EXPECT_EQ(record(0).reason, "BATCH_CANCEL");
}

TEST_F(Bridge, ConfinesOnlyTargetFailureClassesToTheirTarget) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  // This reason belongs to the target alone, so the other job keeps running.
  EXPECT_EQ(call(callback(job(0), "fatal", kStart, "TARGET_VERIFY_MISMATCH")), std::nullopt);
  EXPECT_EQ(record(0).reason, "TARGET_VERIFY_MISMATCH");
  EXPECT_EQ(state(1), JobState::active);
  EXPECT_EQ(call(callback(job(1), "fatal", kStart)), std::nullopt);
  // A fatal callback that names no reason is recorded under a general one and is treated as a
  // failure of the batch, not of a single target.
  EXPECT_EQ(record(1).reason, "NATIVE_FAILURE");
  EXPECT_EQ(bridge->scheduler().snapshot().state, BatchState::stopping) << "no reason: the whole batch";
}

// A stage receipt or callback that is not the job's own, or is presented a
// second time, is refused and changes nothing.
enum class Forgery { epoch, context, window, replay };

// Works for stage receipts and callbacks alike, since both carry the epoch, the context and the
// issue time under the same names. A replay changes nothing here; the caller has to spend the
// event id beforehand.
template <typename Message>
void forge(Message& message, Forgery forgery) {
  switch (forgery) {
    case Forgery::epoch: message.providerEpoch = freshId(); break;
    case Forgery::context: message.context.masterHandleId = "master-handle-9"; break;
    // Half a second beyond the 30 seconds a message stays valid.
    case Forgery::window: message.issuedAt = kStart - 30.5; break;
    case Forgery::replay: break;
  }
}

TEST_F(Bridge, RefusesForgedAndReplayedStageReceipts) {
  const struct {
    Forgery forgery;
    const char* guard;
  } cases[] = {
      {Forgery::epoch, "STAGE_EPOCH"},
      {Forgery::context, "STAGE_CONTEXT"},
      {Forgery::window, "STAGE_EXPIRED"},
      {Forgery::replay, "STAGE_EVENT_REPLAY"},
  };
  for (const auto& c : cases) {
    start(1);
    activate(0);
    S4NativeStageReceipt receipt = verifyReceipt(job(0), kStart);
    if (c.forgery == Forgery::replay) {
      // The writer receipt does two things here: it moves the job to verifying, as writerDone does
      // in the other branch, and it spends the event id that the verify receipt then reuses.
      const S4NativeStageReceipt writer = writerReceipt(job(0), kStart);
      ASSERT_EQ(stage(writer).first, std::nullopt);
      receipt.eventId = writer.eventId;
    } else {
      writerDone(0);
      forge(receipt, c.forgery);
    }
    channel->take();
    const auto [code, diagnostic] = stage(receipt);
    EXPECT_EQ(code, Code::binding) << c.guard;
    EXPECT_EQ(diagnostic["firstFailedGuard"], c.guard);
    // An expired but otherwise genuine receipt does fail its job, so the check that nothing
    // changed applies to the other three cases.
    if (c.forgery != Forgery::window) {
      EXPECT_EQ(state(0), JobState::verifying) << c.guard;
      EXPECT_TRUE(channel->take().empty()) << c.guard;
    }
  }
}

TEST_F(Bridge, RefusesForgedAndReplayedCallbacks) {
  for (const Forgery forgery : {Forgery::epoch, Forgery::context, Forgery::window, Forgery::replay}) {
    start(1);
    activate(0);
    S4NativeCallback message = callback(job(0), "stage", kStart, "FORMATTING");
    if (forgery == Forgery::replay) {
      ASSERT_EQ(call(message), std::nullopt);
      // Asks for a different stage under the spent id. Were the replay accepted, the phase would
      // become COPYING and the check below would catch it.
      message.reason = "COPYING";
    } else {
      forge(message, forgery);
    }
    EXPECT_EQ(call(message), Code::binding) << static_cast<int>(forgery);
    EXPECT_NE(record(0).nativePhase, "COPYING");
  }
}

TEST_F(Bridge, KeepsTheCallbackWindowClosedAtBothEnds) {
  start(1);
  activate(0);
  // Each call builds a new callback with its own event id, so the issue time decides and not the
  // replay check.
  const auto at = [&](double issuedAt) { return call(callback(job(0), "stage", issuedAt, "FORMATTING")); };
  // Exactly 30 seconds old is still accepted, 30.5 is not, and one second ahead of the clock is
  // refused as well.
  EXPECT_EQ(at(kStart - 30), std::nullopt);
  EXPECT_EQ(at(kStart - 30.5), Code::binding);
  EXPECT_EQ(at(kStart + 1), Code::binding);
  // Every ordered comparison with NaN is false, so a check that asks whether a time is too old or
  // too new would let it through. Both the issue time and the current time must be proved to lie
  // in range.
  EXPECT_EQ(at(std::nan("")), Code::binding);
  EXPECT_EQ(call(callback(job(0), "stage", kStart, "FORMATTING"), std::nan("")), Code::binding);
  S4NativeCallback notUuid = callback(job(0), "stage", kStart, "FORMATTING");
  // An event id that is not a UUID is refused even though everything else in the callback is
  // right.
  notUuid.eventId = "callback-1";
  EXPECT_EQ(call(notUuid), Code::binding);
}

}  // namespace
}  // namespace morve

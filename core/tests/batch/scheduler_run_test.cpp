// Activation, job events, stops, failures, cancels, host returns, the
// execution deadline and settling of the batch scheduler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/batch/batch_coding.h"
#include "core/batch/serial_scheduler.h"
#include "core/model/carrier_progress.h"
#include "core/tests/batch/batch_fixture.h"

namespace morve {
namespace {

using namespace batch_testing;
using Strings = std::vector<std::string>;

// The default time of the events below, ten past the authorization. The elapsed time is therefore
// not zero: a return at kNow + 5 ends the batch 15 after kAuthorizedAt.
constexpr double kNow = kAuthorizedAt + 10;

// Holds one scheduler at a time and drives it through short helpers. They look up the job's key
// and next sequence number in the current scheduler on each call, so a test can call start() again
// and go on with a second scenario without carrying over old keys.
class SchedulerRun : public ::testing::Test {
 protected:
  // Replaces the scheduler, dropping whatever the earlier scenario left behind. The new one is
  // already through admission, so activate() can follow at once.
  void start(int jobs, const char* policy) { scheduler_ = admittedScheduler(jobs, policy); }

  SerialScheduler& s() { return *scheduler_; }
  CallbackKey key(int n) { return keyOf(s(), n); }
  // Returns a copy taken from a fresh snapshot. A record kept from before a step does not show
  // what the step changed, which is why the tests call job(n) again after each one.
  const JobRecord job(int n) { return jobIn(s().snapshot(), n); }
  // An accepted event moves lastSequence to its own number and a refused one leaves it alone, so
  // this stays right after a refusal. For a plain run the writer event is 1, the verifier event 2
  // and the return 3.
  std::uint64_t next(int n) { return job(n).lastSequence + 1; }
  BatchState state() { return s().snapshot().state; }
  std::int64_t rejected() { return s().snapshot().rejectedCallbacks; }

  Strings activate(int n, double now = kNow) { return describe(s().activate(target(n), kEpoch, now)); }
  // Yields the actions alone and drops the accepted flag. A refused proof also yields actions, so
  // a test that must tell the two apart calls s().writerFinished() itself.
  Strings writer(int n, WriterBarrier barrier = validBarrier()) {
    return describe(s().writerFinished(key(n), next(n), barrier, kNow).actions);
  }
  Strings verify(int n, VerificationProof proof = validVerification()) {
    return describe(s().verified(key(n), next(n), proof, kNow).actions);
  }
  // Builds a new receipt text for each call, because a receipt already used by another job is
  // refused. If the first two calls are for job 0 and job 1, they carry "receipt-0-0" and
  // "receipt-1-1".
  ReturnDisposition giveBack(int n, std::optional<ReportReference> report, double now = kNow) {
    return s().returned(key(n), next(n), returnProof(n, "receipt-" + std::to_string(n) + "-" + std::to_string(receipts_++)),
                        report, now);
  }
  // Writer, verifier and an accepted return with its success report.
  void runToCompletion(int n) {
    // The job must have been activated before. The results of these two steps are not checked
    // here; if either was refused, the job would not be ready to return and the assertion below
    // would fail.
    writer(n);
    verify(n);
    // A failed ASSERT leaves this helper but not the test that called it, so the checks after the
    // call still run and may fail as well.
    ASSERT_TRUE(giveBack(n, report(s(), n, Outcome::success)).accepted);
  }

  // Null until start() or a direct assignment, so s() and the helpers built on it must not be used
  // before that.
  std::shared_ptr<SerialScheduler> scheduler_;
  // Runs on through the whole test, also across start(), so no two calls of giveBack() share a
  // receipt.
  int receipts_ = 0;
};

TEST_F(SchedulerRun, SerialStartsTheNextJobOnlyAfterTheEarlierOneSettled) {
  start(2, "Serial");
  EXPECT_EQ(activate(0), (Strings{"startGolden:0"}));
  // A taken slot makes activate() throw and does not stop the batch: job 0 carries on to its end
  // and job 1 then starts normally. A broken binding is handled the other way round, by stopping
  // the batch.
  EXPECT_THROW(activate(1), SchedulerError);
  EXPECT_EQ(job(0).startedAt, kNow);
  EXPECT_TRUE(job(0).consumed);
  EXPECT_EQ(state(), BatchState::running);
  runToCompletion(0);
  EXPECT_EQ(job(0).state, JobState::complete);
  EXPECT_TRUE(s().snapshot().activeJobIds.empty());
  EXPECT_EQ(activate(1), (Strings{"startGolden:1"}));
}

TEST_F(SchedulerRun, ParallelStartsOneJobPerCallUpToFour) {
  start(4, "Parallel");
  for (int n = 0; n < 4; ++n) EXPECT_EQ(activate(n), (Strings{"startGolden:" + std::to_string(n)}));
  // All four slots are taken and job 0 is already running, so the call is refused by exception and
  // the active list keeps its four entries.
  EXPECT_THROW(activate(0), SchedulerError);
  const SchedulerSnapshot snapshot = s().snapshot();
  EXPECT_EQ(snapshot.activeJobIds.size(), 4u);
  // With several jobs running, the single-id field names the first entry of the list.
  EXPECT_EQ(snapshot.activeJobId, snapshot.activeJobIds.front());
}

TEST_F(SchedulerRun, ParallelDoesNotWaitForAnEarlierRunningJob) {
  start(2, "Parallel");
  activate(0);
  EXPECT_EQ(activate(1), (Strings{"startGolden:1"}));
}

// Each case breaks one part of the binding (time, target or epoch) and leaves the other two right.
// The epoch case shows that the text is compared exactly, so the same digits in upper case do not
// match.
TEST_F(SchedulerRun, ABrokenBindingStopsTheBatchInsteadOfThrowing) {
  const struct {
    const char* label;
    TargetIdentity observation;
    std::string epoch;
    double now;
  } cases[] = {
      {"past the execution deadline", target(0), kEpoch, kExecutionDeadline + 1},
      {"other generation", [] { auto t = target(0); t.generation = digest("moved"); return t; }(), kEpoch, kNow},
      {"epoch in upper case", target(0), "5F0C1E8E-7A43-4D2B-9D0A-3C1F2B4E6A70", kNow},
  };
  for (const auto& c : cases) {
    start(3, "Serial");
    // No job had started, so there is no cancelGolden action. Each of the three captures still has
    // to be released, including that of the job whose activation failed.
    EXPECT_EQ(describe(s().activate(c.observation, c.epoch, c.now)),
              (Strings{"releaseCapture:0", "releaseCapture:1", "releaseCapture:2"}))
        << c.label;
    EXPECT_EQ(state(), BatchState::stopping) << c.label;
    EXPECT_EQ(job(0).outcome, Outcome::failed) << c.label;
    EXPECT_EQ(job(0).reason, "PRE_ACTIVATION_BINDING_OR_DEADLINE") << c.label;
    EXPECT_EQ(job(1).outcome, Outcome::skipped) << c.label;
    EXPECT_EQ(job(2).reason, "STOP_REMAINING_QUEUE") << c.label;
    // The failed activation is reported through the job's reason and the batch state; it does not
    // add to the count of rejected callbacks.
    EXPECT_EQ(rejected(), 0) << c.label;
  }
  // The limit is inclusive: kExecutionDeadline still starts the job, while kExecutionDeadline + 1
  // in the table above stops the batch.
  start(1, "Serial");
  EXPECT_EQ(activate(0, kExecutionDeadline), (Strings{"startGolden:0"})) << "the deadline itself still activates";
}

TEST_F(SchedulerRun, SerialCarriesOutAPendingTargetCancelAtItsTurn) {
  start(3, "Serial");
  activate(0);
  // An empty action list is not a refusal here. The job's turn has not come, so the cancel is only
  // noted on its record, and the count of rejected callbacks stays at 0.
  EXPECT_TRUE(s().cancelTarget(key(1), kNow).empty());
  EXPECT_EQ(job(1).cancelPending, true);
  EXPECT_EQ(job(1).reason, "TARGET_CANCEL");
  EXPECT_EQ(rejected(), 0);
  runToCompletion(0);
  // The same call that would have started the job now carries out the noted cancel: its capture is
  // released and no writer starts. The caller must act on the returned action and not assume a
  // start.
  EXPECT_EQ(activate(1), (Strings{"releaseCapture:1"}));
  EXPECT_EQ(job(1).outcome, Outcome::cancelled);
  EXPECT_EQ(job(1).cancelledBeforeStart, true);
  EXPECT_EQ(job(1).state, JobState::returning);
  // A cancelled job may return without a report. The return has to be accepted before job 2 is
  // activated; activating too early stops the batch, as the next test shows.
  ASSERT_TRUE(giveBack(1, std::nullopt).accepted);
  EXPECT_EQ(activate(2), (Strings{"startGolden:2"}));
}

TEST_F(SchedulerRun, SerialActivationBeforeACancelledJobReturnedStopsTheBatch) {
  start(3, "Serial");
  s().cancelTarget(key(0), kNow);
  EXPECT_EQ(activate(0), (Strings{"releaseCapture:0"}));
  // Job 0 was cancelled before it started and has not returned yet. Activating job 1 now does not
  // throw but stops the batch, and job 0's release is issued a second time because it is still
  // outstanding. Compare a job cancelled while running, where the early activation throws.
  EXPECT_EQ(activate(1), (Strings{"releaseCapture:0", "releaseCapture:1", "releaseCapture:2"}));
  EXPECT_EQ(job(1).reason, "PRE_ACTIVATION_BINDING_OR_DEADLINE");
}

TEST_F(SchedulerRun, WriterEventsNeedTheNextSequenceAndTheActiveState) {
  start(1, "Serial");
  EXPECT_TRUE(s().writerFinished(key(0), 1, validBarrier(), kNow).actions.empty()) << "job still waiting";
  activate(0);
  // The last sequence is 0, so 1 is the only number that fits: 0 repeats it and 2 skips one. The
  // verifier event below has the right number but comes while the writer is still due.
  EXPECT_FALSE(s().writerFinished(key(0), 0, validBarrier(), kNow).accepted);
  EXPECT_FALSE(s().writerFinished(key(0), 2, validBarrier(), kNow).accepted);
  EXPECT_FALSE(s().verified(key(0), 1, validVerification(), kNow).accepted);
  // One refusal came from the waiting job and three from the active one. None of them used up a
  // sequence number, so the writer event with number 1 is still accepted next.
  EXPECT_EQ(rejected(), 4);
  const SchedulerAnswer answer = s().writerFinished(key(0), 1, validBarrier(), kNow);
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(describe(answer.actions), (Strings{"startVerifier:0"}));
  // The number 2 is now the right one, but the job has moved on to verifying, so the state alone
  // refuses the event.
  EXPECT_FALSE(s().writerFinished(key(0), 2, validBarrier(), kNow).accepted) << "now verifying";
  EXPECT_EQ(rejected(), 5);
  EXPECT_EQ(verify(0), (Strings{"returnTarget:0"}));
  EXPECT_EQ(job(0).outcome, Outcome::success);
  EXPECT_EQ(job(0).state, JobState::returning);
}

TEST_F(SchedulerRun, KeysOfAnotherAttemptOrBatchNameNoJob) {
  start(1, "Serial");
  activate(0);
  CallbackKey otherAttempt = key(0);
  otherAttempt.attemptId = uuidText(9, 0);
  CallbackKey otherBatch = key(0);
  otherBatch.batchId = uuidText(9, 1);
  // Each key differs from job 0's key in one field. Two keys with two calls each make the four
  // rejections expected below, so a refused stage counts just as a refused event does.
  for (const CallbackKey& k : {otherAttempt, otherBatch}) {
    EXPECT_FALSE(s().writerFinished(k, 1, validBarrier(), kNow).accepted);
    EXPECT_FALSE(s().stage(k, "COPYING"));
  }
  EXPECT_EQ(rejected(), 4);
  EXPECT_EQ(job(0).state, JobState::active);
}

TEST_F(SchedulerRun, AProofWithAFlagMissingStopsTheBatchAsFailed) {
  start(2, "Serial");
  activate(0);
  WriterBarrier barrier = validBarrier();
  barrier.masterRevalidated = false;
  const SchedulerAnswer answer = s().writerFinished(key(0), 1, barrier, kNow);
  // Not accepted, and yet there are actions to carry out. A proof that fails differs from an event
  // out of order: it stops the batch and is not counted as rejected, whereas a stale event yields
  // no actions and is counted. A caller that looks at the accepted flag alone would leave the
  // captures unreleased.
  EXPECT_FALSE(answer.accepted);
  EXPECT_EQ(describe(answer.actions), (Strings{"cancelGolden:0", "releaseCapture:0", "releaseCapture:1"}));
  EXPECT_EQ(job(0).reason, "WRITER_BARRIER_REJECTED");
  EXPECT_EQ(job(0).lastSequence, 0u);
  EXPECT_EQ(job(1).outcome, Outcome::skipped);
  EXPECT_EQ(state(), BatchState::stopping);
  EXPECT_EQ(rejected(), 0);

  start(1, "Serial");
  activate(0);
  writer(0);
  VerificationProof proof = validVerification();
  proof.guestReadOnly = false;
  // The verifier is still at work on this job, so the golden work is cancelled before the capture
  // is released, as it is for a rejected writer proof.
  EXPECT_EQ(verify(0, proof), (Strings{"cancelGolden:0", "releaseCapture:0"}));
  EXPECT_EQ(job(0).reason, "VERIFY_PROOF_REJECTED");
  EXPECT_NE(job(0).outcome, Outcome::success);
}

TEST_F(SchedulerRun, ProgressMustFitThePhaseAndNeverGoBack) {
  start(1, "Serial");
  activate(0);
  // The steps run in order against one job, so each is judged by what the accepted ones before it
  // left. After 5 of 10, both 4 of 10 and 5 of 12 are refused: the first goes back, the second
  // changes the total.
  const struct {
    const char* label;
    std::optional<JobProgress> value;
    bool accepted;
  } steps[] = {
      {"verifier phase while writing", JobProgress{"verifier", 1, 10}, false},
      {"nothing to do", JobProgress{"writer", 0, 0}, false},
      {"more done than there is", JobProgress{"writer", 11, 10}, false},
      {"half", JobProgress{"writer", 5, 10}, true},
      {"going back", JobProgress{"writer", 4, 10}, false},
      {"other total", JobProgress{"writer", 5, 12}, false},
      {"no value", std::nullopt, true},
      {"done", JobProgress{"writer", 10, 10}, true},
  };
  std::int64_t refusals = 0;
  for (const auto& step : steps) {
    // next(0) is read anew for each step, so a refusal is due to the value and not to a wrong
    // number.
    EXPECT_EQ(s().progress(key(0), next(0), step.value), step.accepted) << step.label;
    refusals += step.accepted ? 0 : 1;
    EXPECT_EQ(rejected(), refusals) << step.label;
  }
  EXPECT_EQ(job(0).progress, (JobProgress{"writer", 10, 10}));
  // Three steps were accepted: half, no value and done. An event without a value therefore uses up
  // a sequence number too.
  EXPECT_EQ(job(0).lastSequence, 3u);
  writer(0);
  // The last value was 10 of 10 for the writer, so 0 of 10 would be going back within one phase.
  // It is accepted because the comparison starts again with the verifier phase.
  EXPECT_TRUE(s().progress(key(0), next(0), JobProgress{"verifier", 0, 10})) << "a new phase starts afresh";
}

// The scheduler takes the carriers' progress sample as the runtime client
// writes it, read by the sample's one reader: the job then holds that
// sample, written back in the same form; a sample with a member spelt
// otherwise is no progress the scheduler could take.
TEST_F(SchedulerRun, TakesTheCarriersSampleAndNoSampleWithAChangedKey) {
  start(1, "Serial");
  activate(0);
  const Json written = CarrierProgress::Sample{CarrierProgress::Phase::writer, 5, 10}.toJson();
  EXPECT_TRUE(s().progress(key(0), next(0), JobProgress::fromJson(written)));
  ASSERT_TRUE(job(0).progress);
  EXPECT_EQ(job(0).progress->toJson(), written);
  EXPECT_EQ(CarrierProgress::Sample::read(job(0).toJson().at("progress")), CarrierProgress::Sample::read(written));
  // Takes the members one at a time and renames each by adding an underscore, so the value is
  // still present but under a key the reader does not know.
  for (const auto& [member, value] : written.items()) {
    Json changed = written;
    changed.erase(member);
    changed[member + "_"] = value;
    try {
      // Must throw. The line after it is reached only if the changed sample was read, and then it
      // marks the test as failed.
      JobProgress::fromJson(changed);
      ADD_FAILURE() << changed << " was read";
    } catch (const BatchCodingError& error) {
      // The error has to name the missing member by its proper spelling, not the renamed key that
      // stands in the text.
      EXPECT_EQ(error.code(), BatchCodingErrorCode::keyNotFound) << changed;
      EXPECT_EQ(error.path(), member) << error.what();
    }
  }
}

TEST_F(SchedulerRun, StagesFollowTheJobsState) {
  start(1, "Serial");
  EXPECT_FALSE(s().stage(key(0), "FORMATTING")) << "waiting";
  activate(0);
  EXPECT_TRUE(s().stage(key(0), "FORMATTING"));
  EXPECT_TRUE(s().stage(key(0), "COPYING"));
  // Repeating the current stage is accepted, but going back to FORMATTING after COPYING is not.
  EXPECT_TRUE(s().stage(key(0), "COPYING"));
  EXPECT_FALSE(s().stage(key(0), "FORMATTING"));
  EXPECT_FALSE(s().stage(key(0), "VERIFYING"));
  EXPECT_FALSE(s().stage(key(0), "formatting"));
  // CANCELLING is accepted while writing and again while returning. It changes only the reported
  // phase: the writer event right after it is still taken and the job moves on to verifying.
  EXPECT_TRUE(s().stage(key(0), "CANCELLING"));
  writer(0);
  EXPECT_TRUE(s().stage(key(0), "VERIFYING"));
  EXPECT_FALSE(s().stage(key(0), "HOST_RETURNING"));
  verify(0);
  EXPECT_TRUE(s().stage(key(0), "HOST_RETURNING"));
  EXPECT_TRUE(s().stage(key(0), "CANCELLING"));
  // The five refusals are the stage while waiting, the step back, VERIFYING too early, the
  // lower-case name and HOST_RETURNING before the verifier had finished.
  EXPECT_EQ(rejected(), 5);
  EXPECT_EQ(job(0).nativePhase, "CANCELLING");
}

TEST_F(SchedulerRun, ATargetScopedFailureEndsOnlyThatJobInParallel) {
  start(4, "Parallel");
  for (int n = 0; n < 4; ++n) activate(n);
  // The target scope together with the Parallel policy is what confines the failure to job 2. With
  // a shared scope, or under Serial, the same event stops the whole batch.
  const SchedulerAnswer answer = s().failed(key(2), next(2), "TARGET_IO_FAILURE", FailureScope::target, kNow);
  EXPECT_TRUE(answer.accepted);
  EXPECT_EQ(describe(answer.actions), (Strings{"cancelGolden:2", "releaseCapture:2"}));
  EXPECT_EQ(job(2).outcome, Outcome::failed);
  EXPECT_EQ(state(), BatchState::running);
  EXPECT_EQ(job(1).state, JobState::active);
}

TEST_F(SchedulerRun, SharedOrSerialFailuresStopTheWholeBatch) {
  // Only the first element spells out the pair type; the second is converted to it. The Serial
  // pair uses the target scope on purpose, to show that under Serial even a narrow failure ends
  // the batch.
  for (const auto& [policy, scope] : {std::pair{"Serial", FailureScope::target}, {"Parallel", FailureScope::shared}}) {
    start(2, policy);
    activate(0);
    const SchedulerAnswer answer = s().failed(key(0), next(0), "GOLDEN_FATAL", scope, kNow);
    EXPECT_EQ(describe(answer.actions), (Strings{"cancelGolden:0", "releaseCapture:0", "releaseCapture:1"})) << policy;
    EXPECT_EQ(state(), BatchState::stopping) << policy;
    EXPECT_EQ(job(0).lastSequence, 1u) << policy;
  }
  start(1, "Serial");
  activate(0);
  // The expected number is 1, so a failure numbered 5 is refused and counted, and the batch keeps
  // running.
  EXPECT_FALSE(s().failed(key(0), 5, "X", kNow).accepted);
  EXPECT_EQ(rejected(), 1);
  EXPECT_EQ(state(), BatchState::running);
}

TEST_F(SchedulerRun, InvalidationReachesWaitingJobsButNotSettledOnes) {
  start(2, "Serial");
  // Invalidation carries no sequence number and does not need the job to be active. Job 1 is named
  // and becomes failed; job 0, which never started, is skipped along with it.
  EXPECT_EQ(describe(s().invalidated(key(1), "NATIVE_FAILURE", kNow)),
            (Strings{"releaseCapture:0", "releaseCapture:1"}));
  EXPECT_EQ(job(1).outcome, Outcome::failed);
  EXPECT_EQ(job(0).outcome, Outcome::skipped);

  start(1, "Serial");
  activate(0);
  runToCompletion(0);
  CallbackKey otherBatch = key(0);
  otherBatch.batchId = uuidText(7, 7);
  // A settled job and a key of another batch are treated alike: no actions, and one rejection
  // counted for each.
  EXPECT_TRUE(s().invalidated(key(0), "NATIVE_FAILURE", kNow).empty());
  EXPECT_TRUE(s().invalidated(otherBatch, "NATIVE_FAILURE", kNow).empty());
  EXPECT_EQ(rejected(), 2);
}

// A Serial job whose host return failed is invalidated by the native side;
// no return proof can follow, so it must not sit in `returning` under a
// `stopping` batch for ever.
TEST_F(SchedulerRun, SerialInvalidationOfAReturningJobEndsInRecovery) {
  start(2, "Serial");
  activate(0);
  writer(0);
  verify(0);
  // The verifier had already given this job a success outcome, and the invalidation turns it into
  // failed. There is no cancelGolden action because nothing of the job is running any more.
  EXPECT_EQ(describe(s().invalidated(key(0), "NATIVE_HOST_RETURN_FAILED", kNow)),
            (Strings{"releaseCapture:0", "releaseCapture:1"}));
  EXPECT_EQ(job(0).state, JobState::recoveryRequired);
  EXPECT_EQ(job(0).outcome, Outcome::failed);
  EXPECT_EQ(job(0).reason, "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(state(), BatchState::recoveryRequired);
  EXPECT_TRUE(s().cancel(kNow).empty());

  ASSERT_TRUE(giveBack(1, std::nullopt).accepted);
  EXPECT_EQ(state(), BatchState::recoveryRequired) << "the other job's return leaves the recovery standing";
  ASSERT_TRUE(giveBack(0, std::nullopt).accepted) << "a late proof still settles the job";
  EXPECT_EQ(job(0).state, JobState::failed);
  EXPECT_EQ(state(), BatchState::failed);
}

TEST_F(SchedulerRun, AReturningJobInvalidatedInAStoppingBatchStillEndsInRecovery) {
  start(2, "Parallel");
  activate(0);
  s().cancel(kNow);
  EXPECT_EQ(state(), BatchState::stopping);
  // With job 1 returned, job 0 is the only one left open. Its invalidation then has nothing else
  // to wait for, and the batch goes straight to recovery.
  EXPECT_TRUE(giveBack(1, std::nullopt).accepted);
  s().invalidated(key(0), "NATIVE_HOST_RETURN_FAILED", FailureScope::target, kNow);
  EXPECT_EQ(job(0).state, JobState::recoveryRequired);
  EXPECT_EQ(state(), BatchState::recoveryRequired);
}

TEST_F(SchedulerRun, BatchCancelNamesTheLowestActiveJobAsCause) {
  start(4, "Parallel");
  activate(0);
  activate(1);
  // Actions come job by job in queue order, and for a running job the cancel comes before the
  // release. Jobs 2 and 3 were waiting and get a release alone.
  EXPECT_EQ(describe(s().cancel(kNow)), (Strings{"cancelGolden:0", "releaseCapture:0", "cancelGolden:1",
                                                  "releaseCapture:1", "releaseCapture:2", "releaseCapture:3"}));
  EXPECT_EQ(job(0).reason, "BATCH_CANCEL");
  EXPECT_EQ(job(1).outcome, Outcome::cancelled);
  // Both running jobs end as cancelled, but only the lowest carries the cause. The reason text
  // alone therefore does not tell whether a job had been running; the outcome does.
  EXPECT_EQ(job(1).reason, "STOP_REMAINING_QUEUE");
  EXPECT_EQ(job(2).outcome, Outcome::skipped);
  EXPECT_TRUE(s().cancel(kNow).empty());
  EXPECT_EQ(rejected(), 0);
}

TEST_F(SchedulerRun, CancelBeforeAnyCaptureSettlesAtOnce) {
  // Built directly, without admission, so no target has been captured. There is nothing to release
  // and no return to wait for, and the cancel can settle the batch in the same call.
  scheduler_ = std::make_shared<SerialScheduler>(batch(2));
  EXPECT_TRUE(s().cancel(kNow).empty());
  const SchedulerSnapshot snapshot = s().snapshot();
  EXPECT_EQ(snapshot.state, BatchState::cancelled);
  EXPECT_EQ(jobIn(snapshot, 0).state, JobState::skipped);
  EXPECT_TRUE(jobIn(snapshot, 1).settled());
  EXPECT_EQ(snapshot.aggregate.endedAt, kNow);
  EXPECT_FALSE(snapshot.aggregate.totalElapsed) << "never authorized";
}

TEST_F(SchedulerRun, CancelAfterSettlingKeepsTheFinalState) {
  start(2, "Parallel");
  activate(0);
  s().failed(key(0), next(0), "X", kNow);
  giveBack(0, std::nullopt);
  giveBack(1, std::nullopt);
  EXPECT_EQ(state(), BatchState::failed);
  EXPECT_TRUE(s().cancel(kNow).empty());
  EXPECT_TRUE(s().deadline(kExecutionDeadline + 10).empty());
  EXPECT_EQ(state(), BatchState::failed);
}

TEST_F(SchedulerRun, TargetCancelDependsOnPolicyAndState) {
  start(1, "Serial");
  // The empty list means refused here, as the count of 1 shows. For a waiting job in a larger
  // Serial batch the same empty list means the cancel was noted.
  EXPECT_TRUE(s().cancelTarget(key(0), kNow).empty());
  EXPECT_EQ(rejected(), 1) << "a one-job batch is cancelled as a whole";

  start(2, "Parallel");
  // Under Parallel a waiting job has no turn to wait for, so its cancel is carried out at once and
  // not kept pending.
  EXPECT_EQ(describe(s().cancelTarget(key(1), kNow)), (Strings{"releaseCapture:1"}));
  EXPECT_EQ(job(1).state, JobState::returning);

  start(2, "Serial");
  activate(0);
  EXPECT_EQ(describe(s().cancelTarget(key(0), kNow)), (Strings{"cancelGolden:0", "releaseCapture:0"}));
  EXPECT_THROW(activate(1), SchedulerError) << "the cancelled job keeps its slot until it returns";
  ASSERT_TRUE(giveBack(0, std::nullopt).accepted);
  EXPECT_EQ(activate(1), (Strings{"startGolden:1"}));

  scheduler_ = std::make_shared<SerialScheduler>(batch(2));
  s().prepare();
  s().authorize(receiptFor(s()), kAuthorizedAt);
  // One capture out of two leaves the batch in its capturing state, where a cancel of a single
  // target is refused.
  s().captured(authorityFor(s().grants()[0], 0), kAuthorizedAt);
  EXPECT_TRUE(s().cancelTarget(key(0), kNow).empty()) << "capturing";
  EXPECT_EQ(rejected(), 1);
}

TEST_F(SchedulerRun, RecoveryBlockedInSerialHoldsTheBatch) {
  start(1, "Serial");
  activate(0);
  writer(0);
  verify(0);
  // Takes neither a sequence number nor a time. The success outcome set by the verifier is
  // overwritten with failed.
  s().recoveryBlocked(key(0), "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(job(0).state, JobState::recoveryRequired);
  EXPECT_EQ(job(0).outcome, Outcome::failed);
  EXPECT_EQ(state(), BatchState::recoveryRequired);
  EXPECT_TRUE(s().cancel(kNow).empty());
}

// The Parallel road of a failed host return: once nothing else is in
// flight, the batch must show recovery rather than stay `running`.
TEST_F(SchedulerRun, RecoveryBlockedOnTheLastParallelJobPutsTheBatchInRecovery) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  runToCompletion(0);
  writer(1);
  verify(1);
  s().recoveryBlocked(key(1), "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(state(), BatchState::recoveryRequired);

  start(2, "Parallel");
  activate(0);
  activate(1);
  // Job 1 is still writing in this scenario, so the call is not tied to a job that is returning.
  s().recoveryBlocked(key(1), "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(state(), BatchState::running) << "job 0 is still in flight";
  runToCompletion(0);
  EXPECT_EQ(state(), BatchState::recoveryRequired);
}

// A later batch stop must not pull a job in recovery back to `returning`,
// where the stopping batch would wait for its proof for ever.
TEST_F(SchedulerRun, ABatchStopLeavesAJobInRecoveryInRecovery) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  s().recoveryBlocked(key(1), "NATIVE_HOST_RETURN_FAILED");
  // Job 1 keeps its state and its reason, but its capture is released along with the other one. It
  // gets no cancelGolden action.
  EXPECT_EQ(describe(s().cancel(kNow)), (Strings{"cancelGolden:0", "releaseCapture:0", "releaseCapture:1"}));
  EXPECT_EQ(job(1).state, JobState::recoveryRequired);
  EXPECT_EQ(job(1).reason, "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(state(), BatchState::stopping);
  ASSERT_TRUE(giveBack(0, std::nullopt).accepted);
  EXPECT_EQ(state(), BatchState::recoveryRequired);
  ASSERT_TRUE(giveBack(1, std::nullopt).accepted);
  // Job 1 had been blocked by a failure, and still the batch settles as cancelled: the cause of
  // the batch stop decides the final state.
  EXPECT_EQ(state(), BatchState::cancelled);
}

TEST_F(SchedulerRun, AnAcceptedReturnSettlesTheJobAndTheBatch) {
  start(1, "Serial");
  activate(0);
  writer(0);
  verify(0);
  const ReturnDisposition disposition = giveBack(0, report(s(), 0, Outcome::success), kNow + 5);
  EXPECT_TRUE(disposition.accepted);
  EXPECT_TRUE(disposition.actions.empty());
  const SchedulerSnapshot snapshot = s().snapshot();
  EXPECT_EQ(snapshot.state, BatchState::complete);
  EXPECT_EQ(snapshot.aggregate.finalResult, BatchState::complete);
  EXPECT_EQ(jobIn(snapshot, 0).state, JobState::complete);
  EXPECT_EQ(jobIn(snapshot, 0).report, report(s(), 0, Outcome::success));
  EXPECT_EQ(snapshot.aggregate.endedAt, kNow + 5);
  // Here that is 10 + 5 = 15, counted from the authorization and not from the start of the job.
  EXPECT_EQ(snapshot.aggregate.totalElapsed, kNow + 5 - kAuthorizedAt);
  EXPECT_EQ(snapshot.authorizationEvents, 1);
  EXPECT_TRUE(snapshot.activeJobIds.empty());
  EXPECT_THROW(activate(0), SchedulerError) << "the authorization was dropped";
}

TEST_F(SchedulerRun, ASerialReturnWithoutAFittingReportIsRefusedIntoRecovery) {
  const struct {
    const char* label;
    // Each case runs on a fresh scheduler, so the report is built by a function that gets that
    // scheduler and not stored ready-made in the table.
    std::function<std::optional<ReportReference>(const SerialScheduler&)> report;
  } cases[] = {
      {"no report", [](const SerialScheduler&) { return std::optional<ReportReference>(); }},
      {"empty artifact",
       [](const SerialScheduler& s) {
         auto r = report(s, 0, Outcome::success);
         r.artifactId.clear();
         return std::optional(r);
       }},
      {"failed result", [](const SerialScheduler& s) { return std::optional(report(s, 0, Outcome::failed)); }},
      {"other operation",
       [](const SerialScheduler& s) {
         auto r = report(s, 0, Outcome::success);
         r.operationId = uuidText(9, 9);
         return std::optional(r);
       }},
  };
  for (const auto& c : cases) {
    start(2, "Serial");
    activate(0);
    writer(0);
    verify(0);
    const ReturnDisposition refused = giveBack(0, c.report(s()));
    EXPECT_FALSE(refused.accepted) << c.label;
    EXPECT_EQ(describe(refused.actions), (Strings{"releaseCapture:0", "releaseCapture:1"})) << c.label;
    EXPECT_EQ(job(0).state, JobState::recoveryRequired) << c.label;
    EXPECT_EQ(job(0).reason, "HOST_RETURN_OR_REPORT_REJECTED") << c.label;
    EXPECT_EQ(job(0).outcome, Outcome::failed) << c.label;
    EXPECT_EQ(state(), BatchState::recoveryRequired) << c.label;
    EXPECT_EQ(rejected(), 0) << c.label;
    ASSERT_TRUE(giveBack(1, std::nullopt).accepted) << c.label;
    // The refusal has turned the outcome from success to failed, so the corrected return goes
    // through without a report. Under Parallel the outcome stays success and the report is still
    // needed.
    const ReturnDisposition corrected = giveBack(0, std::nullopt);
    EXPECT_TRUE(corrected.accepted) << c.label;
    EXPECT_EQ(job(0).state, JobState::failed) << c.label;
    EXPECT_EQ(state(), BatchState::failed) << c.label;
  }
}

TEST_F(SchedulerRun, AParallelRefusalWaitsForACorrectedReturn) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  writer(1);
  verify(1);
  // The refusal yields no actions and does not stop the batch. It holds back the final state only:
  // once job 0 is done, the batch shows recovery until job 1 returns with a success report.
  const ReturnDisposition refused = giveBack(1, std::nullopt);
  EXPECT_FALSE(refused.accepted);
  EXPECT_TRUE(refused.actions.empty());
  EXPECT_EQ(job(1).outcome, Outcome::success);
  EXPECT_EQ(state(), BatchState::running);
  runToCompletion(0);
  EXPECT_EQ(state(), BatchState::recoveryRequired);
  ASSERT_TRUE(giveBack(1, report(s(), 1, Outcome::success)).accepted);
  EXPECT_EQ(state(), BatchState::complete);
}

TEST_F(SchedulerRun, AReturnProofMustMatchTheJob) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  s().cancelTarget(key(0), kNow);
  s().cancelTarget(key(1), kNow);
  // Uses up a receipt with a fixed text, so that the first case below can offer the same one for
  // job 1.
  ASSERT_TRUE(s().returned(key(0), next(0), returnProof(0, "shared-receipt"), std::nullopt, kNow).accepted);
  const struct {
    const char* label;
    ReturnProof proof;
    std::optional<ReportReference> report;
  } refused[] = {
      {"receipt of another job", returnProof(1, "shared-receipt"), std::nullopt},
      {"owned-file kind", [] { auto p = returnProof(1, "r1"); p.kind = ResourceKind::ownedFile; return p; }(),
       std::nullopt},
      {"other handle", returnProof(0, "r2"), std::nullopt},
      {"empty receipt", returnProof(1, ""), std::nullopt},
      {"durable return missing", [] { auto p = returnProof(1, "r3"); p.durableReturn = false; return p; }(),
       std::nullopt},
      {"report claiming success", returnProof(1, "r4"), report(s(), 1, Outcome::success)},
  };
  // The cases can share one job because a refused proof leaves it in recovery, from where a later
  // proof is still examined. The fitting one after the loop settles it.
  for (const auto& c : refused) {
    EXPECT_FALSE(s().returned(key(1), next(1), c.proof, c.report, kNow).accepted) << c.label;
    EXPECT_EQ(job(1).state, JobState::recoveryRequired) << c.label;
  }
  // A report is optional for a cancelled job, but one that is given must name the job's real
  // outcome. Job 0 returned without any.
  EXPECT_TRUE(s().returned(key(1), next(1), returnProof(1, "r5"), report(s(), 1, Outcome::cancelled), kNow).accepted);
  EXPECT_EQ(job(1).state, JobState::cancelled);
  EXPECT_EQ(state(), BatchState::cancelled);
}

TEST_F(SchedulerRun, AReturnOutOfStateOrSequenceIsCounted) {
  start(1, "Serial");
  activate(0);
  EXPECT_FALSE(s().returned(key(0), 1, returnProof(0, "r"), std::nullopt, kNow).accepted) << "active";
  writer(0);
  verify(0);
  // The writer used 1 and the verifier 2, so the return is due as 3. A wrong number is counted and
  // leaves the job returning; a wrong proof would put it in recovery.
  EXPECT_FALSE(s().returned(key(0), 2, returnProof(0, "r"), report(s(), 0, Outcome::success), kNow).accepted);
  EXPECT_EQ(rejected(), 2);
  EXPECT_EQ(job(0).state, JobState::returning);
}

TEST_F(SchedulerRun, TheExecutionDeadlineStopsTheBatchAsFailed) {
  start(2, "Serial");
  activate(0);
  EXPECT_TRUE(s().deadline(kExecutionDeadline).empty());
  EXPECT_EQ(describe(s().deadline(kExecutionDeadline + 1)),
            (Strings{"cancelGolden:0", "releaseCapture:0", "releaseCapture:1"}));
  EXPECT_EQ(job(0).reason, "BATCH_EXECUTION_DEADLINE");
  EXPECT_TRUE(s().deadline(kExecutionDeadline + 2).empty());

  start(2, "Serial");
  // The deadline can stop a batch in which no job has started. Both jobs are then skipped, and
  // still have to return before the batch settles.
  s().deadline(kExecutionDeadline + 1);
  giveBack(0, std::nullopt);
  giveBack(1, std::nullopt);
  EXPECT_EQ(job(0).outcome, Outcome::skipped);
  EXPECT_EQ(state(), BatchState::failed) << "a stop as failed settles failed, whatever the jobs' outcomes";
}

TEST_F(SchedulerRun, SettlingWithoutABatchStopFollowsTheJobsOutcomes) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  runToCompletion(0);
  // One complete job and one cancelled job give a cancelled batch; below, one complete and one
  // failed give a failed batch. Neither event stops the batch, so the outcomes alone decide.
  s().cancelTarget(key(1), kNow);
  giveBack(1, std::nullopt);
  EXPECT_EQ(state(), BatchState::cancelled);

  start(2, "Parallel");
  activate(0);
  activate(1);
  runToCompletion(0);
  s().failed(key(1), next(1), "TARGET_IO_FAILURE", FailureScope::target, kNow);
  giveBack(1, std::nullopt);
  EXPECT_EQ(state(), BatchState::failed);
}

TEST_F(SchedulerRun, ElapsedTimeIsNeverNegative) {
  start(1, "Serial");
  activate(0);
  s().cancelTarget(key(0), kNow);
  // The return is dated 50 before the authorization, which would give -50. The total is held at 0.
  ASSERT_TRUE(giveBack(0, std::nullopt, kAuthorizedAt - 50).accepted);
  EXPECT_EQ(s().snapshot().aggregate.totalElapsed, 0.0);
}

}  // namespace
}  // namespace morve

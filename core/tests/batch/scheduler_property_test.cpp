// Random event sequences against one scheduler and its adapter: valid and
// invalid events, replays, stale route tokens, wrong keys and sequences,
// events out of order, cancels, invalidations and deadlines. After every
// step the batch must stand where the rules allow, no barrier or proof may
// have counted with a flag missing, and no batch may settle while a job is
// live. Seeds are fixed, so every run walks the same sequences.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/tests/batch/batch_fixture.h"

namespace morve {
namespace {

using namespace batch_testing;

// A job listed in activeJobIds must be in one of these states. The rule runs one way:
// checkSnapshot demands a slot for active and verifying jobs, but a returning or recoveryRequired
// job may appear with or without one.
bool holdsSlotState(JobState state) {
  return state == JobState::active || state == JobState::verifying || state == JobState::returning ||
         state == JobState::recoveryRequired;
}

// Builds a tuple of references, so it is valid only while the record lives. Equality of two
// records is decided by exactly these fields; a JobRecord field missing from this list could
// change in a settled job without sameRecord seeing it.
auto fieldsOf(const JobRecord& r) {
  return std::tie(r.spec, r.state, r.outcome, r.reason, r.report, r.handleId, r.consumed, r.cancelPending,
                  r.cancelledBeforeStart, r.resourcesReleased, r.durableReturn, r.progress, r.nativePhase,
                  r.lastSequence, r.startedAt, r.endedAt);
}

bool sameRecord(const JobRecord& a, const JobRecord& b) { return fieldsOf(a) == fieldsOf(b); }

// Compares jobs by position, so a reordering counts as a difference. Because rejectedCallbacks
// takes part, an event the adapter refuses must not even raise the scheduler's count of rejected
// callbacks.
bool sameSnapshot(const SchedulerSnapshot& a, const SchedulerSnapshot& b) {
  if (a.state != b.state || a.activeJobIds != b.activeJobIds || a.rejectedCallbacks != b.rejectedCallbacks ||
      a.aggregate.endedAt != b.aggregate.endedAt || a.aggregate.jobs.size() != b.aggregate.jobs.size()) {
    return false;
  }
  // The size comparison above has to come first: it is what keeps index i valid in both job lists.
  for (std::size_t i = 0; i < a.aggregate.jobs.size(); ++i) {
    if (!sameRecord(a.aggregate.jobs[i], b.aggregate.jobs[i])) return false;
  }
  return true;
}

// What one step handed the scheduler with every flag set, per job index.
struct Evidence {
  // A new Evidence is made for each step, and entries are added whether or not the call is then
  // accepted. Membership therefore means a valid proof was offered in this step; checkTransitions
  // uses it as a necessary condition for a state change, never as a promise that the change
  // happens.
  std::set<int> validBarrier;
  std::set<int> validVerification;
  std::set<int> validReturn;
};

// Drives one scheduler through a random walk and keeps a small model beside it: the event
// identifiers delivered, the jobs with a whole verification and the jobs whose return is lost. The
// checks compare snapshots with that model, not with a second implementation of the rules.
class RandomBatch {
 public:
  explicit RandomBatch(std::uint64_t seed) : random_(seed) {
    const int jobs = static_cast<int>(pick(1, 4));
    // A single job is never parallel, and in that case the second draw is skipped. Changing which
    // draws happen here shifts every later choice made from the same seed.
    const bool parallel = jobs >= 2 && chance(50);
    scheduler_ = std::make_shared<SerialScheduler>(batch(jobs, parallel ? "Parallel" : "Serial"));
    port_ = std::make_shared<RecordingPort>();
    // Both adapters share the scheduler and the port, but the walk sends events only through
    // adapter_. The first one exists for its registrations, whose route tokens serve as stale
    // ones.
    staleAdapter_ = std::make_unique<GoldenLunket>(scheduler_, port_);
    adapter_ = std::make_unique<GoldenLunket>(scheduler_, port_);
    // Keys are stored in grant order, so keys_[n] belongs to job n. jobKey and the tests for a
    // matching key depend on that.
    for (const TargetGrant& grant : scheduler_->grants()) keys_.push_back(grant.key);
    if (chance(85)) {
      admit(*scheduler_, now_);
    } else {
      admitPartly();
    }
  }

  void run(int steps) {
    // Taken after admission, so the first step is compared with whatever state the constructor
    // left.
    SchedulerSnapshot before = scheduler_->snapshot();
    for (int step = 0; step < steps; ++step) {
      Evidence evidence;
      const std::size_t portCallsBefore = port_->calls.size();
      trace_.clear();
      act(evidence);
      const SchedulerSnapshot after = scheduler_->snapshot();
      // Placed after act because act fills trace_ with the description of the step.
      SCOPED_TRACE("step " + std::to_string(step) + ": " + trace_);
      // This must run before checkSnapshot: it records new successes in validVerificationSeen_,
      // which checkSnapshot then requires for each job with a success outcome. In the opposite
      // order, a correct first success would be reported as a failure.
      checkTransitions(before, after, evidence);
      checkSnapshot(after);
      visited_.insert(after.state);
      // Steps 0, 40 and 80 of a 120-step walk get the round trip. The comparison is between JSON
      // values, so it shows that decoding keeps all that was encoded, not that every member of the
      // snapshot is encoded.
      if (step % 40 == 0) {
        const Json encoded = after.toJson();
        EXPECT_EQ(SchedulerSnapshot::fromJson(encoded).toJson(), encoded);
      }
      checkPortCalls(after, portCallsBefore);
      // Stops at the first broken step, since later failures would mostly be consequences of it.
      if (::testing::Test::HasFailure()) return;
      before = after;
      // The clock moves forward by 0.0 to 4.0 in tenths and never goes back. A draw of 0 leaves
      // two steps at the same time, so equal timestamps are exercised too.
      now_ += static_cast<double>(pick(0, 40)) / 10.0;
    }
  }

  const std::set<BatchState>& visited() const { return visited_; }

 private:
  // Both bounds are inclusive. The C++ standard fixes the engine's numbers but not the
  // distribution's algorithm, so a failing seed should be replayed with the same standard library.
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  // Draws 0 to 99, so chance(5) is true for 0 to 4. Each call consumes a draw even when the result
  // is then ignored.
  bool chance(int percent) { return static_cast<int>(pick(0, 99)) < percent; }
  int jobCount() const { return static_cast<int>(scheduler_->spec().jobs.size()); }
  const CallbackKey& jobKey(int n) const { return keys_[static_cast<std::size_t>(n)]; }
  int anyJob() { return static_cast<int>(pick(0, static_cast<std::uint64_t>(jobCount() - 1))); }

  // Gives the key of job n, now and then with a foreign attempt or batch identifier. Callers
  // compare the result with jobKey(n) before they record evidence, since a valid proof under a
  // wrong key must not move the job.
  CallbackKey keyFor(int n) {
    CallbackKey key = jobKey(n);
    if (chance(5)) key.attemptId = uuidText(99, n);
    if (chance(3)) key.batchId = uuidText(98, n);
    return key;
  }

  WriterBarrier barrier() {
    WriterBarrier b = validBarrier();
    if (chance(15)) {
      // Clears one flag at a time, so each flag has to be enough on its own to make the barrier
      // invalid. The upper bound of pick must follow the length of this array: seven flags,
      // indexes 0 to 6.
      bool* flags[] = {&b.copyAndGoldenFlushComplete, &b.goldenTranscriptAccepted, &b.vmStopped, &b.consumerClosed,
                       &b.exactConsumerExitObserved, &b.writerLeaseRetired, &b.masterRevalidated};
      *flags[pick(0, 6)] = false;
    }
    return b;
  }

  VerificationProof verification() {
    VerificationProof p = validVerification();
    if (chance(15)) {
      bool* flags[] = {&p.goldenVerifyAccepted, &p.separateVerifier, &p.guestReadOnly,
                       &p.vmStopped,            &p.consumerClosed,   &p.exactConsumerExitObserved};
      *flags[pick(0, 5)] = false;
    }
    return p;
  }

  // Makes a return proof for job n that may reuse a receipt, lack one, name another job's handle
  // or kind, or miss a flag. Several of these can meet in one proof.
  ReturnProof returned(int n) {
    std::string receipt = "receipt-" + std::to_string(receiptCounter_++);
    if (chance(10) && !usedReceipts_.empty()) receipt = usedReceipts_[pick(0, usedReceipts_.size() - 1)];
    if (chance(3)) receipt.clear();
    // Repeated and empty receipts are stored as well, so a later reuse can pick them again.
    usedReceipts_.push_back(receipt);
    // The wrong job is the next one, wrapping round: with 3 jobs, job 2 gets the handle of job 0.
    // With a single job the result is n itself, so the proof stays right.
    ReturnProof proof = returnProof(chance(8) ? (n + 1) % jobCount() : n, receipt);
    if (chance(5)) proof.kind = ResourceKind::ownedFile;
    if (chance(10)) {
      bool* flags[] = {&proof.allConsumersExited, &proof.masterClosed, &proof.exclusivityReleased,
                       &proof.durableReturn, &proof.sourceUnchanged};
      *flags[pick(0, 4)] = false;
    }
    return proof;
  }

  // Reads the job's outcome at the time of the call, before the event is sent. A job without an
  // outcome gets a report for failed.
  std::optional<ReportReference> reportFor(int n) {
    const JobRecord job = jobIn(scheduler_->snapshot(), n);
    if (chance(15)) return std::nullopt;
    // The qualifier is needed because the variable being declared has the same name as the fixture
    // function and hides it from here on.
    ReportReference report = batch_testing::report(*scheduler_, n, job.outcome.value_or(Outcome::failed));
    // A contradiction only when the job's outcome is something else; for a successful job this
    // changes nothing.
    if (chance(8)) report.result = Outcome::success;
    if (chance(5)) report.artifactId.clear();
    if (chance(5)) report.operationId = uuidText(97, n);
    return report;
  }

  std::string eventId() {
    if (chance(5)) return "";
    // A replayed identifier may belong to an event that was refused earlier. That is no replay to
    // sendEvent, which expects refusal only for identifiers found in delivered_.
    if (chance(8) && !eventIds_.empty()) return eventIds_[pick(0, eventIds_.size() - 1)];
    eventIds_.push_back("event-" + std::to_string(eventIds_.size()));
    return eventIds_.back();
  }

  std::string routeToken(int n) {
    // Sometimes picks the route of any job, which can still turn out to be n.
    const int routeIndex = static_cast<int>(chance(5) ? pick(0, static_cast<std::uint64_t>(jobCount() - 1)) : n);
    if (chance(5)) return staleAdapter_->registrations()[static_cast<std::size_t>(routeIndex)].routeToken;
    if (chance(2)) return "garbage";
    return adapter_->registrations()[static_cast<std::size_t>(routeIndex)].routeToken;
  }

  // Chooses a type the job's state can use, so that walks get past the first stages, and in 15 of
  // 100 cases any type at all. For an active job the nested draws give writer 70%, progress 21%
  // and fatal 9% of the remaining cases.
  std::string eventTypeFitting(JobState state) {
    if (chance(15)) {
      static const char* const kAny[] = {"writer", "verify", "return", "progress", "fatal", "stage"};
      return kAny[pick(0, 5)];
    }
    switch (state) {
      case JobState::active: return chance(70) ? "writer" : chance(70) ? "progress" : "fatal";
      case JobState::verifying: return chance(70) ? "verify" : chance(70) ? "progress" : "fatal";
      default: return "return";
    }
  }

  void sendEvent(Evidence& evidence) {
    const int n = anyJob();
    const JobRecord job = jobIn(scheduler_->snapshot(), n);
    AdapterEvent event;
    event.key = keyFor(n);
    event.routeToken = routeToken(n);
    event.eventId = eventId();
    event.type = eventTypeFitting(job.state);
    // The event carries all three proofs whatever its type, each left out now and then. A return
    // event may thus arrive with a whole barrier, which must not count; evidence is recorded by
    // type for that reason.
    if (!chance(5)) event.writer = barrier();
    if (!chance(5)) event.verifier = verification();
    if (!chance(5)) event.returned = returned(n);
    event.report = reportFor(n);
    if (chance(80)) event.progress = JobProgress{job.state == JobState::verifying ? "verifier" : "writer",
                                                 pick(0, 12), 10};
    if (chance(50)) event.reason = "TARGET_IO_FAILURE";

    const bool keyIsTheJobs = event.key == jobKey(n);
    if (keyIsTheJobs && event.type == "writer" && event.writer && event.writer->valid()) evidence.validBarrier.insert(n);
    if (keyIsTheJobs && event.type == "verify" && event.verifier && event.verifier->valid()) {
      evidence.validVerification.insert(n);
    }
    // A return needs one test more than the other two: the proof can be valid in itself and still
    // name the handle of another job.
    if (keyIsTheJobs && event.type == "return" && event.returned && event.returned->valid() &&
        event.returned->handleId == handleFor(n)) {
      evidence.validReturn.insert(n);
    }

    const SchedulerSnapshot before = scheduler_->snapshot();
    // Must be read before receive, because the identifier is added to delivered_ afterwards.
    const bool wasSeen = delivered_.contains(event.eventId);
    const AdapterDelivery delivery = adapter_->receive(event, now_);
    trace_ = "receive " + event.type + " job " + std::to_string(n) + " -> " + (delivery.delivered ? "delivered" : "refused") +
             (delivery.accepted ? " accepted" : "");
    if (!delivery.delivered) {
      EXPECT_TRUE(sameSnapshot(scheduler_->snapshot(), before)) << "a refused event reached the scheduler";
      EXPECT_FALSE(delivery.accepted);
    } else {
      EXPECT_FALSE(wasSeen) << "a replayed event identifier was delivered";
      delivered_.insert(event.eventId);
      const JobRecord after = jobIn(scheduler_->snapshot(), n);
      if (event.type == "writer" || event.type == "verify" || event.type == "fatal") {
        // job was copied before the call, so this compares the sequence on both sides of it. With
        // lastSequence 4 before, an accepted event must leave 5, and one that was delivered but
        // not accepted must leave anything else.
        EXPECT_EQ(delivery.accepted, after.lastSequence == job.lastSequence + 1)
            << "accepted must mean the scheduler took the event";
      }
    }
  }

  // Bypasses the adapter, and with it the route tokens and event identifiers, so the scheduler's
  // own checks of key, sequence and proof are exercised alone.
  void callSchedulerDirectly(Evidence& evidence) {
    const int n = anyJob();
    const CallbackKey key = keyFor(n);
    const std::uint64_t last = jobIn(scheduler_->snapshot(), n).lastSequence;
    // Mostly the next sequence; sometimes a replay or one from the future.
    const std::uint64_t ahead = pick(0, 3);
    // Stepping back is allowed only after a first event, so the sequence never falls below 1. With
    // last at 4 the result lies between 4, a replay, and 8; with last at 0 it lies between 1 and
    // 4.
    const std::uint64_t back = last > 0 ? pick(0, 1) : 0;
    const std::uint64_t sequence = last + 1 + ahead - back;
    const bool keyIsTheJobs = key == jobKey(n);
    switch (pick(0, 5)) {
      case 0: {
        const WriterBarrier b = barrier();
        if (keyIsTheJobs && b.valid()) evidence.validBarrier.insert(n);
        trace_ = "writerFinished job " + std::to_string(n);
        scheduler_->writerFinished(key, sequence, b, now_);
        break;
      }
      case 1: {
        const VerificationProof p = verification();
        if (keyIsTheJobs && p.valid()) evidence.validVerification.insert(n);
        trace_ = "verified job " + std::to_string(n);
        scheduler_->verified(key, sequence, p, now_);
        break;
      }
      case 2: {
        const ReturnProof proof = returned(n);
        if (keyIsTheJobs && proof.valid() && proof.handleId == handleFor(n)) evidence.validReturn.insert(n);
        trace_ = "returned job " + std::to_string(n);
        scheduler_->returned(key, sequence, proof, reportFor(n), now_);
        break;
      }
      case 3: {
        static const char* const kPhases[] = {"FORMATTING", "COPYING", "VERIFYING", "HOST_RETURNING", "CANCELLING", "x"};
        trace_ = "stage job " + std::to_string(n);
        scheduler_->stage(key, kPhases[pick(0, 5)]);
        break;
      }
      case 4:
        trace_ = "progress job " + std::to_string(n);
        scheduler_->progress(key, sequence, JobProgress{chance(50) ? "writer" : "verifier", pick(0, 12), 10});
        break;
      default:
        trace_ = "recoveryBlocked job " + std::to_string(n);
        if (chance(30)) {
          // Read before the call, because a job that had already settled must stay as it is and
          // cannot owe a return.
          const bool settled = jobIn(scheduler_->snapshot(), n).settled();
          scheduler_->recoveryBlocked(key, "NATIVE_HOST_RETURN_FAILED");
          if (!settled && keyIsTheJobs) returnLost_.insert(n);
        }
        break;
    }
  }

  // One roll picks the action by cumulative bounds: 45% adapter events, 20% advance, 15% direct
  // calls, 5% cancelTarget, 5% invalidate, 3% cancel, 2% deadline and 5% admission steps. Rare
  // actions that end a batch are kept rare so that walks last long enough to reach late states.
  void act(Evidence& evidence) {
    const std::uint64_t roll = pick(0, 99);
    if (roll < 45) return sendEvent(evidence);
    if (roll < 65) {
      const int n = chance(80) ? firstWaiting() : anyJob();
      TargetIdentity observation = target(n);
      if (chance(5)) observation.generation = digest("moved");
      const std::string epoch = chance(97) ? kEpoch : "other-epoch";
      // The late time is passed to this one call only; now_ is not moved, so the next step is back
      // before that moment.
      const double at = chance(97) ? now_ : kExecutionDeadline + 1;
      trace_ = "advance job " + std::to_string(n);
      try {
        adapter_->advance(observation, epoch, at);
      } catch (const SchedulerError& error) {
        // Having no free slot is the one refusal advance may throw. Any other SchedulerError text
        // fails the test, and other exception types are not caught here.
        EXPECT_STREQ(error.what(), "NO_EXECUTION_SLOT");
      }
      return;
    }
    if (roll < 80) return callSchedulerDirectly(evidence);
    if (roll < 85) {
      trace_ = "cancelTarget";
      return adapter_->cancelTarget(keyFor(anyJob()), now_);
    }
    if (roll < 90) {
      const int n = anyJob();
      const CallbackKey key = keyFor(n);
      const char* reason = chance(50) ? "TARGET_IO_FAILURE" : "NATIVE_HOST_RETURN_FAILED";
      const FailureScope scope = chance(50) ? FailureScope::target : FailureScope::shared;
      // Read before invalidate, which may itself change the state. Only a job that was already
      // returning, hit with its own key, is marked as having lost its return.
      const bool returning = jobIn(scheduler_->snapshot(), n).state == JobState::returning;
      trace_ = "invalidate job " + std::to_string(n);
      adapter_->invalidate(key, reason, scope, now_);
      // The native side says this job's release went wrong: no proof for it
      // can be counted on any more.
      if (returning && key == jobKey(n)) returnLost_.insert(n);
      return;
    }
    if (roll < 93) {
      trace_ = "cancel";
      return adapter_->cancel(now_);
    }
    if (roll < 95) {
      trace_ = "deadline";
      scheduler_->deadline(chance(50) ? now_ : kExecutionDeadline + 1);
      return;
    }
    trace_ = "admission step";
    try {
      // These calls mostly come at the wrong point of the admission, so a SchedulerError is an
      // expected answer and is dropped. What matters is checked after the step: a refused call
      // must still leave a lawful snapshot.
      switch (pick(0, 3)) {
        case 0: scheduler_->prepare(); break;
        case 1: scheduler_->authorize(receiptFor(*scheduler_), now_); break;
        case 2: {
          const int n = anyJob();
          scheduler_->captured(authorityFor(scheduler_->grants()[static_cast<std::size_t>(n)], n), now_);
          break;
        }
        default: scheduler_->commitCapture(now_); break;
      }
    } catch (const SchedulerError&) {
    }
  }

  // Leaves the batch somewhere in its admission: preparing, authorized or
  // capturing.
  void admitPartly() {
    if (chance(25)) return;
    scheduler_->prepare();
    if (chance(25)) return;
    scheduler_->authorize(receiptFor(*scheduler_), now_);
    const std::vector<TargetGrant> grants = scheduler_->grants();
    // At most one less than the number of grants, so at least one capture is always open. With 4
    // grants, 0 to 3 are captured; with 1 grant, none. Later admission steps in act may continue
    // from there.
    const std::uint64_t captures = pick(0, grants.size() - 1);
    for (std::size_t n = 0; n < captures; ++n) {
      scheduler_->captured(authorityFor(grants[n], static_cast<int>(n)), now_);
    }
  }

  // Gives advance a job it can probably start. When no job is waiting, any job is returned, so
  // advance is also tried on jobs that are running or done.
  int firstWaiting() {
    const SchedulerSnapshot snapshot = scheduler_->snapshot();
    for (int n = 0; n < jobCount(); ++n) {
      if (jobIn(snapshot, n).state == JobState::waiting) return n;
    }
    return anyJob();
  }

  // Checks rules that hold for a single snapshot, whatever step led to it. Rules about change from
  // one snapshot to the next are in checkTransitions.
  void checkSnapshot(const SchedulerSnapshot& s) {
    const bool serial = scheduler_->execution() == BatchExecutionPolicy::serial;
    const AggregateResult& a = s.aggregate;
    EXPECT_EQ(s.state, a.finalResult);
    EXPECT_EQ(a.targetCount, jobCount());
    EXPECT_EQ(s.maxActiveJobs, serial ? 1 : 4);
    EXPECT_EQ(s.authorizationEvents, a.startedAt ? 1 : 0);
    EXPECT_EQ(a.totalElapsed.has_value(), a.startedAt && a.endedAt);
    if (a.totalElapsed) {
      EXPECT_GE(*a.totalElapsed, 0.0);
    }
    EXPECT_EQ(s.activeJobId, s.activeJobIds.empty() ? std::nullopt : std::optional(s.activeJobIds.front()));
    EXPECT_LE(s.activeJobIds.size(), static_cast<std::size_t>(s.maxActiveJobs));

    int running = 0;
    int unsettled = 0;
    int inRecovery = 0;
    for (int n = 0; n < jobCount(); ++n) {
      const JobRecord& job = jobIn(s, n);
      // Together with the next two checks this ties slots to states from both sides: a running job
      // must be listed, and a listed job must be consumed and in a state that may hold a slot.
      const bool listed = std::find(s.activeJobIds.begin(), s.activeJobIds.end(), job.spec.jobId) != s.activeJobIds.end();
      if (job.state == JobState::active || job.state == JobState::verifying) {
        ++running;
        EXPECT_TRUE(listed) << "job " << n << " runs without a slot";
        EXPECT_TRUE(job.consumed);
        EXPECT_TRUE(job.handleId) << "job " << n << " runs without a capture";
      }
      if (listed) {
        EXPECT_TRUE(job.consumed && holdsSlotState(job.state)) << "job " << n << " holds a slot in " << text(job.state);
      }
      EXPECT_EQ(job.resourcesReleased, job.durableReturn);
      EXPECT_EQ(job.settled(), isTerminal(job.state)) << "job " << n << " " << text(job.state);
      if (job.settled()) {
        EXPECT_TRUE(job.endedAt);
        // A settled job without an outcome is held to the terminal state of failed.
        EXPECT_EQ(job.state, terminalState(job.outcome.value_or(Outcome::failed)));
      } else {
        ++unsettled;
      }
      if (job.state == JobState::recoveryRequired) ++inRecovery;
      // Once a return is lost, every later snapshot must show the job in recoveryRequired until it
      // settles. Staying in returning would leave the batch waiting without end.
      if (returnLost_.contains(n) && !job.settled()) {
        EXPECT_EQ(job.state, JobState::recoveryRequired) << "job " << n << " waits for a return that cannot come";
      }
      if (job.state == JobState::returning) {
        EXPECT_TRUE(job.outcome && job.handleId);
      }
      // Reaches back over the whole walk, while checkTransitions looks at the step in which the
      // success appeared.
      if (job.outcome == Outcome::success) {
        EXPECT_TRUE(validVerificationSeen_.contains(n));
      }
    }
    EXPECT_LE(running, serial ? 1 : 4);
    // The two branches make it an equivalence: the batch is terminal exactly when no job is
    // unsettled, and endedAt is set exactly then.
    if (isTerminal(s.state)) {
      EXPECT_EQ(unsettled, 0) << "the batch settled while a job is live";
      EXPECT_TRUE(s.activeJobIds.empty());
      EXPECT_TRUE(a.endedAt);
    } else {
      EXPECT_GT(unsettled, 0) << "every job settled but the batch did not";
      EXPECT_FALSE(a.endedAt);
    }
    // With three jobs, one settled and two in recovery, both counts are 2 and the batch must say
    // recoveryRequired. If one of the two were still active, the counts would be 2 and 1 and this
    // rule would not apply.
    if (unsettled > 0 && inRecovery == unsettled) {
      EXPECT_EQ(s.state, BatchState::recoveryRequired) << "only recovery remains, yet the batch waits";
    }
  }

  void checkTransitions(const SchedulerSnapshot& before, const SchedulerSnapshot& after, const Evidence& evidence) {
    EXPECT_GE(after.rejectedCallbacks, before.rejectedCallbacks);
    if (isTerminal(before.state)) {
      EXPECT_EQ(after.state, before.state) << "a settled batch changed state";
    }
    for (int n = 0; n < jobCount(); ++n) {
      const JobRecord& was = jobIn(before, n);
      const JobRecord& is = jobIn(after, n);
      EXPECT_GE(is.lastSequence, was.lastSequence);
      // Written as an implication: a flag that was set must still be set. These four flags may go
      // from false to true but never back.
      EXPECT_TRUE(!was.consumed || is.consumed);
      EXPECT_TRUE(!was.resourcesReleased || is.resourcesReleased);
      EXPECT_TRUE(!was.cancelPending || is.cancelPending);
      EXPECT_TRUE(!was.cancelledBeforeStart || is.cancelledBeforeStart);
      if (was.startedAt) {
        EXPECT_EQ(is.startedAt, was.startedAt);
      }
      // A handle may appear once and then stays the same, as does startedAt above; checkPortCalls
      // and the return proofs rely on a stable handle.
      if (was.handleId) {
        EXPECT_EQ(is.handleId, was.handleId);
      }
      if (was.settled()) {
        EXPECT_TRUE(sameRecord(is, was)) << "settled job " << n << " changed";
      }
      if (was.state == JobState::active && is.state == JobState::verifying) {
        EXPECT_TRUE(evidence.validBarrier.contains(n)) << "job " << n << " passed its writer without a whole barrier";
      }
      if (was.outcome != Outcome::success && is.outcome == Outcome::success) {
        EXPECT_TRUE(evidence.validVerification.contains(n)) << "job " << n << " succeeded without a whole proof";
        validVerificationSeen_.insert(n);
      }
      // Limited to jobs that had a handle before the step. A job that never captured anything has
      // nothing to give back and may settle without a proof, for example through a cancel.
      if (!was.settled() && is.settled() && was.handleId) {
        EXPECT_TRUE(evidence.validReturn.contains(n)) << "job " << n << " returned without a whole proof";
      }
    }
  }

  // Looks only at calls recorded since index from, the number of calls before the step. They are
  // compared with the snapshot at the end of the step, so a job whose writer was just started must
  // still be active by then.
  void checkPortCalls(const SchedulerSnapshot& after, std::size_t from) {
    for (std::size_t c = from; c < port_->calls.size(); ++c) {
      const GoldenSingleTargetContext& context = port_->calls[c].context;
      const JobRecord* job = after.job(context.operationId);
      // ASSERT leaves only this function, which is enough to avoid the null pointer below; run
      // then sees the failure and stops.
      ASSERT_NE(job, nullptr);
      EXPECT_EQ(std::optional(context.masterHandleId), job->handleId) << port_->calls[c].type;
      EXPECT_EQ(context.target, job->spec.target);
      if (port_->calls[c].type == "startWriter") {
        EXPECT_EQ(job->state, JobState::active);
      }
      if (port_->calls[c].type == "startVerifier") {
        EXPECT_EQ(job->state, JobState::verifying);
      }
    }
  }

  std::mt19937_64 random_;
  std::shared_ptr<SerialScheduler> scheduler_;
  std::shared_ptr<RecordingPort> port_;
  std::unique_ptr<GoldenLunket> staleAdapter_;
  std::unique_ptr<GoldenLunket> adapter_;
  std::vector<CallbackKey> keys_;
  double now_ = kAuthorizedAt;
  int receiptCounter_ = 0;
  std::vector<std::string> usedReceipts_;
  std::vector<std::string> eventIds_;
  // Holds identifiers of delivered events only, including the empty one if it were ever delivered,
  // so a second delivery of it would fail.
  std::set<std::string> delivered_;
  // Filled by checkTransitions and never cleared, as a success outcome must remain backed by its
  // proof for the rest of the walk.
  std::set<int> validVerificationSeen_;
  // Jobs whose return was reported as failed while they were unsettled. Entries stay for good;
  // checkSnapshot ignores them once the job has settled.
  std::set<int> returnLost_;
  std::string trace_;
  std::set<BatchState> visited_;
};

TEST(SchedulerPropertyTest, RandomEventSequencesKeepEveryInvariant) {
  std::set<BatchState> visited;
  // Makes 300 walks of 120 steps, 36,000 steps in all. Each seed builds a new scheduler, so a
  // failing one can be run alone without those before it.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBatch batch(seed);
    batch.run(120);
    if (::testing::Test::HasFailure()) return;
    visited.insert(batch.visited().begin(), batch.visited().end());
  }
  // The walk must pass through every batch state, or it proves little.
  for (const BatchState state : kAllBatchStates) EXPECT_TRUE(visited.contains(state)) << text(state);
}

}  // namespace
}  // namespace morve

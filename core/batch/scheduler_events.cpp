// The events of a running batch: writer, verifier, progress and stage
// reports; failures, invalidations, cancels and blocked recoveries; host
// returns and the execution deadline. None of them throws: refusals are
// counted in `rejected_` and answered with nothing.
#include <algorithm>
#include <array>
#include <utility>

#include "core/batch/serial_scheduler.h"

namespace morve {

namespace {

// Each running state has its own short list of phases, and CANCELLING is on all three because a
// cancel can overtake any of them. In every other state, such as waiting or recoveryRequired, no
// phase is admitted.
bool phaseAllowed(JobState state, std::string_view phase) {
  static constexpr std::array<std::string_view, 3> kActive = {"FORMATTING", "COPYING", "CANCELLING"};
  static constexpr std::array<std::string_view, 2> kVerifying = {"VERIFYING", "CANCELLING"};
  static constexpr std::array<std::string_view, 2> kReturning = {"HOST_RETURNING", "CANCELLING"};
  const auto within = [phase](const auto& phases) {
    return std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  switch (state) {
    case JobState::active: return within(kActive);
    case JobState::verifying: return within(kVerifying);
    case JobState::returning: return within(kReturning);
    default: return false;
  }
}

// The sample's phase must match the job's state. Within one phase the total is fixed and the
// completed count may stand still but not fall: after 600 of 1000, another 600 of 1000 fits, while
// 500 of 1000 or 700 of 1200 does not. When the phase changes from writer to verifier the
// comparison is skipped, so the count may start again from a low value.
bool progressFits(const JobRecord& job, const JobProgress& value) {
  using CarrierProgress::Phase;
  const std::optional<CarrierProgress::Sample> sample = CarrierProgress::Sample::judged(value);
  if (!sample || sample->phase != (job.state == JobState::active ? Phase::writer : Phase::verifier)) return false;
  if (job.progress && job.progress->phase == value.phase) {
    return value.totalBytes == job.progress->totalBytes && value.completedBytes >= job.progress->completedBytes;
  }
  return true;
}

}  // namespace

// Takes a job from active to verifying. The job stays in `active_`, so its execution slot remains
// taken until its return is accepted.
SchedulerAnswer SerialScheduler::writerFinished(const CallbackKey& key, std::uint64_t sequence,
                                                const WriterBarrier& proof, double now) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = callback(key, sequence, {JobState::active});
  if (!i || !active_.contains(*i)) return {};
  // The sequence number is not used up by a refused barrier. With `lastSequence` at 4, a refused
  // barrier numbered 5 leaves 5 as the number the job's next event must carry.
  if (!proof.valid()) return {false, stop(Outcome::failed, kWriterBarrierRejected, *i, now)};
  records_[*i].lastSequence = sequence;
  records_[*i].state = JobState::verifying;
  return {true, {action(kStartVerifierAction, *i)}};
}

// Success is recorded here, before the target is returned, and is not final: a batch stop that
// comes before the release overwrites it. While it stands, `returnMatches` demands a success
// report.
SchedulerAnswer SerialScheduler::verified(const CallbackKey& key, std::uint64_t sequence,
                                          const VerificationProof& proof, double now) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = callback(key, sequence, {JobState::verifying});
  if (!i || !active_.contains(*i)) return {};
  if (!proof.valid()) return {false, stop(Outcome::failed, kVerifyProofRejected, *i, now)};
  JobRecord& job = records_[*i];
  job.lastSequence = sequence;
  job.outcome = Outcome::success;
  job.state = JobState::returning;
  return {true, {action(kReturnTargetAction, *i)}};
}

// A call without a value only advances the sequence number. A value that does not fit changes
// neither the stored progress nor the number, so the same number can be sent again.
bool SerialScheduler::progress(const CallbackKey& key, std::uint64_t sequence,
                               const std::optional<JobProgress>& value) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = callback(key, sequence, {JobState::active, JobState::verifying});
  if (!i || !active_.contains(*i)) return false;
  JobRecord& job = records_[*i];
  if (value) {
    if (!progressFits(job, *value)) {
      // `callback` has already let this event through, so the refusal has to be counted here.
      ++rejected_;
      return false;
    }
    job.progress = *value;
  }
  job.lastSequence = sequence;
  return true;
}

// Stage reports carry no sequence number; only the job's state and its last phase decide. A job
// that has reached COPYING cannot go back to FORMATTING, which drops a late report of the earlier
// phase.
bool SerialScheduler::stage(const CallbackKey& key, std::string_view phase) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = index(key);
  const bool admitted = i && phaseAllowed(records_[*i].state, phase) &&
                        !(records_[*i].nativePhase == "COPYING" && phase == "FORMATTING");
  if (!admitted) {
    ++rejected_;
    return false;
  }
  records_[*i].nativePhase = std::string(phase);
  return true;
}

SchedulerAnswer SerialScheduler::failed(const CallbackKey& key, std::uint64_t sequence, std::string_view reason,
                                        FailureScope scope, double now) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i =
      callback(key, sequence, {JobState::active, JobState::verifying, JobState::returning});
  if (!i || !active_.contains(*i)) return {};
  // The number is taken before the stop, so the return that follows this failure carries the next
  // one.
  records_[*i].lastSequence = sequence;
  // A failure stays with its target only in a parallel batch. In a serial batch later jobs depend
  // on the earlier ones ending cleanly, so even a target failure stops the whole batch.
  if (scope == FailureScope::target && execution_ == BatchExecutionPolicy::parallel) {
    return {true, stopTarget(Outcome::failed, reason, *i, now)};
  }
  return {true, stop(Outcome::failed, reason, *i, now)};
}

SchedulerAnswer SerialScheduler::failed(const CallbackKey& key, std::uint64_t sequence, std::string_view reason,
                                        double now) {
  return failed(key, sequence, reason, FailureScope::shared, now);
}

// Unlike `failed`, this needs neither a sequence number nor a running job: a captured or waiting
// job can be invalidated too. Jobs already released, ended or in recovery are refused and counted.
std::vector<SchedulerAction> SerialScheduler::invalidated(const CallbackKey& key, std::string_view reason,
                                                          FailureScope scope, double now) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = index(key);
  const bool admitted = i && !records_[*i].resourcesReleased && !isTerminal(records_[*i].state) &&
                        records_[*i].state != JobState::recoveryRequired;
  if (!admitted) {
    ++rejected_;
    return {};
  }
  // The target's release was already asked for; what comes now is the
  // native side saying that release went wrong. No return proof will follow,
  // so after the stop the job must stand in recovery, not wait in
  // `returning` for an event that cannot come.
  const bool returnWasUnderway = records_[*i].state == JobState::returning;
  Actions actions = scope == FailureScope::target && execution_ == BatchExecutionPolicy::parallel
                        ? stopTarget(Outcome::failed, reason, *i, now)
                        : stop(Outcome::failed, reason, *i, now);
  // This has to follow the stop. Were the job put in recovery first, `stopTarget`, and in a serial
  // batch `stop` as well, would return at once without asking for any release.
  if (returnWasUnderway) blockRecovery(*i, reason);
  return actions;
}

std::vector<SchedulerAction> SerialScheduler::invalidated(const CallbackKey& key, std::string_view reason,
                                                          double now) {
  return invalidated(key, reason, FailureScope::shared, now);
}

// The lowest active job is named as the cause and gets the cancel reason; the others get the
// reason for a stopped queue. With no job active there is no cause. Before any capture, the jobs
// hold no handle, so the batch settles within this call.
std::vector<SchedulerAction> SerialScheduler::cancel(double now) {
  const std::lock_guard guard(lock_);
  if (batchStoppedOrSettled()) return {};
  return stop(Outcome::cancelled, kBatchCancelReason, lowestActive(), now);
}

void SerialScheduler::recoveryBlocked(const CallbackKey& key, std::string_view reason) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = index(key);
  if (!i || records_[*i].settled()) {
    ++rejected_;
    return;
  }
  blockRecovery(*i, reason);
}

// Runs under the caller's lock. The outcome becomes failed even if the job had been verified, so a
// report that comes with a later return must say failed too. The job is not taken out of
// `active_`; only an accepted return or the end of the batch does that.
void SerialScheduler::blockRecovery(std::size_t index, std::string_view reason) {
  JobRecord& job = records_[index];
  job.state = JobState::recoveryRequired;
  job.outcome = Outcome::failed;
  job.reason = std::string(reason);
  if (execution_ == BatchExecutionPolicy::serial) {
    state_ = BatchState::recoveryRequired;
  } else {
    // Nothing else may come to settle the batch when this was the last job
    // in flight, so the batch must show its recovery now.
    enterRecoveryIfOnlyRecoveryRemains();
  }
}

std::vector<SchedulerAction> SerialScheduler::cancelTarget(const CallbackKey& key, double now) {
  const std::lock_guard guard(lock_);
  const std::optional<std::size_t> i = index(key);
  const bool admitted =
      i && !records_[*i].settled() &&
      (records_[*i].state == JobState::waiting || records_[*i].state == JobState::active ||
       records_[*i].state == JobState::verifying) &&
      (state_ == BatchState::ready || state_ == BatchState::running);
  if (!admitted) {
    ++rejected_;
    return {};
  }
  JobRecord& job = records_[*i];
  if (execution_ == BatchExecutionPolicy::serial && job.state == JobState::waiting) {
    // A serial batch of one job has no other job to go on with, so its waiting job cannot be
    // cancelled singly; `cancel` ends such a batch.
    if (records_.size() < 2) {
      ++rejected_;
      return {};
    }
    // The waiting job is only marked, and `activate` cancels it when its turn comes. If job 2 of 3
    // is cancelled while job 1 runs, job 2 is later released without starting, and job 3 can start
    // once that return has settled.
    job.cancelPending = true;
    job.reason = std::string(kTargetCancelReason);
    return {};
  }
  return stopTarget(Outcome::cancelled, kTargetCancelReason, *i, now);
}

// Checks that the proof belongs to this job's own handle and kind, and that its receipt has not
// already settled another return.
bool SerialScheduler::returnMatches(const JobRecord& job, const ReturnProof& proof,
                                    const std::optional<ReportReference>& report) const {
  if (!proof.valid() || !job.handleId || proof.handleId != *job.handleId || proof.kind != job.spec.target.kind ||
      proof.receiptId.empty() || returnReceipts_.contains(proof.receiptId)) {
    return false;
  }
  // A successful job needs a report with an artifact. Any other job may return without one, but a
  // report that does come must agree: a cancelled job with a success report is refused.
  if (job.outcome == Outcome::success &&
      (!report || report->operationId != job.spec.operationId || report->result != Outcome::success ||
       report->artifactId.empty())) {
    return false;
  }
  return !report || (report->operationId == job.spec.operationId && job.outcome == report->result);
}

ReturnDisposition SerialScheduler::returned(const CallbackKey& key, std::uint64_t sequence,
                                            const ReturnProof& proof, const std::optional<ReportReference>& report,
                                            double now) {
  const std::lock_guard guard(lock_);
  // Jobs in recovery are let in as well, so a good proof that arrives late can still settle them.
  const std::optional<std::size_t> i = callback(key, sequence, {JobState::returning, JobState::recoveryRequired});
  if (!i) return {};
  if (returnMatches(records_[*i], proof, report)) {
    JobRecord& job = records_[*i];
    // The receipt is used up only on acceptance. A refused proof leaves both its receipt and the
    // sequence number free for another try.
    returnReceipts_.insert(proof.receiptId);
    job.lastSequence = sequence;
    job.resourcesReleased = true;
    job.durableReturn = true;
    job.endedAt = now;
    job.report = report;
    job.state = terminalState(job.outcome.value_or(Outcome::failed));
    // Frees the execution slot for the next `activate`. Erasing does nothing for a job that was
    // stopped before it ever ran.
    active_.erase(*i);
    finishIfSettled(now);
    return {true, {}};
  }
  Actions actions;
  if (execution_ == BatchExecutionPolicy::serial) {
    // The stop must run before the batch state is set, because `stop` returns no actions once the
    // batch is in recovery.
    actions = stop(Outcome::failed, kHostReturnOrReportRejected, *i, now);
    state_ = BatchState::recoveryRequired;
  }
  JobRecord& job = records_[*i];
  // Set after the stop, which would have moved the job to `returning`. In a parallel batch the
  // outcome is left alone, so a verified job can still return as a success.
  job.state = JobState::recoveryRequired;
  job.reason = std::string(kHostReturnOrReportRejected);
  if (execution_ == BatchExecutionPolicy::parallel) enterRecoveryIfOnlyRecoveryRemains();
  return {false, std::move(actions)};
}

// Only a time past the deadline counts: with a deadline of 100, 100 does nothing and 100.5 stops
// the batch. Once the batch has settled, `authorization_` is empty and the call has no effect.
std::vector<SchedulerAction> SerialScheduler::deadline(double now) {
  const std::lock_guard guard(lock_);
  if (!authorization_ || !(now > authorization_->executionDeadline)) return {};
  return stop(Outcome::failed, kBatchExecutionDeadline, lowestActive(), now);
}

}  // namespace morve

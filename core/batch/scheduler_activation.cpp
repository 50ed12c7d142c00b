// Activation of the next waiting job, and the two stops every other
// operation uses to end work: the stop of the whole batch and the stop of
// one target. The stops run inside the caller's lock and take none.
#include <cmath>

#include "core/batch/serial_scheduler.h"

namespace morve {

namespace {

bool isRunning(JobState state) { return state == JobState::active || state == JobState::verifying; }

}  // namespace

std::vector<SchedulerAction> SerialScheduler::activate(const TargetIdentity& observation,
                                                       std::string_view providerEpoch, double now) {
  const std::lock_guard guard(lock_);
  const bool slotFree = (state_ == BatchState::ready || state_ == BatchState::running) &&
                        active_.size() < static_cast<std::size_t>(maxActiveJobs(execution_)) && authorization_;
  if (!slotFree) throw SchedulerError(SchedulerErrorCode::noExecutionSlot);
  std::optional<std::size_t> next;
  for (std::size_t i = 0; i < records_.size() && !next; ++i) {
    if (records_[i].state == JobState::waiting) next = i;
  }
  if (!next) throw SchedulerError(SchedulerErrorCode::noExecutionSlot);
  const std::size_t i = *next;

  if (!bindingHolds(i, observation, providerEpoch, now)) {
    return stop(Outcome::failed, kPreActivationBindingOrDeadline, i, now);
  }
  JobRecord& job = records_[i];
  if (execution_ == BatchExecutionPolicy::serial && job.cancelPending == true) {
    job.cancelledBeforeStart = true;
    return stopTarget(Outcome::cancelled, kTargetCancelReason, i, now);
  }
  job.state = JobState::active;
  job.consumed = true;
  job.startedAt = now;
  active_.insert(i);
  state_ = BatchState::running;
  return {action(kStartGoldenAction, i)};
}

bool SerialScheduler::bindingHolds(std::size_t index, const TargetIdentity& observation,
                                   std::string_view providerEpoch, double now) const {
  // A time that is not finite fails here: it would otherwise pass the
  // deadline as minus infinity and be recorded as the job's start.
  if (!std::isfinite(now) || !(authorization_->executionDeadline >= now)) return false;
  if (providerEpoch != authorization_->providerEpoch) return false;
  if (observation != spec_.jobs[index].target) return false;
  if (records_[index].consumed) return false;
  return execution_ == BatchExecutionPolicy::parallel || earlierJobsEndedCleanly(index);
}

bool SerialScheduler::earlierJobsEndedCleanly(std::size_t index) const {
  for (std::size_t j = 0; j < index; ++j) {
    const JobRecord& earlier = records_[j];
    const bool clean = earlier.state == JobState::complete ||
                       (earlier.state == JobState::cancelled && earlier.reason == kTargetCancelReason);
    if (!earlier.settled() || !clean) return false;
  }
  return true;
}

bool SerialScheduler::batchStoppedOrSettled() const {
  return state_ == BatchState::stopping || state_ == BatchState::recoveryRequired || isTerminal(state_);
}

std::vector<SchedulerAction> SerialScheduler::stop(Outcome outcome, std::string_view reason,
                                                   std::optional<std::size_t> cause, double now) {
  if (batchStoppedOrSettled()) return {};
  stoppedOutcome_ = outcome;
  state_ = BatchState::stopping;
  Actions actions;
  for (std::size_t j = 0; j < records_.size(); ++j) {
    JobRecord& job = records_[j];
    if (job.resourcesReleased) continue;
    if (job.state == JobState::recoveryRequired && job.handleId) {
      // Its return has already failed or been refused: putting it back to
      // `returning` would leave the stopping batch waiting for a proof that
      // may never come. It keeps its recovery facts; its release is asked
      // for again in case none went out.
      actions.push_back(action(kReleaseCaptureAction, j));
      continue;
    }
    const bool running = isRunning(job.state);
    if (cause == j) {
      job.outcome = outcome;
      job.reason = std::string(reason);
    } else {
      job.outcome = job.consumed ? Outcome::cancelled : Outcome::skipped;
      job.reason = std::string(kStopRemainingQueue);
    }
    if (running) actions.push_back(action(kCancelGoldenAction, j));
    if (job.handleId) {
      job.state = JobState::returning;
      actions.push_back(action(kReleaseCaptureAction, j));
    } else {
      settleAtOnce(j, now);
    }
  }
  finishIfSettled(now);
  return actions;
}

std::vector<SchedulerAction> SerialScheduler::stopTarget(Outcome outcome, std::string_view reason,
                                                         std::size_t index, double now) {
  JobRecord& job = records_[index];
  if (job.resourcesReleased || job.state == JobState::recoveryRequired) return {};
  const bool running = isRunning(job.state);
  job.outcome = outcome;
  job.reason = std::string(reason);
  if (job.handleId) {
    job.state = JobState::returning;
    Actions actions;
    if (running) actions.push_back(action(kCancelGoldenAction, index));
    actions.push_back(action(kReleaseCaptureAction, index));
    return actions;
  }
  settleAtOnce(index, now);
  finishIfSettled(now);
  return {};
}

// A job that holds no capture has nothing to return: it settles on the spot.
void SerialScheduler::settleAtOnce(std::size_t index, double now) {
  JobRecord& job = records_[index];
  job.resourcesReleased = true;
  job.durableReturn = true;
  job.state = terminalState(*job.outcome);
  job.endedAt = now;
}

}  // namespace morve

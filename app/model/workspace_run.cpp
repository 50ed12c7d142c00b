/*
 * Keeps the state of a run: its phase, progress, target rows, last result, cancel requests and the
 * stop alerts. It does no I/O and reads no clock; callers pass in the time and the outside
 * conditions. A stop goes from askCancel, which starts the wait, through presentStopWait to
 * answerStopWait, which returns what the caller has to do next. Methods that return bool mostly
 * tell whether anything changed.
 */
#include "app/model/workspace_run.h"

namespace morve::app {

WorkspaceRun::StopWaitAlert WorkspaceRun::stopWaitAlertFor(bool uncertain, const std::string& token) {
  return uncertain ? StopWaitAlert{true, token, "communicationWaitTitle", "communicationWaitBody",
                                   "communicationRecheck", "stopForce"}
                   : StopWaitAlert{false, token, "stopWaitTitle", "stopWaitBody", "stopContinue", "stopForce"};
}

bool WorkspaceRun::stopUnresolved(bool busy, bool recoveryBlocked, bool finalStopRequiresRestart) const {
  if (finalStopRequiresRestart) return false;
  if (!busy && !recoveryBlocked) return false;
  // Having no result yet counts as unresolved; only a result with its resource recovery complete
  // settles it.
  return !lastResult_ || !lastResult_->resourceRecoveryComplete;
}

bool WorkspaceRun::recoverySignalled() const {
  return inPhase(runner_phase::Id::recoveryPending) || (lastResult_ && lastResult_->notes.recovery == true) ||
         closureTimedOut();
}

bool WorkspaceRun::closureTimedOut() const {
  return lastResult_ && lastResult_->notes.closureTimedOut == true;
}

WorkspaceRun::StopAnswer WorkspaceRun::answerStopWait(AlertButton button, bool uncertaintyStands, bool unresolved,
                                                      double now, double stopWaitWindow) {
  if (!stopWaitAlert_) return StopAnswer::none;
  const StopWaitAlert alert = *stopWaitAlert_;
  // Taken down before the answer is judged, so each alert is answered once and a second click gets
  // none.
  stopWaitAlert_.reset();
  if (alert.uncertain) {
    if (!uncertaintyStands) return StopAnswer::none;
    if (button == AlertButton::first) return StopAnswer::recheckCommunication;
    if (button != AlertButton::second) return StopAnswer::none;
    // Backdated by the whole window: with now 100 and a window of 30 the wait starts at 70, so the
    // window has already run out.
    cancelWait_.begin(now - stopWaitWindow, false);
    return StopAnswer::force;
  }
  // The answer counts only for the wait the alert was shown for. The current token is compared in
  // upper case, so presentStopWait needs an upper-case token here.
  const bool standing = cancelWait_.token() && cancelWait_.token()->uppercase() == alert.token &&
                        cancelWait_.mayEscalate(now, unresolved);
  if (!standing) return StopAnswer::none;
  if (button == AlertButton::second) return StopAnswer::force;
  if (button != AlertButton::first) return StopAnswer::none;
  cancelWait_.begin(now, false);
  return StopAnswer::keepWaiting;
}

void WorkspaceRun::enterPhase(runner_phase::Id phase) {
  // Entering the same phase again keeps the progress shown; a real change drops it, as it belonged
  // to the phase before.
  if (phase == phase_) return;
  liveProgress_.reset();
  phase_ = phase;
}

void WorkspaceRun::showProgress(std::optional<RunnerMessages::LiveProgress> progress) { liveProgress_ = std::move(progress); }

bool WorkspaceRun::showWaiting(const RunWait& wait) {
  if (wait == waiting_) return false;
  waiting_ = wait;
  return true;
}

void WorkspaceRun::quiet() {
  liveProgress_.reset();
  waiting_ = {};
}

void WorkspaceRun::settle(runner_phase::Id phase) {
  // Set directly, not through enterPhase, because progress and waiting must be cleared even when
  // the phase stays the same.
  phase_ = phase;
  quiet();
}

void WorkspaceRun::beginJob(JobExecution execution) {
  targetCancelRequests_.clear();
  execution_ = execution;
  cancelWait_.resolved();
  stopWaitAlert_.reset();
}

bool WorkspaceRun::showRows(const TargetRows& rows) {
  if (sameTargetPresentation(rows, targetRows_)) return false;
  targetRows_ = rows;
  return true;
}

void WorkspaceRun::clearTargets() {
  execution_ = JobExecution::serial;
  targetRows_.clear();
  targetCancelRequests_.clear();
}

bool WorkspaceRun::askCancel(double now) {
  // A repeated request leaves the wait's start alone: asked at 10 and again at 20, it still counts
  // from 10.
  if (cancelRequested_) return false;
  cancelWait_.begin(now, true);
  cancelRequested_ = true;
  return true;
}

// Starts no wait, unlike askCancel. Until cancelAnswered, keepResult or abandon lowers the flag,
// askCancel and askTargetCancel return false.
void WorkspaceRun::askForcedStop() { cancelRequested_ = true; }

void WorkspaceRun::cancelAnswered() { cancelRequested_ = false; }

bool WorkspaceRun::askTargetCancel(const std::string& id) {
  if (cancelRequested_) return false;
  // False for an id already asked for; targetCancelRefused removes it, so that the target can be
  // asked again.
  return targetCancelRequests_.insert(id).second;
}

void WorkspaceRun::targetCancelRefused(const std::string& id) { targetCancelRequests_.erase(id); }

void WorkspaceRun::keepResult(RunnerMessages::JobResult result) {
  lastResult_ = std::move(result);
  cancelRequested_ = false;
}

void WorkspaceRun::dropResult() { lastResult_.reset(); }

void WorkspaceRun::awaitCancelAcknowledgement(bool awaiting) { awaitingCancelAcknowledgement_ = awaiting; }

bool WorkspaceRun::acknowledgeCancel() {
  // An acknowledgement nobody awaits must not push the current phase back to idle.
  if (!awaitingCancelAcknowledgement_) return false;
  awaitingCancelAcknowledgement_ = false;
  settle(runner_phase::Id::idle);
  return true;
}

// Unlike acknowledgeCancel this needs no pending acknowledgement and also forgets the last result;
// target rows and alerts stay.
void WorkspaceRun::abandon() {
  awaitingCancelAcknowledgement_ = false;
  cancelRequested_ = false;
  lastResult_.reset();
  settle(runner_phase::Id::idle);
}

void WorkspaceRun::presentStopWait(bool uncertain, const std::string& token) {
  stopWaitAlert_ = stopWaitAlertFor(uncertain, token);
}

void WorkspaceRun::dismissStopWait() { stopWaitAlert_.reset(); }

bool WorkspaceRun::answerFinalStop(bool quit) {
  if (!finalStopAlert_) return false;
  finalStopAlert_.reset();
  // Granted only while the alert stood, and not withdrawn by a later answer without quit.
  if (quit) permitQuitAfterStop_ = true;
  return true;
}

}  // namespace morve::app

// The run of a job as the workspace keeps it: the live phase and progress,
// the execution it runs in, the per-target rows and the cancels asked for
// each, the stop asked for and its acknowledgement, the last result, and
// the wait for a stop to wind down with the alerts that offer to force it
// and tell that it was forced.
//
// The state is changed only by the events below, each keeping the run's
// rules; the workspace tells the views of every change.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/model/target_progress.h"
#include "app/model/workspace_service.h"
#include "app/system/distribution_cancel_wait.h"
#include "core/model/runner_phase.h"
#include "core/protocol/live_progress.h"
#include "core/protocol/runner_messages.h"

namespace morve::app {

// A wait of the running append: the runner's sentence, and the same wait
// told apart (its kind and seconds) when the runner tells it so.
struct RunWait {
  std::string words;
  std::optional<RunnerMessages::LiveWait> toldApart;
  bool operator==(const RunWait&) const = default;
};

using RunnerMessages::JobExecution;
using RunnerMessages::JobOperation;

class WorkspaceRun {
 public:
  // What the stop-wait alert shows; the window draws it and answers it.
  struct StopWaitAlert {
    // Raised while the runner's connection is uncertain (else for a stop
    // that does not wind down); `token` names the situation it was raised for.
    bool uncertain = false;
    std::string token;
    std::string titleKey;
    std::string bodyKey;
    std::string firstButtonKey;
    std::string secondButtonKey;
    bool operator==(const StopWaitAlert&) const = default;
  };
  // The alert after a forced stop.
  struct FinalStopAlert {
    bool confirmed = false;
    std::string titleKey;
    std::string body;
    bool operator==(const FinalStopAlert&) const = default;
  };
  // What the workspace does for an answer to the stop-wait alert.
  enum class StopAnswer { none, recheckCommunication, force, keepWaiting };

  explicit WorkspaceRun(DistributionCancelLimits limits) : cancelWait_(limits) {}

  static StopWaitAlert stopWaitAlertFor(bool uncertain, const std::string& token);

  // The stop is not over while a job or its recovery holds on and the last
  // result does not say its resources were recovered; after a forced stop
  // that needs a restart, nothing is waited for any more.
  bool stopUnresolved(bool busy, bool recoveryBlocked, bool finalStopRequiresRestart) const;
  // The runner says the job is recovering or its closure timed out.
  bool recoverySignalled() const;
  bool closureTimedOut() const;

  // Takes the shown stop-wait alert down and judges `button` against the
  // situation that raised it: a stale alert asks for nothing.
  // `uncertaintyStands`: the connection is still uncertain for the same
  // request. Forcing out of an uncertain connection backdates the wait by
  // `stopWaitWindow`, so that an unresolved stop may be forced at once;
  // waiting on starts the wait again.
  StopAnswer answerStopWait(AlertButton button, bool uncertaintyStands, bool unresolved, double now,
                            double stopWaitWindow);

  // The phase and what is live in it. A phase other than the one shown
  // drops the live progress, which belongs to the phase it was read in.
  void enterPhase(runner_phase::Id phase);
  void showProgress(std::optional<RunnerMessages::LiveProgress> progress);
  // Whether the shown wait changed.
  bool showWaiting(const RunWait& wait);
  // A wait told only in the runner's words.
  bool showWaiting(const std::string& words) {
    RunWait wait;
    wait.words = words;
    return showWaiting(wait);
  }
  // Nothing live: no progress, no wait.
  void quiet();
  // `phase` with nothing live.
  void settle(runner_phase::Id phase);

  // A job begins with `execution`: no target cancel asked, no earlier
  // stop's wait or alert left.
  void beginJob(JobExecution execution);
  // The rows shown for the job's targets; whether they changed.
  bool showRows(const TargetRows& rows);
  // No rows, no target cancels, and the next job serial until it begins.
  void clearTargets();

  // The user's cancel of the whole job: asked once, and its wait begins at
  // `now`; false while one is asked already.
  bool askCancel(double now);
  // The forced stop counts as a cancel asked, without a wait of its own.
  void askForcedStop();
  // The job's answer to a cancel, or its end: no cancel is asked any more.
  void cancelAnswered();
  // The cancel of one target's row `id`: false while it is asked already
  // or the whole job's cancel is.
  bool askTargetCancel(const std::string& id);
  // The runner refused the cancel of row `id`: it may be asked again.
  void targetCancelRefused(const std::string& id);

  // The job's result; keeping one answers any cancel asked.
  void keepResult(RunnerMessages::JobResult result);
  void dropResult();
  // A result told as cancelled waits for the user's acknowledgement.
  void awaitCancelAcknowledgement(bool awaiting);
  // The user acknowledged it: back to preparing with nothing live; false
  // when nothing waited.
  bool acknowledgeCancel();
  // Back to preparing with nothing of the job left: no cancel asked or
  // awaiting acknowledgement, no result, nothing live.
  void abandon();

  // The stop wait: its begin, the cleanup milestones it counts as
  // progress, and its end.
  void beginCancelWait(double now, bool normal) { cancelWait_.begin(now, normal); }
  void observeCleanup(const std::map<std::string, int>& milestones, double now) {
    cancelWait_.observe(milestones, now);
  }
  void stopResolved() { cancelWait_.resolved(); }
  // The stop-wait alert raised for `token`, and taken down.
  void presentStopWait(bool uncertain, const std::string& token);
  void dismissStopWait();
  // The alert after a forced stop, and its answer: the close button
  // (`quit`) lets a later quit end the application at once. False when no
  // alert was shown.
  void presentFinalStop(FinalStopAlert alert) { finalStopAlert_ = std::move(alert); }
  bool answerFinalStop(bool quit);

  runner_phase::Id phase() const { return phase_; }
  bool inPhase(runner_phase::Id phase) const { return phase_ == phase; }
  JobExecution execution() const { return execution_; }
  const std::optional<RunnerMessages::LiveProgress>& liveProgress() const { return liveProgress_; }
  // What the running append waits for and for how long at most, in the
  // runner's words; empty while nothing is waited for.
  const std::string& waiting() const { return waiting_.words; }
  const RunWait& wait() const { return waiting_; }
  // The job's result as read where it arrived, its rows read as the window
  // takes them.
  const std::optional<RunnerMessages::JobResult>& lastResult() const { return lastResult_; }
  const TargetRows& targetRows() const { return targetRows_; }
  const std::set<std::string>& targetCancelRequests() const { return targetCancelRequests_; }
  bool cancelRequested() const { return cancelRequested_; }
  bool awaitingCancelAcknowledgement() const { return awaitingCancelAcknowledgement_; }
  const DistributionCancelWait& cancelWait() const { return cancelWait_; }
  const std::optional<StopWaitAlert>& stopWaitAlert() const { return stopWaitAlert_; }
  bool stopAlertPresented() const { return stopWaitAlert_.has_value(); }
  const std::optional<FinalStopAlert>& finalStopAlert() const { return finalStopAlert_; }
  bool permitQuitAfterStop() const { return permitQuitAfterStop_; }

 private:
  runner_phase::Id phase_ = runner_phase::Id::idle;
  JobExecution execution_ = JobExecution::serial;
  std::optional<RunnerMessages::LiveProgress> liveProgress_;
  RunWait waiting_;
  std::optional<RunnerMessages::JobResult> lastResult_;
  TargetRows targetRows_;
  std::set<std::string> targetCancelRequests_;
  bool cancelRequested_ = false;
  bool awaitingCancelAcknowledgement_ = false;
  DistributionCancelWait cancelWait_;
  std::optional<StopWaitAlert> stopWaitAlert_;
  std::optional<FinalStopAlert> finalStopAlert_;
  bool permitQuitAfterStop_ = false;
};

}  // namespace morve::app

// The end of work: the stop wait and its alert, the forced stop's final
// alert, and the quit sequence that lets the application end only once no
// job, runner or source folder is left in an uncertain state.
#include <QPointer>
#include <QTimer>

#include "app/model/canonical_workspace.h"
#include "app/model/runner_json.h"

namespace morve::app {

using Json = nlohmann::json;

// Stop wait ------------------------------------------------------------------

bool CanonicalWorkspace::stopStillUnresolved() const {
  return run_.stopUnresolved(busy_, recoveryBlocked_, finalStopRequiresRestart_);
}

void CanonicalWorkspace::observeStopWait() {
  if (finalStopRequiresRestart_) return;
  if (workspaceConnectionUncertain_) {
    if (communicationShouldWarn(now()) && !run_.stopAlertPresented()) presentStopWait();
    return;
  }
  if (!stopStillUnresolved()) {
    run_.stopResolved();
    dismissResolvedStopAlert();
    return;
  }
  if (!run_.cancelWait().token() && run_.recoverySignalled()) run_.beginCancelWait(now(), false);
  if (run_.cancelWait().mayEscalate(now(), stopStillUnresolved())) {
    if (!run_.stopAlertPresented() && !finalStopInProgress_) presentStopWait();
  } else {
    dismissResolvedStopAlert();
  }
}

void CanonicalWorkspace::presentStopWait() {
  const bool uncertain = workspaceConnectionUncertain_;
  std::optional<std::string> token;
  if (uncertain) {
    if (communicationPending_) token = communicationPending_->requestID;
    if (!communicationShouldWarn(now())) return;
  } else {
    if (run_.cancelWait().token()) token = run_.cancelWait().token()->uppercase();
    if (!run_.cancelWait().mayEscalate(now(), stopStillUnresolved())) return;
  }
  if (!token) return;
  run_.presentStopWait(uncertain, *token);
  emit changed();
}

void CanonicalWorkspace::dismissResolvedStopAlert() {
  if (!run_.stopWaitAlert()) return;
  run_.dismissStopWait();
  emit changed();
}

// The answer is judged against the situation that raised the alert: a
// stale one only clears the alert.
void CanonicalWorkspace::answerStopWait(AlertResponse response) {
  if (!run_.stopWaitAlert()) return;
  const bool uncertaintyStands = workspaceConnectionUncertain_ && communicationPending_ &&
                                 communicationPending_->requestID == run_.stopWaitAlert()->token &&
                                 !finalStopRequiresRestart_;
  const WorkspaceRun::StopAnswer answer = run_.answerStopWait(response, uncertaintyStands, stopStillUnresolved(), now(),
                                                              options_.cancelLimits.stopWaitWindow);
  emit changed();
  using StopAnswer = WorkspaceRun::StopAnswer;
  if (answer == StopAnswer::recheckCommunication) return recheckCommunication();
  if (answer == StopAnswer::force) return forceStop();
  if (answer == StopAnswer::keepWaiting) sendStopRecheck();
}

// The person chose to wait on: the recheck goes out after the request in
// flight, while the stop still has not closed in time.
void CanonicalWorkspace::sendStopRecheck() {
  if (holdGesture([this] { sendStopRecheck(); })) return;
  if (run_.closureTimedOut()) request(RunnerMessages::RecheckStop{});
}

void CanonicalWorkspace::answerFinalStopAlert(AlertResponse response) {
  if (!run_.answerFinalStop(response == AlertResponse::first)) return;
  emit changed();
  if (response != AlertResponse::first) return;
  emit terminationRequested();
}

// Quit sequence --------------------------------------------------------------

struct CanonicalWorkspace::QuitRun {
  enum class Stage { inspections, request, job };
  std::function<void(bool)> done;
  double deadline = 0;
  Stage stage = Stage::inspections;
};

void CanonicalWorkspace::waitForIdleSourceRefresh(double seconds, std::function<void(bool)> done) {
  const double deadline = now() + seconds;
  QPointer<CanonicalWorkspace> self(this);
  auto check = std::make_shared<std::function<void()>>();
  // The pending step holds the check; the check itself only a weak hold,
  // so the two never keep each other alive.
  *check = [this, self, deadline, done, weak = std::weak_ptr(check)] {
    if (!self) return;
    if (!idleSourceRefreshInProgress()) return done(deadline >= now());
    if (deadline <= now()) return done(false);
    if (const auto again = weak.lock()) after(options_.requestStep, [again] { (*again)(); });
  };
  (*check)();
}

void CanonicalWorkspace::prepareForQuit(std::function<void(bool)> done) {
  if (run_.permitQuitAfterStop()) return done(true);
  if (quitting_) return done(false);
  publish(quitting_, true);
  service_.dropAdmission();
  emit changed();
  auto run = std::make_shared<QuitRun>();
  run->done = std::move(done);
  run->deadline = now() + options_.quitLimitSeconds;
  pendingSourceRefreshStart_.reset();
  publish(awaitingSourceRefreshForStart_, false);
  // From now on the link's waits on an inert runner end early.
  if (pipe_) pipe_->quitSignal()->set(true);
  waitForIdleSourceRefresh(options_.quitRefreshWaitSeconds, [this, run](bool ended) {
    if (!ended) {
      publish(diagnostic_, std::optional<std::string>(text("sourceRefreshTimeout")));
      return finishQuit(run, false);
    }
    quitStep(run);
  });
}

void CanonicalWorkspace::quitStep(const std::shared_ptr<QuitRun>& run) {
  using Stage = QuitRun::Stage;
  const auto again = [this, run](std::chrono::milliseconds pause) {
    after(pause, [this, run] { quitStep(run); });
  };
  if (run->stage == Stage::inspections) {
    if (targetWatch_.pendingInspections() > 0) {
      if (run->deadline <= now()) return quitTimeout(run);
      publish(status_, text("releasingMedia"));
      return again(options_.quitStep);
    }
    run->stage = Stage::request;
  }
  if (run->stage == Stage::request) {
    if (requesting_) {
      if (run->deadline <= now()) return quitTimeout(run);
      return again(options_.requestStep);
    }
    run->stage = Stage::job;
    if (busy_) cancel();
  }
  if (busy_ || requesting_) {
    if (run->deadline <= now()) return quitTimeout(run);
    if (busy_ && !requesting_) poll();
    return again(options_.quitStep);
  }
  quitCloseRunner(run);
}

void CanonicalWorkspace::quitCloseRunner(const std::shared_ptr<QuitRun>& run) {
  if (!pipe_) return quitRecover(run);
  const std::shared_ptr<WorkspacePipe> link = pipe_;
  onPipe(
      [link] {
        link->closeAndFinish();
        return Json();
      },
      [this, run, link](const Json&, std::exception_ptr error) {
        if (error) {
          publish(diagnostic_, std::optional<std::string>("NATIVE_STOP_UNCONFIRMED"));
          publish(status_, text("serviceStopUnconfirmed"));
          return finishQuit(run, false);
        }
        if (pipe_ == link) pipe_.reset();
        quitRecover(run);
      });
}

// The broker is asked to prove that no operation holds resources when a
// committed job may have reached it; off the main thread, as it blocks.
void CanonicalWorkspace::quitRecover(const std::shared_ptr<QuitRun>& run) {
  if (!targetOperationNeedsQuitQuery_) {
    folderAccess_.ownersDidClose();
    return finishQuit(run, true);
  }
  const auto recover = options_.recoverIdle;
  const double seconds = options_.quitRecoverySeconds;
  QPointer<CanonicalWorkspace> self(this);
  utility_.start([this, self, recover, seconds, run] {
    std::optional<std::string> failure;
    if (!recover) {
      failure = "NATIVE_STOP_UNCONFIRMED";
    } else {
      try {
        recover(seconds);
      } catch (const std::exception& error) {
        failure = error.what();
      } catch (...) {
        failure = "NATIVE_STOP_UNCONFIRMED";
      }
    }
    // The destructor waits for this task, so `this` still stands here.
    QMetaObject::invokeMethod(
        this,
        [this, self, failure, run] {
          if (!self) return;
          if (failure) {
            const std::string detail = AlphaStrings().format("finalizationFailedDetail", {*failure});
            publish(diagnostic_, std::optional<std::string>(detail));
            publish(status_, detail);
            return finishQuit(run, false);
          }
          folderAccess_.ownersDidClose();
          finishQuit(run, true);
        },
        Qt::QueuedConnection);
  });
}

void CanonicalWorkspace::quitTimeout(const std::shared_ptr<QuitRun>& run) {
  publish(diagnostic_, std::optional<std::string>());
  publish(status_, text("finalizationChecking"));
  observeStopWait();
  finishQuit(run, false);
}

void CanonicalWorkspace::finishQuit(const std::shared_ptr<QuitRun>& run, bool mayEnd) {
  publish(quitting_, false);
  run->done(mayEnd);
}

}  // namespace morve::app

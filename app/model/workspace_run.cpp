#include "app/model/workspace_run.h"

#include "app/model/runner_json.h"

namespace morve::app {

WorkspaceRun::StopWaitAlert WorkspaceRun::stopWaitAlertFor(bool uncertain, const std::string& token) {
  return uncertain ? StopWaitAlert{true, token, "communicationWaitTitle", "communicationWaitBody",
                                   "communicationRecheck", "stopForce"}
                   : StopWaitAlert{false, token, "stopWaitTitle", "stopWaitBody", "stopContinue", "stopForce"};
}

bool WorkspaceRun::stopUnresolved(bool busy, bool recoveryBlocked, bool finalStopRequiresRestart) const {
  if (finalStopRequiresRestart) return false;
  if (!busy && !recoveryBlocked) return false;
  if (lastResult) {
    if (const auto recovered = RunnerJson::flag(*lastResult, "resourceRecoveryComplete")) return !*recovered;
  }
  return true;
}

bool WorkspaceRun::recoverySignalled() const {
  return phase == "Recovery Pending" || (lastResult && RunnerJson::flag(*lastResult, "recovery") == true) ||
         closureTimedOut();
}

bool WorkspaceRun::closureTimedOut() const {
  return lastResult && RunnerJson::flag(*lastResult, "closureTimedOut") == true;
}

WorkspaceRun::StopAnswer WorkspaceRun::answerStopWait(AlertButton button, bool uncertaintyStands, bool unresolved,
                                                      double now, double stopWaitWindow) {
  if (!stopWaitAlert) return StopAnswer::none;
  const StopWaitAlert alert = *stopWaitAlert;
  stopWaitAlert.reset();
  stopAlertPresented = false;
  if (alert.uncertain) {
    if (!uncertaintyStands) return StopAnswer::none;
    if (button == AlertButton::first) return StopAnswer::recheckCommunication;
    if (button != AlertButton::second) return StopAnswer::none;
    cancelWait.begin(now - stopWaitWindow, false);
    return StopAnswer::force;
  }
  const bool standing = cancelWait.token() && cancelWait.token()->uppercase() == alert.token &&
                        cancelWait.mayEscalate(now, unresolved);
  if (!standing) return StopAnswer::none;
  if (button == AlertButton::second) return StopAnswer::force;
  if (button != AlertButton::first) return StopAnswer::none;
  cancelWait.begin(now, false);
  return StopAnswer::keepWaiting;
}

}  // namespace morve::app

// The run of a job as the workspace keeps it: the live phase and progress,
// the execution it runs in, the per-target rows and the cancels asked for
// each, the stop asked for and its acknowledgement, the last result, and
// the wait for a stop to wind down with the alerts that offer to force it
// and tell that it was forced.
//
// The workspace writes the state through its publish(), so that every
// change is announced to the views; the rules over it live here.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/model/target_progress.h"
#include "app/model/workspace_service.h"
#include "app/system/distribution_cancel_wait.h"

namespace morve::app {

class WorkspaceRun {
 public:
  using Json = nlohmann::json;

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

  explicit WorkspaceRun(DistributionCancelLimits limits) : cancelWait(limits) {}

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

  std::string phase = "PREP";
  std::string activeExecution = "Serial";
  std::optional<Json> liveProgress;
  // What the running append waits for and for how long at most, in the
  // runner's words; empty while nothing is waited for.
  std::string waiting;
  std::optional<Json> lastResult;
  TargetRows targetRows;
  std::set<std::string> targetCancelRequests;
  bool cancelRequested = false;
  bool awaitingCancelAcknowledgement = false;
  DistributionCancelWait cancelWait;
  std::optional<StopWaitAlert> stopWaitAlert;
  bool stopAlertPresented = false;
  std::optional<FinalStopAlert> finalStopAlert;
  // The final alert's close button: the quit then lets the application go at once.
  bool permitQuitAfterStop = false;
};

}  // namespace morve::app

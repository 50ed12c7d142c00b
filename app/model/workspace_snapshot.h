// The workspace's published state as the window reads it: the values the
// workspace publishes, typed, taken in one call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/runner_phase.h"
#include "core/protocol/live_progress.h"
#include "core/protocol/runner_messages.h"
#include "core/protocol/source_item.h"

namespace morve::app {

struct WorkspaceSnapshot {
  std::vector<RunnerMessages::SourceItem> items;
  RunnerMessages::JobOperation operation = RunnerMessages::JobOperation::morv;
  runner_phase::Id phase = runner_phase::Id::idle;
  // How the job under way (or the last one) runs its targets.
  RunnerMessages::JobExecution activeExecution = RunnerMessages::JobExecution::serial;
  // The counting phase's progress; none outside it.
  std::optional<RunnerMessages::LiveProgress> liveProgress;
  // The wait under way, in the runner's words; empty when none is.
  std::string waiting;
  // The same wait told apart, when the runner told it so.
  std::optional<RunnerMessages::LiveWait> wait;
  std::optional<RunnerMessages::JobResult> lastResult;
  std::optional<std::string> diagnostic;
  std::optional<std::string> destructiveConfirmationID;
  std::set<std::string> targetCancelRequests;
  bool busy = false;
  bool requesting = false;
  bool recoveryBlocked = false;
  bool cancelRequested = false;
  bool awaitingCancelAcknowledgement = false;

  bool append() const { return operation == RunnerMessages::JobOperation::append; }
  // The last result's word ("COMPLETE", "CANCELLED", "FAILED"); empty without a result.
  std::string resultWord() const { return lastResult ? lastResult->result : std::string(); }
};

}  // namespace morve::app

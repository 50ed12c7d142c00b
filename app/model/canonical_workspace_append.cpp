// The APPEND branches of the workspace: the free-space reading the append
// confirmation brings and its presentation, and the runtime client's
// request for the foreground, bound to the accepted append confirmation.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/model/canonical_workspace.h"
#include "core/model/runner_phase.h"

namespace morve::app {

using Json = nlohmann::json;

// Gives one entry per listed drive that has a serial, in listing order. A drive with an empty
// serialSHA256 is skipped, so three listed drives of which one is unidentified give two entries.
std::vector<RunnerMessages::SnapshotTarget> CanonicalWorkspace::appendTargetList() const {
  std::vector<RunnerMessages::SnapshotTarget> list;
  for (const RunnerMessages::MediaEntry& entry : media_) {
    if (entry.identity.serialSHA256.empty()) continue;
    list.push_back({.wholeDisk = entry.wholeDisk,
                    .serialSHA256 = entry.identity.serialSHA256,
                    .mediaRegistryID = entry.identity.mediaRegistryID,
                    .exactBytes = entry.identity.exactBytes});
  }
  return list;
}

// The flag outlasts the dropped reading: while it is set, observeAppendCapacity stores nothing and
// appendCapacityPresentation answers unchecked.
void CanonicalWorkspace::invalidateAppendCapacity() {
  appendCapacityObservation_.reset();
  appendCapacityInvalidated_ = true;
}

void CanonicalWorkspace::observeAppendCapacity(const CanonicalDestructiveConfirmation& confirmation) {
  // The projection test also guards the dereference below, where the reading is tied to the
  // operation it was taken for.
  if (operation_ != JobOperation::append || appendCapacityInvalidated_ || recoveryBlocked_ ||
      !targetWatch_.unavailable().empty() || !operationProjection_) {
    return;
  }
  appendCapacityObservation_ = CanonicalAppendCapacityObservation::from(confirmation, *operationProjection_);
  // This time is handed to probeUsable with a later probe, so that the probe is judged against the
  // moment of this reading.
  appendCapacityProbeNotBefore_ = options_.wallClock();
}

CanonicalAppendCapacityPresentation CanonicalWorkspace::appendCapacityPresentation(
    const AppendCapacityTarget& target, const std::optional<AppendCapacityProbe>& probe, bool inspecting,
    double now) const {
  using Presentation = CanonicalAppendCapacityPresentation;
  if (operation_ != JobOperation::append) return Presentation::unchecked();
  // The selection must be exactly this one drive. With two drives ordered, or a size of 0, no
  // figure is shown.
  if (orderedTargets_ != std::vector<std::string>{target.serialSHA256} || target.exactBytes == 0) {
    return Presentation::unchecked();
  }
  if (!targetWatch_.unavailable().empty() || recoveryBlocked_ || run_.cancelRequested() || appendCapacityInvalidated_) {
    return Presentation::unchecked();
  }
  // The confirmation's reading is tried before the probe and before the busy test, so it stays up
  // while the job runs. It must match on scope, revision, selection, drive and size: a reading of
  // generation 4 no longer counts once preparationRevision_ is 5.
  if (const auto& seen = appendCapacityObservation_;
      seen && operationProjection_ && *operationProjection_ == seen->scope &&
      seen->scope.generation == preparationRevision_ && seen->scope.selectionIdentity == selectionIdentity_ &&
      seen->target == target.serialSHA256 && seen->capacity == target.exactBytes) {
    return {Presentation::Kind::beforeStart, seen->available};
  }
  if (busy_) return runner_phase::of(run_.phase()).readsDrive ? Presentation::checking() : Presentation::unchecked();
  // Once a job has a result, a probe is no longer consulted.
  if (run_.lastResult()) return Presentation::unchecked();
  if (inspecting) return Presentation::checking();
  if (!probe || !probeUsable(*probe, target, appendCapacityProbeNotBefore_, now)) return Presentation::unchecked();
  return {Presentation::Kind::observed, probe->availableBytes};
}

// The runtime client asks for the foreground once per accepted append
// confirmation; unlike the coordinator it is handed the foreground whether
// or not the application is active. A request that does not repeat the
// confirmation and its one target cancels the job.
void CanonicalWorkspace::applyAppendActivation(const RunnerMessages::LiveState& live) {
  const std::optional<Json>& activation = live.activation;
  if (!busy_ || run_.cancelRequested() || operation_ != JobOperation::append || !activation || !appendActivationConsent_) {
    return;
  }
  // Live states can repeat the same request; the recorded id keeps a second one from yielding
  // again.
  if (yieldedAppendRequest_ == appendActivationConsent_->id) return;
  try {
    // A throw from this check, from the missing handler below or from the handler itself ends in
    // the same catch, which publishes the diagnostic and asks for the cancel.
    const CanonicalActivationRequester requester = appendActivationConsent_->appendActivationRequester(*activation);
    if (!options_.yieldForeground) throw BindingRefusal("AUTHORIZATION_ACTIVATION_BINDING");
    options_.yieldForeground(requester, ActivationRole::append, appendActivationConsent_->id);
    // Recorded after the handler returns, so a handler that throws does not leave the request
    // marked as answered.
    yieldedAppendRequest_ = appendActivationConsent_->id;
  } catch (const std::exception&) {
    publish(diagnostic_,
            std::optional<std::string>("AUTHORIZATION_ACTIVATION_BINDING: " + text("authorizationOriginUnavailable")));
    cancelWhenIdle();
  }
}

}  // namespace morve::app

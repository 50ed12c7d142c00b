// What the live operation and the service tell the core happened; the core
// alone changes its state.

#include <utility>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"

namespace morve {

void V2BrokerCore::appendTerminalJournaled(const Uuid& operation, std::string digest, std::uint64_t sequence) {
  requireOnStateQueue("appendTerminalJournaled");
  std::optional<Session>& session = state_.active ? state_.active : state_.orphaned;
  if (!session || !(session->binding.operationUUID == operation)) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  session->sequence = sequence;
  session->journalDigest = std::move(digest);
}

void V2BrokerCore::closingRowJournaled(const std::string& digest, std::uint64_t sequence) {
  requireOnStateQueue("closingRowJournaled");
  if (!state_.active) throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  state_.active->sequence = sequence;
  state_.active->journalDigest = digest;
  if (state_.active->effectAnchor) state_.active->effectAnchor->advanceTo(digest, sequence);
  if (state_.coordinator) state_.coordinator->updateJournal(digest, sequence);
}

void V2BrokerCore::liveOperationClosed(const Uuid& operation, V2BrokerEffectAnchor& anchor) {
  requireOnStateQueue("liveOperationClosed");
  anchor.revoke();
  if (state_.coordinator) state_.coordinator->revoke();
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.qualifiedManifest.reset();
  state_.capacityEvidence.reset();
  dropSourceEvidence();
  state_.coordinator.reset();
  detachLiveLifetime();
  state_.active.reset();
  markTerminalized(operation);
  state_.cancelRequested = false;
  state_.cancelRequestedAtStage.reset();
}

void V2BrokerCore::startPhaseObserver(std::function<void()> tick) {
  requireOnStateQueue("startPhaseObserver");
  state_.phaseTimer.reset();
  state_.phaseTimer = std::make_unique<DispatchTimer>(stateQueue_, std::move(tick));
  state_.phaseTimer->startRepeating(std::chrono::seconds(1), std::chrono::seconds(1));
}

void V2BrokerCore::tickPhaseObserverNow() {
  requireOnStateQueue("tickPhaseObserverNow");
  if (state_.phaseTimer && state_.phaseTimer->isScheduled()) {
    state_.phaseTimer->startRepeating(std::chrono::seconds(0), std::chrono::seconds(1));
  }
}

void V2BrokerCore::realignPhaseObserver() {
  requireOnStateQueue("realignPhaseObserver");
  if (state_.phaseTimer && state_.phaseTimer->isScheduled()) {
    state_.phaseTimer->startRepeating(std::chrono::seconds(1), std::chrono::seconds(1));
  }
}

void V2BrokerCore::stopPhaseObserver() {
  requireOnStateQueue("stopPhaseObserver");
  state_.phaseTimer.reset();
}

void V2BrokerCore::appendNativeOwnersClosed() {
  requireOnStateQueue("appendNativeOwnersClosed");
  state_.appendOwnersClosed = true;
}

void V2BrokerCore::appendSourceContextFinished() {
  requireOnStateQueue("appendSourceContextFinished");
  if (state_.active && state_.active->effectAnchor) state_.active->effectAnchor->revoke();
  if (state_.coordinator) state_.coordinator->revoke();
  state_.coordinator.reset();
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.qualifiedManifest.reset();
  state_.capacityEvidence.reset();
  state_.active.reset();
  state_.orphaned.reset();
  (void)detachLiveLifetime();
}

void V2BrokerCore::abandonedOperationTornDown() {
  requireOnStateQueue("abandonedOperationTornDown");
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.qualifiedManifest.reset();
  state_.capacityEvidence.reset();
  if (state_.coordinator) state_.coordinator->revoke();
  state_.coordinator.reset();
  state_.active.reset();
  state_.orphaned.reset();
  detachLiveLifetime();
  dropSourceEvidence();
  state_.phaseTimer.reset();
  state_.cancelRequested = false;
  state_.cancelRequestedAtStage.reset();
}

void V2BrokerCore::slotReadyForRecovery() {
  requireOnStateQueue("slotReadyForRecovery");
  if (state_.qualifiedManifest) state_.qualifiedManifest->revoke();
  state_.qualifiedManifest.reset();
  state_.capacityEvidence.reset();
  resetAppendSourceObservations(std::nullopt);
  state_.cancelRequested = false;
  state_.cancelRequestedAtStage.reset();
  state_.phaseTimer.reset();
}

}  // namespace morve

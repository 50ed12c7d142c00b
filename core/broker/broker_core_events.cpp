// What the live operation and the service tell the core happened; the core
// alone changes its state.

#include <system_error>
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

void V2BrokerCore::startPhaseObserver(std::function<void()> tick, std::chrono::nanoseconds interval) {
  requireOnStateQueue("startPhaseObserver");
  state_.phaseExitEvent.reset();
  state_.phaseTimer.reset();
  state_.phaseInterval = interval;
  state_.phaseTick = tick;
  state_.phaseTimer = std::make_unique<DispatchTimer>(stateQueue_, std::move(tick));
  state_.phaseTimer->startRepeating(interval, interval);
}

void V2BrokerCore::tickPhaseObserverNow() {
  requireOnStateQueue("tickPhaseObserverNow");
  if (state_.phaseTimer && state_.phaseTimer->isScheduled()) {
    state_.phaseTimer->startRepeating(std::chrono::seconds(0), state_.phaseInterval);
  }
}

void V2BrokerCore::tickPhaseObserverInPlace() {
  requireOnStateQueue("tickPhaseObserverInPlace");
  if (!state_.phaseTimer || !state_.phaseTimer->isScheduled() || !state_.phaseTick) return;
  // A copy: the tick may stop the observer, and its function with it.
  const std::function<void()> tick = state_.phaseTick;
  tick();
}

bool V2BrokerCore::tickPhaseObserverOnExit(UniqueFd exitDescriptor, std::function<bool()> stillWaiting) {
  requireOnStateQueue("tickPhaseObserverOnExit");
  state_.phaseExitEvent.reset();
  if (!exitDescriptor || !stillWaiting || !state_.phaseTimer) return false;
  auto event = std::make_unique<PhaseExitEvent>();
  event->descriptor = std::move(exitDescriptor);
  // The handler holds the core weakly: the core owns the source.
  const std::weak_ptr<V2BrokerCore> weakCore = shared_from_this();
  PhaseExitEvent* const watched = event.get();
  try {
    event->source = DispatchReadSource::create(
        event->descriptor.get(), stateQueue_, [weakCore, watched, stillWaiting = std::move(stillWaiting)] {
          const std::shared_ptr<V2BrokerCore> core = weakCore.lock();
          if (!core || core->state_.phaseExitEvent.get() != watched) return;
          // An exited process stays readable: one tick is all it asks for.
          watched->source->cancel();
          if (stillWaiting()) core->tickPhaseObserverNow();
        });
    event->source->resume();
  } catch (const std::system_error&) {
    return false;
  }
  state_.phaseExitEvent = std::move(event);
  return true;
}

bool V2BrokerCore::phaseObserverWatchesAnExit() const {
  requireOnStateQueue("phaseObserverWatchesAnExit");
  return state_.phaseExitEvent != nullptr;
}

void V2BrokerCore::realignPhaseObserver() {
  requireOnStateQueue("realignPhaseObserver");
  if (state_.phaseTimer && state_.phaseTimer->isScheduled()) {
    state_.phaseTimer->startRepeating(state_.phaseInterval, state_.phaseInterval);
  }
}

void V2BrokerCore::stopPhaseObserver() {
  requireOnStateQueue("stopPhaseObserver");
  state_.phaseExitEvent.reset();
  state_.phaseTimer.reset();
  state_.phaseTick = nullptr;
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
  state_.phaseExitEvent.reset();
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
  state_.phaseExitEvent.reset();
  state_.phaseTimer.reset();
  state_.phaseTick = nullptr;
}

}  // namespace morve

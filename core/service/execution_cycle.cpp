// The execution cycle's bookkeeping: under a latched retirement a privileged
// client has every slot assessed, stops each slot's abandoned operation once
// every slot is eligible and every registered owner has exited (of the
// caller's session, or of a session that has ended), and then completes the
// cycle, which empties the batch state.
#include <mutex>

#include "core/model/broker_error.h"
#include "core/scope/endpoint_scope.h"
#include "core/service/s4b_provider.h"
#include "core/service/service_control.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

const std::set<int> kAllSlots{0, 1, 2, 3};

// The peer holds the latched retirement under `token`. Lock held.
bool cycleMatches(const std::string& token, const V2ValidatedPeer& peer) {
  const std::optional<S4RetirementLatch>& held = S4BProvider::batchState().retirement;
  return held && held->token == token && peer.effectiveUID() && peer.auditSessionID() && peer.processID() &&
         held->uid == *peer.effectiveUID() && held->auditSession == *peer.auditSessionID() &&
         held->pid == *peer.processID();
}

}  // namespace

bool S4BProvider::cycleNeedsReset(const V2BrokerCore&) {
  const std::lock_guard guard(lock());
  const S4BatchState& state = batchState();
  return state.retirement.has_value() || state.admittedGate != nullptr || !state.registrations.empty() ||
         !state.bindings.empty() || !state.observers.empty() || state.appendCore != nullptr;
}

bool S4BProvider::cycleOwnersExpired(const V2ValidatedPeer& peer) {
  const std::lock_guard guard(lock());
  if (batchState().appendCore != nullptr) return false;
  for (const auto& [slot, registration] : batchState().registrations) {
    const V2ValidatedPeer& owner = registration.peer;
    if (!owner.processID() || *owner.processID() <= 1) return false;
    if (!V2ServiceControl::ownerGoneFor(owner.effectiveUID(), owner.auditSessionID(), owner.processID(), peer)) {
      return false;
    }
  }
  return true;
}

void S4BProvider::cycleAssess(const V2BrokerCore& core, const V2ValidatedPeer& peer, const std::string& token,
                              bool eligible, bool hadState) {
  const std::lock_guard guard(lock());
  if (!cycleMatches(token, peer)) throw V2BrokerError(Code::outOfOrder);
  S4BatchState& state = batchState();
  if (state.cycleToken != token) {
    state.cycleToken = token;
    state.cycleAssessed.clear();
    state.cycleStopped.clear();
    state.cycleHadState = false;
  }
  const int slot = requireSlot(core);
  if (eligible) {
    state.cycleAssessed.insert(slot);
  } else {
    state.cycleAssessed.erase(slot);
  }
  state.cycleHadState = state.cycleHadState || hadState;
}

bool S4BProvider::cycleCanPrepare(const std::string& token, const V2ValidatedPeer& peer) {
  const std::lock_guard guard(lock());
  const S4BatchState& state = batchState();
  return cycleMatches(token, peer) && state.cycleToken == token && state.cycleAssessed == kAllSlots &&
         cycleOwnersExpired(peer);
}

void S4BProvider::cycleRecordStopped(const V2BrokerCore& core, const std::string& token, const V2ValidatedPeer& peer,
                                     bool stopped) {
  const std::lock_guard guard(lock());
  if (!cycleCanPrepare(token, peer)) throw V2BrokerError(Code::outOfOrder);
  const int slot = requireSlot(core);
  if (stopped) {
    batchState().cycleStopped.insert(slot);
  } else {
    batchState().cycleStopped.erase(slot);
  }
}

std::string S4BProvider::completeExecutionCycle(const std::string& token, const V2ValidatedPeer& peer,
                                                const std::string& expectedEpoch) {
  const std::lock_guard guard(lock());
  S4BatchState& state = batchState();
  if (epoch() != expectedEpoch) throw V2BrokerError(Code::outOfOrder);
  if (!cycleCanPrepare(token, peer)) throw V2BrokerError(Code::outOfOrder);
  if (state.cycleStopped != kAllSlots) throw V2BrokerError(Code::outOfOrder);
  if (cores().size() != static_cast<std::size_t>(S4QualificationPolicy::targetCount) ||
      (state.append != nullptr && !state.append->recoveryReady())) {
    throw V2BrokerError(Code::outOfOrder);
  }
  if (state.appendCore != nullptr) throw V2BrokerError(Code::outOfOrder);

  state.clearBatch();
  if (state.cycleHadState) renewEpoch();
  state.recoverySlots.clear();
  state.retirement.reset();
  state.cycleToken.reset();
  state.cycleAssessed.clear();
  state.cycleStopped.clear();
  state.cycleHadState = false;
  return epoch();
}

}  // namespace morve

// Service retirement and recovery: the latch that stops new work on every
// slot, each slot's readiness, and the completion that empties the batch
// state under a new provider epoch.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "core/bridge/cleanup_receipt.h"
#include "core/model/broker_error.h"
#include "core/scope/endpoint_scope.h"
#include "core/service/s4b_provider.h"
#include "core/service/service_control.h"
#include "core/source/maintenance_interlock.h"
#include "platform/console_seat.h"
#include "platform/daemon_service.h"
#include "platform/uuid.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

bool serviceManagerRetirement() {
  const DaemonServiceStatus status = retireOwnDaemonUnit();
  return status == DaemonServiceStatus::notRegistered || status == DaemonServiceStatus::notFound;
}

std::function<bool()>& unitRetirement() {
  static std::function<bool()> retire = serviceManagerRetirement;
  return retire;
}

bool holdsLatch(const S4BatchState& state, const std::string& token, const V2ValidatedPeer& peer) {
  return state.retirement && state.retirement->token == token && peer.effectiveUID() && peer.auditSessionID() &&
         peer.processID() && state.retirement->uid == *peer.effectiveUID() &&
         state.retirement->auditSession == *peer.auditSessionID() && state.retirement->pid == *peer.processID();
}

}  // namespace

bool S4BProvider::processGone(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

int S4BProvider::requireSlot(const V2BrokerCore& core) {
  const std::optional<int> found = slot(core);
  if (!found) {
    std::cerr << "unknown core" << std::endl;
    std::abort();
  }
  return *found;
}

bool S4BProvider::retiring() {
  const std::lock_guard guard(lock());
  if (batchState().retirement) return true;
  return R4MaintenanceInterlock::blocked();
}

void S4BProvider::retirementLatch(const std::string& token, const V2ValidatedPeer& peer, bool cancel) {
  const bool validPeer = Uuid::parse(token).has_value() &&
                         peer.trustClass() == V2BrokerTrustClass::productionSigned && peer.effectiveUID() &&
                         peer.auditSessionID() && peer.processID() && *peer.effectiveUID() != 0 &&
                         *peer.auditSessionID() != 0 && *peer.processID() > 1;
  if (!validPeer) throw V2BrokerError(Code::untrustedPeer);
  const S4RetirementLatch asked{token, *peer.effectiveUID(), *peer.auditSessionID(), *peer.processID()};

  const std::lock_guard guard(lock());
  S4BatchState& state = batchState();
  if (state.retirement) {
    const S4RetirementLatch& held = *state.retirement;
    const bool same = held.token == asked.token && held.uid == asked.uid &&
                      held.auditSession == asked.auditSession && held.pid == asked.pid;
    const bool takeOver = !cancel && V2ServiceControl::ownerGoneFor(held.uid, held.auditSession, held.pid, peer);
    if (!same && !takeOver) throw V2BrokerError(Code::outOfOrder);
  }
  if (cancel) {
    state.retirement.reset();
    state.recoverySlots.clear();
    return;
  }
  if (!state.retirement || state.retirement->token != token) state.recoverySlots.clear();
  state.retirement = asked;
}

bool S4BProvider::retirementReady(const V2BrokerCore& core, const V2ValidatedPeer& peer) {
  const std::lock_guard guard(lock());
  const S4BatchState& state = batchState();
  if (state.isAppendCore(core)) return state.append == nullptr || state.append->retirementReady(peer);
  const int slot = requireSlot(core);
  const auto registration = state.registrations.find(slot);
  if (registration == state.registrations.end()) return true;
  const V2ValidatedPeer& owner = registration->second.peer;
  const bool ownerGone =
      V2ServiceControl::ownerGoneFor(owner.effectiveUID(), owner.auditSessionID(), owner.processID(), peer);

  const bool holdsNothing = !state.admissions.contains(slot) && !state.witnesses.contains(slot) &&
                            !state.observers.contains(slot) && !state.receipts.contains(slot);
  if (holdsNothing) return ownerGone;
  // A durable receipt that every owner of the target let go: back on the
  // host, or failed for good (a drive that vanished never comes back, and
  // nothing of it is held any more; waiting for its return would keep the
  // service from ever recovering).
  const auto receipt = state.receipts.find(slot);
  if (receipt != state.receipts.end() && receipt->second.allClosed() && receipt->second.durable &&
      (receipt->second.hostReturnComplete || receipt->second.result == kReceiptFailed)) {
    return ownerGone;
  }
  return false;
}

void S4BProvider::recordRecoverySlot(const V2BrokerCore& core, bool ready) {
  const std::lock_guard guard(lock());
  const int slot = requireSlot(core);
  if (ready) {
    batchState().recoverySlots.insert(slot);
  } else {
    batchState().recoverySlots.erase(slot);
  }
}

std::string S4BProvider::completeRecovery(const std::string& token, const V2ValidatedPeer& peer,
                                          const std::string& expectedEpoch) {
  const std::lock_guard guard(lock());
  S4BatchState& state = batchState();
  if (!holdsLatch(state, token, peer)) throw V2BrokerError(Code::outOfOrder);
  if (epoch() != expectedEpoch) throw V2BrokerError(Code::outOfOrder);
  if (cores().size() != static_cast<std::size_t>(S4QualificationPolicy::targetCount)) {
    throw V2BrokerError(Code::outOfOrder);
  }
  if (state.recoverySlots != std::set<int>{0, 1, 2, 3} || (state.append != nullptr && !state.append->recoveryReady())) {
    throw V2BrokerError(Code::outOfOrder);
  }
  for (const std::shared_ptr<V2BrokerCore>& core : cores()) {
    if (!retirementReady(*core, peer)) throw V2BrokerError(Code::outOfOrder);
  }
  if (state.append != nullptr) state.append->completeRecovery();
  state.clearBatch();
  const std::string renewed = renewEpoch();
  state.recoverySlots.clear();
  state.retirement.reset();
  return renewed;
}

bool S4BProvider::completeRetirement(const std::string& token, const V2ValidatedPeer& peer) {
  {
    const std::lock_guard guard(lock());
    const S4BatchState& state = batchState();
    if (!holdsLatch(state, token, peer) || state.recoverySlots != std::set<int>{0, 1, 2, 3}) {
      throw V2BrokerError(Code::outOfOrder);
    }
  }
  // A disabled unit outlives this daemon and its machine's next start: only
  // the ordinary user at the console, as whom the product's management tools
  // run the application, may have it disabled without a password.
  const std::optional<uid_t> console = ordinaryConsoleUser();
  if (!console || console != peer.effectiveUID()) throw V2BrokerError(Code::untrustedPeer);
  for (const std::shared_ptr<V2BrokerCore>& core : cores()) {
    if (!retirementReady(*core, peer)) throw V2BrokerError(Code::outOfOrder);
  }
  // The service manager's run is bounded; the provider's lock is not held
  // meanwhile, and the latch keeps every new operation out.
  try {
    return unitRetirement()();
  } catch (const DaemonServiceError& error) {
    std::cerr << "service retirement: " << error.what() << std::endl;
    throw V2BrokerError(Code::productionUnavailable);
  }
}

void S4BProvider::setUnitRetirementForTesting(std::function<bool()> retire) {
  unitRetirement() = retire ? std::move(retire) : std::function<bool()>(serviceManagerRetirement);
}

}  // namespace morve

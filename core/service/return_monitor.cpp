// The once-a-second look at one slot of an admitted batch. A target counts
// as returned only when it is back on the host with every owner closed, by
// one of two roads: the slot's return observer (made when its cleanup was
// scheduled) writes the cleanup receipt once the host-return window
// completes; or the slot's core holds no live operation any more and the
// operation's durable live terminal replays complete and ready, and the
// monitor writes the success receipt itself from what the slot's release
// witness observes. Every failure stops the target or the whole batch.
// An active slot whose operation ended without a terminal, or a waiting one
// whose captured device drifted, stops its target alone in a Parallel batch
// and the whole batch in a Serial one.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/bridge/native_callback.h"
#include "core/bridge/return_observer.h"
#include "core/live/batch_control.h"
#include "core/live/batch_road.h"
#include "core/model/broker_error.h"
#include "core/target/target_reobserver.h"
#include "core/scope/handoff_log.h"
#include "core/service/s4b_provider.h"
#include "platform/clock.h"
#include "platform/uuid.h"

namespace morve {

namespace {

constexpr std::string_view kRecoveryRequiredStage = "recoveryRequired";
// How long a slot whose operation ended in its cancel terminal waits for its
// client's cancel return before the monitor stops the target itself. The
// client sends it within seconds of reading that terminal.
constexpr double kCancelReturnGraceSeconds = 120;

// Read and set under the provider lock.
std::function<double()>& monitorClock() { return S4BProvider::tables().monitorClock; }

// The operation text a receipt's context names, in the lowercase form the
// gate recorded at capture.
std::string operationText(const S4JobContext& context) {
  const std::optional<Uuid> parsed = Uuid::parse(context.key.operationId);
  return parsed ? parsed->lowercase() : context.key.operationId;
}

enum class CanonicalReceipt { pending, written, refused };

// The success receipt of a durable live terminal, its flags as the slot's
// release witness observes them now. Pending while an owner is still open
// or the target is not back on the host yet; refused when the witness
// cannot be asked.
CanonicalReceipt canonicalReceipt(S4NativeOwnershipWitness& witness, const S4JobContext& context,
                                  const std::string& digest, S4CleanupReceipt& out) {
  S4OwnershipObservation observation;
  try {
    observation = witness.closedOwnership();
    if (!observation.complete()) return CanonicalReceipt::pending;
    (void)witness.nativeTopologyDigest();
  } catch (const S4ReturnPending&) {
    return CanonicalReceipt::pending;
  } catch (const std::exception&) {
    return CanonicalReceipt::refused;
  }
  out = ownershipReceipt(context, S4BProvider::epoch(), observation, uptimeSeconds());
  // The witness found the target again on the host.
  out.hostReturnComplete = true;
  out.nativeProofDigest = digest;
  out.result = std::string(kReceiptSuccess);
  return CanonicalReceipt::written;
}

}  // namespace

void S4BProvider::setMonitorClockForTesting(std::function<double()> clock) {
  const std::lock_guard guard(lock());
  monitorClock() = clock ? std::move(clock) : S4ProviderTables::systemMonitorClock();
}

void S4BProvider::monitor(const std::shared_ptr<V2BrokerCore>& core) {
  core->stateQueue()->requireCurrent("monitor");
  const std::lock_guard guard(lock());
  S4BatchState& state = batchState();
  if (state.isAppendCore(*core) || !state.admittedGate) return;
  const std::optional<int> found = slot(*core);
  if (!found) return;
  const int slot = *found;
  S4SerialActivationGate& gate = state.gate();

  const auto admission = state.admissions.find(slot);
  const auto binding = state.bindings.find(slot);
  const bool active = gate.isActive(slot);
  const bool returned = gate.returned().contains(slot);
  const bool stopped = gate.isStopped(slot);

  // Observer road.
  const auto observerEntry = state.observers.find(slot);
  if (observerEntry != state.observers.end() && !state.receipts.contains(slot) &&
      !state.observerFailures.contains(slot)) {
    const std::shared_ptr<S4ReturnObserver> observer = observerEntry->second;
    std::string result;
    if (observer->context().mode == kCaptureOnlyMode) {
      result = std::string(kReceiptCaptureOnly);
    } else {
      const auto recorded = state.terminalResults.find(slot);
      result = recorded != state.terminalResults.end() ? recorded->second : std::string(kReceiptFailed);
    }
    std::optional<std::string> reason;
    if (const auto recorded = state.terminalReasons.find(slot); recorded != state.terminalReasons.end()) {
      reason = recorded->second;
    }
    std::string error;
    try {
      observer->sample(monitorClock()(), result, reason);
      if (!observer->receipt()) return;
      const S4CleanupReceipt& receipt = *observer->receipt();
      state.receipts.insert_or_assign(slot, receipt);
      gate.capturedReturned(slot, operationText(receipt.context), receipt.nativeProofDigest);
      h8Note("S4B_NATIVE_RETURN_RECEIPT", "slot=" + std::to_string(slot) + " receipt=" + receipt.receiptId);
      return;
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    if (observer->receipt()) state.receipts.insert_or_assign(slot, *observer->receipt());
    state.observerFailures.insert(slot);
    h8Note("S4B_RETURN_OBSERVER_REJECT", "slot=" + std::to_string(slot) + " error=" + error);
    failTarget(core, std::string(kReturnObserverFailure), false);
    return;
  }

  // Canonical road.
  if (stopped || admission == state.admissions.end() || binding == state.bindings.end() || returned) return;
  // Why the slot's terminal or waiting admission could not be read: the
  // failure's reason is a fixed text, so the cause goes to the log.
  std::string unread;
  const auto proofFailure = [&] {
    if (!unread.empty()) h8Note("S4B_RETURN_PROOF_UNREAD", "slot=" + std::to_string(slot) + unread);
    fail(std::string(kReturnProofFailure) + std::to_string(slot));
  };
  if (V2BatchControl::s4NativePhase(*core) == kRecoveryRequiredStage) {
    if (!state.nativeFailures.contains(slot)) fail(std::string(kRecoveryScopeUnknown));
    return;
  }
  std::optional<std::string> digest;
  try {
    digest = V2BatchControl::s4TerminalDigest(core, binding->second);
  } catch (const std::exception& error) {
    unread += " terminal=" + std::string(error.what());
  }
  if (!digest) {
    // A running slot goes on while its core holds the live operation. One
    // whose operation ended without its success terminal (its lifetime
    // already given back, as after a failure the batch did not hear of) can
    // never return on this road: waiting for it would hold the batch for ever.
    if (active && V2BatchControl::s4NativePhase(*core) != V2BatchControl::noLiveOwner) return;
    if (active && V2BatchControl::s4CancelledTerminal(core, binding->second)) {
      // A cancel the broker finished: the client's cancel return says
      // whether the target or the whole batch stops; without it in time,
      // the target stops as cancelled.
      const double seenAt = state.cancelTerminalsSeenAt.try_emplace(slot, monitorClock()()).first->second;
      if (monitorClock()() - seenAt >= kCancelReturnGraceSeconds) failTarget(core, std::string(kTargetCancel), true);
      return;
    }
    if (active) {
      if (gate.execution() == BatchExecutionPolicy::parallel) {
        // Each slot has a core of its own, so an operation that ended there
        // without its terminal (its stick gone before the writer ran, or its
        // carrier unable to start) is this target's: in a Parallel batch the
        // other targets go on.
        if (!unread.empty()) h8Note("S4B_RETURN_PROOF_UNREAD", "slot=" + std::to_string(slot) + unread);
        failTarget(core, std::string(kTargetCarrierFailure), false);
        return;
      }
      proofFailure();
      return;
    }
    bool captureDrifted = false;
    try {
      if (V2BatchRoad::s4WaitingAdmission(core, *port()) == admission->second) return;
    } catch (const V2BrokerError& error) {
      unread += " admission=" + std::string(error.what());
      captureDrifted = error.code() == V2BrokerErrorCode::bindingDrift;
    } catch (const V2TargetObservationFailure& error) {
      unread += " admission=" + std::string(error.what());
      captureDrifted = true;
    } catch (const std::exception& error) {
      unread += " admission=" + std::string(error.what());
    }
    if (captureDrifted && gate.execution() == BatchExecutionPolicy::parallel) {
      // The core still holds this target's capture, but the device under it
      // is no longer the one captured or can no longer be observed (its stick
      // was pulled before its writer could start): the target's own
      // failure, and in a Parallel batch the other targets go on.
      h8Note("S4B_RETURN_PROOF_UNREAD", "slot=" + std::to_string(slot) + unread);
      failTarget(core, std::string(kTargetIoFailure), false);
      return;
    }
    proofFailure();
    return;
  }
  const auto registration = state.registrations.find(slot);
  const auto store = stores().find(slot);
  const auto witness = state.witnesses.find(slot);
  if (registration == state.registrations.end() || registration->second.context.mode != kMorvMode ||
      store == stores().end() || witness == state.witnesses.end() || !witness->second) {
    proofFailure();
    return;
  }
  S4CleanupReceipt receipt;
  switch (canonicalReceipt(*witness->second, registration->second.context, *digest, receipt)) {
    case CanonicalReceipt::pending:
      return;
    case CanonicalReceipt::refused:
      // A source that drifted has failed the batch with its own reason.
      if (!gate.revoked()) proofFailure();
      return;
    case CanonicalReceipt::written:
      break;
  }
  try {
    store->second->persist(receipt);
  } catch (const std::exception&) {
    proofFailure();
    return;
  }
  state.receipts.insert_or_assign(slot, receipt);
  try {
    gate.durableReturn(slot, admission->second.operation, *digest);
  } catch (const std::exception&) {
    proofFailure();
    return;
  }
  h8Note("S4B_CANONICAL_RETURN_BARRIER", "slot=" + std::to_string(slot) + " digest=" + *digest);
}

}  // namespace morve

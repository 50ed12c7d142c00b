// Failure and cleanup of an admitted batch: which of a target or the whole
// batch stops, why, and the cleanup of every stopped slot (a cooperative
// stop of the operation, the end of its capture and a return observer for
// the one-second monitor), run on the slot's own state queue. Also the
// broker diagnostics a control refusal carries.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge/native_callback.h"
#include "core/live/batch_control.h"
#include "core/live/batch_road.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/scope/handoff_log.h"
#include "core/service/s4b_provider.h"
#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/log.h"

namespace morve {

namespace {

// A control request longer than this gets no diagnostic: failureDiagnostic drops it before
// parsing. Exactly 262144 bytes still passes.
constexpr std::size_t kMaximumControlBytes = 262144;

const Logger& failureLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "provider");
  return log;
}

// The text becomes the slot's entry in terminalResults, where failTarget later compares it with
// kReceiptCancelled to recognise a cancel already under way.
std::string resultFor(bool cancelled) { return std::string(cancelled ? kReceiptCancelled : kReceiptFailed); }

// False before a batch is admitted, as is multiTargetSerial below, since there is no gate to ask.
// Both read shared state, so callers hold the provider lock.
bool isParallel(const S4BatchState& state) {
  return state.admittedGate && state.admittedGate->execution() == BatchExecutionPolicy::parallel;
}

// A serial batch of one member yields false here, so failTarget does not record that member's
// cancel early; the queued cleanup does.
bool multiTargetSerial(const S4BatchState& state) {
  return state.admittedGate && state.admittedGate->execution() == BatchExecutionPolicy::serial &&
         state.admittedGate->members().size() > 1;
}

// The operation a registration names; nothing when its id is not UUID text.
std::optional<Uuid> operationOf(const S4Registration& registration) {
  return Uuid::parse(registration.context.key.operationId);
}

// A refusal is logged and swallowed, because in scheduleCleanup the end of the capture must still
// follow when the operation cannot be stopped. Both callers get here after their own guard on the
// provider lock has ended, with a copy of the registration.
void cooperativeStop(const std::shared_ptr<V2BrokerCore>& core, const S4Registration& registration) {
  const std::optional<Uuid> operation = operationOf(registration);
  if (!operation) return;
  try {
    V2BatchControl::s4RequestCooperativeStop(core, registration.peer, *operation, registration.session);
  } catch (const std::exception& error) {
    failureLog().notice(std::string("batch slot cooperative stop refused: ") + error.what());
  }
}

// The slot's cleanup, queued on its own state queue so that a core is only
// ever stopped from its own queue and nothing waits for a queue while it
// holds the provider lock.
void scheduleCleanup(const std::shared_ptr<V2BrokerCore>& core, const std::string& reason, const std::string& result) {
  // The closure owns the core and both texts, so they outlive the caller. The slot's tables are
  // read when the closure runs, not when it is queued, so a receipt or an observer that came in
  // between is taken into account.
  core->stateQueue()->async([core, reason, result] {
    std::optional<S4Registration> registration;
    {
      const std::lock_guard guard(S4BProvider::lock());
      S4BatchState& state = S4BProvider::batchState();
      const std::optional<int> slot = S4BProvider::slot(*core);
      if (!slot) return;
      const auto found = state.registrations.find(*slot);
      const auto witness = state.witnesses.find(*slot);
      const auto store = S4BProvider::stores().find(*slot);
      // Cleanup may be queued more than once for a slot, for example by failTarget and then by
      // fail. The first run that makes an observer fixes reason and result; a later run finds the
      // observer and leaves them alone. A slot that never captured has no witness and so gets no
      // observer, but its stop and capture cleanup below still run.
      if (!state.receipts.contains(*slot) && !state.observers.contains(*slot) && found != state.registrations.end() &&
          witness != state.witnesses.end() && witness->second && store != S4BProvider::stores().end()) {
        try {
          // The observer is built before the reason and result are written, so a throw here leaves
          // neither of them behind for a slot nobody observes.
          auto observer = std::make_shared<S4ReturnObserver>(found->second.context, S4BProvider::epoch(),
                                                             witness->second, store->second);
          state.terminalReasons[*slot] = reason;
          state.terminalResults[*slot] = result;
          state.observers.emplace(*slot, std::move(observer));
        } catch (const std::exception& error) {
          // Only a context whose operation is no UUID; such a slot never
          // captured, since its capture names its operation.
          failureLog().error("batch slot " + std::to_string(*slot) + " has no return observer: " + error.what());
        }
      }
      // Copied out so that the stop below can run after the lock is released.
      if (found != state.registrations.end()) registration = found->second;
    }
    // An unregistered slot has no operation to stop, yet its capture is still cleaned up.
    if (registration) cooperativeStop(core, *registration);
    V2BatchControl::s4CaptureFailureCleanup(core);
  });
}

bool samePeer(const V2ValidatedPeer& a, const V2ValidatedPeer& b) {
  return a.connectionID() == b.connectionID() && a.processID() == b.processID() &&
         a.effectiveUID() == b.effectiveUID() && a.auditSessionID() == b.auditSessionID() &&
         a.signingIdentity() == b.signingIdentity();
}

}  // namespace

// State is changed under the lock and the cleanups are queued after this block. A caller may
// already hold the lock, as acceptCaptured and the control route do; that works only because the
// mutex is recursive.
void S4BProvider::fail(const std::string& reason) {
  std::vector<std::shared_ptr<V2BrokerCore>> all;
  std::shared_ptr<V2BrokerCore> appendCore;
  std::shared_ptr<S4AppendCapturePort> append;
  {
    const std::lock_guard guard(lock());
    S4BatchState& state = batchState();
    if (state.admittedGate) state.admittedGate->fail();
    // A slot that has its receipt is finished and keeps its record. For the others a shared
    // failure replaces an earlier target failure, after which stopTarget refuses an abort of that
    // slot, since it asks for target scope.
    for (const auto& [slot, registration] : state.registrations) {
      if (!state.receipts.contains(slot)) {
        state.nativeFailures.insert_or_assign(slot, S4NativeFailure{std::string(kFailureScopeShared), reason});
      }
    }
    // The list is copied under the lock, so the loop below does not depend on state that may
    // change once it is released.
    all = cores();
    appendCore = state.appendCore;
    append = state.append;
  }
  h8Note("S4B_BATCH_FAILED", reason);
  // Only the batch cancel reason gives a cancelled result; any other reason gives a failed one.
  const std::string result = resultFor(reason == kBatchCancel);
  for (const std::shared_ptr<V2BrokerCore>& core : all) {
    // The append core is stopped through its own port and gets no slot cleanup, which works on the
    // batch tables.
    if (appendCore && core == appendCore) {
      if (append) append->fail(reason);
    } else {
      scheduleCleanup(core, reason, result);
    }
  }
}

// Chooses under the lock between stopping one target and failing the whole batch, and carries the
// choice out after the lock scope has ended. A core without a slot is ignored.
void S4BProvider::failTarget(const std::shared_ptr<V2BrokerCore>& core, const std::string& reason, bool cancelled) {
  enum class Outcome { nothing, batch, target, bindingUncertain } outcome = Outcome::nothing;
  int slot = -1;
  {
    const std::lock_guard guard(lock());
    S4BatchState& state = batchState();
    const std::optional<int> found = S4BProvider::slot(*core);
    if (!found) return;
    slot = *found;
    const auto result = state.terminalResults.find(slot);
    const bool resultCancelled = result != state.terminalResults.end() && result->second == kReceiptCancelled;
    // A repeated cancel does nothing. The last case covers the time between the first cancel of a
    // multi-target serial batch, which records its result further down at once, and the queued
    // cleanup that makes the observer. A failure, with cancelled false, skips this check.
    if (cancelled && (state.receipts.contains(slot) || (state.observers.contains(slot) && resultCancelled) ||
                      (multiTargetSerial(state) && resultCancelled))) {
      return;
    }
    const S4SerialActivationGate* gate = state.admittedGate.get();
    // In a parallel batch a target stops alone. In a serial batch only a cancel of an active,
    // stopped or waiting slot does; a failure takes the whole batch. With three serial members, a
    // failure of slot 1 gives targetScope false, so the outcome is batch and fail stops all three.
    // Without a gate the outcome is also batch.
    const bool targetScope = gate != nullptr && (isParallel(state) || (cancelled && (gate->isActive(slot) ||
                                                                                     gate->isStopped(slot) ||
                                                                                     gate->canCancelWaiting(slot))));
    if (!targetScope) {
      outcome = Outcome::batch;
    } else if (gate->revoked() || state.receipts.contains(slot)) {
      return;
    } else {
      outcome = Outcome::target;
      try {
        // A waiting slot may be cancelled alone only if the admission recorded at its capture
        // still equals the one read from the core now. A missing or different one, or a throw
        // while reading it, fails the whole batch instead.
        if (gate->canCancelWaiting(slot)) {
          const auto recorded = state.admissions.find(slot);
          if (recorded == state.admissions.end() ||
              !(recorded->second == V2BatchRoad::s4WaitingAdmission(core, *port()))) {
            outcome = Outcome::bindingUncertain;
          }
        }
        // The gate goes first: if it throws, no target failure or cancel is recorded for a slot it
        // did not stop.
        if (outcome == Outcome::target) state.admittedGate->failTarget(slot);
      } catch (const std::exception&) {
        outcome = Outcome::bindingUncertain;
      }
      if (outcome == Outcome::target) {
        // A target failure recorded here is what a later abortTarget must name. A cancel in a
        // parallel batch writes nothing here; its reason and result come with the observer in the
        // cleanup.
        if (!cancelled) {
          state.nativeFailures.insert_or_assign(slot, S4NativeFailure{std::string(kFailureScopeTarget), reason});
        } else if (multiTargetSerial(state)) {
          state.terminalReasons[slot] = reason;
          state.terminalResults[slot] = std::string(kReceiptCancelled);
        }
      }
    }
  }
  switch (outcome) {
    case Outcome::nothing:
      return;
    case Outcome::batch:
      // A cancel widened to the batch goes under the batch cancel reason, not the caller's, so
      // that fail derives a cancelled result from it.
      fail(cancelled ? std::string(kBatchCancel) : reason);
      return;
    case Outcome::bindingUncertain:
      fail(std::string(kTargetFailureBindingUncertain));
      return;
    case Outcome::target:
      h8Note("S4B_TARGET_STOP", "slot=" + std::to_string(slot) + " reason=" + reason);
      scheduleCleanup(core, reason, resultFor(cancelled));
      return;
  }
}

// A journal failure fails any admitted batch. Otherwise only a parallel batch reacts: a given
// reason stops the one target, and a missing reason means the scope is unknown and fails the
// batch. The flags are copied first, and the lock is released before acting.
void S4BProvider::nativeFailure(const std::shared_ptr<V2BrokerCore>& core,
                                const std::optional<std::string>& targetReason) {
  bool parallel = false;
  bool admitted = false;
  {
    const std::lock_guard guard(lock());
    parallel = isParallel(batchState());
    admitted = batchState().admittedGate != nullptr;
  }
  if (targetReason == kJournalIoFailure) {
    // The broker's state disk is every target's, in either execution: the
    // batch fails under its name, not as a recovery of unknown scope.
    if (admitted) fail(*targetReason);
    return;
  }
  if (!parallel) return;
  if (targetReason) {
    failTarget(core, *targetReason, false);
  } else {
    fail(std::string(kNativeSharedFailure));
  }
}

void S4BProvider::ownerInvalidated(const std::shared_ptr<V2BrokerCore>& core) {
  std::optional<S4Registration> registration;
  {
    const std::lock_guard guard(lock());
    S4BatchState& state = batchState();
    if (!isParallel(state)) return;
    const std::optional<int> slot = S4BProvider::slot(*core);
    if (!slot) return;
    const auto found = state.registrations.find(*slot);
    // A slot already stopped or holding its receipt loses nothing with its client. A core that
    // never registered has no client to lose.
    if (found == state.registrations.end() || state.gate().isStopped(*slot) || state.receipts.contains(*slot)) return;
    registration = found->second;
  }
  cooperativeStop(core, *registration);
  // The connection is the slot's own runtime client, which serves this
  // target alone: its loss stops this target, and a Parallel batch's other
  // targets go on.
  failTarget(core, std::string(kTargetClientLost), false);
}

// Returns a snapshot only to the peer that registered the slot, with the same context and session.
// A mismatch or malformed input gives nothing rather than an error. Parsing is done before the
// lock is taken.
std::optional<Json> S4BProvider::failureDiagnostic(const std::shared_ptr<V2BrokerCore>& core,
                                                   const V2ValidatedPeer& peer, const Bytes& data) {
  if (data.size() > kMaximumControlBytes) return std::nullopt;
  const std::optional<Json> request =
      parseJsonStrict(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!request || !request->is_object()) return std::nullopt;
  const auto context = request->find("context");
  const std::string* session = jsonTextMember(*request, "session");
  if (context == request->end() || session == nullptr) return std::nullopt;
  const std::optional<Uuid> sessionID = Uuid::parse(*session);
  if (!sessionID) return std::nullopt;
  S4JobContext decoded;
  // A context that does not decode means no diagnostic, so the exception ends here.
  try {
    decoded = S4JobContext::fromJson(*context);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  const std::lock_guard guard(lock());
  const S4BatchState& state = batchState();
  const std::optional<int> slot = S4BProvider::slot(*core);
  if (!slot) return std::nullopt;
  const auto registration = state.registrations.find(*slot);
  if (registration == state.registrations.end() || !(registration->second.context == decoded) ||
      !(registration->second.session == *sessionID) || !samePeer(registration->second.peer, peer)) {
    return std::nullopt;
  }
  const std::optional<Uuid> operation = operationOf(registration->second);
  if (!operation) return std::nullopt;
  return V2BatchControl::s4DiagnosticSnapshot(*core, *operation,
                                              V2DetailedVerifierTranscript::diagnosticSnapshot(*operation));
}

}  // namespace morve

// The batch provider's process-wide tables, keyed by slot (0-3): the one
// admitted batch's activation gate and, per slot, the registration over the
// JSON control, the bound operation accepted for capture, the captured
// master's facts and release witness, the stage receipts issued, the
// terminal reason and result, the native failure, the return observer, the
// cleanup receipt, the observer failures; and the service retirement latch
// with the slots that reported ready for recovery.
//
// One instance, reached through S4BProvider::batchState() and read and
// written only while S4BProvider::lock() is held. Everything here but the
// retirement lives until a completed service recovery or execution cycle
// clears it (clearBatch), or the daemon restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/job_context.h"
#include "core/bridge/return_observer.h"
#include "core/bridge/stage_receipt.h"
#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/live/batch_road.h"
#include "core/model/broker_binding.h"
#include "core/service/batch_provider_gate.h"
#include "platform/bytes.h"
#include "platform/uuid.h"

namespace morve {

// Native failure scopes.
inline constexpr std::string_view kFailureScopeShared = "shared";
inline constexpr std::string_view kFailureScopeTarget = "target";

// Reasons the provider itself gives when it fails a batch or target.
inline constexpr std::string_view kCaptureWitnessUnavailable = "CAPTURE_WITNESS_UNAVAILABLE";
inline constexpr std::string_view kTargetFailureBindingUncertain = "TARGET_FAILURE_BINDING_UNCERTAIN";
inline constexpr std::string_view kNativeSharedFailure = "NATIVE_SHARED_OR_UNATTRIBUTED_FAILURE";
inline constexpr std::string_view kReturnObserverFailure = "TARGET_RETURN_OBSERVER_FAILURE";
inline constexpr std::string_view kRecoveryScopeUnknown = "NATIVE_RECOVERY_SCOPE_UNKNOWN";
inline constexpr std::string_view kReturnProofFailure = "captured-resource/return proof failure slot=";

// A batch member registered on a slot over the JSON control; later actions
// on the slot must come from `peer` with this context and session.
struct S4Registration {
  S4JobContext context;
  V2ValidatedPeer peer;
  // The client's broker session named by its "register".
  Uuid session;
};

// The native failure attributed to a slot: scope "shared" (the batch was
// failed) or "target" (the slot alone), and the reason.
struct S4NativeFailure {
  std::string scope;
  std::string reason;

  bool operator==(const S4NativeFailure&) const = default;
};

// The latched service retirement and the peer that holds it.
struct S4RetirementLatch {
  std::string token;
  std::uint32_t uid = 0;
  std::uint32_t auditSession = 0;
  std::int32_t pid = 0;
};

class AppendDispatcher;

// What the batch provider asks of the append capture provider when the
// append operation owns a slot's core. Absent (no append owner) until the
// daemon installs one (core/service/append_capture_provider.h).
class S4AppendCapturePort {
 public:
  virtual ~S4AppendCapturePort() = default;
  virtual void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding) = 0;
  virtual void acceptCaptured(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& admission) = 0;
  // Marks the append capture failed and cancels its dispatcher. Never throws.
  virtual void fail(const std::string& reason) = 0;
  // One append-mode control document for the owning core; the reply's
  // bytes, or its refusal.
  virtual Bytes control(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& data) = 0;
  // No append phase is active, and no append is registered or `peer` is of
  // the registered peer's user and audit session.
  virtual bool retirementReady(const V2ValidatedPeer& peer) = 0;
  // Clears the append side; V2BrokerError outOfOrder while a phase is active.
  virtual void completeRecovery() = 0;
  // No append phase is active.
  virtual bool recoveryReady() const = 0;
  // The client that owns the append on `core` went away while `dispatcher`
  // held its target: starts the orphan cleanup, once. Never throws.
  virtual void ownerLost(const std::shared_ptr<V2BrokerCore>& core,
                         const std::shared_ptr<AppendDispatcher>& dispatcher) = 0;
  // A retired phase's whole transcript; a throw fails the phase.
  virtual void acceptPhaseTranscript(int phase, const Bytes& transcript) = 0;
};

struct S4BatchState {
  // The admitted batch's gate; absent while no batch is admitted.
  std::shared_ptr<S4SerialActivationGate> admittedGate;

  std::map<int, S4Registration> registrations;
  std::map<int, V2BrokerBinding> bindings;
  std::map<int, S4CapturedAdmission> admissions;
  std::map<int, std::shared_ptr<S4NativeOwnershipWitness>> witnesses;
  // Per slot, per stage kind ("writer", "verify").
  std::map<int, std::map<std::string, S4NativeStageReceipt>> nativeStages;
  std::map<int, std::string> terminalReasons;
  // "failed" or "cancelled".
  std::map<int, std::string> terminalResults;
  std::map<int, S4NativeFailure> nativeFailures;
  std::map<int, std::shared_ptr<S4ReturnObserver>> observers;
  std::map<int, S4CleanupReceipt> receipts;
  std::set<int> observerFailures;
  // When the monitor first found the slot's operation ended in its durable
  // cancel terminal while the slot was still active (monitor clock).
  std::map<int, double> cancelTerminalsSeenAt;

  std::optional<S4RetirementLatch> retirement;
  std::set<int> recoverySlots;

  // The execution cycle whose assessments are being collected: its token,
  // the slots assessed eligible and those that reported stopped, and
  // whether any assessed slot held state.
  std::optional<std::string> cycleToken;
  std::set<int> cycleAssessed;
  std::set<int> cycleStopped;
  bool cycleHadState = false;

  // The core the append operation owns (compared by identity) and the
  // append capture provider serving it; both absent while no append runs.
  std::shared_ptr<V2BrokerCore> appendCore;
  std::shared_ptr<S4AppendCapturePort> append;

  // The admitted gate; a programming error (process stops, "Batch not
  // admitted") while none is.
  S4SerialActivationGate& gate() const;

  // Whether `core` is the append owner.
  bool isAppendCore(const V2BrokerCore& core) const { return appendCore && appendCore.get() == &core; }

  // Drops the gate and empties every batch table (not the retirement, the
  // recovery slots or the append owner).
  void clearBatch();
};

}  // namespace morve

// Capture admission and activation of a batch slot: the three steps by
// which a slot core's batch road meets the admitted batch's gate and the
// provider's tables, and the port through which the road reaches them.

#include <memory>
#include <mutex>
#include <string>

#include "core/append/append_dispatcher.h"
#include "core/live/batch_release_witness.h"
#include "core/model/broker_error.h"
#include "core/scope/handoff_log.h"
#include "core/service/batch_admission.h"
#include "core/service/s4b_provider.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;

void require(bool condition, Code code) {
  if (!condition) throw V2BrokerError(code);
}

// The slot of a core the provider serves; a core of no slot fits nothing.
int slotOf(const V2BrokerCore& core, Code refusal) {
  const std::optional<int> slot = S4BProvider::slot(core);
  require(slot.has_value(), refusal);
  return *slot;
}

class ProviderPort final : public S4BatchProviderPort {
 public:
  std::optional<int> slot(const V2BrokerCore& core) override { return S4BProvider::slot(core); }
  void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding) override {
    S4BProvider::requireCaptureCandidate(core, binding);
  }
  void acceptCaptured(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& admission) override {
    S4BProvider::acceptCaptured(core, admission);
  }
  void activate(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& current) override {
    S4BProvider::activate(core, current);
  }
  void fail(const std::string& reason) override { S4BProvider::fail(reason); }
  std::string sourceSnapshotDigest(const Bytes& canonicalManifest) override {
    return CanonicalBatchAdmission::sourceSnapshotDigest(canonicalManifest);
  }
  bool parallelFolderSourceAllowed(const Bytes& canonicalManifest) override {
    return CanonicalBatchAdmission::parallelFolderSourceAllowed(canonicalManifest);
  }
};

}  // namespace

std::shared_ptr<S4BatchProviderPort> S4BProvider::port() {
  static const std::shared_ptr<S4BatchProviderPort> instance = std::make_shared<ProviderPort>();
  return instance;
}

void S4BProvider::requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding) {
  std::unique_lock guard(lock());
  S4BatchState& state = batchState();
  if (state.isAppendCore(*core)) {
    const std::shared_ptr<S4AppendCapturePort> append = state.append;
    guard.unlock();
    require(append != nullptr, Code::replay);
    append->requireCaptureCandidate(core, binding);
    return;
  }
  const int slot = slotOf(*core, Code::replay);
  require(state.admittedGate != nullptr && state.registrations.contains(slot) && !state.gate().revoked() &&
              !state.admissions.contains(slot) && binding.sourceJournalAnchor.size() == 64,
          Code::replay);
  // Every recorded binding shares the anchor and the source identity, so
  // any one serves for those two. The operation must differ from all of
  // them: one slot's operation is never captured twice.
  for (const auto& [other, recorded] : state.bindings) {
    require(recorded.sourceJournalAnchor == binding.sourceJournalAnchor &&
                recorded.sourceIdentityDigest == binding.sourceIdentityDigest &&
                recorded.operationUUID != binding.operationUUID,
            Code::bindingDrift);
  }
  state.bindings.insert_or_assign(slot, binding);
}

void S4BProvider::ownerLost(const std::shared_ptr<V2BrokerCore>& core,
                            const std::shared_ptr<AppendDispatcher>& dispatcher) {
  std::shared_ptr<S4AppendCapturePort> append;
  {
    const std::lock_guard guard(lock());
    append = batchState().append;
  }
  if (append) append->ownerLost(core, dispatcher);
}

void S4BProvider::acceptPhaseTranscript(int phase, const Bytes& transcript) {
  std::shared_ptr<S4AppendCapturePort> append;
  {
    const std::lock_guard guard(lock());
    append = batchState().append;
  }
  require(append != nullptr, Code::outOfOrder);
  append->acceptPhaseTranscript(phase, transcript);
}

void S4BProvider::acceptCaptured(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& admission) {
  std::unique_lock guard(lock());
  S4BatchState& state = batchState();
  if (state.isAppendCore(*core)) {
    const std::shared_ptr<S4AppendCapturePort> append = state.append;
    guard.unlock();
    require(append != nullptr, Code::bindingDrift);
    append->acceptCaptured(core, admission);
    return;
  }
  const int slot = slotOf(*core, Code::bindingDrift);
  require(slot == admission.slot, Code::bindingDrift);
  const auto binding = state.bindings.find(slot);
  require(binding != state.bindings.end() && binding->second.operationUUID.lowercase() == admission.operation,
          Code::bindingDrift);
  S4SerialActivationGate& gate = state.gate();
  const auto registration = state.registrations.find(slot);
  const bool captureOnly =
      registration != state.registrations.end() && registration->second.context.mode == kCaptureOnlyMode;

  // The witness comes first: a capture is recorded only together with the
  // witness its return observer will need, or a slot would stay captured
  // with nothing able to prove its return, and the batch could neither run
  // nor be recovered. Without a witness the batch cannot run at all, so it
  // is failed; the slot holds no capture and its cleanup ends the session.
  std::shared_ptr<S4NativeOwnershipWitness> witness;
  try {
    witness = V2BatchReleaseWitness::s4MakeReleaseWitness(core, port(), binding->second.operationUUID, captureOnly);
  } catch (const std::exception&) {
    fail(std::string(kCaptureWitnessUnavailable));
    throw;
  }
  gate.capture(admission);
  state.admissions.insert_or_assign(slot, admission);
  state.witnesses.insert_or_assign(slot, std::move(witness));
  h8Note("S4B_MASTER_CAPTURED", "slot=" + std::to_string(slot) + " operation=" + admission.operation +
                                    " all_captured=" + (gate.allCaptured() ? "true" : "false"));
}

void S4BProvider::activate(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& current) {
  const std::lock_guard guard(lock());
  S4BatchState& state = batchState();
  if (state.isAppendCore(*core)) throw AppendDispatchError(AppendDispatchErrorCode::format);
  const int slot = slotOf(*core, Code::bindingDrift);
  require(slot == current.slot, Code::bindingDrift);
  const auto registration = state.registrations.find(slot);
  require(registration != state.registrations.end() && registration->second.context.mode == kMorvMode,
          Code::bindingDrift);
  state.gate().activate(slot, current);
  h8Note("S4B_JOB_ACTIVE", "slot=" + std::to_string(slot) + " operation=" + current.operation);
}

}  // namespace morve

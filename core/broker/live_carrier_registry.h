// What the live lifetime asks of the slot's carrier registry: the writer and
// verifier processes registered for the operation, the one-shot lending of
// the target descriptor, the proofs sealed from their transcripts once they
// exited, and the retirement of the operation's carriers. Declared here,
// below both, so that the live layer and the carrier layer never include
// each other: the rendezvous registry implements it, the lifetime only ever
// talks to it through this face, on the core's state queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/carrier_retirement.h"
#include "core/broker/sealed_carrier_proof.h"
#include "core/broker/slot_ports.h"
#include "platform/uuid.h"

namespace morve {

// registeredPeerPID() comes with the core's port: the registered, not yet
// served, still running carrier of a binding in a role.
class V2LiveCarrierRegistry : public V2BrokerCarrierRegistryPort, public V2BrokerCarrierRetirement {
 public:
  using Proof = std::shared_ptr<const V2SealedCarrierProof>;

  ~V2LiveCarrierRegistry() override = default;

  // Lends `fd` once to the registered carrier of `role`; the caller keeps
  // its number open.
  virtual void handoffRetainedFD(int fd, std::uint64_t expectedRdev,
                                 std::uint64_t exactBytes, std::uint32_t logicalSector,
                                 std::string_view role) = 0;

  virtual Proof sealWriterAfterObservedExit(const V2CarrierOperationBinding& binding) = 0;
  virtual Proof sealCancelledWriterAfterObservedExit(const V2CarrierOperationBinding& binding) = 0;
  virtual void enableVerifierAfterDurableWriterRelease(const Uuid& operation) = 0;
  virtual Proof cancelCompletedWriterBeforeVerifier(const V2CarrierOperationBinding& binding) = 0;
  virtual bool drainUnstartedVerifierForCancel(const Uuid& operation) = 0;
  virtual void requestVerifierReadOnlyStop(const V2CarrierOperationBinding& binding) = 0;
  // "write", "verify" or nothing: which running carrier of `binding` an
  // execution cycle must stop before it can tear the abandoned operation
  // down. bindingDrift for another binding's carrier; productionUnavailable
  // when the registered carrier's state cannot be trusted.
  virtual std::optional<std::string> abandonedCycleRole(const V2CarrierOperationBinding& binding) const = 0;
  virtual Proof sealVerifierAfterObservedExit(const V2CarrierOperationBinding& binding) = 0;
  virtual Proof sealCancelledVerifierAfterObservedExit(
      const V2CarrierOperationBinding& binding) = 0;
  virtual std::optional<std::string> targetFailureReasonAfterObservedExit(
      const V2CarrierOperationBinding& binding) const = 0;

  // (writer, verifier) of a run that finished normally.
  virtual std::pair<Proof, Proof> successHostReturnProducerProof(const Uuid& operation) const = 0;
  // (writer, cancelled verifier).
  virtual std::pair<Proof, Proof> cancelledVerifierHostReturnProof(const Uuid& operation) const = 0;
  // The cancelled writer's proof.
  virtual Proof cancelledHostReturnProducerProof(const Uuid& operation) const = 0;
};

}  // namespace morve

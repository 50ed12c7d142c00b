// The broker's record of the carrier processes of one slot (the writer and
// verifier virtual machines): the one registered carrier with its binding,
// process, nonce, role, channel and exit watch, the sealed proofs of the
// slot's current operation and the operations retired in this slot.
//
// One per slot, made at daemon start with the slot's core and installed in
// it; the registry holds the core strongly and the core holds the registry
// weakly. Every member runs on the core's state queue and throws
// DispatchError calledOffQueue anywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/broker_core.h"
#include "core/broker/carrier_operation_binding.h"
#include "core/broker/slot_ports.h"
#include "core/carrier/carrier_peer_facts.h"
#include "core/broker/sealed_carrier_proof.h"
#include "core/native/exit_watch.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {

class V2CarrierRendezvousRegistry : public V2BrokerCarrierRegistryPort {
 public:
  static constexpr std::string_view roleWrite = "write";
  static constexpr std::string_view roleVerify = "verify";

  // A null core is refused with V2BrokerError invalidRequest.
  explicit V2CarrierRendezvousRegistry(std::shared_ptr<V2BrokerCore> core);
  // Releases a carrier still registered: closes its channel and destroys its
  // exit watch.
  ~V2CarrierRendezvousRegistry() override;
  V2CarrierRendezvousRegistry(const V2CarrierRendezvousRegistry&) = delete;
  V2CarrierRendezvousRegistry& operator=(const V2CarrierRendezvousRegistry&) = delete;

  const std::shared_ptr<V2BrokerCore>& core() const { return core_; }

  // Stores a carrier whose registration request, admitted role and peer
  // gate the rendezvous service has already checked, and returns its fresh
  // rendezvous nonce. Refuses, storing nothing, with V2BrokerError
  // invalidRequest when a carrier is registered (whatever its state), when
  // the role does not fit the registry (a writer once a writer proof is
  // sealed; a verifier unless enabled after a sealed writer and before a
  // cancelled verifier) or when `channel` is not an open socket; replay when
  // the operation was retired here or a verifier is the sealed writer's own
  // process; productionUnavailable when the peer's exit cannot be watched.
  Uuid admit(const V2CarrierOperationBinding& binding, const V2CarrierPeerFacts& peer,
             std::string_view role, UniqueFd channel);

  // The registered carrier's process ID, when it is registered for exactly
  // `binding` in `role`, has not been lent the target, its connection is
  // valid and its process still runs. Otherwise logs the REJECT line
  // "V2CarrierRendezvous_registeredPeerPID_14" and throws V2BrokerError
  // replay. Changes nothing.
  std::int32_t registeredPeerPID(const V2CarrierOperationBinding& binding,
                                 std::string_view role = roleWrite) const override;

  // True once the registered carrier's exit has been seen; false with no
  // carrier registered or while it runs.
  bool peerExitObserved() const;

  // The carrier `pid`'s service connection has ended: it stays registered
  // but is unusable from now on. Another pid changes nothing.
  void invalidatePeer(std::int32_t pid);

 private:
  struct Registered {
    V2CarrierOperationBinding binding;
    V2CarrierPeerFacts peer;
    Uuid nonce;
    std::string role;
    UniqueFd channel;
    v2_peer_exit_watch* exitWatch = nullptr;
    // Set once the target descriptor lending has admitted this carrier.
    bool spent = false;
    bool connectionValid = true;
  };

  void requireOnStateQueue(std::string_view member) const;
  bool roleFitsState(std::string_view role) const;
  // Closes the registered carrier's channel, destroys its exit watch and
  // forgets it.
  void releaseRegistered();

  const std::shared_ptr<V2BrokerCore> core_;
  std::optional<Registered> registered_;
  std::shared_ptr<const V2SealedCarrierProof> sealedWriter_;
  std::shared_ptr<const V2SealedCarrierProof> sealedCancelledWriter_;
  std::shared_ptr<const V2SealedCarrierProof> sealedVerifier_;
  std::shared_ptr<const V2SealedCarrierProof> sealedCancelledVerifier_;
  bool verifierStopRequested_ = false;
  bool verifierEligible_ = false;
  V2BrokerCore::OperationSet retiredOperations_;
};

}  // namespace morve

// The carriers' service of one slot (".CarrierXPC"): the listener that
// admits only the product's own writer or verifier carrier build, run by a
// user other than root inside an audit session, and the object that answers
// the four requests of a connection on the slot core's state queue, handing
// them to the slot's carrier registry, read-only probe registry and core.
//
// The service layer pins each connection's process (pid and start time) at
// acceptance and refuses every frame whose SCM_CREDENTIALS name another
// process, so a registration always speaks for the process admitted here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/broker/broker_core.h"
#include "core/broker/carrier_peer_facts.h"
#include "core/model/broker_signature_policy.h"
#include "core/protocol/carrier_xpc_records.h"
#include "core/rendezvous/read_only_probe_registry.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "platform/unique_fd.h"
#include "platform/xpc.h"

namespace morve {

// Builds both carriers' exact requirements; a throw refuses the connection.
using V2CarrierRequirementSource = std::function<V2BrokerSignaturePolicy::CarrierRequirements()>;

// The registration steps that belong to the slot's core: its carrier peer
// gate for the registering binding, its source runtime plan and, after a
// verifier's registration reply, the live write's verifier enrolment. The
// core is held weakly: a core that is gone refuses with
// productionUnavailable.
V2CarrierRendezvousRegistry::RegistrationSteps v2CoreRegistrationSteps(std::weak_ptr<V2BrokerCore> core);

// Wires a slot's carrier registry to its core: the producer context comes
// from the core's own derivation.
void v2WireCarrierRegistry(V2CarrierRendezvousRegistry& registry, std::weak_ptr<V2BrokerCore> core);

// The answering object of one carrier connection. Every method runs on the
// slot core's state queue and returns the reply record, the refusal form
// (bare reason, "physical_authority" false) on any error.
class V2CarrierRendezvousConnection {
 public:
  V2CarrierRendezvousConnection(std::shared_ptr<V2CarrierRendezvousRegistry> registry,
                                std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe,
                                V2CarrierPeerFacts peer);

  // Answers one request, named by its method. `channel` is the descriptor a
  // registration carried (an invalid one for none); it is handed on to the
  // registry, which keeps it only for a registered carrier.
  Json answer(std::string_view method, const XpcRecord& record, UniqueFd channel) const;

  V2CarrierRendezvousReply probeCarrier(const V2CarrierProbeRequest& request) const;
  V2CarrierRendezvousReply registerCarrier(const XpcRecord& record, UniqueFd channel) const;
  Json beginReadOnlyProbe(const XpcRecord& record) const;
  Json finishReadOnlyProbe(const XpcRecord& record) const;

  const V2CarrierPeerFacts& peer() const { return peer_; }

 private:
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_;
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe_;
  V2CarrierPeerFacts peer_;
};

// The ".CarrierXPC" listener of one slot.
class V2CarrierRendezvousListener {
 public:
  V2CarrierRendezvousListener(std::shared_ptr<V2CarrierRendezvousRegistry> registry,
                              std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe,
                              V2CarrierRequirementSource requirements);

  // Admission, in order: both carriers' requirements can be built; the peer
  // is not root and is inside an audit session; it runs the writer build
  // (role "write") or else the verifier build (role "verify"). Anything
  // else is refused, and nothing is logged. The end of an admitted
  // connection marks its carrier's connection invalid in both registries,
  // on the state queue.
  XpcListenerConfiguration configuration(XpcServiceAddress address) const;

 private:
  struct Roles;

  std::shared_ptr<V2CarrierRendezvousRegistry> registry_;
  std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe_;
  V2CarrierRequirementSource requirements_;
  std::shared_ptr<Roles> roles_;
};

}  // namespace morve

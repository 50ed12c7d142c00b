#include "core/service/carrier_rendezvous_service.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/live/live_driver.h"
#include "core/model/broker_error.h"
#include "core/service/broker_xpc_service.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace morve {

namespace {

namespace carrierXpc = V2AlphaCarrierRendezvousXPC;
using Code = V2BrokerErrorCode;

const Logger& serviceLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "carrier-xpc");
  return log;
}

std::shared_ptr<V2BrokerCore> liveCore(const std::weak_ptr<V2BrokerCore>& core) {
  std::shared_ptr<V2BrokerCore> alive = core.lock();
  if (!alive) throw V2BrokerError(Code::productionUnavailable);
  return alive;
}

Json refusal(const std::exception& error) {
  return Json{{"accepted", false}, {"reason", rejectionReason(error)}, {"physical_authority", false}};
}

// The probe request's binding: schema 1 and two UUID texts, else invalidRequest.
V2CarrierOperationBinding bindingOf(const V2CarrierProbeRequest& request) {
  const std::optional<Uuid> operation = Uuid::parse(request.operationUUID);
  const std::optional<Uuid> session = Uuid::parse(request.brokerSessionUUID);
  if (request.schema != carrierXpc::schemaVersion || !operation || !session) {
    throw V2BrokerError(Code::invalidRequest);
  }
  return V2CarrierOperationBinding{*operation,           *session,
                                   request.targetDigest, request.targetGeneration,
                                   request.profileDigest, request.manifestDigest};
}

}  // namespace

V2CarrierRendezvousRegistry::RegistrationSteps v2CoreRegistrationSteps(std::weak_ptr<V2BrokerCore> core) {
  V2CarrierRendezvousRegistry::RegistrationSteps steps;
  steps.checkPeerGate = [core](const V2CarrierOperationBinding& binding, const V2CarrierPeerFacts& peer) {
    // The registry itself refuses a second carrier before it asks the gate.
    liveCore(core)->carrierPeerGate(binding.operationUUID, binding.brokerSessionUUID).check(peer, binding, false);
  };
  steps.sourceRuntimePlan = [core](const Uuid& operation, const Uuid& session) {
    V2BrokerCore::SourceRuntimePlan plan = liveCore(core)->carrierSourceRuntimePlan(operation, session);
    return V2CarrierRendezvousRegistry::SourceRuntimePlan{.sourceShareDigest = std::move(plan.digest),
                                                          .payloadRoots = std::move(plan.roots),
                                                          .controlPath = std::move(plan.control)};
  };
  steps.verifierEnrolled = [core](const std::shared_ptr<V2CarrierRendezvousRegistry>& registry) {
    if (const std::shared_ptr<V2BrokerCore> alive = core.lock()) {
      V2LiveDriver::verifierPeerEnrolled(alive, std::weak_ptr<V2LiveCarrierRegistry>(registry));
    }
  };
  return steps;
}

void v2WireCarrierRegistry(V2CarrierRendezvousRegistry& registry, std::weak_ptr<V2BrokerCore> core) {
  registry.setProducerContextSource(
      [core](const V2CarrierOperationBinding& binding) { return liveCore(core)->producerContext(binding); });
}

// ---------------------------------------------------------------- connection

V2CarrierRendezvousConnection::V2CarrierRendezvousConnection(
    std::shared_ptr<V2CarrierRendezvousRegistry> registry,
    std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe, V2CarrierPeerFacts peer)
    : registry_(std::move(registry)), readOnlyProbe_(std::move(readOnlyProbe)), peer_(std::move(peer)) {}

Json V2CarrierRendezvousConnection::answer(std::string_view method, const XpcRecord& record,
                                           UniqueFd channel) const {
  try {
    if (method == carrierXpc::probeCarrier) return probeCarrier(V2CarrierProbeRequest::fromRecord(record)).record();
    if (method == carrierXpc::registerCarrier) return registerCarrier(record, std::move(channel)).record();
    if (method == carrierXpc::beginReadOnlyProbe) return beginReadOnlyProbe(record);
    if (method == carrierXpc::finishReadOnlyProbe) return finishReadOnlyProbe(record);
    throw V2BrokerError(Code::invalidRequest);
  } catch (const std::exception& error) {
    return refusal(error);
  }
}

V2CarrierRendezvousReply V2CarrierRendezvousConnection::probeCarrier(const V2CarrierProbeRequest& request) const {
  const V2CarrierOperationBinding binding = bindingOf(request);
  registry_->core()->probeSignedCarrierPeer(peer_, binding);
  V2CarrierRendezvousReply reply;
  reply.accepted = true;
  reply.reason = std::string(carrierXpc::probeAcceptedReason);
  reply.operationUUID = binding.operationUUID.lowercase();
  reply.brokerSessionUUID = binding.brokerSessionUUID.lowercase();
  return reply;
}

V2CarrierRendezvousReply V2CarrierRendezvousConnection::registerCarrier(const XpcRecord& record,
                                                                        UniqueFd channel) const {
  const V2CarrierRendezvousRegistry::Registration registration = registry_->registerCarrier(
      record.json(), std::move(channel), peer_, v2CoreRegistrationSteps(registry_->core()));
  V2CarrierRendezvousReply reply;
  reply.accepted = true;
  reply.reason = std::string(carrierXpc::registrationAcceptedReason);
  reply.rendezvousNonce = registration.nonce.lowercase();
  // The carrier's own texts come back as it wrote them.
  reply.operationUUID = record.text("operation_uuid");
  reply.brokerSessionUUID = record.text("broker_session_uuid");
  reply.sourceShareDigest = registration.plan.sourceShareDigest;
  reply.payloadTag = std::string(carrierXpc::payloadTag);
  reply.payloadRoots = registration.plan.payloadRoots;
  reply.controlPath = registration.plan.controlPath;
  return reply;
}

Json V2CarrierRendezvousConnection::beginReadOnlyProbe(const XpcRecord& record) const {
  return readOnlyProbe_->begin(record.json(), peer_);
}

Json V2CarrierRendezvousConnection::finishReadOnlyProbe(const XpcRecord& record) const {
  return readOnlyProbe_->finish(record.json(), peer_);
}

// ---------------------------------------------------------------- listener

// The role each admitted connection's code signature gave it, from its
// acceptance until it ends. Written by the acceptance, read by the
// handlers and erased when the connection closes, on different threads.
struct V2CarrierRendezvousListener::Roles {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> byConnection;

  void put(const Uuid& connection, std::optional<std::string> role) {
    const std::lock_guard guard(mutex);
    byConnection[connection.lowercase()] = std::move(role);
  }
  std::optional<std::string> of(const Uuid& connection) {
    const std::lock_guard guard(mutex);
    const auto found = byConnection.find(connection.lowercase());
    return found == byConnection.end() ? std::nullopt : found->second;
  }
  void erase(const Uuid& connection) {
    const std::lock_guard guard(mutex);
    byConnection.erase(connection.lowercase());
  }
};

V2CarrierRendezvousListener::V2CarrierRendezvousListener(
    std::shared_ptr<V2CarrierRendezvousRegistry> registry,
    std::shared_ptr<V2ProductReadOnlyProbeRegistry> readOnlyProbe, V2CarrierRequirementSource requirements)
    : registry_(std::move(registry)),
      readOnlyProbe_(std::move(readOnlyProbe)),
      requirements_(std::move(requirements)),
      roles_(std::make_shared<Roles>()) {}

XpcListenerConfiguration V2CarrierRendezvousListener::configuration(XpcServiceAddress address) const {
  XpcListenerConfiguration configuration;
  configuration.address = std::move(address);
  configuration.interface = carrierXpc::interface();
  configuration.acceptance = [requirements = requirements_, roles = roles_](const XpcPeer& peer,
                                                                            const PinnedProcess& process) {
    // The cheap checks first: a peer refused by its facts costs no hashing.
    const XpcPeerRules facts{.refuseRootEffectiveUser = true, .requireAuditSession = true};
    if (XpcAcceptance refused = checkXpcPeerFacts(facts, peer); !refused.accepted) return refused;
    std::optional<V2BrokerSignaturePolicy::CarrierRequirements> exact;
    try {
      exact = requirements();
    } catch (const std::exception&) {
      return XpcAcceptance::refuse("the carriers' requirements cannot be built");
    }
    // Not root, inside a session, running one of the two carrier builds;
    // the build it runs is its role.
    const std::pair<const char*, XpcCodeRequirement*> builds[] = {
        {"write", &exact->write}, {"verify", &exact->verify}};
    XpcAcceptance last = XpcAcceptance::refuse("no carrier build");
    for (const auto& [role, code] : builds) {
      const XpcPeerRules rules{.refuseRootEffectiveUser = true,
                               .requireAuditSession = true,
                               .requiredEffectiveUid = std::nullopt,
                               .code = *code};
      last = checkXpcPeer(rules, peer, process);
      if (last.accepted) {
        roles->put(peer.connectionID, std::string(role));
        return last;
      }
    }
    return last;
  };

  const auto registry = registry_;
  const auto readOnlyProbe = readOnlyProbe_;
  const auto roles = roles_;
  for (const XpcMethod& method : configuration.interface->methods()) {
    configuration.handlers[method.name] = [registry, readOnlyProbe, roles](XpcRequest request, XpcReply reply) {
      const V2CarrierPeerFacts peer{.uid = static_cast<std::uint32_t>(request.peer->effectiveUid),
                                    .auditSession = request.peer->auditSession.value_or(0),
                                    .pid = static_cast<std::int32_t>(request.peer->pid),
                                    .admittedRole = roles->of(request.peer->connectionID)};
      auto descriptors = std::make_shared<std::vector<UniqueFd>>(std::move(request.descriptors));
      // The transport's queue only hands over; the slot's queue does the work.
      registry->queue()->async([registry, readOnlyProbe, peer, descriptors, reply,
                                method = std::move(request.method), record = std::move(request.record)]() mutable {
        const V2CarrierRendezvousConnection connection(registry, readOnlyProbe, peer);
        UniqueFd channel;
        if (!descriptors->empty()) channel = std::move(descriptors->front());
        const Json out = connection.answer(method, record, std::move(channel));
        try {
          reply.send(out);
        } catch (const std::exception& error) {
          serviceLog().error(std::string("reply not sent: ") + error.what());
        }
        descriptors->clear();
      });
    };
  }

  const std::weak_ptr<V2CarrierRendezvousRegistry> weakRegistry = registry_;
  const std::weak_ptr<V2ProductReadOnlyProbeRegistry> weakProbe = readOnlyProbe_;
  configuration.connectionClosed = [weakRegistry, weakProbe, roles](const XpcPeer& peer) {
    roles->erase(peer.connectionID);
    const std::shared_ptr<V2CarrierRendezvousRegistry> registry = weakRegistry.lock();
    if (!registry) return;
    const auto pid = static_cast<std::int32_t>(peer.pid);
    registry->queue()->async([weakRegistry, weakProbe, pid] {
      if (const auto alive = weakRegistry.lock()) alive->invalidatePeer(pid);
      if (const auto probe = weakProbe.lock()) probe->invalidatePeer(pid);
    });
  };
  return configuration;
}

}  // namespace morve

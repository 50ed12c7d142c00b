#include "core/broker/broker_admission.h"

#include <exception>
#include <memory>
#include <string>

#include "core/broker/pinned_requirement.h"
#include "platform/log.h"

namespace morve {

V2ValidatedPeer v2ValidatedPeer(const XpcPeer& peer, std::string_view signingIdentity) {
  return V2ValidatedPeer::signedPeer(peer.connectionID, std::string(signingIdentity), peer.effectiveUid,
                                     peer.auditSession.value_or(0), static_cast<std::int32_t>(peer.pid));
}

XpcAcceptancePolicy v2BrokerAdmission(V2PeerRequirementSource requirement) {
  auto pinned = std::make_shared<PinnedRequirement<XpcCodeRequirement>>(std::move(requirement));
  return [pinned](const XpcPeer& peer, const PinnedProcess& process) {
    XpcPeerRules rules{.refuseRootEffectiveUser = true, .requireAuditSession = true};
    // Refusals are the same in any order; the cheap ones go first, so that
    // a peer refused by its facts costs no manifest and no hashing.
    if (XpcAcceptance facts = checkXpcPeerFacts(rules, peer); !facts.accepted) return facts;
    try {
      rules.code = pinned->get();
    } catch (const std::exception&) {
      return XpcAcceptance::refuse("the expected program's requirement cannot be built");
    }
    return checkXpcPeer(rules, peer, process);
  };
}

std::map<std::string, XpcHandler> v2QueuedHandlers(const XpcInterface& interface, std::shared_ptr<SerialQueue> queue,
                                                   V2QueuedAnswer answer) {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "xpc");
  auto shared = std::make_shared<const V2QueuedAnswer>(std::move(answer));
  std::map<std::string, XpcHandler> handlers;
  for (const XpcMethod& method : interface.methods()) {
    handlers[method.name] = [queue, shared](XpcRequest request, XpcReply reply) {
      // The transport's queue only hands over; the slot's queue does the work.
      auto descriptors = std::make_shared<std::vector<UniqueFd>>(std::move(request.descriptors));
      queue->async([shared, method = std::move(request.method), record = std::move(request.record),
                    peer = std::move(request.peer), descriptors, reply]() mutable {
        try {
          reply.send((*shared)(*peer, method, record, descriptors->empty() ? -1 : descriptors->front().get()));
        } catch (const std::exception& error) {
          log.error(std::string("reply not sent: ") + error.what());
        }
        // A delivered descriptor is closed on every path, after the reply:
        // what the broker keeps of an accepted one is its own checked
        // duplicate.
        descriptors->clear();
      });
    };
  }
  return handlers;
}

}  // namespace morve

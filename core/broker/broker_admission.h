// Who may talk to a slot's broker services (a peer that is not root, runs
// inside an audit session and runs exactly the program the service expects)
// and how its requests reach the slot: each carried to the core's state
// queue and answered there once. Shared by the daemon's listeners and the
// runtime client's own build of them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/broker/validated_peer.h"
#include "core/model/broker_constants.h"
#include "core/protocol/broker_interfaces.h"
#include "platform/dispatch.h"
#include "platform/xpc.h"

namespace morve {

// Builds the exact requirement of a service's expected peer; throws
// V2BrokerError untrustedPeer when it cannot be built, which refuses the
// connection.
using V2PeerRequirementSource = std::function<XpcCodeRequirement()>;

// The admission both listeners share: the peer is not root and is inside an
// audit session (checked first: they cost nothing), the expected program's
// requirement can be built (once, then pinned for the listener's life), and
// the peer runs that very program with no code others could have chosen
// (xpc.h). Nothing is logged for a refusal.
XpcAcceptancePolicy v2BrokerAdmission(V2PeerRequirementSource requirement);

// The validated peer of an admitted connection.
V2ValidatedPeer v2ValidatedPeer(const XpcPeer& peer, std::string_view signingIdentity);

// The answer to one request, made on the state queue: the reply record of
// `method` for `record`, with `descriptor` the one the request carried (-1
// for none; only read, closed after the reply).
using V2QueuedAnswer =
    std::function<Json(const XpcPeer& peer, std::string_view method, const XpcRecord& record, int descriptor)>;

// A handler for every method of `interface` that hands its request to
// `queue` and sends what `answer` makes of it; a reply that cannot leave is
// logged, and the client gets the transport's error.
std::map<std::string, XpcHandler> v2QueuedHandlers(const XpcInterface& interface, std::shared_ptr<SerialQueue> queue,
                                                   V2QueuedAnswer answer);

// What ends with a connection whose peer may hold the core's session: its
// connection is invalidated on the core's state queue, while the core lives.
template <typename Core>
std::function<void(const XpcPeer&)> v2InvalidateOnClose(const std::shared_ptr<Core>& core) {
  std::weak_ptr<Core> weakCore = core;
  return [weakCore](const XpcPeer& peer) {
    const std::shared_ptr<Core> alive = weakCore.lock();
    if (!alive) return;
    const Uuid connection = peer.connectionID;
    alive->stateQueue()->async([weakCore, connection] {
      if (const std::shared_ptr<Core> still = weakCore.lock()) still->invalidate(connection);
    });
  };
}

// The ".XPC" listener's configuration over `core`: the runtime
// application admitted, each request answered on the core's state queue by
// a `Connection` (the core and the validated peer), and a closed
// connection's session invalidated. The daemon's build and the runtime
// client's own build differ only in their core and connection types.
template <typename Connection, typename Core>
XpcListenerConfiguration v2RuntimeClientListener(const std::shared_ptr<Core>& core, V2PeerRequirementSource requirement,
                                                 XpcServiceAddress address) {
  XpcListenerConfiguration configuration{.address = std::move(address),
                                         .interface = V2AlphaBrokerXPC::interface(),
                                         .acceptance = v2BrokerAdmission(std::move(requirement))};
  configuration.handlers = v2QueuedHandlers(
      *configuration.interface, core->stateQueue(),
      [core](const XpcPeer& peer, std::string_view method, const XpcRecord& record, int descriptor) {
        return Connection(core, v2ValidatedPeer(peer, V2BrokerConstants::appID)).answer(method, record, descriptor);
      });
  configuration.connectionClosed = v2InvalidateOnClose(core);
  return configuration;
}

}  // namespace morve

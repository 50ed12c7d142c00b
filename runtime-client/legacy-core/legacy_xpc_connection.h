// The runtime client's own build of the broker's answering objects for its
// ".XPC" and ".SourceXPC" services, over its own core build. The source
// producer, capacity, progress, cancellation and live-effect methods answer
// a fixed refusal without looking at the request; the state steps, the
// coordinator's binding, the bound advance and the two descriptor methods
// go to the core. Only this build's listeners (legacy_service.h) serve them,
// and no program starts its service entry: the runtime client only ever
// speaks the client side.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/broker/validated_peer.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"
#include "platform/xpc_record.h"
#include "runtime-client/legacy-core/legacy_broker_core.h"

namespace morve::legacy {

// The reply made from a core result: as the daemon's, except that this
// build never reports a completed or ready production run.
V2AlphaBrokerReply replyFromResult(const V2BrokerResult& result);

class V2BrokerXPCConnection {
 public:
  V2BrokerXPCConnection(std::shared_ptr<V2BrokerCore> core, V2ValidatedPeer peer)
      : core_(std::move(core)), peer_(std::move(peer)) {}

  // The reply record (decoded form) of one request of the ".XPC" service,
  // named by its method; `descriptor` is the one a descriptor method carried
  // (-1 for none), only read here. Runs on the core's state queue.
  Json answer(std::string_view method, const XpcRecord& record, int descriptor) const;

 private:
  V2AlphaBrokerReply submitCoordinator(const V2AlphaBrokerCoordinatorHandoff& handoff) const;
  V2AlphaBrokerReply requestBoundAdvance(const V2AlphaBrokerRequest& request) const;
  V2AlphaBrokerReply submitSessionFD(const V2AlphaBrokerRequest& request, int descriptor, bool writable) const;

  std::shared_ptr<V2BrokerCore> core_;
  V2ValidatedPeer peer_;
};

class V2SourceProducerXPCConnection {
 public:
  // Always "LIVE_SOURCE_PRODUCER_DISABLED".
  Json submitSourceEvidence(const XpcRecord& record) const;
};

}  // namespace morve::legacy

// The listeners of a slot's ".XPC" (runtime client) and ".SourceXPC" (source
// producer) services and the objects that answer their requests. A listener
// admits a connection only for the exact program it expects, run by a user
// other than root inside an audit session; every request is carried to the
// slot core's serial state queue, checked there, handed to one core
// operation with the connection's validated peer and answered exactly once
// from that queue, with the rejection form of its reply when anything
// refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/broker/broker_admission.h"
#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"
#include "core/service/rejection_reason.h"
#include "platform/unique_fd.h"
#include "platform/xpc.h"

namespace morve {

// The answering object of one runtime-client connection: the slot's core
// and the connection's peer. Every method runs on the core's state queue
// and answers through `reply` exactly once.
class V2BrokerXPCConnection {
 public:
  V2BrokerXPCConnection(std::shared_ptr<V2BrokerCore> core, V2ValidatedPeer peer);

  // Answers one request of V2AlphaBrokerXPC, named by its method, with the
  // reply record in decoded form: the method's reply, or the rejection form
  // of its reply type. `descriptor` is the one a descriptor method carried
  // (-1 for none); it is only read here, and its closing is the caller's.
  Json answer(std::string_view method, const XpcRecord& record, int descriptor) const;

 private:
  V2AlphaBrokerReply submit(const V2AlphaBrokerRequest& request) const;
  V2AlphaBrokerReply submitCoordinator(const V2AlphaBrokerCoordinatorHandoff& handoff) const;
  V2AlphaBrokerReply observeCapacity(const V2AlphaBrokerCapacityRequest& request) const;
  V2AlphaSourceChallengeReply prepareSourceProducer(const V2AlphaBrokerRequest& request) const;
  V2AlphaSourceChallengeReply prepareSourceAfter(const V2AlphaSourceAfterPrepareRequest& request,
                                                 bool hostReturn) const;
  V2AlphaBrokerReply readNativeStage(const V2AlphaSourceAfterPrepareRequest& request) const;
  V2AlphaVisualProgressReply readGuestVisualProgress(const V2AlphaSourceAfterPrepareRequest& request) const;
  V2AlphaBrokerReply requestCancellation(const V2AlphaSourceAfterPrepareRequest& request) const;
  V2AlphaBrokerReply requestBoundAdvance(const V2AlphaBrokerRequest& request) const;
  V2AlphaBrokerReply submitSessionWritableFD(const V2AlphaBrokerRequest& request, int descriptor) const;
  V2AlphaBrokerReply submitSessionVerifierFD(const V2AlphaBrokerRequest& request, int descriptor) const;
  V2AlphaBrokerReply installOperationMarker(const V2AlphaBrokerAuthorizationHandoff& handoff) const;
  V2AlphaBrokerReply submitAuthorization(const V2AlphaBrokerAuthorizationHandoff& handoff) const;
  V2AlphaBrokerReply readDurableTerminal(const V2AlphaBrokerRequest& request) const;

  // The four methods whose refusal ends the caller's session.
  void endSession() const;

  std::shared_ptr<V2BrokerCore> core_;
  V2ValidatedPeer peer_;
};

// The answering object of one source-producer connection.
class V2SourceProducerXPCConnection {
 public:
  V2SourceProducerXPCConnection(std::shared_ptr<V2BrokerCore> core, V2ValidatedPeer peer);

  V2AlphaBrokerReply submitSourceEvidence(const V2AlphaSourceEvidenceRequest& request) const;

 private:
  std::shared_ptr<V2BrokerCore> core_;
  V2ValidatedPeer peer_;
};

// The ".XPC" listener of one slot: admission of the runtime client and the
// sixteen methods' handlers, which hand each request to the core's queue.
class V2BrokerXPCListener {
 public:
  V2BrokerXPCListener(std::shared_ptr<V2BrokerCore> core, V2PeerRequirementSource requirement);

  XpcListenerConfiguration configuration(XpcServiceAddress address) const;

 private:
  std::shared_ptr<V2BrokerCore> core_;
  V2PeerRequirementSource requirement_;
};

// The ".SourceXPC" listener of one slot.
class V2SourceProducerXPCListener {
 public:
  V2SourceProducerXPCListener(std::shared_ptr<V2BrokerCore> core, V2PeerRequirementSource requirement);

  XpcListenerConfiguration configuration(XpcServiceAddress address) const;

 private:
  std::shared_ptr<V2BrokerCore> core_;
  V2PeerRequirementSource requirement_;
};

}  // namespace morve

// The JSON control channel of a slot's ".XPC" service: one JSON document in,
// one JSON document out. A document naming one of the five service schemas
// goes to the broker's service-control handlers; every other document to
// the batch provider's control. Whatever refuses is answered with the
// rejection document {"accepted": false, "reason": ...}, with the slot's
// native diagnostics added when the provider has them for the request.
#pragma once

#include <memory>

#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/service/service_control.h"
#include "platform/bytes.h"

namespace morve {

struct S4JsonControlRouting {
  S4JsonControlRouting() = delete;

  // The reply bytes for one request; never throws. Runs on the slot core's
  // state queue. An empty reply only when the rejection cannot be written.
  static Bytes answer(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer, const Bytes& document);

  // The batch provider as the service-control handlers see it.
  static V2ServiceControlProvider& serviceProvider();
};

}  // namespace morve

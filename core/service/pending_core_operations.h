// The broker core operations the slot services call that this build's core
// does not serve yet. Each refuses with V2BrokerError productionUnavailable,
// so a client gets a rejection reply of the method's form and nothing
// changes; each call site moves onto the core's own operation as it comes.
#pragma once

#include <string>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/validated_peer.h"

namespace morve::V2PendingCoreOperation {

// Refuses: the core cannot serve `operation` yet.
[[noreturn]] inline void refuse() { throw V2BrokerError(V2BrokerErrorCode::productionUnavailable); }

}  // namespace morve::V2PendingCoreOperation


// The append mode's side of the slot conversation, which the batch-slot
// control hands every call to once the client runs "--append-single". Its
// physical append phases belong to the physical run; until that run exists
// here, every step that would reach the broker or a carrier refuses with
// productionUnavailable, and callbacks are dropped as in append mode always.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "runtime-client/authorization_lease.h"
#include "runtime-client/broker_link.h"

namespace morve::AppendClientControl {

// Does nothing: append mode sends no callbacks.
void callback(std::string_view kind, const std::optional<std::string>& reason, const std::optional<Json>& progress);

Json bridge(std::string_view action, const Json& configuration, std::string_view operation, std::string_view session,
            BrokerConnection& proxy);
void failureReturn(const Json& configuration, std::string_view operation, std::string_view session,
                   BrokerConnection& proxy);
AuthorizationLease batchAuthorization(const Json& configuration);
bool waitActivation(const Json& captured, std::string_view operation, const Json& configuration,
                    std::string_view session, BrokerConnection& proxy);

}  // namespace morve::AppendClientControl

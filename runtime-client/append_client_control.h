// The append mode's side of the slot conversation, which the batch-slot
// control hands every call to once the client runs "--append-single". It
// never uses the control channel on descriptor 3: its broker requests go to
// the broker's append control (the job context's "mode" "append" routes
// them there), its authorization is the process's own after the activation
// handshake, and in place of the batch activation wait it runs the whole
// append. Callbacks are dropped: the batch-slot control sends none in
// append mode.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"
#include "runtime-client/authorization_lease.h"
#include "runtime-client/broker_link.h"

namespace morve::AppendClientControl {

// How long a bridge request may take to be answered.
inline constexpr std::chrono::milliseconds kBridgeReplyWait{30'000};


// One append control action for the job of `configuration` ("register"
// carries the source documents); the accepted reply. invalidRequest without
// a job context; the JSON parser's error for a reply that is no JSON;
// productionUnavailable for no reply in time, a reply over 8192 bytes or not
// accepted.
Json bridge(std::string_view action, const Json& configuration, std::string_view operation, std::string_view session,
            BrokerConnection& proxy);
// The bridge's "cancel", its reply ignored.
void failureReturn(const Json& configuration, std::string_view operation, std::string_view session,
                   BrokerConnection& proxy);
// The user's cancel of a running append: the bridge's "cancel", asked again
// every `pause` while the broker answers "outOfOrder" (the target is not
// captured yet, so there is nothing to cancel so far), until the broker
// takes it or `stopped` says the run has ended. Whether the broker took it.
bool forwardCancel(const Json& configuration, std::string_view session, BrokerConnection& proxy,
                   const std::function<bool()>& stopped, std::chrono::milliseconds pause);
// The activation handshake, then the exact authorization of the target.
AuthorizationLease batchAuthorization(const Json& configuration);
// Runs the whole append; false once it has completed (its return is
// handled), its error otherwise.
bool waitActivation(const Json& captured, std::string_view operation, const Json& configuration,
                    std::string_view session, BrokerConnection& proxy);

}  // namespace morve::AppendClientControl

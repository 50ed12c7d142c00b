// The pieces of a session's phase steps that every build of the broker core
// takes alike: which message phase follows which, the reply of a session,
// whether a caller is the session's own, and the contract of a source share
// made from a coordinator hand-off's facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/protocol/broker_operation_records.h"
#include "core/source/source_share_contract.h"

namespace morve {

// The one message phase a session in `phase` accepts next, if any.
std::optional<V2BrokerPhase> v2NextMessagePhase(V2BrokerPhase phase);

// The accepted reply of `session`: "CONTROL_PLANE_ONLY", or at BIND with a
// volume label "CONTROL_PLANE_ONLY_LABEL_BOUND=<label hex>:<evidence>".
V2BrokerResult v2SessionResult(const V2BrokerCore::Session& session);

// The caller is the session's: its connection, signing identity, trust
// class, user, audit session and process.
bool v2SessionMatchesCaller(const V2BrokerCore::Session& session, const V2ValidatedPeer& peer);

// 64 lowercase hexadecimal characters.
bool v2IsLowerHex64(std::string_view text);

// The source share contract a coordinator hand-off describes for `binding`,
// requested by `requestingUID`; V2SourceShareError when the facts do not
// make one.
V2SourceShareContract v2ShareFromHandoff(const V2AlphaBrokerCoordinatorHandoff& handoff,
                                         const V2BrokerBinding& binding, std::uint32_t requestingUID);

}  // namespace morve

// Protocol and identity constants of the broker, the same in every program
// that carries the broker core: the protocol and target token versions and
// the signing identifiers that code requirements and peer checks name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codeid.h"

namespace morve::V2BrokerConstants {

// The only version of a broker message the broker accepts.
inline constexpr std::int64_t protocolVersion = 1;
// Version of the target token; recorded in each operation's first journal row.
inline constexpr std::int64_t targetTokenVersion = 2;

// The runtime client; peers of the ".XPC" service carry this identity.
inline constexpr std::string_view appID = "com.brindlemoss.qel-dcp-morve.roro.Runtime";
// The broker daemon, and the stem of its service names.
inline constexpr std::string_view serviceID = "Quenlow";
// The writer carrier.
inline constexpr std::string_view carrierID = "Falvane";
// The verifier carrier.
inline constexpr std::string_view verifierID = "Drisk";
// The source producer; peers of the ".SourceXPC" service carry this identity.
inline constexpr std::string_view sourceProducerID = "Tessmoor";
inline constexpr std::string_view teamID = kTeamIdentifier;

// `serviceID`, the process's slot suffix and ".XPC", formed anew on each call
// so that it follows the slot configured at start-up.
std::string machService();

}  // namespace morve::V2BrokerConstants

// One phase request of a client to a broker core. The request gate applies
// the protocol's rules to it; the record itself checks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/broker_binding.h"
#include "platform/uuid.h"

namespace morve {

// The journal state a client names before anything is journaled.
inline constexpr std::string_view kSourceFrozenJournalState = "SOURCE_FROZEN";

struct V2BrokerMessage {
  std::int64_t protocolVersion = 0;
  V2BrokerBinding binding;
  // Absent on the opening message.
  std::optional<Uuid> sessionID;
  // The sequence of the journal row this message will write: 1 on the opening
  // message, the tail's sequence plus one afterwards.
  std::uint64_t sequence = 0;
  // The text of a V2BrokerPhase.
  std::string phase;
  // The journal tail's phase and digest as the client knows them.
  std::string journalState;
  std::string journalDigest;

  // The first message of an operation: current protocol, no session,
  // sequence 1, phase "BIND", journal state "SOURCE_FROZEN" and the
  // binding's source journal anchor as the journal digest.
  static V2BrokerMessage opening(V2BrokerBinding binding);

  bool operator==(const V2BrokerMessage&) const = default;
};

}  // namespace morve

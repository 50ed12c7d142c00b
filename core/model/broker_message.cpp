/*
 * Fills in the fixed first message of an operation around the given binding.
 */
#include "core/model/broker_message.h"

#include <utility>

#include "core/model/broker_constants.h"
#include "core/model/broker_phase.h"

namespace morve {

V2BrokerMessage V2BrokerMessage::opening(V2BrokerBinding binding) {
  // Copied before the binding is moved: initializers run in order, so by journalDigest the
  // parameter has already been moved from.
  std::string anchor = binding.sourceJournalAnchor;
  return V2BrokerMessage{
      .protocolVersion = V2BrokerConstants::protocolVersion,
      .binding = std::move(binding),
      .sessionID = std::nullopt,
      .sequence = 1,
      .phase = std::string(text(V2BrokerPhase::bind)),
      .journalState = std::string(kSourceFrozenJournalState),
      .journalDigest = std::move(anchor),
  };
}

}  // namespace morve

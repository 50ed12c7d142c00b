#include "core/model/broker_result.h"

#include <utility>

namespace morve {

V2BrokerResult::V2BrokerResult(bool accepted, std::string reason, std::string phase,
                               std::optional<Uuid> sessionID, std::uint64_t sequence,
                               std::string journalDigest, V2BrokerTrustClass trustClass)
    : accepted_(accepted),
      reason_(std::move(reason)),
      phase_(std::move(phase)),
      sessionID_(sessionID),
      sequence_(sequence),
      journalDigest_(std::move(journalDigest)),
      trustClass_(trustClass) {}

V2BrokerResult V2BrokerResult::terminal(std::string_view reason, std::uint64_t sequence,
                                        std::string journalDigest) {
  V2BrokerResult result(true, std::string(reason), std::string(kLiveSuccessTerminalPhase),
                        std::nullopt, sequence, std::move(journalDigest),
                        V2BrokerTrustClass::productionSigned);
  result.productionComplete_ = true;
  result.ready_ = true;
  return result;
}

V2BrokerResult V2BrokerResult::durableLiveTerminal(std::uint64_t sequence,
                                                   std::string journalDigest) {
  return terminal(kDurableLiveTerminalReplayedReason, sequence, std::move(journalDigest));
}

V2BrokerResult V2BrokerResult::liveTerminal(const V2BrokerLiveGateSet&, std::uint64_t sequence,
                                            std::string journalDigest) {
  return terminal(kLiveGatesDurableAndReplayedReason, sequence, std::move(journalDigest));
}

}  // namespace morve

// The broker's answer to a request. No answer ever grants physical authority
// to a client, and only the two terminal answers of a durable live success
// say that production is complete and the result ready; the constructors
// enforce both.
#pragma once

#include "core/model/journal_texts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/broker_phase.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerLiveGateSet;

// Reasons and phase of the two terminal answers.
inline constexpr std::string_view kDurableLiveTerminalReplayedReason =
    "DURABLE_LIVE_TERMINAL_REPLAYED";
inline constexpr std::string_view kLiveGatesDurableAndReplayedReason =
    "LIVE_14_GATES_DURABLE_AND_REPLAYED";

class V2BrokerResult {
 public:
  // Every answer but the terminal ones: production neither complete nor ready.
  V2BrokerResult(bool accepted, std::string reason, std::string phase,
                 std::optional<Uuid> sessionID, std::uint64_t sequence, std::string journalDigest,
                 V2BrokerTrustClass trustClass);

  // The answer to a durable-terminal query, from a replayed journal.
  static V2BrokerResult durableLiveTerminal(std::uint64_t sequence, std::string journalDigest);

  // The answer to a successful live run. The gate set is required as proof
  // that the run issued one; nothing of it is kept.
  static V2BrokerResult liveTerminal(const V2BrokerLiveGateSet& gateSet, std::uint64_t sequence,
                                     std::string journalDigest);

  bool accepted() const { return accepted_; }
  const std::string& reason() const { return reason_; }
  const std::string& phase() const { return phase_; }
  const std::optional<Uuid>& sessionID() const { return sessionID_; }
  std::uint64_t sequence() const { return sequence_; }
  const std::string& journalDigest() const { return journalDigest_; }
  V2BrokerTrustClass trustClass() const { return trustClass_; }
  bool physicalAuthority() const { return false; }
  bool productionComplete() const { return productionComplete_; }
  bool ready() const { return ready_; }

  bool operator==(const V2BrokerResult&) const = default;

 private:
  static V2BrokerResult terminal(std::string_view reason, std::uint64_t sequence,
                                 std::string journalDigest);

  bool accepted_;
  std::string reason_;
  std::string phase_;
  std::optional<Uuid> sessionID_;
  std::uint64_t sequence_;
  std::string journalDigest_;
  V2BrokerTrustClass trustClass_;
  bool productionComplete_ = false;
  bool ready_ = false;
};

}  // namespace morve

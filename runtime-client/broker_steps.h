// The runtime client's side of the broker's replies on the slot's ".XPC"
// connection of a signed run: each reply record read through the one
// definition of its record (a record out of its form counts as no reply),
// and the run's one connection, invalidated once whichever way the run
// ends.
#pragma once

#include <memory>
#include <optional>

#include "core/protocol/broker_operation_records.h"
#include "core/protocol/broker_step_records.h"
#include "runtime-client/broker_link.h"

namespace morve {

std::optional<V2AlphaBrokerReply> stepReply(const BrokerStepOutcome& outcome);
std::optional<V2AlphaSourceChallengeReply> challengeReply(const BrokerStepOutcome& outcome);
std::optional<V2AlphaVisualProgressReply> progressReply(const BrokerStepOutcome& outcome);

// Why a step call brought no reply to read, for a cause: its time limit ran
// out, its transport failed (in the transport's words), or the reply was out
// of its record's form.
std::string missingReply(const BrokerStepOutcome& outcome);
// A step reply's facts for a cause: "accepted=... reason=... phase=...",
// the broker's texts escaped.
std::string stepReplyFacts(const V2AlphaBrokerReply& reply);

// The connection of one run, made through the client's broker connector.
class RunConnection {
 public:
  RunConnection() : connection_(brokerConnector()()) {}
  ~RunConnection() { connection_->invalidate(); }
  RunConnection(const RunConnection&) = delete;
  RunConnection& operator=(const RunConnection&) = delete;

  BrokerConnection& proxy() { return *connection_; }

 private:
  std::unique_ptr<BrokerConnection> connection_;
};

}  // namespace morve

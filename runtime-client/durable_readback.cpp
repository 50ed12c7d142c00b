// The two one-shot checks of how an operation ended, read from the broker's
// durable journal alone.
#include <iostream>

#include "core/model/broker_error.h"
#include "core/protocol/broker_interfaces.h"
#include "runtime-client/broker_steps.h"
#include "runtime-client/unavailable.h"
#include "runtime-client/operation_configuration.h"
#include "runtime-client/physical_runs.h"

namespace morve::V2AlphaQualificationClient {

namespace {

constexpr std::chrono::milliseconds kReadWait{10'000};

// The broker answers from its journal; sequence and digest are placeholders.
const std::string kPlaceholderDigest(64, 'd');

// Whether the reply is the durable live success, row by row.
bool meetsSuccess(const V2AlphaBrokerReply& reply) {
  return reply.accepted && reply.phase == "LIVE_SUCCESS_TERMINAL" && !reply.sessionID && !reply.physicalAuthority &&
         reply.productionComplete && reply.ready && reply.trustClass == "PRODUCTION_TRUST";
}

// The abort is read back without a trust-class row in the rules the client
// was given; a replay of another trust than production is not this
// system's durable abort, so it is refused like the success.
bool meetsAbort(const V2AlphaBrokerReply& reply) {
  return reply.accepted && reply.phase == "ABORTED_CLIENT_DISCONNECT_TERMINAL" &&
         reply.reason == "DURABLE_SAFE_ABORT_REPLAYED" && !reply.sessionID && !reply.physicalAuthority &&
         !reply.productionComplete && !reply.ready && reply.trustClass == "PRODUCTION_TRUST";
}

}  // namespace

void signedReadDurableOutcome(const std::string& configPath, bool expectSuccess) {
  const OperationConfiguration configuration = OperationConfiguration::readForReadback(configPath);
  const V2AlphaBrokerRequest request =
      configuration.request(1, "READ_DURABLE_TERMINAL", "SOURCE_FROZEN", kPlaceholderDigest, std::nullopt);
  RunConnection connection;
  const BrokerStepOutcome outcome =
      connection.proxy().call(V2AlphaBrokerXPC::readDurableTerminal, request.record(), kReadWait, -1);
  const std::optional<V2AlphaBrokerReply> reply = stepReply(outcome);
  if (!reply) unavailable("terminal read-back: " + missingReply(outcome));
  if (expectSuccess ? meetsSuccess(*reply) : meetsAbort(*reply)) {
    if (expectSuccess) {
      std::cout << "v2_first_physical_alpha_durable_terminal=PASS operation=" << configuration.operation
                << " complete=true ready=true\n";
    } else {
      std::cout << "v2_signed_abort_readback=PASS operation=" << configuration.operation
                << " sequence=" << reply->sequence << " physical=false complete=false ready=false\n";
    }
    std::cout << std::flush;
    return;
  }
  std::cerr << (expectSuccess ? "V2_SIGNED_TERMINAL_READBACK_REJECT " : "V2_SIGNED_ABORT_READBACK_REJECT ")
            << reply->reason << '\n'
            << std::flush;
  unavailable(std::string(expectSuccess ? "terminal" : "abort") + " read-back: not the expected terminal, " +
              stepReplyFacts(*reply));
}

}  // namespace morve::V2AlphaQualificationClient

// The physical run of one MORV target, from the broker's human-ready point
// to the durable terminal: confirmation, operation marker, authorization
// hand-off, batch registration, the captured master from the user's
// session, the writer and verifier carriers with the slot's barriers, the
// source checks after the verifier and after the host return, and the
// terminal read-back. Prints the stage, progress and terminal lines its
// caller follows, forwards a cancel request file once, and gives the batch
// slot its native return exactly once.
//
// Endings: the PASS line and a normal return; a cancelled run prints the
// CANCELLED line and throws V2PhysicalRunCancelled; a slot that ended
// without activation returns normally; everything else throws. No carrier
// started by the run outlives it.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include "core/model/host_return.h"
#include "core/protocol/broker_step_records.h"
#include "runtime-client/broker_link.h"
#include "runtime-client/operation_configuration.h"

namespace morve {

// The run ended cancelled (its CANCELLED line printed): the client exits
// with a status that is not success.
class V2PhysicalRunCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The run's waits, fixed by the protocol; tests shorten the long ones.
struct PhysicalRunTimings {
  std::chrono::milliseconds stepWait{30'000};
  std::chrono::milliseconds firstAdvance{135'000};
  std::chrono::milliseconds secondAdvance{30'000};
  std::chrono::milliseconds releaseWait{60'000};
  std::chrono::milliseconds terminalWait{60'000};
  std::chrono::milliseconds sourceAfterVerifier{120'000};
  std::chrono::milliseconds sourceAfterHostReturn{std::chrono::seconds(kHostReturnLimitSeconds)};
  std::chrono::milliseconds carrierWait{28'800'000};
  std::chrono::milliseconds cancelPoll{250};
  std::chrono::milliseconds progressPoll{500};
  // How long a failed slot of a Parallel batch asks the broker for its own
  // verdict on the failure (its one-second return monitor gives one for a
  // target whose operation ended or whose stick went) before the client
  // names the failure itself.
  std::chrono::milliseconds brokerVerdictWait{5'000};
};

const PhysicalRunTimings& physicalRunTimings();
void setPhysicalRunTimings(const PhysicalRunTimings& timings);

void continueFirstPhysicalAlpha(const OperationConfiguration& configuration, const std::string& configPath,
                                const V2AlphaBrokerReply& ready, BrokerConnection& proxy);

}  // namespace morve

// The append run of one target, once the broker has captured it: the
// phases INSPECTOR, WRITER, VERIFIER, COMMIT and FINAL_READ one after
// another, each a carrier run over the target the broker lends it, with
// the pre-commit cancel gate before the verifier; then the source checked
// again, the target closed, the wait for its return to the host, the source
// checked once more and the broker's receipt, whose report is the run's
// terminal line. Single-threaded and blocking.
//
// The run succeeds only for a completed append: every phase retired with
// its consumer accepted, the host return proven, and a receipt whose report
// says "COMPLETE" with the commit durable. Any other end, once the run is
// bound, goes through the deferred terminal (cancel, the cleanup before the
// commit when a writer worked on the target, close, host return, receipt
// and the same terminal line) and then ends with the run's own error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/host_return.h"
#include "platform/canonical_json.h"
#include "platform/process.h"
#include "runtime-client/broker_link.h"

namespace morve::AppendPhysicalClient {

// The run's waits, as the protocol fixes them; tests shorten them.
struct Limits {
  std::chrono::milliseconds callWait{30'000};
  std::chrono::milliseconds progressWait{1'000};
  std::chrono::milliseconds carrierRun{28'800'000};
  // How long a carrier asked to cancel at its limit is given to end, and
  // how long one killed after that is given to be reaped.
  std::chrono::milliseconds carrierCancel{300'000};
  std::chrono::milliseconds carrierKill{30'000};
  std::chrono::milliseconds carrierPoll{250};
  std::chrono::milliseconds progressEvery{1'000};
  std::chrono::milliseconds retirement{30'000};
  // How long one status call of the retirement wait may be held at the
  // broker until the append's state moves on; the poll is the pause after
  // a reply that shows it did not.
  std::chrono::milliseconds statusWait{10'000};
  std::chrono::milliseconds retirementPoll{50};
  std::chrono::milliseconds hostReturn{std::chrono::seconds(kHostReturnLimitSeconds)};
  std::chrono::milliseconds hostReturnPoll{1'000};
  std::chrono::milliseconds close{180'000};
  std::chrono::milliseconds closePoll{250};
  std::chrono::milliseconds sourceReobservation{180'000};
  // How often a wait says what it waits for.
  std::chrono::milliseconds waitingEvery{10'000};
};

// What the run does besides talking to the broker.
struct Environment {
  // Starts the carrier of `mode` ("verify" or "write") with the command
  // line after its program.
  std::function<ChildProcess(std::string_view mode, const std::vector<std::string>& arguments)> startCarrier;
  // The source checks after the verifier and after the host return, each
  // bounded by its wall-clock deadline.
  std::function<void(std::chrono::steady_clock::time_point deadline)> reobserveAfterVerifier;
  std::function<void(std::chrono::steady_clock::time_point deadline)> reobserveAfterHostReturn;
};

// The installed carriers of the runtime bundle and the source producer's
// re-observations of the run's operation and broker session.
Environment installedEnvironment(BrokerConnection& proxy, const std::string& configPath, std::string_view operation,
                                 std::string_view session);

// Runs the append; returns only for a completed append, after its terminal
// line.
void run(const Json& configuration, std::string_view operation, std::string_view session, BrokerConnection& proxy,
         const Environment& environment, const Limits& limits = {});

}  // namespace morve::AppendPhysicalClient

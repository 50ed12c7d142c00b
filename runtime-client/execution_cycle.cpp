// "--initialize-execution-cycle": a new broker epoch across all four slots.
#include <iostream>
#include <thread>
#include <vector>

#include "core/model/broker_error.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "runtime-client/json_text.h"
#include "runtime-client/service_commands.h"
#include "runtime-client/service_exchange.h"
#include "runtime-client/unavailable.h"

namespace morve::V2AlphaQualificationClient {

namespace {

constexpr std::string_view kSchema = "morve_execution_cycle_v1";
constexpr std::uint64_t kRunMilliseconds = 30'000;
constexpr std::uint64_t kExchangeMilliseconds = 3'000;
constexpr std::size_t kMaxReplyBytes = 8192;
constexpr std::chrono::milliseconds kPreparePause{200};

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

class Cycle {
 public:
  explicit Cycle(std::string epoch)
      : epoch_(std::move(epoch)), token_(freshLowercaseUuid()), deadline_(uptimeMilliseconds() + kRunMilliseconds) {}

  // Whatever ended the run, the broker's latch is let go unless the cycle
  // completed; a failure must never leave every slot closed to new work
  // until the daemon restarts.
  ~Cycle() {
    if (!completed_ && !connections_.empty()) {
      try {
        exchange(0, "release", /*afterDeadline=*/true);
      } catch (...) {
        // Best effort: the run has already failed.
      }
    }
    for (const std::unique_ptr<BrokerConnection>& connection : connections_) connection->invalidate();
  }

  void run() {
    for (int slot = 0; slot < 4; ++slot) connections_.push_back(connectSlot(slot));
    for (int slot = 0; slot < 4; ++slot) {
      const Json reply = exchange(slot, "assess");
      const bool eligible = textIs(reply, "epoch", epoch_) && jsonFlag(reply, "eligible") == true &&
                            jsonFlag(reply, "mediaWriteAuthorized") == false;
      if (!eligible) refuse(V2BrokerErrorCode::outOfOrder);
    }
    for (;;) {
      if (uptimeMilliseconds() >= deadline_) {
        unavailable("execution cycle: the slots did not all stop within " + std::to_string(kRunMilliseconds) + " ms");
      }
      bool allStopped = true;
      for (int slot = 0; slot < 4; ++slot) {
        const Json reply = exchange(slot, "prepare");
        const std::optional<bool> stopped = jsonFlag(reply, "stopped");
        if (!textIs(reply, "epoch", epoch_) || jsonFlag(reply, "mediaWriteAuthorized") != false || !stopped) {
          refuse(V2BrokerErrorCode::invalidRequest);
        }
        allStopped = allStopped && *stopped;
      }
      if (allStopped) break;
      std::this_thread::sleep_for(kPreparePause);
    }
    const Json reply = exchange(3, "complete");
    const std::string* newEpoch = jsonTextMember(reply, "epoch");
    const bool initialized = jsonFlag(reply, "cycleInitialized") == true &&
                             jsonFlag(reply, "stopped") == true && textIs(reply, "previousEpoch", epoch_) &&
                             jsonFlag(reply, "mediaWriteAuthorized") == false && parsesAsUuid(newEpoch);
    if (!initialized) refuse(V2BrokerErrorCode::bindingDrift);
    completed_ = true;
    std::cout << sortedJsonText(Json{{"cycleInitialized", true},
                                     {"epoch", *newEpoch},
                                     {"mediaWriteAuthorized", false},
                                     {"previousEpoch", epoch_},
                                     {"schema", kSchema},
                                     {"slots", 4},
                                     {"stopped", true}})
              << '\n'
              << std::flush;
  }

 private:
  static bool textIs(const Json& reply, std::string_view key, std::string_view expected) {
    const std::string* text = jsonTextMember(reply, key);
    return text != nullptr && *text == expected;
  }

  Json exchange(int slot, std::string_view action, bool afterDeadline = false) {
    const std::uint64_t now = uptimeMilliseconds();
    std::uint64_t wait = kExchangeMilliseconds;
    if (!afterDeadline) {
      if (now >= deadline_) {
        unavailable("execution cycle " + std::string(action) + ", slot " + std::to_string(slot) +
                    ": its time limit had passed");
      }
      wait = std::min(wait, deadline_ - now);
    }
    const std::string request = sortedJsonText(
        Json{{"schema", kSchema}, {"token", token_}, {"action", std::string(action)}, {"epoch", epoch_}});
    const BrokerControlOutcome outcome =
        connections_.at(static_cast<std::size_t>(slot))->s4BridgeControl(asBytes(request), std::chrono::milliseconds(wait));
    const std::string call = "execution cycle " + std::string(action) + ", slot " + std::to_string(slot);
    const Json reply = parseJsonBytes(requireReply(outcome, kMaxReplyBytes, call));
    if (!reply.is_object() || !textIs(reply, "schema", kSchema) || !textIs(reply, "token", token_)) {
      unavailable(call + ": " + (reply.is_object() && jsonFlag(reply, "accepted") == false
                                     ? refusalOf(reply)
                                     : std::string("a reply of another schema or token")));
    }
    if (action != "release" && jsonSigned(reply, "slot") != slot) unavailable(call + ": the reply names another slot");
    return reply;
  }

  std::string epoch_;
  std::string token_;
  std::uint64_t deadline_;
  std::vector<std::unique_ptr<BrokerConnection>> connections_;
  bool completed_ = false;
};

}  // namespace

void initializeExecutionCycle() {
  const Json observation = serviceObservation();
  const std::string* epoch = jsonTextMember(observation, "epoch");
  if (epoch == nullptr) refuse(V2BrokerErrorCode::invalidRequest);
  Cycle cycle(*epoch);
  cycle.run();
}

}  // namespace morve::V2AlphaQualificationClient

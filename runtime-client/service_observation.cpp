// "--observe-operation-service": the state of the broker's four slots.
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "runtime-client/json_text.h"
#include "runtime-client/service_commands.h"
#include "runtime-client/service_exchange.h"
#include "runtime-client/unavailable.h"
#include "platform/json_fields.h"

namespace morve::V2AlphaQualificationClient {

namespace {

constexpr std::string_view kSchema = "morve_service_observation_v1";
constexpr std::chrono::milliseconds kReplyWait{3000};
constexpr std::size_t kMaxReplyBytes = 8192;
constexpr std::string_view kStateFlags[] = {"active", "orphaned", "lifetime", "coordinator", "cycleResetNeeded"};

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

void require(bool holds) {
  if (!holds) refuse(V2BrokerErrorCode::bindingDrift);
}

bool textEquals(const Json& reply, std::string_view key, std::string_view expected) {
  const std::string* text = jsonTextMember(reply, key);
  return text != nullptr && *text == expected;
}

}  // namespace

// Asks slots 0 to 3 in turn with the same request, and returns only when all four replies pass.
// The first failure throws, so a caller never gets a partial result.
Json serviceObservation() {
  const std::string nonce = freshLowercaseUuid();
  const std::string request = sortedJsonText(Json{{"schema", kSchema}, {"nonce", nonce}});
  Json slotStates = Json::array();
  std::optional<std::string> epoch;
  for (int slot = 0; slot < 4; ++slot) {
    const std::unique_ptr<BrokerConnection> connection = connectSlot(slot);
    // Declared after the connection and so destroyed before it: the connection is invalidated
    // while it still exists, also when a check below throws.
    const InvalidateOnExit closing{connection.get()};
    const BrokerControlOutcome outcome = connection->s4BridgeControl(asBytes(request), kReplyWait);
    // Tested before the general check, which would report a timeout as bindingDrift and lose the
    // slot number.
    if (outcome.end == BrokerCallEnd::timedOut) {
      unavailable("service observation, slot " + std::to_string(slot) + ": no reply within its time limit");
    }
    require(outcome.end == BrokerCallEnd::replied);
    // The size is bounded to 1 to 8192 bytes before anything is parsed.
    require(!outcome.reply.empty() && outcome.reply.size() <= kMaxReplyBytes);
    const Json reply = parseJsonBytes(outcome.reply);
    require(reply.is_object());
    require(textEquals(reply, "schema", kSchema));
    require(textEquals(reply, "nonce", nonce));
    require(jsonSigned(reply, "slot") == slot);
    require(textEquals(reply, "serviceIdentity", V2BrokerConstants::serviceID));
    require(textEquals(reply, "clientIdentity", V2BrokerConstants::appID));
    require(jsonSigned(reply, "protocolVersion") == V2BrokerConstants::protocolVersion);
    // An absent flag is an empty optional, which does not equal false, so the reply has to state
    // this member itself.
    require(jsonFlag(reply, "physicalEffects") == false);
    const std::optional<bool> ready = jsonFlag(reply, "ready");
    // The value may be false: a slot that is not ready is still reported, but it must say which it
    // is.
    require(ready.has_value());
    const std::string* slotEpoch = jsonTextMember(reply, "epoch");
    require(parsesAsUuid(slotEpoch));
    // Slot 0 sets the epoch and slots 1 to 3 must repeat the same text, so an epoch change between
    // two replies ends the observation.
    require(!epoch || *epoch == *slotEpoch);

    Json state{{"slot", slot}, {"ready", *ready}};
    for (const std::string_view flag : kStateFlags) {
      const std::optional<bool> value = jsonFlag(reply, flag);
      // A missing state flag is invalidRequest, unlike the bindingDrift of the checks above.
      if (!value) refuse(V2BrokerErrorCode::invalidRequest);
      state[std::string(flag)] = *value;
    }
    slotStates.push_back(std::move(state));
    epoch = *slotEpoch;
  }
  // The epoch holds a value here, since the loop has accepted four slots.
  return Json{{"schema", kSchema},
              {"slots", 4},
              {"slotStates", std::move(slotStates)},
              {"epoch", *epoch},
              {"signedTransport", true},
              {"serviceIdentity", V2BrokerConstants::serviceID},
              {"clientIdentity", V2BrokerConstants::appID},
              {"physicalEffects", false}};
}

}  // namespace morve::V2AlphaQualificationClient

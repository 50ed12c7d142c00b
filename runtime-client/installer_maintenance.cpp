// "--installer-maintenance-handshake" and "--installer-maintenance-observe":
// whether the broker's slots let an installer's maintenance go ahead.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <regex>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "runtime-client/json_text.h"
#include "runtime-client/service_commands.h"
#include "runtime-client/service_exchange.h"
#include "runtime-client/unavailable.h"
#include "platform/json_fields.h"

namespace morve::V2AlphaQualificationClient {

namespace {

constexpr std::string_view kSchema = "morve_installer_maintenance_v1";
constexpr std::chrono::milliseconds kReplyWait{10'000};
constexpr std::size_t kMaxReplyBytes = 8192;
constexpr std::string_view kReasons[] = {"READY", "BUSY", "RECOVERY", "NOT_READY"};

[[noreturn]] void refuse(V2BrokerErrorCode code) { throw V2BrokerError(code); }

void require(bool holds) {
  if (!holds) refuse(V2BrokerErrorCode::bindingDrift);
}

bool isReasonText(std::string_view text) {
  static const std::regex pattern("^[A-Za-z0-9_]{1,80}$");
  return std::regex_match(text.begin(), text.end(), pattern);
}

void reasonLine(std::string_view reason) {
  if (isReasonText(reason)) std::cerr << "INSTALLER_CONTROL_REASON=" << reason << '\n' << std::flush;
}

bool textEquals(const Json& reply, std::string_view key, std::string_view expected) {
  const std::string* text = jsonTextMember(reply, key);
  return text != nullptr && *text == expected;
}

// The handshake takes a member when its JSON number converts to the wanted
// type without loss, as a boolean does to 0 or 1 (the platform's bridging
// of JSON numbers); observation reads strictly.
std::optional<std::int64_t> convertedInteger(const Json& reply, std::string_view key) {
  const Json* value = jsonPresent(reply, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.007199254740991e15) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return jsonSigned(reply, key);
}

std::optional<bool> convertedBoolean(const Json& reply, std::string_view key) {
  if (const std::optional<bool> flag = jsonFlag(reply, key)) return flag;
  const std::optional<std::int64_t> number = convertedInteger(reply, key);
  if (number == 0) return false;
  if (number == 1) return true;
  return std::nullopt;
}

std::optional<std::uint32_t> unsigned32(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

struct Agreement {
  std::optional<std::string> epoch;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> auditSession;
};

Json askSlot(int slot, const std::string& request, bool observing, const std::string& transaction,
             const std::string& context, const std::string& challenge, Agreement& agreed) {
  const std::unique_ptr<BrokerConnection> connection = connectSlot(slot);
  const InvalidateOnExit closing{connection.get()};
  const BrokerControlOutcome outcome = connection->s4BridgeControl(asBytes(request), kReplyWait);
  const std::string call = std::string(observing ? "service observation" : "installer maintenance") + ", slot " +
                           std::to_string(slot);
  const Json reply = parseJsonBytes(requireReply(outcome, kMaxReplyBytes, call));
  if (!reply.is_object()) unavailable(call + ": a reply that is no JSON object");
  if (!observing && jsonFlag(reply, "accepted") != true) {
    if (const std::string* reason = jsonTextMember(reply, "reason")) reasonLine(*reason);
    unavailable(call + ": " + refusalOf(reply));
  }
  const auto integer = [&](std::string_view key) {
    return observing ? jsonSigned(reply, key) : convertedInteger(reply, key);
  };
  const auto boolean = [&](std::string_view key) {
    return observing ? jsonFlag(reply, key) : convertedBoolean(reply, key);
  };
  require(textEquals(reply, "schema", kSchema));
  require(textEquals(reply, "transaction", transaction));
  require(textEquals(reply, "context", context));
  require(textEquals(reply, "challenge", challenge));
  require(integer("slot") == slot);
  require(boolean("physicalEffects") == false);
  require(integer("protocolVersion") == V2BrokerConstants::protocolVersion);
  require(textEquals(reply, "serviceIdentity", V2BrokerConstants::serviceID));
  require(textEquals(reply, "clientIdentity", V2BrokerConstants::appID));
  const std::optional<std::uint32_t> uid = unsigned32(integer("uid"));
  require(uid.has_value() && *uid != 0 && *uid == getuid());
  const std::optional<std::uint32_t> auditSession = unsigned32(integer("auditSession"));
  require(auditSession.has_value() && *auditSession != 0);
  const std::string* epoch = jsonTextMember(reply, "epoch");
  require(parsesAsUuid(epoch));
  require(!agreed.epoch || (*agreed.epoch == *epoch && agreed.uid == uid && agreed.auditSession == auditSession));

  Json state;
  if (!observing) {
    if (boolean("ready") != true) unavailable(call + ": the slot is not ready");
  } else {
    require(textEquals(reply, "observation", "readOnly"));
    const std::optional<bool> ready = jsonFlag(reply, "ready");
    require(ready.has_value());
    require(jsonFlag(reply, "accepted") == ready);
    const std::string* reason = jsonTextMember(reply, "reason");
    require(reason != nullptr && std::find(std::begin(kReasons), std::end(kReasons), *reason) != std::end(kReasons));
    require((*reason == "READY") == *ready);
    state = Json{{"slot", slot}, {"ready", *ready}, {"reason", *reason}};
  }
  agreed = {*epoch, uid, auditSession};
  return state;
}

void run(const std::string& transaction, const std::string& context, const std::string& challenge, bool observing) {
  static const std::regex contextPattern("^[a-f0-9]{64}$");
  if (!parsesAsUuid(&transaction) || !parsesAsUuid(&challenge) || !std::regex_match(context, contextPattern)) {
    refuse(V2BrokerErrorCode::invalidRequest);
  }
  Json request{{"schema", kSchema}, {"transaction", transaction}, {"context", context}, {"challenge", challenge}};
  if (observing) request["observation"] = "readOnly";
  const std::string requestText = sortedJsonText(request);
  Agreement agreed;
  Json slotStates = Json::array();
  for (int slot = 0; slot < 4; ++slot) {
    Json state = askSlot(slot, requestText, observing, transaction, context, challenge, agreed);
    if (observing) slotStates.push_back(std::move(state));
  }
  Json result{{"auditSession", *agreed.auditSession},
              {"challenge", challenge},
              {"clientIdentity", V2BrokerConstants::appID},
              {"context", context},
              {"epoch", *agreed.epoch},
              {"physicalEffects", false},
              {"protocolVersion", V2BrokerConstants::protocolVersion},
              {"schema", observing ? "morve_installer_maintenance_observation_v1" : "morve_installer_maintenance_proof_v1"},
              {"serviceIdentity", V2BrokerConstants::serviceID},
              {"signedTransport", true},
              {"slots", 4},
              {"transaction", transaction},
              {"uid", *agreed.uid}};
  if (observing) result["slotStates"] = std::move(slotStates);
  std::cout << sortedJsonText(result) << '\n' << std::flush;
}

}  // namespace

void installerMaintenance(const std::string& transaction, const std::string& context, const std::string& challenge,
                          bool observing) {
  try {
    run(transaction, context, challenge, observing);
  } catch (const std::exception& error) {
    reasonLine(error.what());
    throw;
  }
}

}  // namespace morve::V2AlphaQualificationClient

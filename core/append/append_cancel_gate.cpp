#include "core/append/append_cancel_gate.h"

#include <optional>

#include "platform/crypto.h"

namespace morve {

namespace {

using Code = AppendCancelGateErrorCode;

[[noreturn]] void refuse(Code code) { throw AppendCancelGateError(code); }

const Json* memberOf(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool isTrue(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool isFalse(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

std::optional<std::string> textOf(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool textIs(const Json& object, const char* key, std::string_view expected) {
  const std::optional<std::string> value = textOf(object, key);
  return value && *value == expected;
}

std::optional<std::uint64_t> numberOf(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  if (value == nullptr) return std::nullopt;
  return readStrictUnsigned(*value);
}

bool objectOfTexts(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string()) return false;
  }
  return true;
}

}  // namespace

std::string AppendPrecommitCancelGate::filesystem(std::string_view profileID, std::string_view digest) {
  return AppendDispatchBinding::filesystemOf(profileID, digest);
}

bool AppendPrecommitCancelGate::skipStagedVerifier(const Json& status, const Json& context, std::string_view source,
                                                   std::string_view profile, std::string_view filesystem) {
  const Json* report = memberOf(status, "report");
  if (!isTrue(status, "accepted") || report == nullptr || !report->is_object()) refuse(Code::binding);
  if (!isTrue(*report, "cancelRequested")) return false;
  const Json* binding = memberOf(*report, "binding");
  const Json* key = memberOf(context, "key");
  const Json* target = memberOf(context, "target");
  if (binding == nullptr || !binding->is_object() || key == nullptr || !key->is_object() || target == nullptr ||
      !target->is_object()) {
    refuse(Code::binding);
  }
  const std::optional<std::string> operation = textOf(*key, "operationId");
  const std::optional<std::string> attempt = textOf(*key, "attemptId");
  const std::optional<std::string> stable = textOf(*target, "stableDigest");
  const std::optional<std::string> generation = textOf(*target, "generation");
  if (!operation || !attempt || !isAppendUuidText(*operation) || !isAppendUuidText(*attempt) || !stable ||
      !generation) {
    refuse(Code::binding);
  }
  if (!isLowerHexDigest(*stable) || !isLowerHexDigest(*generation) || !isLowerHexDigest(source) ||
      !isLowerHexDigest(profile) || (filesystem != "EXT2" && filesystem != "EXT3")) {
    refuse(Code::binding);
  }
  const std::optional<std::uint64_t> capacity = numberOf(*binding, "capacity");
  const std::optional<std::uint64_t> sector = numberOf(*binding, "logicalSector");
  const bool same = textIs(*binding, "operationId", *operation) && textIs(*binding, "attemptId", *attempt) &&
                    textIs(*binding, "targetIdentity", *stable) && textIs(*binding, "generation", *generation) &&
                    capacity && capacity == numberOf(*target, "capacity") && sector &&
                    sector == numberOf(*target, "logicalSector") && textIs(*binding, "sourceDigest", source) &&
                    textIs(*binding, "profileDigest", profile) && textIs(*binding, "filesystem", filesystem);
  if (!same) refuse(Code::binding);
  if (!textIs(*report, "commitState", "PRE_COMMIT") || !isFalse(*report, "durability")) return false;

  const Json* transport = memberOf(status, "transport");
  if (transport == nullptr || !objectOfTexts(*transport)) refuse(Code::closure);
  const std::string state = textOf(*transport, "state").value_or("");
  if (state != "PHASE_RETIRED" && state != "PHASE_FAILED" && state != "TRANSPORT_FAILED") refuse(Code::closure);
  const Json* consumers = memberOf(*report, "consumers");
  if (consumers == nullptr || !consumers->is_array()) refuse(Code::closure);
  const Json* writer = nullptr;
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) refuse(Code::closure);
    if (textIs(consumer, "phase", "WRITER")) writer = &consumer;
  }
  if (writer == nullptr || !textIs(*writer, "operationId", *operation) || !textIs(*writer, "attemptId", *attempt) ||
      !textIs(*writer, "targetIdentity", *stable) || !textIs(*writer, "generation", *generation) ||
      textOf(*writer, "closedAt").value_or("").empty() || !isTrue(*writer, "vmStopped")) {
    refuse(Code::closure);
  }
  return true;
}

bool AppendPrecommitCancelGate::sameWriterCleanupComplete(const Json& status, const Json& context,
                                                          std::string_view source, std::string_view profile,
                                                          std::string_view filesystem) {
  const Json* report = memberOf(status, "report");
  if (report == nullptr || !report->is_object()) return false;
  const Json* staging = memberOf(*report, "staging");
  if (staging == nullptr || !objectOfTexts(*staging)) return false;
  if (!textIs(*staging, "cleanup", "PASS_OPERATION_STAGE_REMOVED") ||
      !textIs(*staging, "cleanupMethod", "SAME_WRITER_MOUNT")) {
    return false;
  }
  if (!skipStagedVerifier(status, context, source, profile, filesystem)) return false;
  const Json* consumers = memberOf(*report, "consumers");
  if (consumers == nullptr || !consumers->is_array() || consumers->empty()) return false;
  std::size_t writers = 0;
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) return false;
    if (textIs(consumer, "phase", "WRITER")) ++writers;
  }
  const Json& last = consumers->back();
  if (writers != 1 || !textIs(last, "phase", "WRITER")) return false;
  const std::optional<std::string> digest = textOf(*staging, "cleanupTranscriptSHA256");
  if (!digest || !isLowerHexDigest(*digest) || !textIs(last, "transcriptSHA256", *digest)) return false;
  const Json* key = memberOf(context, "key");
  const std::optional<std::string> operation = key == nullptr ? std::nullopt : textOf(*key, "operationId");
  return operation && textIs(*staging, "path", ".morve-append-" + *operation);
}

}  // namespace morve

/*
 * Decides from an append's status whether a cancelled run may leave out the staged verifier, and
 * whether the writer itself removed its stage. skipStagedVerifier first holds the report against
 * the caller's context and digests, then looks at the commit state and last at whether transport
 * and writer have ended; sameWriterCleanupComplete builds on its answer. False means the shortcut
 * does not apply, while a status that contradicts the context or lacks proof of closure throws
 * AppendCancelGateError.
 */
#include "core/append/append_cancel_gate.h"

#include <optional>

#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

using Code = AppendCancelGateErrorCode;

[[noreturn]] void refuse(Code code) { throw AppendCancelGateError(code); }

bool objectOfTexts(const Json& value) {
  // An empty object passes; a single number, flag or nested value makes it fail.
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
  const Json* report = jsonMember(status, "report");
  if (!jsonFlagIs(status, "accepted", true) || report == nullptr || !report->is_object()) refuse(Code::binding);
  // Without a cancel request the answer is false before the context is looked at, so only a
  // cancelled run has its binding compared.
  if (!jsonFlagIs(*report, "cancelRequested", true)) return false;
  const Json* binding = jsonMember(*report, "binding");
  const Json* key = jsonMember(context, "key");
  const Json* target = jsonMember(context, "target");
  if (binding == nullptr || !binding->is_object() || key == nullptr || !key->is_object() || target == nullptr ||
      !target->is_object()) {
    refuse(Code::binding);
  }
  const std::optional<std::string> operation = jsonText(*key, "operationId");
  const std::optional<std::string> attempt = jsonText(*key, "attemptId");
  const std::optional<std::string> stable = jsonText(*target, "stableDigest");
  const std::optional<std::string> generation = jsonText(*target, "generation");
  // The context's own values are checked first, so the comparison below is made with well-formed
  // ids and digests, not with blanks.
  if (!operation || !attempt || !isAppendUuidText(*operation) || !isAppendUuidText(*attempt) || !stable ||
      !generation) {
    refuse(Code::binding);
  }
  if (!isLowerHexDigest(*stable) || !isLowerHexDigest(*generation) || !isLowerHexDigest(source) ||
      !isLowerHexDigest(profile) || (filesystem != "EXT2" && filesystem != "EXT3")) {
    refuse(Code::binding);
  }
  const std::optional<std::uint64_t> capacity = jsonUnsigned(*binding, "capacity");
  const std::optional<std::uint64_t> sector = jsonUnsigned(*binding, "logicalSector");
  // Capacity and sector are also tested for presence, because two empty optionals compare equal
  // and numbers absent on both sides would otherwise match.
  const bool same = jsonTextIs(*binding, "operationId", *operation) && jsonTextIs(*binding, "attemptId", *attempt) &&
                    jsonTextIs(*binding, "targetIdentity", *stable) && jsonTextIs(*binding, "generation", *generation) &&
                    capacity && capacity == jsonUnsigned(*target, "capacity") && sector &&
                    sector == jsonUnsigned(*target, "logicalSector") && jsonTextIs(*binding, "sourceDigest", source) &&
                    jsonTextIs(*binding, "profileDigest", profile) && jsonTextIs(*binding, "filesystem", filesystem);
  if (!same) refuse(Code::binding);
  // In any other commit state, or with durability not an explicit false, the staged verifier is
  // not skipped: a cancelled run already at COMMIT_DURABLE gives false, not an error.
  if (!jsonTextIs(*report, "commitState", name(AppendCommitState::preCommit)) ||
      !jsonFlagIs(*report, "durability", false)) {
    return false;
  }

  const Json* transport = jsonMember(status, "transport");
  if (transport == nullptr || !objectOfTexts(*transport)) refuse(Code::closure);
  const std::string state = jsonText(*transport, "state").value_or("");
  if (state != "PHASE_RETIRED" && state != "PHASE_FAILED" && state != "TRANSPORT_FAILED") refuse(Code::closure);
  const Json* consumers = jsonMember(*report, "consumers");
  if (consumers == nullptr || !consumers->is_array()) refuse(Code::closure);
  const Json* writer = nullptr;
  // With several WRITER entries the last one counts, and an entry that is not an object refuses
  // the whole list.
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) refuse(Code::closure);
    if (jsonTextIs(consumer, "phase", "WRITER")) writer = &consumer;
  }
  if (writer == nullptr || !jsonTextIs(*writer, "operationId", *operation) || !jsonTextIs(*writer, "attemptId", *attempt) ||
      !jsonTextIs(*writer, "targetIdentity", *stable) || !jsonTextIs(*writer, "generation", *generation) ||
      jsonText(*writer, "closedAt").value_or("").empty() || !jsonFlagIs(*writer, "vmStopped", true)) {
    refuse(Code::closure);
  }
  return true;
}

bool AppendPrecommitCancelGate::sameWriterCleanupComplete(const Json& status, const Json& context,
                                                          std::string_view source, std::string_view profile,
                                                          std::string_view filesystem) {
  const Json* report = jsonMember(status, "report");
  if (report == nullptr || !report->is_object()) return false;
  const Json* staging = jsonMember(*report, "staging");
  if (staging == nullptr || !objectOfTexts(*staging)) return false;
  if (!jsonTextIs(*staging, "cleanup", "PASS_OPERATION_STAGE_REMOVED") ||
      !jsonTextIs(*staging, "cleanupMethod", "SAME_WRITER_MOUNT")) {
    return false;
  }
  // The cleanup claim is read before this call, so a report without it gives false; with it, a
  // wrong binding or an unclosed writer throws.
  if (!skipStagedVerifier(status, context, source, profile, filesystem)) return false;
  const Json* consumers = jsonMember(*report, "consumers");
  if (consumers == nullptr || !consumers->is_array() || consumers->empty()) return false;
  std::size_t writers = 0;
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) return false;
    if (jsonTextIs(consumer, "phase", "WRITER")) ++writers;
  }
  const Json& last = consumers->back();
  // Exactly one WRITER with nothing after it: INSPECTOR then WRITER passes, WRITER then CLEANUP
  // does not. It is therefore also the entry skipStagedVerifier examined.
  if (writers != 1 || !jsonTextIs(last, "phase", "WRITER")) return false;
  // Ties the staging record to the writer's own transcript; a missing or malformed digest never
  // counts as a match.
  const std::optional<std::string> digest = jsonText(*staging, "cleanupTranscriptSHA256");
  if (!digest || !isLowerHexDigest(*digest) || !jsonTextIs(last, "transcriptSHA256", *digest)) return false;
  const Json* key = jsonMember(context, "key");
  const std::optional<std::string> operation = key == nullptr ? std::nullopt : jsonText(*key, "operationId");
  // The stage must be this operation's own, so a cleanup recorded for another operation's folder
  // gives false.
  return operation && jsonTextIs(*staging, "path", ".morve-append-" + *operation);
}

}  // namespace morve

#include "core/append/append_records.h"

#include <cmath>
#include <set>

#include "core/model/append_phase.h"
#include "core/model/pinned_digests.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace morve {

const char* name(AppendDispatchErrorCode code) {
  switch (code) {
    case AppendDispatchErrorCode::binding: return "binding";
    case AppendDispatchErrorCode::order: return "order";
    case AppendDispatchErrorCode::consumer: return "consumer";
    case AppendDispatchErrorCode::proof: return "proof";
    case AppendDispatchErrorCode::receipt: return "receipt";
    case AppendDispatchErrorCode::format: return "format";
  }
  return "binding";
}

const char* name(AppendCancelGateErrorCode code) {
  return code == AppendCancelGateErrorCode::closure ? "closure" : "binding";
}

namespace {

[[noreturn]] void malformed() { throw AppendDispatchError(AppendDispatchErrorCode::format); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------------------
// Strict readers

const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) malformed();
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) malformed();
  return *found;
}

const Json* optionalMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) malformed();
  return value.get<std::string>();
}

bool flag(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_boolean()) malformed();
  return value.get<bool>();
}

std::uint64_t unsignedNumber(const Json& object, const char* key, std::uint64_t maximum = UINT64_MAX) {
  const std::optional<std::uint64_t> value = readStrictUnsigned(member(object, key), maximum);
  if (!value) malformed();
  return *value;
}

std::int64_t signedNumber(const Json& object, const char* key, std::int64_t minimum, std::int64_t maximum) {
  const std::optional<std::int64_t> value = readStrictSigned(member(object, key), minimum, maximum);
  if (!value) malformed();
  return *value;
}

double realNumber(const Json& value) {
  if (!value.is_number()) malformed();
  return value.get<double>();
}

TextMap textMap(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_object()) malformed();
  TextMap map;
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_string()) malformed();
    map.emplace(name, entry.get<std::string>());
  }
  return map;
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
  const Json* value = optionalMember(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) malformed();
  return value->get<std::string>();
}

Json textMapJson(const TextMap& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

bool isLowerDigest(const std::optional<std::string>& text) { return text && isLowerHexDigest(*text); }

}  // namespace

bool isAppendUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at = 0; at < 36; ++at) {
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? text[at] != '-' : !isHex(text[at])) return false;
  }
  return true;
}

bool isAppendLowercaseUuidText(std::string_view text) {
  if (!isAppendUuidText(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

void AppendDispatchBinding::validate() const {
  const bool valid = isAppendUuidText(operationId) && isAppendUuidText(attemptId) && isLowerHexDigest(targetIdentity) &&
                     isLowerHexDigest(generation) && isLowerHexDigest(sourceDigest) &&
                     isLowerHexDigest(profileDigest) && capacity > 0 && logicalSector == 512 &&
                     (filesystem == "EXT2" || filesystem == "EXT3");
  if (!valid) throw AppendDispatchError(AppendDispatchErrorCode::binding);
}

std::string AppendDispatchBinding::filesystemOf(std::string_view profileID, std::string_view digest) {
  if (profileID == kProfile7FeatureID && digest == kProfile7FeatureDigest) return "EXT3";
  if (profileID == kProfileExt2SingleMediaID && digest == kProfileExt2SingleMediaDigest) return "EXT2";
  throw AppendCancelGateError(AppendCancelGateErrorCode::binding);
}

bool AppendHostReturnProof::validFor(const AppendDispatchBinding& expected) const {
  return schema == kSchema && binding == expected && all5Accepted && noCancel && ownersClosed &&
         daCallbackQueueDrained && sourceStable && isLowerHexDigest(topologyDigest) &&
         std::isfinite(observationUptimeSeconds) && observationUptimeSeconds >= 0 && basis == kBasis;
}

// ---------------------------------------------------------------------------
// Decision rules

bool AppendDispatchReport::allFivePhasesAccepted() const {
  constexpr const auto& expected = append_phase::kRunIds;
  if (consumers.size() != expected.size()) return false;
  std::set<std::string> identifiers;
  for (std::size_t index = 0; index < consumers.size(); ++index) {
    const AppendConsumerRecord& consumer = consumers[index];
    if (consumer.phase != expected[index]) return false;
    identifiers.insert(consumer.consumerId);
    const bool readOnly = append_phase::readOnly(std::string_view(consumer.phase));
    if (consumer.operationId != binding.operationId || consumer.attemptId != binding.attemptId ||
        consumer.targetIdentity != binding.targetIdentity || consumer.generation != binding.generation ||
        !isAppendUuidText(consumer.consumerId) || !consumer.accepted || !consumer.vmStopped || !consumer.closedAt ||
        consumer.closedAt->empty() || !isLowerDigest(consumer.transcriptSHA256) ||
        (readOnly && !consumer.guestReadOnly)) {
      return false;
    }
  }
  return identifiers.size() == expected.size();
}

bool AppendDispatchReport::publicationAccepted() const {
  static const std::set<std::string> keys = {"method",          "stagedByteVerify",         "preCommitTree",
                                             "publishedTree",   "postWriteHealth",          "finalPublicationMetadata",
                                             "postPublicationPayloadRehash", "verifiedTreeSHA256", "filesystemUUID"};
  if (publicationProof.size() != keys.size()) return false;
  for (const auto& [key, value] : publicationProof) {
    if (!keys.contains(key)) return false;
  }
  const auto at = [&](const char* key) { return publicationProof.at(key); };
  return isAppendLowercaseUuidText(at("filesystemUUID")) &&
         at("method") == "STAGED_SHA256_VERIFIED_TREE_DURABLE_PUBLICATION_V1" && at("stagedByteVerify") == "PASS" &&
         at("preCommitTree") == "MATCH" && at("publishedTree") == "MATCH" && at("postWriteHealth") == "PASS" &&
         at("finalPublicationMetadata") == "PASS" && at("postPublicationPayloadRehash") == "NOT_PERFORMED" &&
         isLowerHexDigest(at("verifiedTreeSHA256"));
}

bool AppendDispatchReport::canUseImmediateHostReturn() const {
  return operation == "APPEND" && scope == "PHYSICAL" && authorizationCount == 1 && !cancelRequested &&
         (finalResult == "RUNNING" || finalResult == "COMPLETE") && durability && commitState == "COMMIT_DURABLE" &&
         writerResult == "PASS_STAGED_FLUSHED" && verifierResult == "PASS_STAGED_RO" &&
         cleanup == "NATIVE_OWNERS_CLOSED" && allFivePhasesAccepted() && publicationAccepted();
}

bool AppendDispatchReport::hostReturnAccepted() const {
  if (hostReturn == "PASS_CANONICAL_60S") return scope == "PHYSICAL";
  if (hostReturn == "PASS_OWNED_EQUIVALENT") return scope == "OWNED_FILE";
  if (hostReturn == "PASS_NATIVE_POST_RELEASE" && canUseImmediateHostReturn()) {
    return hostReturnProof && hostReturnProof->validFor(binding);
  }
  return false;
}

// ---------------------------------------------------------------------------
// JSON

Json toJson(const AppendDispatchBinding& binding) {
  return Json{{"operationId", binding.operationId}, {"attemptId", binding.attemptId},
              {"targetIdentity", binding.targetIdentity}, {"generation", binding.generation},
              {"sourceDigest", binding.sourceDigest},     {"profileDigest", binding.profileDigest},
              {"capacity", binding.capacity},             {"logicalSector", binding.logicalSector},
              {"filesystem", binding.filesystem}};
}

AppendDispatchBinding bindingFromJson(const Json& value) {
  return {.operationId = text(value, "operationId"),
          .attemptId = text(value, "attemptId"),
          .targetIdentity = text(value, "targetIdentity"),
          .generation = text(value, "generation"),
          .sourceDigest = text(value, "sourceDigest"),
          .profileDigest = text(value, "profileDigest"),
          .capacity = unsignedNumber(value, "capacity"),
          .logicalSector = static_cast<std::uint32_t>(unsignedNumber(value, "logicalSector", UINT32_MAX)),
          .filesystem = text(value, "filesystem")};
}

Json toJson(const AppendConsumerRecord& record) {
  Json object{{"consumerId", record.consumerId},
              {"operationId", record.operationId},
              {"attemptId", record.attemptId},
              {"targetIdentity", record.targetIdentity},
              {"generation", record.generation},
              {"phase", record.phase},
              {"pid", record.pid},
              {"openedAt", record.openedAt},
              {"accepted", record.accepted},
              {"bytesWritten", record.bytesWritten},
              {"vmStopped", record.vmStopped},
              {"guestReadOnly", record.guestReadOnly},
              {"noAuthorityPeerExited", record.noAuthorityPeerExited}};
  if (record.closedAt) object["closedAt"] = *record.closedAt;
  if (record.transcriptSHA256) object["transcriptSHA256"] = *record.transcriptSHA256;
  return object;
}

AppendConsumerRecord consumerFromJson(const Json& value) {
  return {.consumerId = text(value, "consumerId"),
          .operationId = text(value, "operationId"),
          .attemptId = text(value, "attemptId"),
          .targetIdentity = text(value, "targetIdentity"),
          .generation = text(value, "generation"),
          .phase = text(value, "phase"),
          .pid = static_cast<std::int32_t>(signedNumber(value, "pid", INT32_MIN, INT32_MAX)),
          .openedAt = text(value, "openedAt"),
          .closedAt = optionalText(value, "closedAt"),
          .accepted = flag(value, "accepted"),
          .bytesWritten = unsignedNumber(value, "bytesWritten"),
          .transcriptSHA256 = optionalText(value, "transcriptSHA256"),
          .vmStopped = flag(value, "vmStopped"),
          .guestReadOnly = flag(value, "guestReadOnly"),
          .noAuthorityPeerExited = flag(value, "noAuthorityPeerExited")};
}

Json toJson(const AppendHostReturnProof& proof) {
  return Json{{"schema", proof.schema},
              {"binding", toJson(proof.binding)},
              {"all5Accepted", proof.all5Accepted},
              {"noCancel", proof.noCancel},
              {"ownersClosed", proof.ownersClosed},
              {"daCallbackQueueDrained", proof.daCallbackQueueDrained},
              {"sourceStable", proof.sourceStable},
              {"topologyDigest", proof.topologyDigest},
              {"observationUptimeSeconds", proof.observationUptimeSeconds},
              {"basis", proof.basis}};
}

AppendHostReturnProof hostReturnProofFromJson(const Json& value) {
  return {.schema = text(value, "schema"),
          .binding = bindingFromJson(member(value, "binding")),
          .all5Accepted = flag(value, "all5Accepted"),
          .noCancel = flag(value, "noCancel"),
          .ownersClosed = flag(value, "ownersClosed"),
          .daCallbackQueueDrained = flag(value, "daCallbackQueueDrained"),
          .sourceStable = flag(value, "sourceStable"),
          .topologyDigest = text(value, "topologyDigest"),
          .observationUptimeSeconds = realNumber(member(value, "observationUptimeSeconds")),
          .basis = text(value, "basis")};
}

Json toJson(const AppendDispatchReceipt& receipt) {
  Json object{{"schema", receipt.schema},
              {"receiptId", receipt.receiptId},
              {"binding", toJson(receipt.binding)},
              {"scope", receipt.scope},
              {"terminalReason", receipt.terminalReason},
              {"commitState", receipt.commitState},
              {"timestamp", receipt.timestamp},
              {"writerClosed", receipt.writerClosed},
              {"verifierClosed", receipt.verifierClosed},
              {"allBorrowersClosed", receipt.allBorrowersClosed},
              {"masterClosed", receipt.masterClosed},
              {"serviceOwnershipReleased", receipt.serviceOwnershipReleased},
              {"hostReturnAttempted", receipt.hostReturnAttempted},
              {"hostReturnResult", receipt.hostReturnResult},
              {"durable", receipt.durable},
              {"publicationProof", textMapJson(receipt.publicationProof)}};
  if (receipt.exlockReleased) object["exlockReleased"] = *receipt.exlockReleased;
  if (receipt.daClaimReleased) object["daClaimReleased"] = *receipt.daClaimReleased;
  if (receipt.hostReturnProof) object["hostReturnProof"] = toJson(*receipt.hostReturnProof);
  return object;
}

AppendDispatchReceipt receiptFromJson(const Json& value) {
  const auto optionalFlag = [&](const char* key) -> std::optional<bool> {
    const Json* entry = optionalMember(value, key);
    if (entry == nullptr) return std::nullopt;
    if (!entry->is_boolean()) malformed();
    return entry->get<bool>();
  };
  AppendDispatchReceipt receipt{.schema = text(value, "schema"),
                                .receiptId = text(value, "receiptId"),
                                .binding = bindingFromJson(member(value, "binding")),
                                .scope = text(value, "scope"),
                                .terminalReason = text(value, "terminalReason"),
                                .commitState = text(value, "commitState"),
                                .timestamp = text(value, "timestamp"),
                                .writerClosed = flag(value, "writerClosed"),
                                .verifierClosed = flag(value, "verifierClosed"),
                                .allBorrowersClosed = flag(value, "allBorrowersClosed"),
                                .masterClosed = flag(value, "masterClosed"),
                                .exlockReleased = optionalFlag("exlockReleased"),
                                .daClaimReleased = optionalFlag("daClaimReleased"),
                                .serviceOwnershipReleased = flag(value, "serviceOwnershipReleased"),
                                .hostReturnAttempted = flag(value, "hostReturnAttempted"),
                                .hostReturnResult = text(value, "hostReturnResult"),
                                .durable = flag(value, "durable"),
                                .publicationProof = textMap(value, "publicationProof"),
                                .hostReturnProof = std::nullopt};
  if (const Json* proof = optionalMember(value, "hostReturnProof")) receipt.hostReturnProof = hostReturnProofFromJson(*proof);
  return receipt;
}

Json toJson(const AppendDispatchReport& report) {
  Json consumers = Json::array();
  for (const AppendConsumerRecord& consumer : report.consumers) consumers.push_back(toJson(consumer));
  Json timings = Json::object();
  for (const auto& [key, seconds] : report.phaseTimingsSeconds) timings[key] = seconds;
  Json object{{"operation", report.operation},
              {"cancelRequested", report.cancelRequested},
              {"cancellationEvidence", textMapJson(report.cancellationEvidence)},
              {"binding", toJson(report.binding)},
              {"scope", report.scope},
              {"authorizationCount", report.authorizationCount},
              {"sourceDCP", textMapJson(report.sourceDCP)},
              {"staging", textMapJson(report.staging)},
              {"existingMediaSummary", textMapJson(report.existingMediaSummary)},
              {"preflight", textMapJson(report.preflight)},
              {"consumers", std::move(consumers)},
              {"bytesWritten", report.bytesWritten},
              {"writerResult", report.writerResult},
              {"verifierResult", report.verifierResult},
              {"commitState", report.commitState},
              {"durability", report.durability},
              {"cleanup", report.cleanup},
              {"hostReturn", report.hostReturn},
              {"finalResult", report.finalResult},
              {"diagnostics", report.diagnostics},
              {"phaseTimingsSeconds", std::move(timings)},
              {"operationStartedAt", report.operationStartedAt},
              {"timingBasis", report.timingBasis},
              {"publicationProof", textMapJson(report.publicationProof)}};
  if (report.receipt) object["receipt"] = toJson(*report.receipt);
  if (report.operationCompletedAt) object["operationCompletedAt"] = *report.operationCompletedAt;
  if (report.hostReturnProof) object["hostReturnProof"] = toJson(*report.hostReturnProof);
  return object;
}

AppendDispatchReport reportFromJson(const Json& value) {
  AppendDispatchReport report;
  report.operation = text(value, "operation");
  report.cancelRequested = flag(value, "cancelRequested");
  report.cancellationEvidence = textMap(value, "cancellationEvidence");
  report.binding = bindingFromJson(member(value, "binding"));
  report.scope = text(value, "scope");
  report.authorizationCount = signedNumber(value, "authorizationCount", INT64_MIN, INT64_MAX);
  report.sourceDCP = textMap(value, "sourceDCP");
  report.staging = textMap(value, "staging");
  report.existingMediaSummary = textMap(value, "existingMediaSummary");
  report.preflight = textMap(value, "preflight");
  const Json& consumers = member(value, "consumers");
  if (!consumers.is_array()) malformed();
  for (const Json& consumer : consumers) report.consumers.push_back(consumerFromJson(consumer));
  report.bytesWritten = unsignedNumber(value, "bytesWritten");
  report.writerResult = text(value, "writerResult");
  report.verifierResult = text(value, "verifierResult");
  report.commitState = text(value, "commitState");
  report.durability = flag(value, "durability");
  report.cleanup = text(value, "cleanup");
  report.hostReturn = text(value, "hostReturn");
  report.finalResult = text(value, "finalResult");
  const Json& diagnostics = member(value, "diagnostics");
  if (!diagnostics.is_array()) malformed();
  for (const Json& entry : diagnostics) {
    if (!entry.is_string()) malformed();
    report.diagnostics.push_back(entry.get<std::string>());
  }
  if (const Json* receipt = optionalMember(value, "receipt")) report.receipt = receiptFromJson(*receipt);
  const Json& timings = member(value, "phaseTimingsSeconds");
  if (!timings.is_object()) malformed();
  for (const auto& [key, seconds] : timings.items()) report.phaseTimingsSeconds[key] = realNumber(seconds);
  report.operationStartedAt = text(value, "operationStartedAt");
  report.operationCompletedAt = optionalText(value, "operationCompletedAt");
  report.timingBasis = text(value, "timingBasis");
  report.publicationProof = textMap(value, "publicationProof");
  if (const Json* proof = optionalMember(value, "hostReturnProof")) report.hostReturnProof = hostReturnProofFromJson(*proof);
  return report;
}

std::string appendDocumentText(const Json& value) { return canonicalJson(value, CanonicalForm::platformWriter); }

}  // namespace morve

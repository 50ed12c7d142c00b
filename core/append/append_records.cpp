/*
 * Turns the records of one append into JSON and back, and judges from a report's own fields
 * whether the append succeeded and its host return counts. Reading is strict about presence and
 * type but not about meaning: each reader goes through recordFields, which ends a bad document in
 * malformed, while values are judged later by validate, validFor and the report's rules. Those
 * rules build on one another: broughtBackFirst shifts where allFivePhasesAccepted starts, that and
 * publicationAccepted feed canUseImmediateHostReturn, and hostReturnAccepted asks that one before
 * it looks at the proof. They compute afresh on each call and cache no verdict, so changing a
 * field can change an earlier answer.
 */
#include "core/append/append_records.h"

#include <cmath>
#include <set>

#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/pinned_digests.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"

namespace morve {

// The switch has no default, so a compiler with switch warnings on points out an enumerator added
// without a word here. The return after it serves a value outside the enumeration, which a cast
// can produce.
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

// Everything but closure yields "binding", so a third code would need its own branch to be told
// apart.
const char* name(AppendCancelGateErrorCode code) {
  return code == AppendCancelGateErrorCode::closure ? "closure" : "binding";
}

// The words come from the append_events constants, and appendCommitStateOf compares against this
// same function, so writing and reading cannot drift apart. The result is a view, not an owned
// copy.
std::string_view name(AppendCommitState state) {
  switch (state) {
    case AppendCommitState::preCommit: return append_events::kTxnPreCommit;
    case AppendCommitState::commitDurable: return append_events::kTxnCommitDurable;
    case AppendCommitState::uncertainCommit: return append_events::kTxnUncertainCommit;
    case AppendCommitState::unrecognized: return "";
  }
  return "";
}

// Looks a word up by writing out each candidate state and comparing exactly, case included.
// `unrecognized` is left out of the candidates, so the result is one of the three real states or
// nothing; commitStateField is where nothing becomes `unrecognized`. A new state must be added to
// this list as well as to name, or it would be written but not read back.
std::optional<AppendCommitState> appendCommitStateOf(std::string_view text) {
  for (const AppendCommitState state :
       {AppendCommitState::preCommit, AppendCommitState::commitDurable, AppendCommitState::uncertainCommit}) {
    if (text == name(state)) return state;
  }
  return std::nullopt;
}

namespace {

// The one place here that raises the format error. Being noreturn, it lets the readers below go on
// after a failed type test without an else branch, since control does not come back.
[[noreturn]] void malformed() { throw AppendDispatchError(AppendDispatchErrorCode::format); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------------------
// Strict readers

// Every member a record names is required unless said otherwise; one that
// is missing or of another type makes the record malformed.
JsonFields recordFields(const Json& value) {
  // The callback ignores the text it is handed, so a caller learns that the document is malformed
  // but not which member was at fault. It must not return normally: the readers use a field's
  // value straight away and have no path for a failed one.
  return JsonFields(value, [](std::string_view) { malformed(); });
}

// Integers are accepted as well as fractions, so 3 reads as 3.0; a text such as "3" is malformed.
// Sign and finiteness are not judged here: validFor does that for the proof's uptime.
double realNumber(const Json& value) {
  if (!value.is_number()) malformed();
  return value.get<double>();
}

// One entry that is not a text refuses the whole map rather than being dropped, so a rule that
// counts entries, as publicationAccepted does, sees what the document held. An empty object is
// accepted and gives an empty map.
TextMap textMap(const JsonFields& fields, const char* key) {
  const Json& value = fields.member(key);
  if (!value.is_object()) malformed();
  TextMap map;
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_string()) malformed();
    map.emplace(name, entry.get<std::string>());
  }
  return map;
}

// Starts from an explicit object so that an empty map is written as {} and not as null, which
// textMap would refuse when the document is read back.
Json textMapJson(const TextMap& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

// An absent digest counts as a failed one. The presence test has to come first, because the
// optional is dereferenced right after it.
bool isLowerDigest(const std::optional<std::string>& text) { return text && isLowerHexDigest(*text); }

// A text, required like every member; its word is not checked here, the
// rules compare it.
AppendCommitState commitStateField(const JsonFields& fields) {
  // Two kinds of bad input part ways here: a missing or non-text member is malformed and refuses
  // the document, while an unknown word is kept as `unrecognized` and merely fails the rules that
  // ask for a particular state.
  return appendCommitStateOf(fields.text("commitState")).value_or(AppendCommitState::unrecognized);
}

}  // namespace

// The length test comes first so that the indexing below stays in bounds. Only the shape is
// checked: the version and variant digits may be any hexadecimal digit.
bool isAppendUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at = 0; at < 36; ++at) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23: 8 digits fill 0 to 7,
    // the dash sits at 8, the next group runs from 9 to 12, and so on. A dash at any other place
    // fails as a non-hexadecimal character.
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? text[at] != '-' : !isHex(text[at])) return false;
  }
  return true;
}

// Once the shape holds, the letters A to F are the sole uppercase characters that can occur, so
// looking for those is enough.
bool isAppendLowercaseUuidText(std::string_view text) {
  if (!isAppendUuidText(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

// Checks the values that bindingFromJson takes on type alone, so a binding that parsed can still
// fail here. All tests fold into one flag, and the error does not tell which field failed. The
// identifiers may use either letter case, but the digests must be lowercase.
void AppendDispatchBinding::validate() const {
  const bool valid = isAppendUuidText(operationId) && isAppendUuidText(attemptId) && isLowerHexDigest(targetIdentity) &&
                     isLowerHexDigest(generation) && isLowerHexDigest(sourceDigest) &&
                     isLowerHexDigest(profileDigest) && capacity > 0 && logicalSector == 512 &&
                     (filesystem == "EXT2" || filesystem == "EXT3");
  if (!valid) throw AppendDispatchError(AppendDispatchErrorCode::binding);
}

// The identifier and the digest must match as a pair: the EXT3 profile's identifier with the EXT2
// profile's digest throws. The error is of the cancel gate's family, so a handler for
// AppendDispatchError does not catch it.
std::string AppendDispatchBinding::filesystemOf(std::string_view profileID, std::string_view digest) {
  if (profileID == kProfile7FeatureID && digest == kProfile7FeatureDigest) return "EXT3";
  if (profileID == kProfileExt2SingleMediaID && digest == kProfileExt2SingleMediaDigest) return "EXT2";
  throw AppendCancelGateError(AppendCancelGateErrorCode::binding);
}

// Answers with a bool and does not throw, so a stale or incomplete proof is simply not valid. The
// binding comparison covers all nine fields, which ties the proof to one attempt and not just to
// one target. The finiteness test is needed beside the sign test because positive infinity would
// pass `>= 0`.
bool AppendHostReturnProof::validFor(const AppendDispatchBinding& expected) const {
  return schema == kSchema && binding == expected && all5Accepted && noCancel && ownersClosed &&
         daCallbackQueueDrained && sourceStable && isLowerHexDigest(topologyDigest) &&
         std::isfinite(observationUptimeSeconds) && observationUptimeSeconds >= 0 && basis == kBasis;
}

// ---------------------------------------------------------------------------
// Decision rules

bool AppendDispatchReport::broughtBackFirst() const {
  const auto recovery = staging.find("recovery");
  // The emptiness test is the last operand before front() is called, which would be undefined on
  // an empty vector. Staging that does not report the recovery as passed makes the answer no,
  // whatever the first consumer looks like.
  if (recovery == staging.end() || recovery->second != "PASS_EARLIER_STAGES_REMOVED" || consumers.empty()) return false;
  const AppendConsumerRecord& first = consumers.front();
  // The bring-back must carry this append's own operation, attempt, target and generation, so a
  // cleanup record from another attempt does not count. It must also be accepted, stopped, closed
  // with a non-empty time and have a transcript digest, much as the five phases must.
  return first.phase == append_phase::idOf(append_phase::kCleanup) && first.operationId == binding.operationId &&
         first.attemptId == binding.attemptId && first.targetIdentity == binding.targetIdentity &&
         first.generation == binding.generation && isAppendUuidText(first.consumerId) && first.accepted &&
         first.vmStopped && first.closedAt && !first.closedAt->empty() && isLowerDigest(first.transcriptSHA256);
}

// Requires exactly the expected consumers in the expected order, each bound to this append,
// accepted, stopped and closed with a transcript digest. A missing, extra or swapped consumer
// fails the whole judgement.
bool AppendDispatchReport::allFivePhasesAccepted() const {
  constexpr const auto& expected = append_phase::kRunIds;
  // The bring-back of earlier appends before the five is none of this
  // append's phases: the five after it are judged alone.
  const std::size_t first = broughtBackFirst() ? 1 : 0;
  // With five expected phases, an accepted bring-back makes the required count six. Six records
  // without one give first = 0 and fail here as 6 != 5, so an extra consumer cannot slip in. This
  // test also keeps `index - first` within the expected list below.
  if (consumers.size() != first + expected.size()) return false;
  std::set<std::string> identifiers;
  for (std::size_t index = first; index < consumers.size(); ++index) {
    const AppendConsumerRecord& consumer = consumers[index];
    // The position decides the phase: after a bring-back, index 1 is held against expected[0] and
    // index 5 against expected[4].
    if (consumer.phase != expected[index - first]) return false;
    identifiers.insert(consumer.consumerId);
    const bool readOnly = append_phase::readOnly(std::string_view(consumer.phase));
    // The read-only flag is demanded just for phases that append_phase calls read-only; for a
    // writing phase its value is not looked at.
    if (consumer.operationId != binding.operationId || consumer.attemptId != binding.attemptId ||
        consumer.targetIdentity != binding.targetIdentity || consumer.generation != binding.generation ||
        !isAppendUuidText(consumer.consumerId) || !consumer.accepted || !consumer.vmStopped || !consumer.closedAt ||
        consumer.closedAt->empty() || !isLowerDigest(consumer.transcriptSHA256) ||
        (readOnly && !consumer.guestReadOnly)) {
      return false;
    }
  }
  // The set drops duplicates, so five consumers of which two share an identifier leave four
  // entries and fail. Each phase must therefore have had a consumer of its own.
  return identifiers.size() == expected.size();
}

// Accepts a proof with exactly the nine known keys and the required values. An unknown key refuses
// it even when the other entries are right.
bool AppendDispatchReport::publicationAccepted() const {
  static const std::set<std::string> keys = {"method",          "stagedByteVerify",         "preCommitTree",
                                             "publishedTree",   "postWriteHealth",          "finalPublicationMetadata",
                                             "postPublicationPayloadRehash", "verifiedTreeSHA256", "filesystemUUID"};
  // Map keys are unique, so an equal count together with every key being known means that no key
  // is missing. The at() calls below rely on this: without both tests a missing key would throw
  // std::out_of_range instead of giving false.
  if (publicationProof.size() != keys.size()) return false;
  for (const auto& [key, value] : publicationProof) {
    if (!keys.contains(key)) return false;
  }
  // Returns a copy of the text. The views that the checks take of it stay valid because a
  // temporary lives until the end of the whole return expression; storing such a view in a
  // variable would leave it dangling.
  const auto at = [&](const char* key) { return publicationProof.at(key); };
  // Seven values must equal a fixed word and two, the UUID and the tree digest, must have the
  // right form. postPublicationPayloadRehash has to say "NOT_PERFORMED", so a proof claiming
  // "PASS" there is refused.
  return isAppendLowercaseUuidText(at("filesystemUUID")) &&
         at("method") == "STAGED_SHA256_VERIFIED_TREE_DURABLE_PUBLICATION_V1" && at("stagedByteVerify") == "PASS" &&
         at("preCommitTree") == "MATCH" && at("publishedTree") == "MATCH" && at("postWriteHealth") == "PASS" &&
         at("finalPublicationMetadata") == "PASS" && at("postPublicationPayloadRehash") == "NOT_PERFORMED" &&
         isLowerHexDigest(at("verifiedTreeSHA256"));
}

// Holds for a physical append that was authorized exactly once, not cancelled, durably committed
// and accepted in all phases. "RUNNING" is admitted beside "COMPLETE", so the question can be
// asked before the final result is set. The plain field comparisons stand first, so the walks over
// consumers and proof are skipped when one of them already fails.
bool AppendDispatchReport::canUseImmediateHostReturn() const {
  return operation == "APPEND" && scope == "PHYSICAL" && authorizationCount == 1 && !cancelRequested &&
         (finalResult == "RUNNING" || finalResult == "COMPLETE") && durability &&
         commitState == AppendCommitState::commitDurable &&
         writerResult == "PASS_STAGED_FLUSHED" && verifierResult == "PASS_STAGED_RO" &&
         cleanup == "NATIVE_OWNERS_CLOSED" && allFivePhasesAccepted() && publicationAccepted();
}

// Each accepted word belongs to one situation: the first needs the physical scope, the second an
// owned file, and the third the full success rules plus a proof. Any other text, including the
// initial "PENDING", is not accepted.
bool AppendDispatchReport::hostReturnAccepted() const {
  if (hostReturn == "PASS_CANONICAL_60S") return scope == "PHYSICAL";
  if (hostReturn == "PASS_OWNED_EQUIVALENT") return scope == "OWNED_FILE";
  // Eligibility is computed again rather than remembered, so a report whose cancelRequested turns
  // true afterwards loses its acceptance even though its proof is unchanged. An absent proof gives
  // false.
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

// Reads types and integer ranges alone; a zero capacity or an unknown file system parses and is
// left to validate.
AppendDispatchBinding bindingFromJson(const Json& value) {
  const JsonFields fields = recordFields(value);
  return {.operationId = fields.text("operationId"),
          .attemptId = fields.text("attemptId"),
          .targetIdentity = fields.text("targetIdentity"),
          .generation = fields.text("generation"),
          .sourceDigest = fields.text("sourceDigest"),
          .profileDigest = fields.text("profileDigest"),
          .capacity = fields.unsignedInteger("capacity"),
          .logicalSector = static_cast<std::uint32_t>(fields.unsignedInteger("logicalSector", UINT32_MAX)),
          .filesystem = fields.text("filesystem")};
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
  // A consumer that is not yet closed has no closing time or digest, so those keys are left out
  // rather than written as null or as an empty text.
  if (record.closedAt) object["closedAt"] = *record.closedAt;
  if (record.transcriptSHA256) object["transcriptSHA256"] = *record.transcriptSHA256;
  return object;
}

// The phase is taken as any text and compared later by the report's rules. The pid is
// range-checked before its cast to 32 bits, so an oversized number cannot wrap into another
// process's id.
AppendConsumerRecord consumerFromJson(const Json& value) {
  const JsonFields fields = recordFields(value);
  return {.consumerId = fields.text("consumerId"),
          .operationId = fields.text("operationId"),
          .attemptId = fields.text("attemptId"),
          .targetIdentity = fields.text("targetIdentity"),
          .generation = fields.text("generation"),
          .phase = fields.text("phase"),
          .pid = static_cast<std::int32_t>(fields.signedInteger("pid", INT32_MIN, INT32_MAX)),
          .openedAt = fields.text("openedAt"),
          .closedAt = fields.optionalText("closedAt"),
          .accepted = fields.flag("accepted"),
          .bytesWritten = fields.unsignedInteger("bytesWritten"),
          .transcriptSHA256 = fields.optionalText("transcriptSHA256"),
          .vmStopped = fields.flag("vmStopped"),
          .guestReadOnly = fields.flag("guestReadOnly"),
          .noAuthorityPeerExited = fields.flag("noAuthorityPeerExited")};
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

// Flags that are false and a foreign schema parse without error; whether the proof counts is up to
// validFor. The nested binding is read under the same strict rules, so one bad member in it
// refuses the proof as well.
AppendHostReturnProof hostReturnProofFromJson(const Json& value) {
  const JsonFields fields = recordFields(value);
  return {.schema = fields.text("schema"),
          .binding = bindingFromJson(fields.member("binding")),
          .all5Accepted = fields.flag("all5Accepted"),
          .noCancel = fields.flag("noCancel"),
          .ownersClosed = fields.flag("ownersClosed"),
          .daCallbackQueueDrained = fields.flag("daCallbackQueueDrained"),
          .sourceStable = fields.flag("sourceStable"),
          .topologyDigest = fields.text("topologyDigest"),
          .observationUptimeSeconds = realNumber(fields.member("observationUptimeSeconds")),
          .basis = fields.text("basis")};
}

Json toJson(const AppendDispatchReceipt& receipt) {
  Json object{{"schema", receipt.schema},
              {"receiptId", receipt.receiptId},
              {"binding", toJson(receipt.binding)},
              {"scope", receipt.scope},
              {"terminalReason", receipt.terminalReason},
              {"commitState", name(receipt.commitState)},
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
  // These conditions test presence, not the flag's value: a present false is written as false,
  // while an absent flag leaves no key. Testing the value instead would make "not released" look
  // the same as "not reported" after reading back.
  if (receipt.exlockReleased) object["exlockReleased"] = *receipt.exlockReleased;
  if (receipt.daClaimReleased) object["daClaimReleased"] = *receipt.daClaimReleased;
  if (receipt.hostReturnProof) object["hostReturnProof"] = toJson(*receipt.hostReturnProof);
  return object;
}

AppendDispatchReceipt receiptFromJson(const Json& value) {
  const JsonFields fields = recordFields(value);
  AppendDispatchReceipt receipt{.schema = fields.text("schema"),
                                .receiptId = fields.text("receiptId"),
                                .binding = bindingFromJson(fields.member("binding")),
                                .scope = fields.text("scope"),
                                .terminalReason = fields.text("terminalReason"),
                                .commitState = commitStateField(fields),
                                .timestamp = fields.text("timestamp"),
                                .writerClosed = fields.flag("writerClosed"),
                                .verifierClosed = fields.flag("verifierClosed"),
                                .allBorrowersClosed = fields.flag("allBorrowersClosed"),
                                .masterClosed = fields.flag("masterClosed"),
                                .exlockReleased = fields.optionalFlag("exlockReleased"),
                                .daClaimReleased = fields.optionalFlag("daClaimReleased"),
                                .serviceOwnershipReleased = fields.flag("serviceOwnershipReleased"),
                                .hostReturnAttempted = fields.flag("hostReturnAttempted"),
                                .hostReturnResult = fields.text("hostReturnResult"),
                                .durable = fields.flag("durable"),
                                .publicationProof = textMap(fields, "publicationProof"),
                                .hostReturnProof = std::nullopt};
  // The proof is optional as a whole but not in part: a missing or null one stays absent, while
  // one that is present with a bad member refuses the entire receipt.
  if (const Json* proof = jsonPresent(value, "hostReturnProof")) receipt.hostReturnProof = hostReturnProofFromJson(*proof);
  return receipt;
}

// Writes the consumers in the order of the vector, which has to survive because the phase rules
// judge them by position. The receipt and the proof are embedded whole, each with its own copy of
// the binding.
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
              {"commitState", name(report.commitState)},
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

// Fills a local report and returns it at the end, so a throw halfway leaves the caller with no
// partly read report. Required fields overwrite the struct's defaults; a default such as "RUNNING"
// does not stand in for a missing key.
AppendDispatchReport reportFromJson(const Json& value) {
  const JsonFields fields = recordFields(value);
  AppendDispatchReport report;
  report.operation = fields.text("operation");
  report.cancelRequested = fields.flag("cancelRequested");
  report.cancellationEvidence = textMap(fields, "cancellationEvidence");
  report.binding = bindingFromJson(fields.member("binding"));
  report.scope = fields.text("scope");
  // Read as a signed number without a narrower range, so zero or a negative count parses;
  // canUseImmediateHostReturn then refuses anything but 1.
  report.authorizationCount = fields.signedInteger("authorizationCount");
  report.sourceDCP = textMap(fields, "sourceDCP");
  report.staging = textMap(fields, "staging");
  report.existingMediaSummary = textMap(fields, "existingMediaSummary");
  report.preflight = textMap(fields, "preflight");
  const Json& consumers = fields.member("consumers");
  // Looping over a JSON object would visit its values, so without this test an object holding
  // consumer records would pass for a list.
  if (!consumers.is_array()) malformed();
  for (const Json& consumer : consumers) report.consumers.push_back(consumerFromJson(consumer));
  report.bytesWritten = fields.unsignedInteger("bytesWritten");
  report.writerResult = fields.text("writerResult");
  report.verifierResult = fields.text("verifierResult");
  report.commitState = commitStateField(fields);
  report.durability = fields.flag("durability");
  report.cleanup = fields.text("cleanup");
  report.hostReturn = fields.text("hostReturn");
  report.finalResult = fields.text("finalResult");
  report.diagnostics = fields.texts("diagnostics");
  // Nothing here compares the receipt's binding with the report's own; each is taken as the
  // document gives it.
  if (const Json* receipt = jsonPresent(value, "receipt")) report.receipt = receiptFromJson(*receipt);
  const Json& timings = fields.member("phaseTimingsSeconds");
  if (!timings.is_object()) malformed();
  // The phase names are free keys and are not held against the known phases, but a timing that is
  // not a number refuses the whole report.
  for (const auto& [key, seconds] : timings.items()) report.phaseTimingsSeconds[key] = realNumber(seconds);
  report.operationStartedAt = fields.text("operationStartedAt");
  report.operationCompletedAt = fields.optionalText("operationCompletedAt");
  report.timingBasis = fields.text("timingBasis");
  report.publicationProof = textMap(fields, "publicationProof");
  if (const Json* proof = jsonPresent(value, "hostReturnProof")) report.hostReturnProof = hostReturnProofFromJson(*proof);
  return report;
}

// With the keys sorted, equal values give equal bytes whatever order the toJson initialisers list
// them in, so reordering those does not alter a stored document.
std::string appendDocumentText(const Json& value) { return canonicalJson(value, CanonicalForm::platformWriter); }

}  // namespace morve

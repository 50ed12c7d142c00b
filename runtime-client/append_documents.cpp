/*
 * Builds the requests of an append run and turns the configuration, the phase manifest and the
 * broker's replies into decisions. The functions share no state: each takes JSON and gives back a
 * value, a yes or no, or an exception. Configuration checks throw invalidRequest, whereas the
 * readers of status and return replies mostly treat a missing or mistyped field as a no, a failure
 * or nothing. prepareRun makes the plan that ties a run together; its binding is what later
 * progress samples and the host return are held against. File access happens only in prepareRun,
 * which reads the manifest.
 */
#include "runtime-client/append_documents.h"

#include <cmath>
#include <map>
#include <sstream>

#include "core/append/append_cancel_gate.h"
#include "core/append/append_records.h"
#include "core/append/append_recovery.h"
#include "core/model/broker_error.h"
#include "core/model/broker_error_reason.h"
#include "core/model/entry_names.h"
#include "core/protocol/append_client_end.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/xpc_record.h"
#include "runtime-client/json_text.h"
#include "runtime-client/operation_configuration.h"
#include "runtime-client/unavailable.h"

namespace morve::AppendDocuments {

namespace {

// Marked noreturn so that a caller may test a pointer, call this, and use the pointer on the next
// line without an else.
[[noreturn]] void invalid(std::string detail) {
  throw V2BrokerError::withDetail(V2BrokerErrorCode::invalidRequest, "append configuration: " + std::move(detail));
}

// An empty object passes, so a caller that needs certain members has to look for them itself, as
// carrierArguments does.
bool isObjectOfTexts(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string()) return false;
  }
  return true;
}

// Checks presence and type, not form; prepareRun leaves the form of the collected values to
// binding.valid().
std::string requiredText(const Json& object, std::string_view key, std::string_view where) {
  const std::string* value = jsonTextMember(object, key);
  if (value == nullptr) invalid(std::string(where) + " has no text \"" + std::string(key) + "\"");
  return *value;
}

// A member that is missing or no text counts as unequal, which lets the reply checks below treat
// an absent field as a plain no.
bool textIs(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* value = jsonTextMember(object, key);
  return value != nullptr && *value == expected;
}

// A boolean only from JSON true or false.
std::optional<bool> boolean(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A whole number within the unsigned 64-bit range, written as an integer or
// with a zero fraction; never a boolean.
std::optional<std::uint64_t> wholeNumber(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Has to come before the integer test, which is also true for unsigned numbers:
  // 9223372036854775808 (2^63) does not fit the signed type and would come out negative and be
  // refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const std::int64_t number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  const double number = value->get<double>();
  // The bound is 2^64, which a double holds exactly; converting that value or a larger one to 64
  // bits would be undefined. So 512.0 gives 512, while 512.5, -1.0 and 2^64 give nothing.
  if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number >= 18446744073709551616.0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

// Judges only what follows the last slash, and case matters. The length test asks for at least one
// character between the four of the prefix and the four of ".xml": "PKL_.xml" has 8 and is
// refused, "sub/PKL_a.xml" has 9 after the slash and is taken.
bool isSourceDocumentName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "ASSETMAP" || last == "ASSETMAP.xml") return true;
  return (last.starts_with("PKL_") || last.starts_with("CPL_")) && last.ends_with(".xml") && last.size() > 8;
}

// The pointer is borrowed from the document, so the document has to outlive it and stay unchanged
// while it is used.
const Json* objectMember(const Json& object, std::string_view key) {
  const Json* value = jsonPresent(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

}  // namespace

const append_phase::Phase& phase(int index) {
  const append_phase::Phase* known = append_phase::byNumber(index);
  if (known == nullptr) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  return *known;
}

// ---------------------------------------------------------------------------

Json bridgeRequest(std::string_view action, const Json& configuration, std::string_view session) {
  const Json* context = objectMember(configuration, "s4_job_context");
  if (context == nullptr) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
  Json request{{"action", std::string(action)}, {"context", *context}, {"session", std::string(session)}};
  if (action == "register") {
    // Absent documents are no error here, the request just goes without them; checkSourceDocuments
    // is the place that refuses their absence. The Base64 texts are passed on undecoded.
    const auto documents = configuration.find("append_source_xml");
    if (documents != configuration.end()) request["sourceXML"] = *documents;
  }
  return request;
}

Json bridgeReply(const BrokerControlOutcome& outcome, std::string_view action) {
  const std::string what = "append bridge " + std::string(action);
  if (const std::optional<std::string> why = unanswered(outcome.end, outcome.detail)) unavailable(what + ": " + *why);
  // The size is tested before parsing, so an oversized reply is never handed to the JSON parser.
  if (outcome.reply.size() > kBridgeReplyLimit) {
    unavailable(what + ": a reply of " + std::to_string(outcome.reply.size()) + " bytes");
  }
  const Json reply = parseJsonBytes(outcome.reply);
  if (!reply.is_object()) unavailable(what + ": a reply that is no object");
  if (jsonFlag(reply, "accepted") != true) unavailable(what + " " + refusalOf(reply));
  // The epoch's value is not judged, only that it is there as text; the caller finds it in the
  // returned reply.
  if (jsonTextMember(reply, "epoch") == nullptr) unavailable(what + ": an accepted reply without its epoch");
  return reply;
}

std::optional<std::string> refusalReason(const BrokerControlOutcome& outcome) {
  if (outcome.end != BrokerCallEnd::replied || outcome.reply.size() > kBridgeReplyLimit) return std::nullopt;
  // Bytes that are no JSON become "no reason" rather than an error, because forwardCancel asks
  // from inside its catch block, where a new exception would leave its retry loop.
  try {
    const Json reply = parseJsonBytes(outcome.reply);
    const std::string* reason = jsonTextMember(reply, "reason");
    if (jsonFlag(reply, "accepted") != false || reason == nullptr) return std::nullopt;
    return *reason;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------

Json controlRequest(std::string_view action, Json extra, const Json& context, std::string_view session) {
  // Anything but an object, null included, counts as no extra members. The three assignments
  // follow the move, so a "session" or "context" inside `extra` cannot replace the run's own.
  Json request = extra.is_object() ? std::move(extra) : Json::object();
  request["action"] = std::string(action);
  request["context"] = context;
  request["session"] = std::string(session);
  return request;
}

std::string rejectionLine(std::string_view action, const Json& reply) {
  std::string reason = "missing";
  if (reply.is_object()) {
    const auto found = reply.find("reason");
    // A reason that is no text is written as its JSON: 7 gives "reason=7" and an explicit null
    // gives "reason=null". "missing" stands for an absent key or a reply that is no object.
    if (found != reply.end()) reason = found->is_string() ? found->get<std::string>() : found->dump();
  }
  return "APPEND_ROOT_REJECT action=" + std::string(action) + " reason=" + escapedName(reason);
}

// Every way without an accepted reply fills `cause`, but `rejection` is set only when a JSON
// object came back and did not accept. A caller can thus tell a refusal from silence, an oversized
// reply or a wrong shape.
ControlReply controlReply(const BrokerControlOutcome& outcome, std::string_view action) {
  ControlReply read;
  if (const std::optional<std::string> why = unanswered(outcome.end, outcome.detail)) {
    read.cause = std::string(action) + ": " + *why;
    // Only a transport failure marks the daemon as gone; any other unanswered call leaves the flag
    // false, so later calls may still be tried.
    read.daemonGone = outcome.end == BrokerCallEnd::transportFailure;
    return read;
  }
  if (outcome.reply.size() > kControlReplyLimit) {
    read.cause = std::string(action) + ": a reply of " + std::to_string(outcome.reply.size()) + " bytes";
    return read;
  }
  Json reply = parseJsonBytes(outcome.reply);
  if (!reply.is_object()) {
    read.cause = std::string(action) + ": a reply that is no object";
    return read;
  }
  if (jsonFlag(reply, "accepted") == true) {
    read.accepted = std::move(reply);
    return read;
  }
  read.rejection = rejectionLine(action, reply);
  read.cause = std::string(action) + " " + refusalOf(reply);
  // A daemon that cannot write the append's state records nothing more of
  // it: no close, return or receipt can be accepted after that.
  if (const std::string* reason = jsonTextMember(reply, "reason");
      reason != nullptr && v2BrokerErrorCodeOf(*reason) == V2BrokerErrorCode::journalIO) {
    read.operationEnded = "the daemon cannot write the append's state (JOURNAL_IO_FAILURE)";
    read.operationEndedCause = AppendClientEnd::kJournalIoFailure;
  }
  return read;
}

// ---------------------------------------------------------------------------

AppendRunPlan prepareRun(const Json& configuration, std::string_view operation) {
  const std::string* manifestPath = jsonTextMember(configuration, "append_phase_manifest");
  if (manifestPath == nullptr) invalid("no text \"append_phase_manifest\"");
  const Json manifest = Json::parse(readConfigurationFile(*manifestPath));
  const Json* phases = jsonPresent(manifest, "phases");
  // The array must have exactly append_phase::kCount entries, so that each phase number has its
  // own entry in the plan.
  if (phases == nullptr || !phases->is_array() || phases->size() != append_phase::kCount) {
    invalid("the phase manifest holds no six phases");
  }
  for (const Json& entry : *phases) {
    if (!entry.is_object()) invalid("a phase of the manifest is no object");
  }
  // Ties the manifest to the operation being run; without this a well-formed manifest left from
  // another operation would be accepted.
  if (!textIs(manifest, "operationId", operation)) invalid("the phase manifest is another operation's");

  const Json* context = objectMember(configuration, "s4_job_context");
  const Json* key = context != nullptr ? objectMember(*context, "key") : nullptr;
  const Json* target = context != nullptr ? objectMember(*context, "target") : nullptr;
  if (key == nullptr || target == nullptr) invalid("no job context with its key and target");
  AppendRunPlan plan;
  plan.operation = std::string(operation);
  plan.context = *context;
  plan.phases = *phases;
  // Filled by position, so the order has to follow the fields of AppendVisualProgressBinding.
  // Attempt, target digest and generation come from the job context, the two other digests from
  // the top level of the configuration. hostReturnAccepted later demands the same six values from
  // the broker's report.
  plan.binding = {plan.operation,
                  requiredText(*key, "attemptId", "the job key"),
                  requiredText(*target, "stableDigest", "the job target"),
                  requiredText(*target, "generation", "the job target"),
                  requiredText(configuration, "manifest_digest", "the configuration"),
                  requiredText(configuration, "profile_digest", "the configuration")};
  if (!plan.binding.valid()) invalid("the progress binding is out of form");
  // The profile name may be absent: it is not part of the binding and stays empty here.
  // hostReturnAccepted needs it later to work out the expected file system.
  const std::string* profileID = jsonTextMember(configuration, "profile_id");
  plan.profileID = profileID != nullptr ? *profileID : std::string();
  return plan;
}

void checkSourceDocuments(const Json& configuration) {
  const Json* documents = objectMember(configuration, "append_source_xml");
  if (documents == nullptr) invalid("no source documents \"append_source_xml\"");
  if (documents->size() > kSourceDocumentCount) invalid("more than 128 source documents");
  for (const auto& [path, encoded] : documents->items()) {
    if (!isSourceDocumentName(path)) invalid("a source document that is no asset map, packing list or playlist");
    if (!encoded.is_string()) invalid("a source document that is no text");
    const std::optional<Bytes> bytes = base64DecodeStrict(encoded.get<std::string>());
    if (!bytes) invalid("a source document that is no Base64");
    // The limit applies to the decoded bytes, so the text itself may be about a third longer:
    // 16,777,216 bytes take 22,369,624 Base64 characters. The decoded copy serves this check alone
    // and is then dropped.
    if (bytes->size() > kSourceDocumentBytes) invalid("a source document over 16 MiB");
  }
}

void checkConfiguration(const Json& configuration, std::string_view operation) {
  // Has to run first: it proves that the context holds a "key" object, which the `at("key")` below
  // relies on. The plan is used for these checks and not kept.
  const AppendRunPlan plan = prepareRun(configuration, operation);
  checkSourceDocuments(configuration);
  if (!textIs(plan.context, "mode", "append")) invalid("a job context that is not in append mode");
  if (!textIs(plan.context.at("key"), "operationId", operation)) invalid("a job context of another operation");
}

// ---------------------------------------------------------------------------

std::vector<std::string> carrierArguments(const Json& entry, const Json& transport, std::string_view session) {
  if (!isObjectOfTexts(transport)) invalid("a phase transport that is not all texts");
  const Json* given = jsonPresent(entry, "carrierArguments");
  if (given == nullptr || !isObjectOfTexts(*given)) invalid("carrier arguments that are not all texts");
  // An ordered map gives each option a single value and fixes the order of the command line,
  // whatever order the settings are made in.
  std::map<std::string, std::string> options;
  for (const auto& [option, value] : given->items()) {
    // Every option travels as a pair: a name that is no option would shift
    // the carrier's reading of every pair after it.
    if (!option.starts_with("--") || option.size() < 3) invalid("a carrier argument that is no option");
    options[option] = value.get<std::string>();
  }
  // Tested before the `at` calls below, so that a gap is reported as invalidRequest and not as a
  // JSON access error. That the values are texts is already known from the first check.
  for (const char* needed : {"socket", "nonce", "initrd", "control"}) {
    if (!transport.contains(needed)) invalid("a phase transport without its " + std::string(needed));
  }
  if (const std::string* audit = jsonTextMember(transport, "auditSession")) {
    options["--expected-asid"] = *audit;
  } else {
    // The audit session may come from the transport alone: when the transport has none, a value
    // given by the manifest is removed rather than passed on.
    options.erase("--expected-asid");
  }
  // Set after the manifest's options, so the broker's values win: a manifest "--initrd" of "/a"
  // with a transport initrd of "/b" gives "--initrd /b".
  options["--broker-session"] = std::string(session);
  options["--test-socket"] = transport.at("socket").get<std::string>();
  options["--test-nonce"] = transport.at("nonce").get<std::string>();
  options["--initrd"] = transport.at("initrd").get<std::string>();
  options["--control-share"] = transport.at("control").get<std::string>();
  // The mode word stands outside the map because it has no value and must come first. With one
  // manifest option "--zeta" and no audit session, the options after it are --broker-session,
  // --control-share, --initrd, --test-nonce, --test-socket and --zeta, each followed by its value.
  std::vector<std::string> line{"--append-captured-vz"};
  for (const auto& [option, value] : options) {
    line.push_back(option);
    line.push_back(value);
  }
  return line;
}

PhaseState phaseState(const Json& status, int index) {
  const Json* transport = objectMember(status, "transport");
  const std::string* state = transport != nullptr ? jsonTextMember(*transport, "state") : nullptr;
  if (state == nullptr) return PhaseState::failed;
  // Waiting is reported without looking at the phase number. A retired state must also name this
  // phase: for index 2, "PHASE_RETIRED" with "phase" "1" is a failure, since the status is about
  // another phase.
  if (*state == "AWAITING_SIGNED_CONSUMER") return PhaseState::awaiting;
  if (*state != "PHASE_RETIRED" || !textIs(*transport, "phase", std::to_string(index))) return PhaseState::failed;
  // Retired means only that the broker closed the phase; whether it
  // accepted the consumer's run is its consumer record's verdict.
  const Json* report = objectMember(status, "report");
  const Json* consumers = report != nullptr ? jsonPresent(*report, "consumers") : nullptr;
  if (consumers == nullptr || !consumers->is_array()) return PhaseState::notAccepted;
  const Json* record = nullptr;
  for (const Json& consumer : *consumers) {
    // The loop does not stop at a match, so with several records for one phase the last one
    // decides.
    if (textIs(consumer, "phase", phase(index).id)) record = &consumer;
  }
  if (record == nullptr || jsonFlag(*record, "accepted") != true) return PhaseState::notAccepted;
  return PhaseState::retired;
}

std::string_view name(PhaseState state) {
  // There is no default case, which lets a compiler that warns about unhandled enumerators point
  // at a newly added state. The return after the switch covers a value outside the enum.
  switch (state) {
    case PhaseState::retired: return "retired";
    case PhaseState::awaiting: return "awaiting";
    case PhaseState::failed: return "failed";
    case PhaseState::notAccepted: return "notAccepted";
  }
  return "failed";
}

std::optional<AppendVisualProgressSample> admissibleProgress(
    const Json& reply, const AppendVisualProgressBinding& binding, int phase,
    const std::optional<AppendVisualProgressSample>& previous) {
  const Json* progress = jsonPresent(reply, "progress");
  if (progress == nullptr) return std::nullopt;
  // Everything that can throw is inside the try, dump() too, which fails on text that is not valid
  // UTF-8. A bad sample therefore costs one progress update and does not end the run.
  try {
    if (progress->dump().size() > kProgressSampleBytes) return std::nullopt;
    AppendVisualProgressSample sample = progressSampleFromJson(*progress);
    // A sample that decodes well may still belong to another run or phase, or not fit after
    // `previous`; this test turns such samples away.
    if (!sample.admitted(binding, phase, previous)) return std::nullopt;
    return sample;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------

bool hostReturnAccepted(const Json& reply, const AppendRunPlan& plan) {
  // The tests narrow down: the reply is accepted, the report is a physical append, its binding and
  // target geometry match the plan, and then one of two kinds of proof holds. The first mismatch
  // ends it with false.
  if (jsonFlag(reply, "accepted") != true) return false;
  const Json* report = objectMember(reply, "report");
  if (report == nullptr || !textIs(*report, "operation", "APPEND") || !textIs(*report, "scope", "PHYSICAL")) {
    return false;
  }
  const Json* binding = objectMember(*report, "binding");
  if (binding == nullptr) return false;
  const AppendVisualProgressBinding& expected = plan.binding;
  if (!textIs(*binding, "operationId", expected.operation) || !textIs(*binding, "attemptId", expected.attempt) ||
      !textIs(*binding, "targetIdentity", expected.targetDigest) ||
      !textIs(*binding, "generation", expected.generation) ||
      !textIs(*binding, "sourceDigest", expected.sourceDigest) ||
      !textIs(*binding, "profileDigest", expected.profileDigest)) {
    return false;
  }
  const Json& target = plan.context.at("target");
  const std::optional<std::uint64_t> capacity = wholeNumber(jsonPresent(*binding, "capacity"));
  // Presence is tested separately because two missing capacities would compare equal. Both sides
  // go through wholeNumber, so 1000 and 1000.0 match.
  if (!capacity || capacity != wholeNumber(jsonPresent(target, "capacity"))) return false;
  if (wholeNumber(jsonPresent(*binding, "logicalSector")) != 512u || wholeNumber(jsonPresent(target, "logicalSector")) != 512u) {
    return false;
  }
  // The expected file system is derived from the plan's profile and not taken from the reply. A
  // profile for which none can be derived throws, and that counts as a no.
  try {
    if (!textIs(*binding, "filesystem", AppendPrecommitCancelGate::filesystem(plan.profileID, expected.profileDigest))) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  // With the binding matched, this result is enough by itself; the other accepted one needs all
  // the evidence checked below.
  if (textIs(*report, "hostReturn", "PASS_CANONICAL_60S")) return true;
  if (!textIs(*report, "hostReturn", "PASS_NATIVE_POST_RELEASE")) return false;
  // An absent flag is neither true nor false, so "cancelRequested" has to be present and false,
  // and "durability" present and true. The final result is still "RUNNING" at this point;
  // appendCompleted judges the finished one.
  if (!textIs(*report, "finalResult", "RUNNING") || boolean(jsonPresent(*report, "cancelRequested")) != false ||
      boolean(jsonPresent(*report, "durability")) != true ||
      !textIs(*report, "commitState", name(AppendCommitState::commitDurable)) ||
      !textIs(*report, "cleanup", "NATIVE_OWNERS_CLOSED")) {
    return false;
  }
  const Json* proof = objectMember(*report, "hostReturnProof");
  if (proof == nullptr) return false;
  const Json* proofBinding = objectMember(*proof, "binding");
  // The proof repeats the binding and the two are compared as whole JSON values, so even an
  // additional member in one of them is a mismatch. This keeps a proof made for another run from
  // being used here.
  if (proofBinding == nullptr || *proofBinding != *binding || !textIs(*proof, "schema", "append_native_post_release_v1") ||
      !textIs(*proof, "basis", "NATIVE_OWNER_CLOSE_AND_FRESH_POST_RELEASE_OBSERVATION")) {
    return false;
  }
  for (const char* flag : {"all5Accepted", "noCancel", "ownersClosed", "daCallbackQueueDrained", "sourceStable"}) {
    if (boolean(jsonPresent(*proof, flag)) != true) return false;
  }
  // Only the form of the digest is checked, since the plan holds no value to compare it with.
  const std::string* topology = jsonTextMember(*proof, "topologyDigest");
  if (topology == nullptr || !isLowerHexDigest(*topology)) return false;
  const Json* uptime = jsonPresent(*proof, "observationUptimeSeconds");
  return uptime != nullptr && uptime->is_number() && std::isfinite(uptime->get<double>()) &&
         uptime->get<double>() >= 0;
}

bool precommitWriterStopped(const Json& status) {
  const Json* report = objectMember(status, "report");
  if (report == nullptr || !textIs(*report, "commitState", name(AppendCommitState::preCommit))) return false;
  const Json* durability = jsonPresent(*report, "durability");
  // Not durable has to be stated, as false or as the number 0. A missing or differently typed
  // value gives a no, because an unknown state must not be taken for a stop before the commit.
  const bool notDurable = durability != nullptr && ((durability->is_boolean() && !durability->get<bool>()) ||
                                                    (durability->is_number() && durability->get<double>() == 0));
  if (!notDurable) return false;
  const Json* consumers = jsonPresent(*report, "consumers");
  if (consumers == nullptr || !consumers->is_array()) return false;
  bool writer = false;
  for (const Json& consumer : *consumers) {
    // One entry that is no object makes the whole list unreadable, even when a writer was already
    // found.
    if (!consumer.is_object()) return false;
    if (textIs(consumer, "phase", append_phase::kPhases[append_phase::kWriter].id)) writer = true;
  }
  if (!writer) return false;
  const Json* transport = objectMember(status, "transport");
  const std::string* state =
      transport != nullptr && isObjectOfTexts(*transport) ? jsonTextMember(*transport, "state") : nullptr;
  // A missing state, or a transport with any member that is no text, becomes an empty text and
  // matches none of the three end states. "AWAITING_SIGNED_CONSUMER" gives false too, as a phase
  // is then still open.
  const std::string_view now = state != nullptr ? std::string_view(*state) : std::string_view();
  return now == "PHASE_RETIRED" || now == "PHASE_FAILED" || now == "TRANSPORT_FAILED";
}

// The result points into `status`, so the caller has to keep that document while using the report.
const Json* sealedReport(const Json& status) {
  const Json* report = objectMember(status, "report");
  return report != nullptr && objectMember(*report, "receipt") != nullptr ? report : nullptr;
}

namespace {

const Json* stagingOf(const Json& status) {
  const Json* report = objectMember(status, "report");
  return report != nullptr ? objectMember(*report, "staging") : nullptr;
}

// The operations a staging text names, separated by blanks.
std::vector<std::string> operationsIn(const Json* staging, const char* key) {
  // Accepts the null that stagingOf gives when the report or its staging is absent, so the
  // recovery readers below return an empty list in that case. Runs of blanks count as one
  // separator: "a1  b2" gives two operations.
  const std::string* named = staging != nullptr ? jsonTextMember(*staging, key) : nullptr;
  std::vector<std::string> operations;
  if (named == nullptr) return operations;
  std::istringstream words(*named);
  for (std::string operation; words >> operation;) operations.push_back(operation);
  return operations;
}

}  // namespace

std::optional<std::vector<std::string>> recoveryPending(const Json& status) {
  const Json* staging = stagingOf(status);
  // The mere presence of "recovery", whatever its value, ends the pending state. Without it, a
  // "recoveryOf" of "a1 b2" gives both names, and a blank text gives nothing rather than an empty
  // list.
  if (staging == nullptr || staging->contains("recovery")) return std::nullopt;
  std::vector<std::string> operations = operationsIn(staging, "recoveryOf");
  if (operations.empty()) return std::nullopt;
  return operations;
}

bool recoveryReplayedJournal(const Json& status) {
  const Json* staging = stagingOf(status);
  return staging != nullptr && textIs(*staging, "recoveryJournal", "REPLAYED_BY_CLEANUP");
}

std::vector<std::string> recoveryKeptCommits(const Json& status) {
  return operationsIn(stagingOf(status), "recoveryKeptCommits");
}

std::vector<std::string> recoveryStagesNotFound(const Json& status) {
  return operationsIn(stagingOf(status), "recoveryStagesNotFound");
}

std::vector<std::string> recoveryFoldersLeftAlone(const Json& status) {
  // The key is handed over as a C string, so the constant has to be null-terminated.
  return operationsIn(stagingOf(status), kAppendRecoveryLeftAloneKey.data());
}

// Reads the result word alone, without the acceptance or the binding; those are for
// hostReturnAccepted to judge.
bool canonicalHostReturn(const Json& reply) {
  const Json* report = objectMember(reply, "report");
  return report != nullptr && textIs(*report, "hostReturn", "PASS_CANONICAL_60S");
}

// Takes the report itself, such as the one sealedReport returns, not the reply around it.
// "COMPLETE" alone is not enough: with "durability" missing or false the answer is no.
bool appendCompleted(const Json& report) {
  return textIs(report, "finalResult", "COMPLETE") &&
         textIs(report, "commitState", name(AppendCommitState::commitDurable)) &&
         jsonFlag(report, "durability") == true;
}

}  // namespace morve::AppendDocuments

#include "core/bridge/control_trace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "core/bridge/stage_guard_diagnostic.h"
#include "platform/canonical_json.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

constexpr std::array<std::string_view, 3> kEvents = {"BROKER_REQUEST", "BROKER_REPLY", "CONTROL_SEND"};

constexpr std::array<std::string_view, 9> kStageFields = {
    "sendRequestedAt",       "sendLockAcquiredAt", "sendBeginAt",    "sendCompletedAt", "commandReceiveBeganAt",
    "commandReceiveEndedAt", "proofRequestAt",     "proofReplyAt",   "issuedAt",
};

constexpr std::array<std::string_view, 16> kTransportNames = {
    "version",   "resultCode",        "phaseCode", "syscallCode",  "osError",          "pollResult",
    "pollRevents", "headerBytes",     "bodyBytes", "expectedBodyBytes", "pollCalls",   "retryCount",
    "lastIOResult", "elapsedMilliseconds", "timeoutMilliseconds", "reserved",
};

constexpr std::array<std::string_view, 10> kFailureLocations = {
    "WRITER_PROOF_RPC",        "VERIFY_PROOF_RPC",        "WRITER_STAGE_LOOKUP",    "VERIFY_STAGE_LOOKUP",
    "WRITER_RECEIPT_SEND",     "VERIFY_RECEIPT_SEND",     "WRITER_COMMAND_RECEIVE", "VERIFY_COMMAND_RECEIVE",
    "WRITER_COMMAND_VALIDATE", "VERIFY_COMMAND_VALIDATE",
};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string uuid(std::string_view text) { return S4StageGuardDiagnostic::uuid(text); }
Json finite(double value) { return S4StageGuardDiagnostic::finite(value); }

// 1 to `limit` characters, each an ASCII digit, underscore, upper-case
// letter, or (when `lowerToo`) lower-case letter.
bool isCode(std::string_view text, std::size_t limit, bool lowerToo) {
  if (text.empty() || text.size() > limit) return false;
  return std::all_of(text.begin(), text.end(), [lowerToo](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (lowerToo && c >= 'a' && c <= 'z');
  });
}

bool isFiniteNumber(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

bool isNonNegativeInteger(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

Json keptJournalRows(const Json& diagnostics) {
  Json kept = Json::array();
  const auto rows = diagnostics.find("journalRows");
  if (rows == diagnostics.end() || !rows->is_array()) return kept;
  for (std::size_t i = 0; i < rows->size() && i < S4ControlTrace::kMaxJournalRows; ++i) {
    const Json& row = (*rows)[i];
    if (!row.is_object()) continue;
    const std::string* phase = jsonTextMember(row, "phase");
    const auto sequence = row.find("sequence");
    if (phase == nullptr || !isCode(*phase, 80, false)) continue;
    if (sequence == row.end() || !sequence->is_number_integer()) continue;
    kept.push_back(Json{{"phase", *phase}, {"sequence", *sequence}});
  }
  return kept;
}

Json keptVerifier(const Json& verifier) {
  Json kept = Json::object();
  for (const char* time : {"assessmentStartedAt", "assessmentFinishedAt"}) {
    const auto found = verifier.find(time);
    if (found != verifier.end() && isFiniteNumber(*found)) kept[time] = *found;
  }
  if (const auto found = verifier.find("byteCount"); found != verifier.end() && isNonNegativeInteger(*found)) {
    kept["byteCount"] = *found;
  }
  if (const auto found = verifier.find("accepted"); found != verifier.end() && found->is_boolean()) {
    kept["accepted"] = *found;
  }
  if (const auto found = verifier.find("transcriptDigest");
      found != verifier.end() && found->is_string() && isLowerHexDigest(found->get<std::string>())) {
    kept["transcriptDigest"] = *found;
  }
  if (const auto found = verifier.find("errorClass");
      found != verifier.end() && *found == "VERIFIER_ASSESSMENT_REJECTED") {
    kept["errorClass"] = *found;
  }
  if (const auto found = verifier.find("state"); found != verifier.end() && *found == "NOT_OBSERVED") {
    kept["state"] = *found;
  }
  return kept;
}

std::optional<std::string> resolvedPath(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return std::nullopt;
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isInside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return path.starts_with(prefix);
}

}  // namespace

void S4ControlTrace::record(std::string_view event, std::string_view operation, std::string_view eventId,
                            std::optional<double> at, std::optional<double> end, std::optional<std::int64_t> code) {
  Json row{
      {"event", among(kEvents, event) ? std::string(event) : std::string("UNKNOWN_EVENT")},
      {"operationId", uuid(operation)},
      {"at", finite(at.value_or(uptimeSeconds()))},
  };
  if (!eventId.empty()) row["eventId"] = uuid(eventId);
  if (end) row["end"] = finite(*end);
  if (code) row["code"] = *code;

  const std::lock_guard guard(lock_);
  if (rows_.size() >= kMaxRows) {
    rows_.erase(rows_.begin());
    ++dropped_;
  }
  rows_.push_back(std::move(row));
}

void S4ControlTrace::pin(std::string_view eventId, std::string_view operation, std::string_view field, double at) {
  if (!among(kStageFields, field)) return;
  const std::string key = uuid(eventId);
  const std::lock_guard guard(lock_);
  auto entry = stages_.find(key);
  if (entry == stages_.end()) {
    if (stages_.size() >= kMaxStageEntries) return;
    entry = stages_.emplace(key, Json{{"eventId", key}, {"operationId", uuid(operation)}}).first;
  }
  entry->second[std::string(field)] = finite(at);
}

Json S4ControlTrace::transportFields(const std::vector<std::int64_t>& values) {
  Json fields = Json::object();
  if (values.size() != kTransportNames.size()) return fields;
  for (std::size_t slot = 0; slot < values.size(); ++slot) fields[std::string(kTransportNames[slot])] = values[slot];
  return fields;
}

void S4ControlTrace::transport(std::string_view operation, std::string_view eventId, std::string_view direction,
                               const std::vector<std::int64_t>& values, double at, double end) {
  const Json fields = transportFields(values);
  if (!fields.contains("resultCode")) return;
  const bool sent = direction == "send";
  const bool failed = fields["resultCode"].get<std::int64_t>() != 0;
  Json row{
      {"operationId", uuid(operation)},
      {"eventId", uuid(eventId)},
      {"direction", sent ? "send" : "receive"},
      {"at", finite(at)},
      {"end", finite(end)},
      {"transport", fields},
  };
  if (failed) row["classification"] = "TRANSPORT_FAILURE_NOT_AUTOMATIC_MORV_OUTCOME";

  const std::lock_guard guard(lock_);
  if (!eventId.empty()) {
    if (const auto entry = stages_.find(uuid(eventId)); entry != stages_.end()) {
      entry->second[sent ? "sendTransport" : "receiveTransport"] = row;
    }
  }
  if (failed && !firstTransportFailure_) firstTransportFailure_ = std::move(row);
}

std::optional<Json> S4ControlTrace::primaryFailure(std::string_view operation, std::string_view eventId,
                                                   std::string_view location, std::string_view errorCode, double at) {
  if (!among(kFailureLocations, location)) return std::nullopt;
  Json failure{
      {"schema", kPrimaryNativeFailureSchema},
      {"operationId", uuid(operation)},
      {"eventId", uuid(eventId)},
      {"location", location},
      {"errorCode", isCode(errorCode, 60, true) ? std::string(errorCode) : std::string("UNCLASSIFIED_ERROR")},
      {"at", finite(at)},
  };
  const std::lock_guard guard(lock_);
  if (primaryNativeFailure_) return std::nullopt;
  primaryNativeFailure_ = failure;
  return failure;
}

void S4ControlTrace::observeBroker(const Json& reply) {
  if (!reply.is_object()) return;
  const auto found = reply.find("nativeDiagnostics");
  if (found == reply.end() || !found->is_object()) return;
  const Json& diagnostics = *found;
  const auto schema = diagnostics.find("schema");
  if (schema == diagnostics.end() || *schema != kBrokerDiagnosticsSchema) return;
  // Measured as the broker measured it, in the platform writer's form.
  try {
    if (canonicalJson(diagnostics, CanonicalForm::platformWriter).size() > kMaxBrokerBytes) return;
  } catch (const CanonicalJsonError&) {
    return;
  }

  const auto operation = diagnostics.find("operationId");
  Json kept{
      {"schema", kBrokerDiagnosticsSchema},
      {"operationId", uuid(operation != diagnostics.end() && operation->is_string() ? operation->get<std::string>()
                                                                                      : std::string())},
  };
  if (const auto observed = diagnostics.find("observedAt");
      observed != diagnostics.end() && isFiniteNumber(*observed)) {
    kept["observedAt"] = *observed;
  }
  kept["journalRows"] = keptJournalRows(diagnostics);
  if (const auto verifier = diagnostics.find("verifier"); verifier != diagnostics.end() && verifier->is_object()) {
    kept["verifier"] = keptVerifier(*verifier);
  }

  const std::lock_guard guard(lock_);
  broker_ = std::move(kept);
}

Json S4ControlTrace::snapshot() const {
  const std::lock_guard guard(lock_);
  Json timings = Json::array();
  for (const auto& [key, entry] : stages_) timings.push_back(entry);
  return Json{
      {"schema", kControlTraceSchema},
      {"clock", "systemUptime"},
      {"rows", rows_},
      {"stageTimings", std::move(timings)},
      {"broker", broker_},
      {"droppedRows", dropped_},
      {"diagnosticVersion", 2},
      {"firstTransportFailure", firstTransportFailure_ ? *firstTransportFailure_ : Json(nullptr)},
      {"primaryNativeFailure", primaryNativeFailure_ ? *primaryNativeFailure_ : Json(nullptr)},
  };
}

std::optional<std::filesystem::path> S4ControlTrace::evidenceDirectory(const std::filesystem::path& configuration,
                                                                      const std::vector<std::string>& sourceRoots,
                                                                      std::int64_t slot) {
  if (!configuration.is_absolute() || configuration.filename() != kJobConfigurationName) return std::nullopt;
  if (slot < 0 || slot > 3) return std::nullopt;
  if (sourceRoots.empty()) return std::nullopt;
  for (const std::string& root : sourceRoots) {
    if (!root.starts_with('/')) return std::nullopt;
  }
  const std::optional<std::string> jobDirectory = resolvedPath(configuration.parent_path());
  if (!jobDirectory) return std::nullopt;
  const std::filesystem::path job(*jobDirectory);
  if (job.filename() != "job" + std::to_string(slot)) return std::nullopt;
  const std::string operation = job.parent_path().filename().string();
  constexpr std::string_view kOperationPrefix = "operation-";
  if (!operation.starts_with(kOperationPrefix) || uuid(operation.substr(kOperationPrefix.size())) == kInvalidUuid) {
    return std::nullopt;
  }
  for (const std::string& root : sourceRoots) {
    const std::optional<std::string> resolvedRoot = resolvedPath(root);
    if (!resolvedRoot || isInside(*jobDirectory, *resolvedRoot)) return std::nullopt;
  }
  return job;
}

}  // namespace morve

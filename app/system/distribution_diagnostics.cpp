/*
 * Keeps an in-memory diagnostic record for each distribution operation and builds the one-line
 * startup report. An operation is bound to the calling thread while its body runs, and events
 * raised on that thread go into its record; events whose stage begins with "service_" are also
 * kept as the shared bootstrap entry, bound or not. Records and bootstrap are shared between
 * threads under one mutex, while the binding is per thread and needs no lock. Snapshots are copies
 * that join a record with the latest bootstrap entry.
 */
#include "app/system/distribution_diagnostics.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "platform/json_fields.h"

namespace morve::app::DistributionDiagnostics {

namespace {

std::mutex lock;
std::map<std::string, nlohmann::json> records;
nlohmann::json bootstrap = nlohmann::json::object();
// Work that a body hands to another thread is not bound there: its events miss the record and can
// reach only the bootstrap entry.
thread_local std::optional<std::string> boundOperation;

constexpr std::size_t kMaxEvents = 40;

// Changes ASCII letters only, whatever the locale, so both spellings of an operation's UUID find
// the same record.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Accepts a relative path with no ".." part. Whole parts are compared: "a/../b" is refused, while
// "a..b/c" passes.
bool isSafeComponent(const std::string& component) {
  if (component.empty() || component.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = component.find('/', start);
    if (component.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

nlohmann::json freshRecord(const std::string& operation) {
  return {{"schema", "morve_distribution_preparation_v1"},
          {"operation_id", operation},
          {"stage", "prepare_enter"},
          {"safe_reason_code", "NONE"},
          {"events", nlohmann::json::array()}};
}

constexpr std::array<std::string_view, 19> kStartupReasonCodes{
    "NONE",
    "SERVICE_STARTUP_QUERY_TIMEOUT",
    "SERVICE_OBSERVATION_UNAVAILABLE",
    "NATIVE_RESIDUAL_UNCONFIRMED",
    "SERVICE_REQUIRES_APPROVAL",
    "SERVICE_NOT_REGISTERED",
    "SERVICE_REGISTRATION_INCONSISTENT",
    "SERVICE_STATE_UNKNOWN",
    "SERVICE_BROKER_UNAVAILABLE",
    "SERVICE_PARENT_UNRESOLVED",
    "SERVICE_BROKER_START_FAILED",
    "BROKER_RESPONSE_NOT_YET_VERIFIED",
    "BROKER_SIGNED_IDLE_OBSERVED",
    "NATIVE_STOP_UNCONFIRMED",
    "SERVICE_CLOSURE_QUERY_TIMEOUT",
    "SERVICE_CLOSURE_QUERY_FAILED",
    "SERVICE_CLOSURE_QUERY_NONZERO",
    "SERVICE_REGISTER_FAILED",
    "SERVICE_NOT_FOUND",
};
constexpr std::array<std::string_view, 4> kStartupQueryReasons{
    "SERVICE_CLOSURE_QUERY_TIMEOUT", "SERVICE_CLOSURE_QUERY_FAILED", "SERVICE_CLOSURE_QUERY_NONZERO",
    "SERVICE_OBSERVATION_UNAVAILABLE"};
constexpr std::array<std::string_view, 3> kStartupIntegers{"service_status", "native_path_candidates",
                                                           "runtime_query_exit"};
constexpr std::array<std::string_view, 12> kStartupBooleans{
    "job_observed",          "parent_matches",         "program_matches",          "last_exit_78",
    "native_stop_confirmed", "native_slots_ready",     "broker_response_verified", "may_enter_existing_admission",
    "repair_attempted",      "registration_attempted", "cycle_reset_attempted",    "cycle_initialized"};

// A text outside the allowed list is left out altogether, not replaced by a marker, so free text
// from the observation cannot reach the report.
template <std::size_t N>
void copyTextIn(const nlohmann::json& from, nlohmann::json& to, std::string_view key,
                const std::array<std::string_view, N>& allowed) {
  const std::string* text = jsonTextMember(from, key);
  if (text == nullptr) return;
  if (std::find(allowed.begin(), allowed.end(), *text) != allowed.end()) to[std::string(key)] = *text;
}

}  // namespace

// Takes the mutex itself, so it must not be called with the mutex held. The entry is built before
// locking, which keeps the locked part short.
void event(const std::string& stage, const std::string& reason, const std::optional<std::string>& component,
           std::optional<std::int64_t> serviceStatus, const std::optional<std::string>& registerResult,
           const std::optional<EventError>& error) {
  nlohmann::json entry = {{"stage", stage},
                          {"safe_reason_code", reason},
                          {"monotonic_seconds", static_cast<double>(uptimeMilliseconds()) / 1000.0}};
  // A refused path is dropped silently; the rest of the event is still recorded.
  if (component && isSafeComponent(*component)) entry["component_relative_path"] = *component;
  if (serviceStatus) entry["service_status"] = *serviceStatus;
  if (registerResult) entry["register_result"] = *registerResult;
  if (error) {
    static const std::array<std::string_view, 4> kDomains{"SMAppServiceErrorDomain", "NSCocoaErrorDomain",
                                                           "NSPOSIXErrorDomain", "NSOSStatusErrorDomain"};
    const bool known = std::find(kDomains.begin(), kDomains.end(), error->domain) != kDomains.end();
    // An unlisted domain is reduced to "OTHER", but its code is kept.
    entry["error_domain"] = known ? error->domain : "OTHER";
    entry["error_code"] = error->code;
  }
  const std::lock_guard guard(lock);
  if (boundOperation) {
    auto found = records.find(*boundOperation);
    // The record can be gone if the records were cleared while the operation ran; a new one then
    // starts without the schema and operation id.
    nlohmann::json record = found == records.end() ? nlohmann::json::object() : found->second;
    nlohmann::json& events = record["events"];
    if (!events.is_array()) events = nlohmann::json::array();
    events.push_back(entry);
    while (events.size() > kMaxEvents) events.erase(events.begin());
    // The newest event is also spread over the top level of the record. A field this event lacks
    // keeps its earlier value, so a component path or error code there may come from an older
    // event than the stage beside it.
    for (const auto& [key, value] : entry.items()) record[key] = value;
    records[*boundOperation] = std::move(record);
  }
  if (stage.starts_with("service_")) bootstrap = entry;
}

void withOperation(const std::string& operationID, const std::function<void()>& body) {
  // Saved so that a nested call gives the outer operation its binding back, on success and on
  // failure alike.
  const std::optional<std::string> saved = boundOperation;
  const std::string operation = lowered(operationID);
  boundOperation = operation;
  {
    // Replaces any earlier record of the same operation. The lock ends with this block because the
    // body and event() take the same mutex, which a thread cannot lock twice.
    const std::lock_guard guard(lock);
    records[operation] = freshRecord(operation);
  }
  try {
    body();
    event("proposal_prepared");
  } catch (...) {
    bool unreasoned = false;
    {
      const std::lock_guard guard(lock);
      // The top-level reason is that of the last event. If it already names a cause, that cause
      // stays; the general STAGE_REJECTED is added only when it is still NONE.
      unreasoned = records[operation].value("safe_reason_code", "NONE") == "NONE";
    }
    if (unreasoned) event("preparation_rejected", "STAGE_REJECTED");
    boundOperation = saved;
    throw;
  }
  boundOperation = saved;
}

std::optional<std::string> current() { return boundOperation; }

nlohmann::json snapshot(const std::string& operationID) {
  const std::lock_guard guard(lock);
  const auto found = records.find(lowered(operationID));
  // An unknown operation gives a "not_started" record without operation id or events, and the
  // lookup does not create one.
  nlohmann::json record = found != records.end()
                              ? found->second
                              : nlohmann::json{{"schema", "morve_distribution_preparation_v1"},
                                               {"stage", "not_started"},
                                               {"safe_reason_code", "NONE"}};
  record["service_owner_bundle_relative"] = ".";
  record["runtime_bundle_relative"] = "Contents/Helpers/MorveRuntime.app";
  record["bootstrap"] = bootstrap;
  return record;
}

// Copies only listed keys of the expected type; a missing or mistyped one is skipped. An
// observation that is not an object still gives the line, with just its two fixed fields.
std::vector<std::string> startupReportLines(const nlohmann::json& observation) {
  nlohmann::json line = {{"stage", "STARTUP_OBSERVATION"}, {"operation_id", "NOT_OPERATION_BOUND"}};
  if (observation.is_object()) {
    copyTextIn(observation, line, "reason_code", kStartupReasonCodes);
    copyTextIn(observation, line, "query_reason", kStartupQueryReasons);
    for (const std::string_view key : kStartupIntegers) {
      const auto found = observation.find(key);
      // A floating-point 78.0 is not an integer here and is left out.
      if (found != observation.end() && found->is_number_integer()) line[std::string(key)] = *found;
    }
    for (const std::string_view key : kStartupBooleans) {
      const auto found = observation.find(key);
      if (found != observation.end() && found->is_boolean()) line[std::string(key)] = *found;
    }
  }
  // Every text in the line comes from the fixed lists above, so the
  // serialisation cannot meet invalid text and always gives the one line.
  return {"Service startup: " + line.dump()};
}

// Leaves the calling thread's binding as it is, since only the shared data is cleared.
void resetForTesting() {
  const std::lock_guard guard(lock);
  records.clear();
  bootstrap = nlohmann::json::object();
}

}  // namespace morve::app::DistributionDiagnostics

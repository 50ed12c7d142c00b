// The bounded, in-memory trace the runtime client keeps while it drives one
// batch slot: control event rows, the stage timings of native messages with
// their transport diagnostics, the first transport failure, the first
// primary native failure and the broker's latest diagnostics. Every value is
// normalised and capped on the way in, so that the whole trace stays one
// small document, "s4_control_trace_v1". It takes no part in the job's
// decisions: nothing here throws, and input that does not fit is normalised
// or dropped.
//
// Safe to call from any thread: one lock guards the fields, taken once per
// operation and only while the fields are read or changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kControlTraceSchema = "s4_control_trace_v1";
inline constexpr std::string_view kPrimaryNativeFailureSchema = "s4_primary_native_failure_v1";
inline constexpr std::string_view kBrokerDiagnosticsSchema = "s4_broker_diagnostics_v1";
// The name of the job's configuration file inside its evidence directory.
inline constexpr std::string_view kJobConfigurationName = "S4_CONFIG.json";

class S4ControlTrace {
 public:
  static constexpr std::size_t kMaxRows = 64;
  static constexpr std::size_t kMaxStageEntries = 4;
  static constexpr std::size_t kMaxBrokerBytes = 2048;
  static constexpr std::size_t kMaxJournalRows = 6;

  S4ControlTrace() = default;
  S4ControlTrace(const S4ControlTrace&) = delete;
  S4ControlTrace& operator=(const S4ControlTrace&) = delete;

  // Appends one event row ("BROKER_REQUEST", "BROKER_REPLY", "CONTROL_SEND",
  // anything else "UNKNOWN_EVENT"); the oldest of 64 rows makes way and is
  // counted. `at` defaults to the system uptime now.
  void record(std::string_view event, std::string_view operation, std::string_view eventId = {},
              std::optional<double> at = std::nullopt, std::optional<double> end = std::nullopt,
              std::optional<std::int64_t> code = std::nullopt);

  // Sets one of the nine stage timings of a message; at most four messages
  // are timed, later ones are ignored.
  void pin(std::string_view eventId, std::string_view operation, std::string_view field, double at);

  // The sixteen transport values of the control channel by name; an empty
  // object unless exactly sixteen are given.
  static Json transportFields(const std::vector<std::int64_t>& values);

  // Files one transport diagnostic with its message's stage timings (never
  // as an event row) and keeps the first failed one.
  void transport(std::string_view operation, std::string_view eventId, std::string_view direction,
                 const std::vector<std::int64_t>& values, double at, double end);

  // The first primary native failure of the trace's life: returns its
  // record when this call set it, nothing otherwise (a later failure, or a
  // location that is not one of the ten).
  std::optional<Json> primaryFailure(std::string_view operation, std::string_view eventId, std::string_view location,
                                     std::string_view errorCode, double at);

  // Keeps the normalised "nativeDiagnostics" of a broker reply, replacing
  // the previous one as a whole; a reply without acceptable diagnostics
  // changes nothing.
  void observeBroker(const Json& reply);

  // The "s4_control_trace_v1" document.
  Json snapshot() const;

  // The job's evidence directory: the resolved folder that holds
  // "S4_CONFIG.json", named "job" and the slot digit, inside a folder named
  // "operation-" and a UUID, and outside every source root. Nothing when any
  // rule fails.
  static std::optional<std::filesystem::path> evidenceDirectory(const std::filesystem::path& configuration,
                                                                const std::vector<std::string>& sourceRoots,
                                                                std::int64_t slot);

 private:
  mutable std::mutex lock_;
  std::vector<Json> rows_;
  std::map<std::string, Json> stages_;
  std::int64_t dropped_ = 0;
  Json broker_ = Json::object();
  std::optional<Json> firstTransportFailure_;
  std::optional<Json> primaryNativeFailure_;
};

}  // namespace morve

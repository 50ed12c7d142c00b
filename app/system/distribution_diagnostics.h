// The application's in-memory log of what service management and
// preparation did, fit to be written into reports: stage names, reason codes
// from fixed vocabularies, a monotonic time, and at most a bundle-relative
// component, a service status, a registration result and an error's domain
// and code. Events group per operation (bound to the current thread); the
// last "service_" event is kept as the bootstrap event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morve::app::DistributionDiagnostics {

struct EventError {
  std::string domain;
  std::int64_t code = 0;
};

// Logs one event (see the header comment).
void event(const std::string& stage, const std::string& reason = "NONE",
           const std::optional<std::string>& component = std::nullopt,
           std::optional<std::int64_t> serviceStatus = std::nullopt,
           const std::optional<std::string>& registerResult = std::nullopt,
           const std::optional<EventError>& error = std::nullopt);

// Runs `body` with the operation (a UUID text) bound to this thread: a fresh
// record, "proposal_prepared" on success, "preparation_rejected" with
// "STAGE_REJECTED" on a failure that logged no reason of its own.
void withOperation(const std::string& operationID, const std::function<void()>& body);

// The operation bound to this thread, in lower case.
std::optional<std::string> current();

// The operation's record with the two bundle-relative paths and the
// bootstrap event.
nlohmann::json snapshot(const std::string& operationID);

// The report line of a start-up observation: "Service startup: " and the
// JSON (sorted keys, one line) of its fixed-vocabulary members only, so a
// free-form reason or a path in the observation never reaches a report.
std::vector<std::string> startupReportLines(const nlohmann::json& observation);

// Forgets every record and the bootstrap event (tests).
void resetForTesting();

}  // namespace morve::app::DistributionDiagnostics

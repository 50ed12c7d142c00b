// Stop requests written straight into a running job's folders, for when the
// runner link can no longer be trusted to carry a cancel: "cancel.req" in
// the operation folder (and "append-cancel.req" for an APPEND), a
// "CLIENT_CANCEL_REQUEST" naming the job's operation in each job folder, and
// the final outcome beside them. Every folder and file is reached from a
// checked folder descriptor without following links, and must belong to this
// user and be writable by nobody else. A request appears whole or not at all
// (a temporary file linked into place), is never rewritten, and publishing
// the same request again changes nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morve::app::DistributionStopControl {

inline constexpr std::size_t kMaxJobFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxOutcomeBytes = 8192;
inline constexpr std::chrono::seconds kDefaultAttemptLimit{40};

// `operation` is "MORV" or "APPEND", `execution` "Serial" or "Parallel",
// `targets` the targets' serial digests in batch order (1 to 4, distinct).
// Returns {"requested": true, "operation", "clientsNotified", "stopConfirmed":
// false}. Throws DistributionServiceFailure ownersUnconfirmed for every
// refused check or write (what was written before stays), and the JSON
// parser's error for a job file that is not JSON.
nlohmann::json publish(const std::filesystem::path& session, std::string_view operationID, std::string_view operation,
                       std::string_view execution, const std::vector<std::string>& targets);

// Writes "FINAL_STOP_RESULT.json" (sorted keys, compact, at most 8,192
// bytes) once; an identical record again is accepted, a different one
// refused.
void recordOutcome(const std::filesystem::path& session, std::string_view operationID, const nlohmann::json& value);

// The work's result, or, when `limit` passes or `quit` is requested first,
// {"requested": false, "stopConfirmed": false, "reasonCode":
// "FINAL_STOP_CONFIRMATION_TIMEOUT"}. Late work runs on to its end on a
// worker of its own and its result is dropped.
nlohmann::json attempt(std::chrono::milliseconds limit, std::function<nlohmann::json()> work,
                       std::stop_token quit = {});

// The number of workers of `attempt` whose work has not ended yet.
int runningWorkers();

// Ends the process at once with `status` (standard streams flushed) when a
// worker of `attempt` still runs, so that the program's static objects are
// never destroyed under it; returns when none runs. The program calls it on
// its way out. Child processes of a worker end with the process.
void endProcessIfWorkersRemain(int status);

}  // namespace morve::app::DistributionStopControl

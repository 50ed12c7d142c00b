// The once-per-launch verdict whether the broker may be entered for new
// work: the review of the daemon's job and of the product's programs still
// running (read from /proc by each process's executable, never from ps
// output), the checks of what the runtime client reports about the
// broker's four slots, and the committed observation that every start
// checks ("morve_startup_service_observation_v1").
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace morve::app::DistributionStartup {

inline constexpr std::string_view kObservationSchema = "morve_startup_service_observation_v1";
inline constexpr std::array<std::string_view, 5> kProductProgramNames = {"Corvath", "Sabrette", "Falvane", "Drisk",
                                                                           "Tessmoor"};

// The daemon's job as the system runs it: observed when this bundle's
// broker runs, missing when it does not, neither when the process table
// cannot be read.
struct JobReading {
  bool observed = false;
  bool missing = false;
  bool parentMatches = false;   // the broker runs from this application
  bool programMatches = false;  // and is the bundle's broker program
  std::string state;            // "running", "waiting", "spawn scheduled" or other
  std::optional<std::string> lastExit{};
};

// The broker's process found by its executable below `procRoot`, or, where
// that process table hides other users' processes (hidepid), the broker's
// twelve service sockets listening in the root-owned run folder.
JobReading readJob(const std::string& bundle, const std::string& procRoot = "/proc");

// Processes whose executable lies inside `bundle` and is one of the
// product's programs (for another user's process, whose executable this
// user may not read, the program its command line names); nothing when the
// process table cannot be read.
std::optional<int> countProductProcesses(const std::string& bundle, const std::string& procRoot = "/proc");

// The review: the first verdict with its provisional admission.
nlohmann::json evaluate(int serviceStatus, const JobReading& job, std::optional<int> productProcesses);

// The review describes a service that is simply missing and may be
// registered now.
bool canRegisterMissing(const nlohmann::json& review);

// A service observation ("morve_service_observation_v1"): true when every
// slot is ready and idle. queryFailed for a malformed one (the parser's
// error for one that is not JSON).
bool validateObservation(const std::string& bytes);
// True when any slot needs a cycle reset or still holds work.
bool observationNeedsReset(const std::string& bytes);
// An execution-cycle proof ("morve_execution_cycle_v1") replacing the
// observation of `previousEpoch`; ownersUnconfirmed otherwise.
void validateCycleProof(const std::string& bytes, const std::string& previousEpoch);

// Brings the slots to a clean cycle: nothing when none is needed, a
// recovery when only a reset flag is set, otherwise a new execution cycle;
// then a fresh observation that must be clean. Returns the observation to
// use and whether anything ran.
std::pair<std::string, bool> initializeObservedCycle(const std::string& observation, const std::function<void()>& closeIdle,
                                                     const std::function<std::string()>& abandon,
                                                     const std::function<std::string()>& observe);

// The observation of a failed inspection merged into what it had found.
nlohmann::json failureObservation(nlohmann::json running, const std::exception_ptr& error);

// The whole inspection of `bundle`: owner check, status, review,
// registration of a missing service, the runtime client's slot observation
// and a cycle reset where needed, then the verdict. Blocks on child
// processes; never throws (a failure ends it in its failure observation).
nlohmann::json inspectStartup(const std::string& bundle);

// Runs `observer` under `limit` (the timeout observation when the limit
// passes or `quit` is requested first), commits the result and returns it.
nlohmann::json inspectStartupBounded(std::chrono::milliseconds limit, std::function<nlohmann::json()> observer,
                                     std::stop_token quit = {});

std::optional<nlohmann::json> startupSnapshot();

// Throws DistributionServiceFailure unless the committed observation admits
// new work; also when none has been committed yet.
void requireStartupAdmission();

// The admission, then the service registered for the bundle's runtime.
void prepareOperationAdmission(const std::string& bundle);

// Forgets the committed observation (tests).
void resetForTesting();

}  // namespace morve::app::DistributionStartup

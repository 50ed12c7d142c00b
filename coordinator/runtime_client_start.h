// What every mode of Marnock shares when it starts runtime clients: the
// environment they get, the execution cycle that comes first and the cancel
// requests left for them beside their configurations.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/job_preparation.h"

namespace morve::coordinator {

// A fixed PATH, and HOME, MORVE_SYSROOT and the debugging and sanitizer
// settings when set: nothing else of Marnock's environment.
std::vector<std::string> passedEnvironment();

// A new execution cycle of the daemon's slots, as the application starts
// every job: whatever an earlier run left on the slots (a target that failed
// and never returned) is retired, and the run goes on under a fresh epoch.
// Its log goes to "execution-cycle.log" in `work`, and to standard output
// the line "<run>: the daemon is ready for this job" for a person, or, in
// the machine form, "<run>: the daemon began a new execution cycle". A
// cycle the daemon refuses is asked once more after the service is
// recovered (recoverOperationService), as an append whose client went away
// holds it. When the daemon does not begin one within a minute, the words
// of whose job holds it come first on standard error, then the recovery's
// failure line if it failed, and it throws std::runtime_error.
void beginExecutionCycle(const Bundle& bundle, const std::filesystem::path& work, std::string_view run,
                         bool machineForm = false);

// The daemon's operation service recovered after an append, which holds
// the service until then: the user's next MORV or append can begin. Its log
// goes to "service-recovery.log" in `work`, and the line "<run>: the
// daemon's service was recovered" to standard output. Right after a lost
// client the recovery waits for the daemon to end what the client left (at
// most six minutes), and each thing it waits for is said on standard
// output as "<run>: the daemon's service recovery waits for ...". False,
// with the reason on standard error (or in `failure`, when given, for the
// caller to tell after its own words), when the daemon does not recover it.
bool recoverOperationService(const Bundle& bundle, const std::filesystem::path& work, std::string_view run,
                             std::string* failure = nullptr);

// Writes a stop or cancel request; one that cannot be written is said on
// standard error, and the run goes on (a second interrupt still stops every
// client).
void writeCancelRequest(const std::filesystem::path& path, std::string_view text);

}  // namespace morve::coordinator

// The runtime client's program: exactly one command option per process,
// dispatched by a fixed table, with fixed result lines on standard output,
// at most one failure line on standard error and the exit status 0 (done),
// 1 (usage error or failure), 2 (authorization cancelled by the user) or 3
// (a physical run that ended cancelled, after its CANCELLED line).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace morve::V2AlphaQualificationClient {

inline constexpr int kCancelledRunStatus = 3;

// Runs the command of `arguments` (program path first) and returns the exit
// status; the control diagnostics are saved once before it returns.
int runCommand(const std::vector<std::string>& arguments);

// Runs one command and gives the exit status of how it ended: 0 when it
// returned, 2 with the cancelled line for an authorization the user
// cancelled, kCancelledRunStatus for a run that ended cancelled, 1 with the
// failure line for every other error; the control diagnostics are saved
// on every way out.
int commandStatus(const std::function<void()>& command);

}  // namespace morve::V2AlphaQualificationClient

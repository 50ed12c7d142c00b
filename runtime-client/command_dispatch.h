// The runtime client's program: exactly one command option per process,
// dispatched by a fixed table, with fixed result lines on standard output,
// at most one failure line on standard error and the exit status 0 (done),
// 1 (usage error or failure), 2 (authorization cancelled by the user) or 3
// (a physical run that ended cancelled, after its CANCELLED line).
#pragma once

#include <string>
#include <vector>

namespace morve::V2AlphaQualificationClient {

inline constexpr int kCancelledRunStatus = 3;

// Runs the command of `arguments` (program path first) and returns the exit
// status; the control diagnostics are saved once before it returns.
int runCommand(const std::vector<std::string>& arguments);

}  // namespace morve::V2AlphaQualificationClient

// A child run to its end under a deadline, with both of its output streams
// read as they come (a child that fills its error pipe can never stall),
// with a cap on what it may print, and without the loader's variables in
// its environment. Every program the application starts, and the service
// manager's tools, run through here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace morve {

enum class BoundedRunErrorCode {
  launchFailed,   // the program could not be started
  timedOut,       // it had not ended by the deadline (it was stopped)
  outputTooLarge, // it printed more than allowed (it was stopped)
  pipeFailed,     // a pipe could not be made or read
};

const char* name(BoundedRunErrorCode code);

using BoundedRunError = FamilyError<BoundedRunErrorCode>;

struct BoundedRunResult {
  ExitStatus status;
  std::string output;  // standard output
  std::string errors;  // standard error, kept up to the same cap
};

struct BoundedRunRequest {
  std::string program;               // absolute path
  std::vector<std::string> arguments{};  // after the program name
  std::chrono::milliseconds deadline{30000};
  std::size_t maxOutputBytes = 64 * 1024;
  // Where standard error goes beyond the cap: it is always drained, but
  // only this much of it is kept.
  std::size_t maxErrorBytes = 64 * 1024;
  // "NAME=value" entries; this process's environment when absent. Loader
  // variables are removed either way.
  std::optional<std::vector<std::string>> environment{};
  // When not negative, the program is this open file (run by descriptor,
  // never by its path again); `program` is then only its name in argv.
  int executableFd = -1;
  // Runs the program as this user (see SpawnRequest::runAs).
  std::optional<ChildUser> runAs{};
  // The child leads a process group of its own, and whatever of that group
  // is left when the run is stopped (what the child started and left
  // holding its streams, even after the child itself ended) is killed too.
  bool ownProcessGroup = false;
};

// This process's environment without LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT
// or any other variable of the dynamic loader.
std::vector<std::string> cleanedEnvironment();

// Runs the program to its end. A child still running at the deadline, or
// printing more than maxOutputBytes on standard output, is stopped (SIGTERM,
// then SIGKILL a second later) and reaped before the error is thrown; so is
// a child whose streams are still held open at the deadline.
BoundedRunResult runBounded(const BoundedRunRequest& request);

}  // namespace morve

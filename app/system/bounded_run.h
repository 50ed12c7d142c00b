// Every program the application starts runs through here: with a deadline,
// with both of its output streams read to their end (a child that fills its
// error pipe can never stall), with a cap on what it may print, and in the
// application's environment cleaned of the loader's variables.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace morve::app {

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
};

// This process's environment without LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT
// or any other variable of the dynamic loader.
std::vector<std::string> cleanedEnvironment();

// Runs the program to its end. A child still running at the deadline, or
// printing more than maxOutputBytes on standard output, is stopped (SIGTERM,
// then SIGKILL a second later) and reaped before the error is thrown.
BoundedRunResult runBounded(const BoundedRunRequest& request);

}  // namespace morve::app

// What ends a step of Marnock's own once its command line is accepted and
// its source judged: a call of the host, the bundle, the serial adapter, the
// report writer or the daemon's execution cycle. The text says which step
// failed and, for a failed call, its errno; it is what the run prints.
#pragma once

#include <string>

#include "platform/error.h"

namespace morve {

enum class CoordinatorErrorCode {
  hostCall,        // a file, pipe or socket pair could not be made
  bundle,          // the program does not run from the application bundle
  serialAdapter,   // the serial adapter library could not be loaded
  reportWriter,    // the report writer failed, refused or answered short
  executionCycle,  // the daemon did not begin a new execution cycle
  noReport,        // a target that has no operation to report
};

const char* name(CoordinatorErrorCode code);

using CoordinatorError = FamilyError<CoordinatorErrorCode>;

// hostCall for the call `step` that failed with `error`:
// "<step>: <errno name> (<description>)".
CoordinatorError hostCallError(const std::string& step, int error);

}  // namespace morve

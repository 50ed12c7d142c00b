/*
 * Gives each error code its fixed text and joins a failed host call's step and errno into one
 * error.
 */
#include "coordinator/coordinator_error.h"

#include "platform/errno_text.h"

namespace morve {

const char* name(CoordinatorErrorCode code) {
  switch (code) {
    case CoordinatorErrorCode::hostCall:
      return "hostCall";
    case CoordinatorErrorCode::bundle:
      return "bundle";
    case CoordinatorErrorCode::serialAdapter:
      return "serialAdapter";
    case CoordinatorErrorCode::reportWriter:
      return "reportWriter";
    case CoordinatorErrorCode::executionCycle:
      return "executionCycle";
    case CoordinatorErrorCode::noReport:
      return "noReport";
  }
  // Reached only by a value outside the enumerators; without a default case a compiler can warn
  // about a code not handled above.
  return "hostCall";
}

CoordinatorError hostCallError(const std::string& step, int error) {
  return CoordinatorError(CoordinatorErrorCode::hostCall, step + ": " + errnoDescription(error));
}

}  // namespace morve

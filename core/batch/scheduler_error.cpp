/*
 * Gives each scheduler error code its fixed text through a single switch.
 */
#include "core/batch/scheduler_error.h"

namespace morve {

const char* name(SchedulerErrorCode code) {
  switch (code) {
    case SchedulerErrorCode::invalidBatch: return "INVALID_BATCH";
    case SchedulerErrorCode::duplicateJobOrTarget: return "DUPLICATE_JOB_OR_TARGET";
    case SchedulerErrorCode::parallelTargetLimit: return "PARALLEL_TARGET_LIMIT";
    case SchedulerErrorCode::invalidPrepOrIdentity: return "INVALID_PREP_OR_IDENTITY";
    case SchedulerErrorCode::prepState: return "PREP_STATE";
    case SchedulerErrorCode::batchAuthorizationRejected: return "BATCH_AUTHORIZATION_REJECTED";
    case SchedulerErrorCode::captureRejected: return "CAPTURE_REJECTED";
    case SchedulerErrorCode::partialCaptureNoWriter: return "PARTIAL_CAPTURE_NO_WRITER";
    case SchedulerErrorCode::noExecutionSlot: return "NO_EXECUTION_SLOT";
  }
  // Reached only by a value outside the enumerators, since each of those returns above. Leaving
  // out a default case lets a compiler warn when a new code has no text.
  return "";
}

}  // namespace morve

// The one error the batch scheduler raises. Its text is exactly its
// upper-case code, with no prefix: the serial adapter library passes it on
// as the "reason" of a refused command.
#pragma once

#include "platform/error.h"

namespace morve {

enum class SchedulerErrorCode {
  invalidBatch,                 // "INVALID_BATCH"
  duplicateJobOrTarget,         // "DUPLICATE_JOB_OR_TARGET"
  parallelTargetLimit,          // "PARALLEL_TARGET_LIMIT"
  invalidPrepOrIdentity,        // "INVALID_PREP_OR_IDENTITY"
  prepState,                    // "PREP_STATE"
  batchAuthorizationRejected,   // "BATCH_AUTHORIZATION_REJECTED"
  captureRejected,              // "CAPTURE_REJECTED"
  partialCaptureNoWriter,       // "PARTIAL_CAPTURE_NO_WRITER"
  noExecutionSlot,              // "NO_EXECUTION_SLOT"
};

// The code text, such as "NO_EXECUTION_SLOT".
const char* name(SchedulerErrorCode code);

using SchedulerError = FamilyError<SchedulerErrorCode>;

}  // namespace morve

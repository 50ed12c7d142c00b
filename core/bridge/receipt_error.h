// The one refusal of the batch native bridge and everything it admits: job
// contexts, stage receipts, callbacks, reports, cleanup receipts, the
// receipt store and the return observer. Its text is exactly the case name,
// which the serial adapter library hands its host as the refusal reason.
#pragma once

#include "platform/error.h"

namespace morve {

enum class S4ReceiptErrorCode {
  binding,     // context, epoch, event id, window, route, job or state does not match
  stale,       // a cleanup receipt outside its 30-second window
  duplicate,   // a receipt id already used, or not a UUID; a second pending receipt
  resources,   // a cleanup receipt with a release flag unset
  hostReturn,  // the target's return to the host did not complete
  evidence,    // proofs, files, digests or results that do not hold up
};

const char* name(S4ReceiptErrorCode code);

using S4ReceiptError = FamilyError<S4ReceiptErrorCode>;

}  // namespace morve

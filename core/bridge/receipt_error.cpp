/*
 * Gives each refusal code its case name as text; a value outside the enum falls past the switch
 * and reads as "evidence".
 */
#include "core/bridge/receipt_error.h"

namespace morve {

const char* name(S4ReceiptErrorCode code) {
  switch (code) {
    case S4ReceiptErrorCode::binding: return "binding";
    case S4ReceiptErrorCode::stale: return "stale";
    case S4ReceiptErrorCode::duplicate: return "duplicate";
    case S4ReceiptErrorCode::resources: return "resources";
    case S4ReceiptErrorCode::hostReturn: return "hostReturn";
    case S4ReceiptErrorCode::evidence: return "evidence";
  }
  return "evidence";
}

}  // namespace morve

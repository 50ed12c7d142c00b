// Admission of native stage receipts for one batch. A fixed list of guards
// runs in a fixed order and stops at the first that fails: epoch, context,
// mode, event id, replay, times, proof digest, then the kind's proofs. Every
// attempt, admitted or refused, leaves its guard diagnostic in
// `lastDiagnostic`. An event id is recorded only once every guard passed,
// and never forgotten, so no receipt is admitted twice.
//
// Owned by one batch engine and called one receipt at a time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bridge/job_context.h"
#include "core/bridge/stage_receipt.h"
#include "platform/canonical_json.h"

namespace morve {

class S4StageReceiptAdmission {
 public:
  // Throws S4ReceiptError binding when two contexts share an operation id.
  S4StageReceiptAdmission(std::string epoch, const std::vector<S4JobContext>& contexts);

  S4StageReceiptAdmission(const S4StageReceiptAdmission&) = delete;
  S4StageReceiptAdmission& operator=(const S4StageReceiptAdmission&) = delete;

  // Returns when the receipt is admitted; throws S4ReceiptError (evidence for
  // the six proof guards, binding for every other) when it is refused.
  void accept(const S4NativeStageReceipt& receipt, double now);

  // The diagnostic document of the latest `accept`, absent before the first.
  const std::optional<Json>& lastDiagnostic() const { return lastDiagnostic_; }

 private:
  const std::string epoch_;
  std::map<std::string, S4JobContext, std::less<>> contexts_;
  std::set<std::string, std::less<>> used_;
  std::optional<Json> lastDiagnostic_;
};

}  // namespace morve

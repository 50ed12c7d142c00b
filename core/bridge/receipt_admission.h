// Whether a cleanup receipt may close a job's return. The admission binds a
// receipt to the job context the batch engine expects and to the provider
// epoch, refuses receipts that are old, already used, not fully released or
// malformed, and turns an admitted receipt into the job's ReturnProof. A
// second entry admits the failure receipt of a job whose resources were all
// released but whose target did not come back to the host.
//
// Each receipt id is admitted at most once, by either entry, and recorded
// only after every check passed: a refused receipt leaves its id usable.
// Owned by one batch engine.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/batch/proofs.h"
#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/job_context.h"
#include "core/bridge/receipt_error.h"

namespace morve {

class S4ReceiptAdmission {
 public:
  // Throws binding when two contexts share an operation id.
  S4ReceiptAdmission(std::string epoch, const std::vector<S4JobContext>& contexts);

  S4ReceiptAdmission(const S4ReceiptAdmission&) = delete;
  S4ReceiptAdmission& operator=(const S4ReceiptAdmission&) = delete;

  // `context` is the caller's own context for the job. Checks, in order:
  // binding (job, context, epoch, schema), stale (window), duplicate
  // (receipt id), resources (allClosed), hostReturn, evidence (durable,
  // source, result, digest, timestamp, result against mode).
  ReturnProof accept(const S4CleanupReceipt& receipt, const S4JobContext& context, double now);

  // A released job whose host return did not complete: every refusal is
  // evidence.
  void closedFailure(const S4CleanupReceipt& receipt, const S4JobContext& context, double now);

  // The receipt id was admitted by either entry.
  bool consumed(const std::string& receiptId) const;

 private:
  bool expects(const S4JobContext& context) const;

  const std::string epoch_;
  std::map<std::string, S4JobContext, std::less<>> expected_;
  std::set<std::string, std::less<>> used_;
  mutable std::recursive_mutex lock_;
};

}  // namespace morve

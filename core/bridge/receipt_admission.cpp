/*
 * Decides whether a cleanup receipt may end a job's return, through one entry for completed
 * returns and one for failed ones. Both entries work on the same two tables under one lock: the
 * expected contexts, filled at construction and then left alone, and the spent receipt ids. Each
 * runs its checks from first to last and throws at the first that fails, so the id is spent as the
 * last change of state.
 */
#include "core/bridge/receipt_admission.h"

#include <utility>

#include "core/bridge/message_window.h"
#include "platform/crypto.h"

namespace morve {

namespace {

void require(bool condition, S4ReceiptErrorCode code) {
  if (!condition) throw S4ReceiptError(code);
}

bool isKnownResult(const std::string& result) {
  return result == kReceiptSuccess || result == kReceiptFailed || result == kReceiptCancelled ||
         result == kReceiptCaptureOnly;
}

// A capture-only job may end failed, cancelled or capture-only, but not as a success. In any other
// mode the capture-only result is the one refused.
bool resultFitsMode(const std::string& result, const std::string& mode) {
  if (mode == kCaptureOnlyMode) return result != kReceiptSuccess;
  return result != kReceiptCaptureOnly;
}

}  // namespace

S4ReceiptAdmission::S4ReceiptAdmission(std::string epoch, const std::vector<S4JobContext>& contexts)
    : epoch_(std::move(epoch)) {
  for (const S4JobContext& context : contexts) {
    // `emplace` leaves an existing entry alone and reports false, so a repeated operation id stops
    // construction instead of silently dropping the second context.
    require(expected_.emplace(context.key.operationId, context).second, S4ReceiptErrorCode::binding);
  }
}

// Compares the whole stored context, so a known operation id with any other differing field is not
// expected.
bool S4ReceiptAdmission::expects(const S4JobContext& context) const {
  const auto found = expected_.find(context.key.operationId);
  return found != expected_.end() && found->second == context;
}

ReturnProof S4ReceiptAdmission::accept(const S4CleanupReceipt& receipt, const S4JobContext& context,
                                       double now) {
  const std::lock_guard guard(lock_);
  using Code = S4ReceiptErrorCode;
  // Two comparisons chain three copies: the caller's context must equal the stored one, and the
  // receipt's must equal the caller's.
  require(expects(context), Code::binding);
  require(receipt.context == context, Code::binding);
  require(receipt.providerEpoch == epoch_, Code::binding);
  require(receipt.schema == kCleanupReceiptSchema, Code::binding);
  require(isFresh(receipt.issuedAt, now), Code::stale);
  require(isUuidText(receipt.receiptId) && !used_.contains(receipt.receiptId), Code::duplicate);
  require(receipt.allClosed(), Code::resources);
  require(receipt.hostReturnComplete, Code::hostReturn);
  require(receipt.durable, Code::evidence);
  require(receipt.sourceUnchanged, Code::evidence);
  require(isKnownResult(receipt.result), Code::evidence);
  require(isLowerHexDigest(receipt.nativeProofDigest), Code::evidence);
  require(!receipt.timestamp.empty(), Code::evidence);
  require(resultFitsMode(receipt.result, context.mode), Code::evidence);

  used_.insert(receipt.receiptId);
  // The initialisers are positional and mostly bools, so a swapped pair would still compile.
  return ReturnProof{
      context.masterHandleId,
      receipt.receiptId,
      context.target.kind,
      receipt.vmStopped && receipt.writerBorrowerClosed && receipt.verifierBorrowerClosed,
      receipt.masterClosed,
      receipt.exlockReleased && receipt.daClaimReleased,
      receipt.durable && receipt.hostReturnComplete,
      receipt.sourceUnchanged,
  };
}

void S4ReceiptAdmission::closedFailure(const S4CleanupReceipt& receipt, const S4JobContext& context,
                                       double now) {
  // Held although the engine never overlaps its calls: it costs nothing and
  // keeps `used_` one step with `accept`.
  const std::lock_guard guard(lock_);
  // One code for every check, so their order does not show in the refusal.
  const auto check = [](bool condition) { require(condition, S4ReceiptErrorCode::evidence); };
  check(expects(context));
  check(receipt.context == context);
  check(receipt.providerEpoch == epoch_);
  check(receipt.schema == kCleanupReceiptSchema);
  check(isUuidText(receipt.receiptId) && !used_.contains(receipt.receiptId));
  check(isFresh(receipt.issuedAt, now));
  check(receipt.allClosed());
  check(receipt.durable);
  check(receipt.result != kReceiptSuccess);
  check(receipt.nativeProofDigest.size() == 64);
  // The mirror of `accept`, which demands this flag: no receipt can pass both entries.
  check(!receipt.hostReturnComplete);
  used_.insert(receipt.receiptId);
}

bool S4ReceiptAdmission::consumed(const std::string& receiptId) const {
  const std::lock_guard guard(lock_);
  return used_.contains(receiptId);
}

}  // namespace morve

/*
 * Turns repeated samples of a slot's ownership into one persisted cleanup receipt. A sample passes
 * from the witness to the host-return window, and the sample that completes the window builds,
 * persists and keeps the success receipt. Any error other than a pending one goes to the failure
 * path, which marks the observer failed for good and tries to leave a failure receipt before
 * rethrowing.
 */
#include "core/bridge/return_observer.h"

#include <exception>
#include <utility>

#include "core/bridge/receipt_error.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace morve {

namespace {

Uuid operationOf(const S4JobContext& context) {
  const std::optional<Uuid> operation = Uuid::parse(context.key.operationId);
  if (!operation) throw S4ReceiptError(S4ReceiptErrorCode::binding);
  return *operation;
}

}  // namespace

bool S4OwnershipObservation::complete() const {
  return masterClosed && borrowersClosed && vmStopped && daReleased && exlockReleased &&
         serviceOwnershipReleased && sourceUnchanged;
}

const char* name(S4ReturnPendingCode) { return "topologyNotYetRestored"; }

// The initialisers depend on the members' declaration order: `operation_` is parsed from
// `context_`, and `window_` is built from both, so `context_` must stay declared ahead of them.
S4ReturnObserver::S4ReturnObserver(S4JobContext context, std::string epoch,
                                   std::shared_ptr<S4NativeOwnershipWitness> witness,
                                   std::shared_ptr<const S4DurableReceiptStore> store)
    : context_(std::move(context)),
      epoch_(std::move(epoch)),
      witness_(std::move(witness)),
      store_(std::move(store)),
      operation_(operationOf(context_)),
      window_(operation_, context_.target.stableDigest, context_.target.generation, false) {}

// Once a receipt is held, further samples do nothing. A pending target leaves the observer as it
// was, so the caller simply samples again.
void S4ReturnObserver::sample(double now, std::string_view result, const std::optional<std::string>& reason) {
  if (failed_) throw S4ReceiptError(S4ReceiptErrorCode::evidence);
  if (receipt_) return;
  try {
    observe(now, result, reason);
  } catch (const S4ReturnPending&) {
    return;
  } catch (...) {
    failWith(std::current_exception(), now);
  }
}

void S4ReturnObserver::observe(double now, std::string_view result, const std::optional<std::string>& reason) {
  const S4OwnershipObservation observation = witness_->closedOwnership();
  // With any owner still holding on, neither the topology is asked for nor the window fed; the
  // sample just does not count.
  if (!observation.complete()) return;
  const std::string topology = witness_->nativeTopologyDigest();
  V2HostReturnSample sample;
  sample.operation = operation_;
  sample.targetDigest = context_.target.stableDigest;
  sample.generation = context_.target.generation;
  sample.topologyDigest = topology;
  // The witness reports the borrowers as one flag, which therefore answers for writer and verifier
  // alike; `vmStopped` likewise fills two fields below.
  sample.writerSealed = observation.borrowersClosed;
  sample.verifierSealed = observation.borrowersClosed;
  sample.exactCarriersExited = observation.vmStopped;
  sample.targetFDsClosed = observation.masterClosed;
  sample.daReleased = observation.daReleased;
  sample.taskOwnedProcessesGone = observation.vmStopped;
  sample.authorityQuiescent = observation.complete();
  sample.sourceStable = observation.sourceUnchanged;
  window_.observe(sample, now);
  if (!window_.dataOnlyWindowComplete()) return;

  S4CleanupReceipt success = makeReceipt(observation, now);
  success.hostReturnComplete = true;
  // Binds the proof to this job, the observed topology and the epoch: a change in any of them
  // gives another digest.
  success.nativeProofDigest = sha256Hex(context_.key.operationId + ":" + topology + ":" + epoch_);
  success.result = std::string(result);
  success.terminalReason = reason.value_or(std::string(result));
  // Must come before `receipt_` is set. If the store throws, `sample` sends the error to
  // `failWith`, and no success receipt is ever shown to the caller.
  store_->persist(success);
  receipt_ = std::move(success);
}

void S4ReturnObserver::failWith(std::exception_ptr first, double now) {
  // Set before anything that can throw, so the observer stays failed even when no failure receipt
  // can be written.
  failed_ = true;
  S4OwnershipObservation observation;
  try {
    // Asked again, because the failed sample may have ended before it had an observation. If the
    // witness throws here too, the first error is the one reported.
    observation = witness_->closedOwnership();
  } catch (...) {
    std::rethrow_exception(first);
  }
  if (!observation.complete()) std::rethrow_exception(first);
  S4CleanupReceipt failure = makeReceipt(observation, now);
  failure.hostReturnComplete = false;
  // The failure may have come before any topology digest was known, so a fixed text takes its
  // place in the hash.
  failure.nativeProofDigest = sha256Hex(context_.key.operationId + ":" + std::string(kHostReturnFailed) + ":" + epoch_);
  failure.result = std::string(kReceiptFailed);
  failure.terminalReason = std::string(kHostReturnFailed);
  store_->persist(failure);
  receipt_ = std::move(failure);
  std::rethrow_exception(first);
}

// Each call draws a new random receipt id, so two calls give two different receipts. `durable` is
// set before anything is stored, which leaves the caller to persist the receipt before relying on
// it.
S4CleanupReceipt ownershipReceipt(const S4JobContext& context, const std::string& epoch,
                                  const S4OwnershipObservation& observation, double issuedAt) {
  S4CleanupReceipt receipt;
  receipt.schema = std::string(kCleanupReceiptSchema);
  receipt.receiptId = Uuid::random().lowercase();
  receipt.providerEpoch = epoch;
  receipt.context = context;
  receipt.masterClosed = observation.masterClosed;
  receipt.writerBorrowerClosed = observation.borrowersClosed;
  receipt.verifierBorrowerClosed = observation.borrowersClosed;
  receipt.vmStopped = observation.vmStopped;
  receipt.exlockReleased = observation.exlockReleased;
  receipt.daClaimReleased = observation.daReleased;
  receipt.serviceJobOwnershipReleased = observation.serviceOwnershipReleased;
  receipt.sourceUnchanged = observation.sourceUnchanged;
  receipt.durable = true;
  receipt.issuedAt = issuedAt;
  receipt.timestamp = iso8601UtcNow();
  return receipt;
}

S4CleanupReceipt S4ReturnObserver::makeReceipt(const S4OwnershipObservation& observation, double now) const {
  S4CleanupReceipt receipt = ownershipReceipt(context_, epoch_, observation, now);
  // Set for success and failure alike; the callers decide `hostReturnComplete`, the digest, the
  // result and the reason.
  receipt.hostReturnAttempted = true;
  return receipt;
}

}  // namespace morve

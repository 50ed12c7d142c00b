// The end of a job: its individual report, its cleanup receipt and its
// return to the host.
#include <utility>

#include "core/bridge/message_window.h"
#include "core/bridge/native_serial_bridge.h"
#include "core/bridge/report_files.h"

namespace morve {

namespace {

void require(bool condition, S4ReceiptErrorCode code) {
  if (!condition) throw S4ReceiptError(code);
}

void requireBinding(bool condition) { require(condition, S4ReceiptErrorCode::binding); }

bool isReturning(const std::optional<JobRecord>& job) {
  return job && (job->state == JobState::returning || job->state == JobState::recoveryRequired);
}

}  // namespace

void S4NativeSerialBridge::nativeReport(const S4IndividualReport& report, double now) {
  const std::string& operation = report.context.key.operationId;
  const S4JobContext* stored = storedContext(operation);
  requireBinding(stored != nullptr && *stored == report.context);
  requireBinding(report.providerEpoch == epoch_);
  requireBinding(isUuidText(report.eventId));
  requireBinding(!callbacks_.contains(report.eventId));
  requireBinding(!reports_.contains(operation));
  requireBinding(isFresh(report.issuedAt, now));
  requireBinding(report.reference.operationId == operation);
  const std::optional<JobRecord> job = jobRecord(operation);
  requireBinding(isReturning(job));
  requireBinding(job->outcome && *job->outcome == report.reference.result);

  S4ReportFiles::verify(report);
  reports_.emplace(operation, report);
  callbacks_.insert(report.eventId);
}

void S4NativeSerialBridge::admitCleanup(const S4CleanupReceipt& receipt, double now) {
  const std::string& operation = receipt.context.key.operationId;
  const S4JobContext* stored = storedContext(operation);
  requireBinding(stored != nullptr);
  requireBinding(isReturning(jobRecord(operation)));
  require(!pendingCleanup_.contains(operation), S4ReceiptErrorCode::duplicate);
  ReturnProof proof = admitForReturn(receipt, *stored, now);
  pendingCleanup_.emplace(operation, PendingCleanup{receipt, std::move(proof)});
}

ReturnProof S4NativeSerialBridge::admitForReturn(const S4CleanupReceipt& receipt, const S4JobContext& context,
                                                 double now) {
  try {
    return receipts_.accept(receipt, context, now);
  } catch (const S4ReceiptError& error) {
    if (error.code() == S4ReceiptErrorCode::stale) recoverExpiredCleanup(receipt, context, now);
    throw;
  }
}

// The broker writes one cleanup receipt per job and never a second: once
// the job's own receipt is too old, nothing can ever close the job's return,
// so it must stand in recovery instead of waiting in `returning`.
void S4NativeSerialBridge::recoverExpiredCleanup(const S4CleanupReceipt& receipt, const S4JobContext& context,
                                                 double now) {
  const bool ownReceipt = receipt.context == context && receipt.providerEpoch == epoch_ &&
                          receipt.schema == kCleanupReceiptSchema && !receipts_.consumed(receipt.receiptId);
  if (!ownReceipt || !hasExpired(receipt.issuedAt, now)) return;
  const std::optional<JobRecord> job = jobRecord(context.key.operationId);
  if (!job || isTerminal(job->state) || job->state == JobState::recoveryRequired) return;
  // A complete return only closes a job that is being returned; a failed
  // one ends whatever the job was doing.
  if (receipt.hostReturnComplete && job->state != JobState::returning) return;
  blockReturn(context, kNativeCleanupReceiptExpired, now);
  if (receipt.allClosed()) port_->failedReturnWithClosedOwnership(context);
}

// A Serial batch cannot go on past a target that is not proven back, so the
// rest of it is stopped and its captures released. Either way the job itself
// ends in recovery: its one receipt is spent or useless, and a job left in
// `returning` would wait for good for another.
void S4NativeSerialBridge::blockReturn(const S4JobContext& context, std::string_view reason, double now) {
  // A target that failed and could then not be given back (its stick was
  // pulled out) still failed for its own reason.
  const std::string why = keptFailure(context.key.operationId, reason);
  if (scheduler_->execution() == BatchExecutionPolicy::serial) {
    adapter_->invalidate(context.key, why, FailureScope::shared, now);
  }
  const std::optional<JobRecord> job = jobRecord(context.key.operationId);
  if (job && job->state != JobState::recoveryRequired) scheduler_->recoveryBlocked(context.key, why);
}

void S4NativeSerialBridge::nativeReturned(const S4CleanupReceipt& receipt,
                                          const std::optional<ReportReference>& report, double now) {
  const std::string& operation = receipt.context.key.operationId;
  const S4JobContext* stored = storedContext(operation);
  requireBinding(stored != nullptr);
  const AdapterRoute* jobRoute = route(operation);
  requireBinding(jobRoute != nullptr);
  if (receipt.hostReturnComplete) {
    returnWithProof(*stored, *jobRoute, receipt, report, now);
  } else {
    failHostReturn(*stored, receipt, now);
  }
}

void S4NativeSerialBridge::returnWithProof(const S4JobContext& context, const AdapterRoute& jobRoute,
                                           const S4CleanupReceipt& receipt,
                                           const std::optional<ReportReference>& report, double now) {
  const std::string& operation = context.key.operationId;
  const std::optional<JobRecord> job = jobRecord(operation);
  requireBinding(job.has_value());
  std::optional<ReportReference> storedReference;
  if (const auto found = reports_.find(operation); found != reports_.end()) {
    storedReference = found->second.reference;
  }
  if (context.mode == kMorvMode) {
    require(!report || (storedReference && *report == *storedReference), S4ReceiptErrorCode::evidence);
    if (job->outcome == Outcome::success) {
      require(receipt.result == kReceiptSuccess && storedReference && storedReference->result == Outcome::success,
              S4ReceiptErrorCode::evidence);
    }
  }

  ReturnProof proof;
  bool admittedNow = false;
  if (const auto pending = pendingCleanup_.find(operation); pending != pendingCleanup_.end()) {
    requireBinding(pending->second.receipt == receipt);
    proof = pending->second.proof;
  } else {
    proof = admitForReturn(receipt, context, now);
    admittedNow = true;
  }

  AdapterEvent event;
  event.key = jobRoute.key;
  event.routeToken = jobRoute.routeToken;
  event.eventId = receipt.receiptId;
  event.type = std::string(kReturnEvent);
  event.returned = proof;
  event.report = storedReference ? storedReference : report;
  const AdapterDelivery delivery = adapter_->receive(event, now);
  if (!delivery.accepted) {
    // The admission has spent the receipt. When the adapter turned the
    // return away before the scheduler saw it (the job was not yet being
    // returned), keep the proof so the same receipt can close the return
    // later; a return the scheduler refused has put the job in recovery.
    if (admittedNow && !delivery.delivered) pendingCleanup_.emplace(operation, PendingCleanup{receipt, proof});
    throw S4ReceiptError(S4ReceiptErrorCode::evidence);
  }
  pendingCleanup_.erase(operation);
  lifetime_.receiptAccepted(context);
  port_->returned(context);
}

void S4NativeSerialBridge::failHostReturn(const S4JobContext& context, const S4CleanupReceipt& receipt, double now) {
  try {
    receipts_.closedFailure(receipt, context, now);
  } catch (const S4ReceiptError&) {
    recoverExpiredCleanup(receipt, context, now);
    throw;
  }
  blockReturn(context, kNativeHostReturnFailed, now);
  port_->failedReturnWithClosedOwnership(context);
  throw S4ReceiptError(S4ReceiptErrorCode::hostReturn);
}

}  // namespace morve

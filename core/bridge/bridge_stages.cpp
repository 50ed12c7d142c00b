// Stage receipts and callbacks: the native side's reports while a job runs.
#include <cmath>
#include <utility>

#include "core/bridge/message_window.h"
#include "core/bridge/native_serial_bridge.h"

namespace morve {

namespace {

void requireBinding(bool condition) {
  if (!condition) throw S4ReceiptError(S4ReceiptErrorCode::binding);
}

bool oneOf(JobState state, std::initializer_list<JobState> allowed) {
  for (const JobState candidate : allowed) {
    if (state == candidate) return true;
  }
  return false;
}

// Tested before the scheduler is asked, so a stage callback whose reason is absent or not one of
// these five phases is refused with a binding error and changes no job.
bool isNativeStage(std::string_view phase) {
  return phase == kFormattingStage || phase == kCopyingStage || phase == kVerifyingStage ||
         phase == kHostReturningStage || phase == kCancellingStage;
}

// The diagnostic member that names the reason a stuck job was failed with.
constexpr std::string_view kJobFailedReasonMember = "jobFailedReason";

}  // namespace

// Turns a delivery into the reason it was refused, or nullopt when it was taken. Delivered but not
// accepted means the scheduler said no. Not delivered means the adapter turned the event away
// first, so its own last rejection is the reason, with kStageAdapterUnknown when it left none.
std::optional<std::string> stageBarrierRefusal(const AdapterDelivery& delivery,
                                               const std::optional<std::string>& lastRejection) {
  if (delivery.delivered && delivery.accepted) return std::nullopt;
  if (delivery.delivered) return std::string(kStageSchedulerRefused);
  return lastRejection.value_or(std::string(kStageAdapterUnknown));
}

// Keeps the diagnostic of the latest receipt on both paths, then lets the original exception go on
// unchanged. Without the store in the catch block, a refused receipt would leave the previous
// receipt's diagnostic in place.
void S4NativeSerialBridge::nativeStage(const S4NativeStageReceipt& receipt, double now) {
  S4StageGuardDiagnostic diagnostic(receipt, now);
  try {
    runStage(receipt, now, diagnostic);
  } catch (...) {
    lastStageDiagnostic_ = diagnostic.json();
    throw;
  }
  lastStageDiagnostic_ = diagnostic.json();
}

// Takes one stage receipt through three steps: the job must be in the state the receipt closes,
// the receipt is admitted, and its barrier is delivered to the adapter. The state comes first
// because admission uses the receipt up; a receipt that arrives too early is turned away before
// that.
void S4NativeSerialBridge::runStage(const S4NativeStageReceipt& receipt, double now,
                                    S4StageGuardDiagnostic& diagnostic) {
  const std::string& operation = receipt.context.key.operationId;
  const std::optional<JobRecord> job = jobRecord(operation);
  diagnostic.set("currentJobState", job ? std::string(text(job->state)) : std::string("NOT_FOUND"));
  diagnostic.require(job.has_value(), kStageJobNotFound);
  const bool forWriter = receipt.kind == kWriterStageKind;
  // A writer receipt closes the writing of an active job; any other kind is taken as the
  // verifier's and needs a verifying job.
  const JobState awaited = forWriter ? JobState::active : JobState::verifying;
  diagnostic.require(job->state == awaited, kStageJobState);

  try {
    stages_.accept(receipt, now);
  } catch (const S4ReceiptError&) {
    if (stages_.lastDiagnostic()) diagnostic.merge(*stages_.lastDiagnostic());
    // Guards before the window passed, so this is the job's own receipt,
    // and the broker never issues a second one for the same stage.
    const bool expired = stages_.lastDiagnostic() &&
                         stages_.lastDiagnostic()->value("firstFailedGuard", Json()) == "STAGE_EXPIRED";
    if (expired) {
      failStuckJob(receipt.context, kNativeStageReceiptExpired, now);
      diagnostic.set(kJobFailedReasonMember, kNativeStageReceiptExpired);
    }
    throw;
  }
  diagnostic.merge(*stages_.lastDiagnostic());

  // The receipt's event id goes on as the adapter event's id, so the two can be matched.
  const bool accepted = forWriter ? nativeWriterBarrier(operation, *receipt.writer, receipt.eventId, now)
                                  : nativeVerifyBarrier(operation, *receipt.verifier, receipt.eventId, now);
  diagnostic.check(kStageAdapterAccepted, accepted);
  if (accepted) return;
  // deliverBarrier has just set this for the same receipt, so the text belongs to this refusal.
  diagnostic.set("firstFailedGuard", stageBarrierFailure_.value_or(std::string(kStageAdapterUnknown)));
  // The admission has spent the receipt; without a stop here the job would
  // wait for one that cannot come.
  const std::optional<JobRecord> after = jobRecord(operation);
  // The job is read again because the delivery itself may have moved it. A barrier the scheduler
  // refuses for a missing flag has already stopped the batch, and failing the job again would add
  // a second reason. A job still in the awaited state was not stopped by anyone, so it is failed
  // here.
  if (after && after->state == awaited) {
    failStuckJob(receipt.context, kNativeStageBarrierRefused, now);
    diagnostic.set(kJobFailedReasonMember, kNativeStageBarrierRefused);
  }
  throw S4ReceiptError(S4ReceiptErrorCode::binding);
}

// Fills in only the type, id and payload; deliverBarrier adds the route's key and token.
bool S4NativeSerialBridge::nativeWriterBarrier(const std::string& operation, const WriterBarrier& proof,
                                               const std::string& eventId, double now) {
  AdapterEvent event;
  event.eventId = eventId;
  event.type = std::string(kWriterEvent);
  event.writer = proof;
  return deliverBarrier(operation, std::move(event), now);
}

bool S4NativeSerialBridge::nativeVerifyBarrier(const std::string& operation, const VerificationProof& proof,
                                               const std::string& eventId, double now) {
  AdapterEvent event;
  event.eventId = eventId;
  event.type = std::string(kVerifyEvent);
  event.verifier = proof;
  return deliverBarrier(operation, std::move(event), now);
}

// Returns true when the barrier was taken; otherwise the reason is left in stageBarrierFailure_
// for runStage. The reset comes first so that a reason from an earlier barrier cannot be read as
// this one's.
bool S4NativeSerialBridge::deliverBarrier(const std::string& operation, AdapterEvent event, double now) {
  stageBarrierFailure_.reset();
  const AdapterRoute* jobRoute = route(operation);
  if (jobRoute == nullptr) {
    stageBarrierFailure_ = std::string(kStageRouteNotFound);
    return false;
  }
  event.key = jobRoute->key;
  event.routeToken = jobRoute->routeToken;
  const AdapterDelivery delivery = adapter_->receive(event, now);
  // The last rejection is read straight after receive, before another event can replace it.
  stageBarrierFailure_ = stageBarrierRefusal(delivery, adapter_->lastRejection());
  return !stageBarrierFailure_;
}

// Target scope asks for this job alone to end, so other targets of a Parallel batch can go on; in
// Serial execution the scheduler stops the whole batch whatever the scope.
void S4NativeSerialBridge::failStuckJob(const S4JobContext& context, std::string_view reason, double now) {
  adapter_->invalidate(context.key, reason, FailureScope::target, now);
}

// Checks the callback's context, epoch, id and age before applying it. The ids in callbacks_ are
// shared with nativeReport, so an id spent on a report is refused here as well.
void S4NativeSerialBridge::nativeCallback(const S4NativeCallback& callback, double now) {
  const std::string& operation = callback.context.key.operationId;
  const S4JobContext* stored = storedContext(operation);
  requireBinding(stored != nullptr && *stored == callback.context);
  requireBinding(callback.providerEpoch == epoch_);
  requireBinding(isUuidText(callback.eventId));
  requireBinding(!callbacks_.contains(callback.eventId));
  requireBinding(isFresh(callback.issuedAt, now));
  // The progress branch of applyCallback dereferences the route without a test of its own and
  // relies on this check.
  requireBinding(route(operation) != nullptr);
  const std::optional<JobRecord> job = jobRecord(operation);
  requireBinding(job.has_value());
  applyCallback(callback, *job, now);
  // Recorded only after applyCallback returns: a callback that throws leaves its id unused.
  callbacks_.insert(callback.eventId);
}

// Each kind names the job states it may arrive in, and an unknown kind is refused at the end.
// Stage goes straight to the scheduler, while cancel, fatal and progress go through the adapter.
void S4NativeSerialBridge::applyCallback(const S4NativeCallback& callback, const JobRecord& job, double now) {
  const CallbackKey& key = callback.context.key;
  if (callback.kind == kStageCallback) {
    requireBinding(oneOf(job.state, {JobState::active, JobState::verifying, JobState::returning}));
    requireBinding(callback.reason && isNativeStage(*callback.reason));
    // The scheduler answers false for a step back from copying to formatting, which ends here as a
    // binding error.
    requireBinding(scheduler_->stage(key, *callback.reason));
  } else if (callback.kind == kCancelCallback) {
    requireBinding(
        oneOf(job.state, {JobState::waiting, JobState::active, JobState::verifying, JobState::returning}));
    // An absent reason also differs from kTargetCancel, so a cancel without a reason stops the
    // whole batch, not one target.
    if (callback.reason != kTargetCancel) {
      adapter_->cancel(now);
    } else if (job.state != JobState::returning) {
      adapter_->cancelTarget(key, now);
    }
  } else if (callback.kind == kFatalCallback) {
    requireBinding(oneOf(job.state, {JobState::active, JobState::verifying, JobState::returning}));
    const std::string reason = callback.reason.value_or(std::string(kNativeFailure));
    // The class of the reason decides the reach: a target failure asks to end this job, and any
    // other reason is shared by the batch.
    adapter_->invalidate(key, reason, isTargetFailureClass(reason) ? FailureScope::target : FailureScope::shared,
                         now);
  } else if (callback.kind == kProgressCallback) {
    requireBinding(callback.progress.has_value());
    const AdapterRoute& jobRoute = *route(key.operationId);
    AdapterEvent event;
    event.key = jobRoute.key;
    event.routeToken = jobRoute.routeToken;
    event.eventId = callback.eventId;
    event.type = std::string(kProgressEvent);
    event.progress = callback.progress;
    requireBinding(adapter_->receive(event, now).accepted);
  } else {
    requireBinding(false);
  }
}

}  // namespace morve

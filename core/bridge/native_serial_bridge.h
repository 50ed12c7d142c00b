// The root of the batch engine: one object per batch, made by its host (the
// serial adapter library) from the batch specification, the jobs' native
// contexts, the provider epoch and a command channel. It owns the batch's
// scheduler, adapter and physical port, the admissions of stage and cleanup
// receipts and the service lifetime. Everything the native side says about a
// job (stage receipts, callbacks, reports, cleanup receipts, transport
// failures) enters through one operation here and is checked against the
// job's context and the batch's state before it reaches the scheduler;
// everything the batch asks of the native side leaves as channel commands.
//
// Every operation takes `now` in seconds on the clock the native side dates
// its messages with, and either returns or throws: S4ReceiptError (its case
// name is the host's refusal reason), the admissions' and the report
// verification's errors unchanged, and SchedulerError from construction. A
// refusal leaves the bridge's own tables as they were, except the stage
// diagnostic; what the scheduler, adapter or port already did stays, and so
// do channel commands already sent.
//
// A job is never left waiting for good on a message that can no longer
// come: the broker issues one stage receipt per job and kind and one cleanup
// receipt per job, so when the genuine one expires or is spent by a refused
// step, the job is failed (or, when its target was already being returned,
// put into recovery) with a reason that says so.
//
// Keeps no lock: the host makes one call at a time and waits for it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/golden_adapter.h"
#include "core/batch/serial_scheduler.h"
#include "core/bridge/cleanup_receipt.h"
#include "core/bridge/golden_port.h"
#include "core/bridge/individual_report.h"
#include "core/bridge/job_context.h"
#include "core/bridge/native_callback.h"
#include "core/bridge/native_command_channel.h"
#include "core/bridge/receipt_admission.h"
#include "core/bridge/service_lifetime.h"
#include "core/bridge/stage_admission.h"
#include "core/bridge/stage_guard_diagnostic.h"
#include "core/bridge/stage_receipt.h"
#include "platform/canonical_json.h"

namespace morve {

// Reasons the bridge gives the scheduler.
inline constexpr std::string_view kNativeChannelLost = "NATIVE_CHANNEL_LOST";
inline constexpr std::string_view kNativeHostReturnFailed = "NATIVE_HOST_RETURN_FAILED";
// The job's only stage receipt came too late to ever be admitted.
inline constexpr std::string_view kNativeStageReceiptExpired = "NATIVE_STAGE_RECEIPT_EXPIRED";
// The job's only stage receipt was admitted, and so spent, but its barrier
// was refused.
inline constexpr std::string_view kNativeStageBarrierRefused = "NATIVE_STAGE_BARRIER_REFUSED";
// The job's only cleanup receipt came too late to ever be admitted.
inline constexpr std::string_view kNativeCleanupReceiptExpired = "NATIVE_CLEANUP_RECEIPT_EXPIRED";

// Stage diagnostic codes of the bridge's own guards.
inline constexpr std::string_view kStageJobNotFound = "STAGE_JOB_NOT_FOUND";
inline constexpr std::string_view kStageJobState = "STAGE_JOB_STATE";
inline constexpr std::string_view kStageAdapterAccepted = "STAGE_ADAPTER_ACCEPTED";
inline constexpr std::string_view kStageRouteNotFound = "STAGE_ROUTE_NOT_FOUND";
inline constexpr std::string_view kStageAdapterUnknown = "STAGE_ADAPTER_UNKNOWN";
// The adapter passed the barrier on and the scheduler did not take it.
inline constexpr std::string_view kStageSchedulerRefused = "STAGE_SCHEDULER_REFUSED";

// Why the adapter's answer to a writer or verify barrier is a refusal, or
// nothing when the scheduler took the barrier. Passed on is not taken: a
// barrier the adapter delivered and the scheduler refused is refused too,
// though the adapter names no reason for it.
std::optional<std::string> stageBarrierRefusal(const AdapterDelivery& delivery,
                                               const std::optional<std::string>& lastRejection);

class S4NativeSerialBridge {
 public:
  // `contexts` in job order. Throws S4ReceiptError binding unless there is
  // one context per job, each at its own slot, with distinct master handles
  // and the batch's and job's ids and target; then the scheduler's
  // SchedulerError for a batch it refuses.
  S4NativeSerialBridge(const BatchSpec& spec, std::vector<S4JobContext> contexts, std::string epoch,
                       std::shared_ptr<S4NativeCommandChannel> channel);

  S4NativeSerialBridge(const S4NativeSerialBridge&) = delete;
  S4NativeSerialBridge& operator=(const S4NativeSerialBridge&) = delete;

  // A writer or verify stage receipt: the job must be in the state it is for,
  // the stage admission must admit it and the adapter must carry its barrier
  // to a scheduler that takes it. Always leaves `lastStageDiagnostic`.
  void nativeStage(const S4NativeStageReceipt& receipt, double now);
  // A stage, progress, cancel or fatal callback.
  void nativeCallback(const S4NativeCallback& callback, double now);
  // A returning job's individual report, once its files are proven.
  void nativeReport(const S4IndividualReport& report, double now);
  // A cleanup receipt ahead of the return; held until the return comes.
  void admitCleanup(const S4CleanupReceipt& receipt, double now);
  // The return: a complete host return hands the scheduler the receipt's
  // return proof; an incomplete one throws hostReturn after putting the job
  // in recovery (in a Serial batch, after stopping the rest of the batch)
  // and freeing its release.
  void nativeReturned(const S4CleanupReceipt& receipt, const std::optional<ReportReference>& report, double now);
  // The job's native channel is gone: the job is invalidated, in the target
  // scope when `reason` is a target class (isTargetFailureClass), else in
  // the shared scope; a job left in `returning` stands in recovery, since no
  // return proof can come over a channel that is gone.
  void transportFailed(const S4JobContext& context, std::string_view reason, double now);

  // The host drives the batch-level steps on these directly.
  SerialScheduler& scheduler() { return *scheduler_; }
  GoldenLunket& adapter() { return *adapter_; }
  S4ServiceLifetime& lifetime() { return lifetime_; }
  // The diagnostic of the latest stage call, absent before the first.
  const std::optional<Json>& lastStageDiagnostic() const { return lastStageDiagnostic_; }

 private:
  const S4JobContext* storedContext(std::string_view operationId) const;
  const AdapterRoute* route(std::string_view operationId) const;
  std::optional<JobRecord> jobRecord(std::string_view operationId) const;

  void runStage(const S4NativeStageReceipt& receipt, double now, S4StageGuardDiagnostic& diagnostic);
  bool nativeWriterBarrier(const std::string& operation, const WriterBarrier& proof, const std::string& eventId,
                           double now);
  bool nativeVerifyBarrier(const std::string& operation, const VerificationProof& proof,
                           const std::string& eventId, double now);
  bool deliverBarrier(const std::string& operation, AdapterEvent event, double now);
  void failStuckJob(const S4JobContext& context, std::string_view reason, double now);
  void applyCallback(const S4NativeCallback& callback, const JobRecord& job, double now);
  void returnWithProof(const S4JobContext& context, const AdapterRoute& route, const S4CleanupReceipt& receipt,
                       const std::optional<ReportReference>& report, double now);
  void failHostReturn(const S4JobContext& context, const S4CleanupReceipt& receipt, double now);
  ReturnProof admitForReturn(const S4CleanupReceipt& receipt, const S4JobContext& context, double now);
  void recoverExpiredCleanup(const S4CleanupReceipt& receipt, const S4JobContext& context, double now);
  void blockReturn(const S4JobContext& context, std::string_view reason, double now);
  // The reason of a job that already failed and is being returned, whose
  // return then went wrong: the failure stays what it was. Any other job
  // takes `reason`.
  std::string keptFailure(std::string_view operationId, std::string_view reason) const;

  struct PendingCleanup {
    S4CleanupReceipt receipt;
    ReturnProof proof;
  };

  std::shared_ptr<SerialScheduler> scheduler_;
  std::shared_ptr<S4PhysicalGoldenPort> port_;
  std::shared_ptr<GoldenLunket> adapter_;
  S4StageReceiptAdmission stages_;
  S4ReceiptAdmission receipts_;
  S4ServiceLifetime lifetime_;
  std::optional<Json> lastStageDiagnostic_;
  std::optional<std::string> stageBarrierFailure_;
  std::map<std::string, AdapterRoute, std::less<>> routes_;
  std::map<std::string, S4IndividualReport, std::less<>> reports_;
  std::map<std::string, PendingCleanup, std::less<>> pendingCleanup_;
  std::set<std::string, std::less<>> callbacks_;
  const std::string epoch_;
  std::map<std::string, S4JobContext, std::less<>> contexts_;
};

}  // namespace morve

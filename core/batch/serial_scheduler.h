// The state machine of one batch: one source written onto one to four
// targets, one job per target, "Serial" or "Parallel". It admits the batch
// (preparation, one authorization, one capture per target, the commit),
// activates jobs within the execution policy's slots, takes the writer,
// verifier, progress, stage, failure, cancellation and host-return events of
// each job, settles the batch and reports snapshots.
//
// The scheduler has no thread, timer or clock: every operation runs under
// one non-recursive lock and takes the caller's time `now` (seconds on the
// caller's clock; the authorization's deadlines are instants on the same
// clock). No operation calls another public one, so nothing re-enters the
// lock. Construction and the admission steps throw SchedulerError and change
// nothing when they do; every event operation answers with actions, a flag
// or a ReturnDisposition and counts its refusals in the snapshot's
// `rejectedCallbacks`.
//
// A job whose target cannot be proven back (its return refused, its
// recovery blocked, or its release reported failed by an invalidation) stands
// in `recoveryRequired`, and a later stop of the batch leaves it there: the
// batch shows `recoveryRequired` as soon as nothing but recovery remains,
// instead of waiting in `running` or `stopping` for a proof that may never
// come. A proof that does come still settles the job.
//
// Shared by the native bridge and the golden adapter for the life of the
// batch; never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/aggregate_result.h"
#include "core/batch/batch_records.h"
#include "core/batch/callback_key.h"
#include "core/batch/grants.h"
#include "core/batch/job_record.h"
#include "core/batch/job_states.h"
#include "core/batch/proofs.h"
#include "core/batch/scheduler_action.h"
#include "core/batch/scheduler_error.h"

namespace morve {

// Reasons the scheduler writes into job records.
inline constexpr std::string_view kPreActivationBindingOrDeadline = "PRE_ACTIVATION_BINDING_OR_DEADLINE";
inline constexpr std::string_view kTargetCancelReason = "TARGET_CANCEL";
inline constexpr std::string_view kStopRemainingQueue = "STOP_REMAINING_QUEUE";
inline constexpr std::string_view kBatchCancelReason = "BATCH_CANCEL";
inline constexpr std::string_view kWriterBarrierRejected = "WRITER_BARRIER_REJECTED";
inline constexpr std::string_view kVerifyProofRejected = "VERIFY_PROOF_REJECTED";
inline constexpr std::string_view kHostReturnOrReportRejected = "HOST_RETURN_OR_REPORT_REJECTED";
inline constexpr std::string_view kBatchExecutionDeadline = "BATCH_EXECUTION_DEADLINE";
// The only operation a batch authorization may name.
inline constexpr std::string_view kBatchOperation = "MORV";

// The set digest of a batch: SHA-256 over the batch's compact JSON
// with sorted keys and "/" written "\/". Covers every field, including those
// construction does not examine. Throws CanonicalJsonError for text that is
// not UTF-8.
std::string batchSetDigest(const BatchSpec& spec);

class SerialScheduler {
 public:
  // Validates the whole batch and leaves it `preparing` with every job
  // `queued`. Throws, at the first failure in this order, "INVALID_BATCH"
  // (batch fields, including text the set digest cannot hold),
  // "DUPLICATE_JOB_OR_TARGET", "INVALID_PREP_OR_IDENTITY",
  // "PARALLEL_TARGET_LIMIT".
  explicit SerialScheduler(BatchSpec spec);

  SerialScheduler(const SerialScheduler&) = delete;
  SerialScheduler& operator=(const SerialScheduler&) = delete;

  const BatchSpec& spec() const { return spec_; }
  const std::string& setDigest() const { return setDigest_; }
  BatchExecutionPolicy execution() const { return execution_; }

  // Admission, in the only order that succeeds. Each checks everything
  // before it changes anything; refusals are not counted as callbacks.

  // One grant per job, in job order; equal on every call.
  std::vector<TargetGrant> grants() const;
  // Every job queued -> prepared. Throws "PREP_STATE".
  void prepare();
  // Throws "BATCH_AUTHORIZATION_REJECTED". `now` must be strictly before the
  // capture deadline, which must be strictly before the execution deadline.
  void authorize(const BatchAuthorizationReceipt& receipt, double now);
  // One job authorized -> captured under a handle never used in the batch.
  // Throws "CAPTURE_REJECTED"; `now` equal to the capture deadline passes.
  void captured(const CapturedAuthority& authority, double now);
  // Every job captured -> waiting, the batch ready. Throws
  // "PARTIAL_CAPTURE_NO_WRITER".
  void commitCapture(double now);

  // Starts at most one job: the first waiting one, after checking the
  // execution deadline, the provider epoch, the observed target and, in
  // Serial execution, that every earlier job ended cleanly. A failed check
  // is no error: it stops the whole batch and returns the stop's actions.
  // Throws "NO_EXECUTION_SLOT" when the batch is not ready or running, every
  // slot is taken, no authorization is held or no job waits.
  std::vector<SchedulerAction> activate(const TargetIdentity& observation, std::string_view providerEpoch,
                                        double now);

  // Sequenced job events: the key must name a job in an allowed state and
  // `sequence` must be exactly one more than the job's last. `accepted`
  // says whether the event was taken; a barrier or proof with a flag missing
  // is not taken and stops the whole batch as failed, returning the stop's
  // actions.
  SchedulerAnswer writerFinished(const CallbackKey& key, std::uint64_t sequence, const WriterBarrier& proof,
                                 double now);
  SchedulerAnswer verified(const CallbackKey& key, std::uint64_t sequence, const VerificationProof& proof,
                           double now);
  // An absent value only advances the sequence.
  bool progress(const CallbackKey& key, std::uint64_t sequence, const std::optional<JobProgress>& value);
  // A native phase of an active, verifying or returning job; never back from
  // "COPYING" to "FORMATTING".
  bool stage(const CallbackKey& key, std::string_view phase);

  // A failure reported by the running job. `target` scope ends only this
  // job, and only in Parallel execution; otherwise the whole batch stops.
  SchedulerAnswer failed(const CallbackKey& key, std::uint64_t sequence, std::string_view reason,
                         FailureScope scope, double now);
  SchedulerAnswer failed(const CallbackKey& key, std::uint64_t sequence, std::string_view reason, double now);
  // A job declared invalid from outside its event stream, in any state from
  // queued to returning. A job whose target was already being returned
  // cannot prove that return any more: after the stop it stands in
  // recovery (outcome failed, this reason), as a blocked recovery does.
  std::vector<SchedulerAction> invalidated(const CallbackKey& key, std::string_view reason, FailureScope scope,
                                           double now);
  std::vector<SchedulerAction> invalidated(const CallbackKey& key, std::string_view reason, double now);
  // Stops the whole batch as cancelled; nothing for a batch already
  // stopping, settled or in recovery.
  std::vector<SchedulerAction> cancel(double now);
  // The job's return cannot be proven: job recoveryRequired (outcome
  // failed). In Serial execution the batch enters recovery at once; in
  // Parallel execution once every other job has settled or is in recovery
  // too. Returns nothing and changes no execution slot.
  void recoveryBlocked(const CallbackKey& key, std::string_view reason);
  // A cancel of one target. In Serial execution a waiting job of a batch of
  // two or more is only marked; activation carries the cancel out.
  std::vector<SchedulerAction> cancelTarget(const CallbackKey& key, double now);

  // A target proven back with the host. Accepted: the job settles. Refused
  // proof or report: the job enters recovery and, in Serial execution, the
  // rest of the batch is stopped first; the sequence is not used up, so a
  // corrected return with the same sequence can still be accepted.
  ReturnDisposition returned(const CallbackKey& key, std::uint64_t sequence, const ReturnProof& proof,
                             const std::optional<ReportReference>& report, double now);
  // Stops the batch as failed once `now` is past the execution deadline.
  std::vector<SchedulerAction> deadline(double now);

  SchedulerSnapshot snapshot() const;

 private:
  using Actions = std::vector<SchedulerAction>;

  CallbackKey key(std::size_t index) const;
  std::optional<std::size_t> index(const CallbackKey& key) const;
  std::optional<std::size_t> callback(const CallbackKey& key, std::uint64_t sequence,
                                      std::initializer_list<JobState> allowed);
  SchedulerAction action(std::string_view type, std::size_t index) const;

  bool bindingHolds(std::size_t index, const TargetIdentity& observation, std::string_view providerEpoch,
                    double now) const;
  bool earlierJobsEndedCleanly(std::size_t index) const;
  Actions stop(Outcome outcome, std::string_view reason, std::optional<std::size_t> cause, double now);
  Actions stopTarget(Outcome outcome, std::string_view reason, std::size_t index, double now);
  void settleAtOnce(std::size_t index, double now);
  void finishIfSettled(double now);
  void enterRecoveryIfOnlyRecoveryRemains();
  void blockRecovery(std::size_t index, std::string_view reason);
  std::optional<std::size_t> lowestActive() const;
  bool batchStoppedOrSettled() const;
  bool returnMatches(const JobRecord& job, const ReturnProof& proof,
                     const std::optional<ReportReference>& report) const;

  const BatchSpec spec_;
  const std::string setDigest_;
  mutable std::mutex lock_;
  std::vector<JobRecord> records_;
  BatchState state_ = BatchState::preparing;
  std::optional<BatchAuthorizationReceipt> authorization_;
  std::set<std::size_t> active_;
  const BatchExecutionPolicy execution_;
  std::optional<double> startedAt_;
  std::optional<double> endedAt_;
  std::optional<Outcome> stoppedOutcome_;
  std::int64_t rejected_ = 0;
  std::set<std::string> returnReceipts_;
  std::set<std::string> handles_;
};

}  // namespace morve

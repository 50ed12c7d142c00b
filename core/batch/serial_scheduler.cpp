// Construction, admission, settling and the snapshot of the batch scheduler.
// Activation and the stops are in scheduler_activation.cpp, the job events
// in scheduler_events.cpp.
#include "core/batch/serial_scheduler.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace morve {

namespace {

[[noreturn]] void refuse(SchedulerErrorCode code) { throw SchedulerError(code); }

bool isUuidText(std::string_view text) { return Uuid::parse(text).has_value(); }

void checkBatchFields(const BatchSpec& spec) {
  const bool valid = isUuidText(spec.batchId) && !spec.jobs.empty() && isLowerHexDigest(spec.sourceDigest) &&
                     (spec.filesystem == "EXT2" || spec.filesystem == "EXT3") &&
                     !spec.volumeLabelPolicy.empty() &&
                     batchExecutionPolicyFromText(spec.executionPolicy).has_value();
  if (!valid) refuse(SchedulerErrorCode::invalidBatch);
}

// A repeated value shrinks the set: fields a, b, a leave two entries for three jobs, so the answer
// is false.
template <typename Field>
bool allDistinct(const std::vector<JobSpec>& jobs, Field field) {
  std::set<std::string> seen;
  for (const JobSpec& job : jobs) seen.insert(field(job));
  return seen.size() == jobs.size();
}

// Each field is compared on its own. Targets are compared by `stableDigest` alone, so the same
// target listed with two generations is still a duplicate.
void checkUniqueness(const BatchSpec& spec) {
  const bool unique = allDistinct(spec.jobs, [](const JobSpec& job) { return job.jobId; }) &&
                      allDistinct(spec.jobs, [](const JobSpec& job) { return job.attemptId; }) &&
                      allDistinct(spec.jobs, [](const JobSpec& job) { return job.operationId; }) &&
                      allDistinct(spec.jobs, [](const JobSpec& job) { return job.target.stableDigest; });
  if (!unique) refuse(SchedulerErrorCode::duplicateJobOrTarget);
}

// The capacity must be a whole number of sectors: 1048576 is 2048 sectors of 512, but 1000000
// leaves 64 bytes over and is refused. Zero needs its own test, since it would pass the remainder
// check.
bool jobIsValid(const JobSpec& job) {
  const TargetIdentity& target = job.target;
  return isUuidText(job.jobId) && isUuidText(job.attemptId) && isUuidText(job.operationId) &&
         isLowerHexDigest(target.stableDigest) && isLowerHexDigest(target.generation) &&
         isLowerHexDigest(job.prepEvidence) && target.capacity != 0 &&
         (target.logicalSector == 512 || target.logicalSector == 4096) &&
         target.capacity % target.logicalSector == 0 && target.external && !target.systemOrSource &&
         !target.transport.empty();
}

void checkJobs(const BatchSpec& spec) {
  for (const JobSpec& job : spec.jobs) {
    if (!jobIsValid(job)) refuse(SchedulerErrorCode::invalidPrepOrIdentity);
  }
}

// Serial batches hold one to four jobs, parallel ones two to four. A serial batch of five is
// refused with the same parallelTargetLimit code.
void checkCount(const BatchSpec& spec, BatchExecutionPolicy policy) {
  const std::size_t count = spec.jobs.size();
  const bool fits = count <= 4 && (policy == BatchExecutionPolicy::serial ? count >= 1 : count >= 2);
  if (!fits) refuse(SchedulerErrorCode::parallelTargetLimit);
}

// The order decides which code is reported when a batch breaks several rules. The first check must
// stay first: it proves that the policy text can be read, which the dereference in the last one
// relies on.
BatchSpec validated(BatchSpec spec) {
  checkBatchFields(spec);
  checkUniqueness(spec);
  checkJobs(spec);
  checkCount(spec, *batchExecutionPolicyFromText(spec.executionPolicy));
  return spec;
}

// A batch whose texts are not UTF-8 cannot be named by a set digest; it is
// refused as an invalid batch rather than escaping as another error.
std::string setDigestOf(const BatchSpec& spec) {
  try {
    return batchSetDigest(spec);
  } catch (const CanonicalJsonError&) {
    refuse(SchedulerErrorCode::invalidBatch);
  }
}

// Record i belongs to job i. The scheduler uses one index for both lists, so neither may be
// reordered or shortened alone.
std::vector<JobRecord> initialRecords(const BatchSpec& spec) {
  std::vector<JobRecord> records;
  records.reserve(spec.jobs.size());
  for (const JobSpec& job : spec.jobs) records.emplace_back(job);
  return records;
}

}  // namespace

// `authorize` compares this digest with the one in the receipt, so a change to the JSON fields or
// to the canonical form makes receipts issued for the earlier digest fail.
std::string batchSetDigest(const BatchSpec& spec) {
  return sha256Hex(canonicalJson(spec.toJson(), CanonicalForm::escapedSlash));
}

// Members are initialised in the order the class declares them, so `spec_` must stay declared
// ahead of the other three, which read it. A refused batch throws here and no scheduler comes to
// exist.
SerialScheduler::SerialScheduler(BatchSpec spec)
    : spec_(validated(std::move(spec))),
      setDigest_(setDigestOf(spec_)),
      records_(initialRecords(spec_)),
      execution_(*batchExecutionPolicyFromText(spec_.executionPolicy)) {}

CallbackKey SerialScheduler::key(std::size_t index) const {
  const JobSpec& job = spec_.jobs[index];
  return CallbackKey{spec_.batchId, job.jobId, job.attemptId, job.operationId};
}

// A known job with a different attempt or operation is not found. The search can end there because
// job ids are unique within the batch.
std::optional<std::size_t> SerialScheduler::index(const CallbackKey& key) const {
  if (key.batchId != spec_.batchId) return std::nullopt;
  for (std::size_t i = 0; i < spec_.jobs.size(); ++i) {
    if (spec_.jobs[i].jobId != key.jobId) continue;
    if (this->key(i) != key) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// The common gate for sequenced events. Numbers run without gaps for each job: after 7 only 8
// passes, while a repeated 7 or an early 9 is counted as rejected. The number is not stored here;
// the caller does that once its own checks have passed.
std::optional<std::size_t> SerialScheduler::callback(const CallbackKey& key, std::uint64_t sequence,
                                                     std::initializer_list<JobState> allowed) {
  const std::optional<std::size_t> found = index(key);
  const bool accepted = found &&
                        std::find(allowed.begin(), allowed.end(), records_[*found].state) != allowed.end() &&
                        records_[*found].lastSequence != UINT64_MAX &&
                        sequence == records_[*found].lastSequence + 1;
  if (!accepted) {
    ++rejected_;
    return std::nullopt;
  }
  return found;
}

SchedulerAction SerialScheduler::action(std::string_view type, std::size_t index) const {
  return SchedulerAction{std::string(type), key(index), records_[index].handleId.value_or("")};
}

// Takes no lock, as it reads only `spec_` and `setDigest_`, which are fixed at construction. The
// grants come in job order.
std::vector<TargetGrant> SerialScheduler::grants() const {
  std::vector<TargetGrant> out;
  out.reserve(spec_.jobs.size());
  for (std::size_t i = 0; i < spec_.jobs.size(); ++i) {
    const JobSpec& job = spec_.jobs[i];
    out.push_back(TargetGrant{key(i), job.target, job.prepEvidence, setDigest_});
  }
  return out;
}

namespace {

bool allJobsIn(const std::vector<JobRecord>& records, JobState state) {
  return std::all_of(records.begin(), records.end(),
                     [state](const JobRecord& record) { return record.state == state; });
}

void moveAllJobs(std::vector<JobRecord>& records, JobState state) {
  for (JobRecord& record : records) record.state = state;
}

}  // namespace

// Works once: afterwards the jobs are no longer queued, so a second call is refused.
void SerialScheduler::prepare() {
  const std::lock_guard guard(lock_);
  if (state_ != BatchState::preparing || !allJobsIn(records_, JobState::queued)) {
    refuse(SchedulerErrorCode::prepState);
  }
  moveAllJobs(records_, JobState::prepared);
}

// The times must be strictly ordered: now 10, capture deadline 60 and execution deadline 600 pass,
// but now 60 does not. A refusal changes nothing, so another receipt can still be tried; after
// acceptance no second one is taken.
void SerialScheduler::authorize(const BatchAuthorizationReceipt& receipt, double now) {
  const std::lock_guard guard(lock_);
  // Written so that a time that is not a number fails every comparison.
  const bool admitted = state_ == BatchState::preparing && allJobsIn(records_, JobState::prepared) &&
                        receipt.batchId == spec_.batchId && receipt.setDigest == setDigest_ &&
                        receipt.operation == kBatchOperation && receipt.authorizationEvents == 1 &&
                        !receipt.providerEpoch.empty() && std::isfinite(now) && now < receipt.captureDeadline &&
                        receipt.executionDeadline > receipt.captureDeadline;
  if (!admitted) refuse(SchedulerErrorCode::batchAuthorizationRejected);
  authorization_ = receipt;
  startedAt_ = now;
  state_ = BatchState::authorized;
  moveAllJobs(records_, JobState::authorized);
}

// Called once for each job, in any order, up to and including the capture deadline. A handle
// already held by one job cannot be captured for another.
void SerialScheduler::captured(const CapturedAuthority& authority, double now) {
  const std::lock_guard guard(lock_);
  const bool windowOpen = (state_ == BatchState::authorized || state_ == BatchState::capturing) &&
                          authorization_ && now <= authorization_->captureDeadline;
  // With the window closed nothing is looked up, so the test below ends at `found` and never reads
  // an absent authorization.
  const std::optional<std::size_t> found = windowOpen ? index(authority.key) : std::nullopt;
  const bool admitted = found && records_[*found].state == JobState::authorized &&
                        authority.target == spec_.jobs[*found].target &&
                        authority.providerEpoch == authorization_->providerEpoch && !authority.handleId.empty() &&
                        !handles_.contains(authority.handleId);
  if (!admitted) refuse(SchedulerErrorCode::captureRejected);
  state_ = BatchState::capturing;
  records_[*found].handleId = authority.handleId;
  records_[*found].state = JobState::captured;
  handles_.insert(authority.handleId);
}

// All or nothing: one job without a capture keeps the whole batch from becoming ready. The refusal
// leaves the captures in place, so the call can be repeated while the deadline allows.
void SerialScheduler::commitCapture(double now) {
  const std::lock_guard guard(lock_);
  const bool admitted = state_ == BatchState::capturing && authorization_ &&
                        now <= authorization_->captureDeadline && allJobsIn(records_, JobState::captured);
  if (!admitted) refuse(SchedulerErrorCode::partialCaptureNoWriter);
  moveAllJobs(records_, JobState::waiting);
  state_ = BatchState::ready;
}

// Runs under the caller's lock after a job settles or a stop. Until the last job has settled, the
// most it does is show the batch as in recovery.
void SerialScheduler::finishIfSettled(double now) {
  const bool allSettled =
      std::all_of(records_.begin(), records_.end(), [](const JobRecord& record) { return record.settled(); });
  if (!allSettled) {
    enterRecoveryIfOnlyRecoveryRemains();
    return;
  }
  active_.clear();
  endedAt_ = now;
  // A batch stop decides the result whatever the jobs achieved: a cancelled batch is cancelled
  // even if one of its jobs had succeeded.
  if (stoppedOutcome_) {
    state_ = *stoppedOutcome_ == Outcome::cancelled ? BatchState::cancelled : BatchState::failed;
  } else {
    // A settled job always has an outcome; one without is counted as the
    // failure its terminal state says it is.
    const auto any = [this](std::initializer_list<Outcome> outcomes) {
      return std::any_of(records_.begin(), records_.end(), [&](const JobRecord& record) {
        const Outcome outcome = record.outcome.value_or(Outcome::failed);
        return std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
      });
    };
    // Failure outweighs cancellation: success, cancelled, failed gives failed, and success,
    // cancelled, success gives cancelled.
    if (any({Outcome::failed})) {
      state_ = BatchState::failed;
    } else if (any({Outcome::cancelled, Outcome::skipped})) {
      state_ = BatchState::cancelled;
    } else {
      state_ = BatchState::complete;
    }
  }
  // Without the authorization, `activate` refuses and `deadline` does nothing, so the ended batch
  // cannot be set going again.
  authorization_.reset();
}

// With one job in recovery and another still returning, the batch state stays as it is; it changes
// when the second one settles.
void SerialScheduler::enterRecoveryIfOnlyRecoveryRemains() {
  const auto inRecovery = [](const JobRecord& record) { return record.state == JobState::recoveryRequired; };
  const bool someInRecovery = std::any_of(records_.begin(), records_.end(), inRecovery);
  const bool restSettled = std::all_of(records_.begin(), records_.end(), [&](const JobRecord& record) {
    return inRecovery(record) || record.settled();
  });
  if (someInRecovery && restSettled) state_ = BatchState::recoveryRequired;
}

// Picks the job named as the cause when the batch is cancelled or passes its deadline.
std::optional<std::size_t> SerialScheduler::lowestActive() const {
  if (active_.empty()) return std::nullopt;
  return *active_.begin();
}

SchedulerSnapshot SerialScheduler::snapshot() const {
  const std::lock_guard guard(lock_);
  SchedulerSnapshot snapshot;
  snapshot.batchId = spec_.batchId;
  snapshot.state = state_;
  snapshot.setDigest = setDigest_;
  for (const std::size_t i : active_) snapshot.activeJobIds.push_back(spec_.jobs[i].jobId);
  if (!snapshot.activeJobIds.empty()) snapshot.activeJobId = snapshot.activeJobIds.front();
  snapshot.maxActiveJobs = maxActiveJobs(execution_);
  snapshot.rejectedCallbacks = rejected_;
  // Taken from `startedAt_`, not from `authorization_`, which is cleared when the batch ends; the
  // count therefore stays 1 afterwards.
  snapshot.authorizationEvents = startedAt_ ? 1 : 0;

  AggregateResult& aggregate = snapshot.aggregate;
  aggregate.filesystem = spec_.filesystem;
  aggregate.volumeLabelPolicy = spec_.volumeLabelPolicy;
  aggregate.batchId = spec_.batchId;
  aggregate.source = spec_.source;
  aggregate.executionMode = spec_.executionPolicy;
  aggregate.targetCount = static_cast<std::int64_t>(records_.size());
  aggregate.startedAt = startedAt_;
  aggregate.endedAt = endedAt_;
  // Never negative: a start at 100 and an end at 95 give 0. A batch cancelled before its
  // authorization has an end but no start, and so gets no elapsed time.
  if (startedAt_ && endedAt_) aggregate.totalElapsed = std::max(0.0, *endedAt_ - *startedAt_);
  // This is the current state, so it is a final result only once the batch has ended.
  aggregate.finalResult = state_;
  aggregate.jobs = records_;
  return snapshot;
}

}  // namespace morve

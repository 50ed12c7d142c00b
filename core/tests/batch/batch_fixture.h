// Batches, proofs and a recording port for the batch scheduler's tests.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/golden_adapter.h"
#include "core/batch/serial_scheduler.h"
#include "platform/crypto.h"

namespace morve::batch_testing {

// Every time in these fixtures starts here: captures end at 1001.0 and execution at 29800.0, so a
// call made at 1000.0 falls before both deadlines.
inline constexpr double kAuthorizedAt = 1000.0;
inline constexpr double kCaptureDeadline = kAuthorizedAt + 1.0;
inline constexpr double kExecutionDeadline = kAuthorizedAt + 28800.0;
inline constexpr const char* kEpoch = "5f0c1e8e-7a43-4d2b-9d0a-3c1f2b4e6a70";
inline constexpr const char* kBatchId = "0b6c9c1e-3f0a-4c55-8f7e-2d9a1b3c4d5e";

// A UUID text whose last group carries `tag` and `n`, so every identifier of
// a batch differs.
inline std::string uuidText(int tag, int n) {
  // A UUID text is 36 characters, 24 of them fixed and then two groups of six hex digits, plus the
  // terminator. uuidText(2, 10) ends in 00000200000a. A tag or n above 0xffffff would widen its
  // group and the text would be cut.
  char buffer[37];
  std::snprintf(buffer, sizeof buffer, "7d3e1a2b-4c5d-4e6f-8a9b-%06x%06x", tag, n);
  return buffer;
}

inline std::string digest(const std::string& seed) { return sha256Hex(seed); }

// Equal n gives equal identities, which the round trip tests rely on. Another n changes both
// digests and the capacity: 1,024,000 for 0, 2,048,000 for 1. n must not be negative.
inline TargetIdentity target(int n) {
  return TargetIdentity{digest("stable" + std::to_string(n)),
                        digest("generation" + std::to_string(n)),
                        1'024'000ULL * static_cast<unsigned>(n + 1),
                        512,
                        true,
                        false,
                        "USB",
                        ResourceKind::physical};
}

inline JobSpec job(int n) {
  return JobSpec{uuidText(1, n),   uuidText(2, n), uuidText(3, n), target(n), "Drive " + std::to_string(n),
                 digest("prep" + std::to_string(n))};
}

// The policy stays raw text, so a test can pass one that no enumeration value matches. Jobs are
// appended in order, which makes a job's index the n of the helpers below.
inline BatchSpec batch(int count, const std::string& policy = "Serial") {
  BatchSpec spec{kBatchId, "/Volumes/Source/DCP", digest("source"), "EXT3", "DCP_LABEL", policy, {}};
  for (int n = 0; n < count; ++n) spec.jobs.push_back(job(n));
  return spec;
}

// The captured authority and the return proof both take their handle from here; a return that
// names another job's handle is refused.
inline std::string handleFor(int n) { return "master-handle-" + std::to_string(n); }

// The batch identifier and the set digest come from the scheduler itself, so the receipt fits
// whatever batch it was built with.
inline BatchAuthorizationReceipt receiptFor(const SerialScheduler& scheduler) {
  return BatchAuthorizationReceipt{scheduler.spec().batchId, scheduler.setDigest(), kEpoch, "MORV", 1,
                                   kCaptureDeadline, kExecutionDeadline};
}

inline CapturedAuthority authorityFor(const TargetGrant& grant, int n) {
  return CapturedAuthority{grant.key, grant.target, kEpoch, handleFor(n)};
}

// Takes a new scheduler through preparation, authorization, one capture per
// job and the commit, as the serial adapter library does on
// "commitCaptured": every job waiting, the batch ready.
inline void admit(SerialScheduler& scheduler, double now = kAuthorizedAt) {
  scheduler.prepare();
  scheduler.authorize(receiptFor(scheduler), now);
  // The loop index numbers the handles: grant i is captured under handleFor(i), the handle that
  // returnProof(i) names later.
  const std::vector<TargetGrant> grants = scheduler.grants();
  for (std::size_t i = 0; i < grants.size(); ++i) scheduler.captured(authorityFor(grants[i], static_cast<int>(i)), now);
  scheduler.commitCapture(now);
}

inline std::shared_ptr<SerialScheduler> admittedScheduler(int count, const std::string& policy = "Serial") {
  auto scheduler = std::make_shared<SerialScheduler>(batch(count, policy));
  admit(*scheduler);
  return scheduler;
}

inline WriterBarrier validBarrier() { return WriterBarrier{true, true, true, true, true, true, true}; }
inline VerificationProof validVerification() { return VerificationProof{true, true, true, true, true, true}; }

inline ReturnProof returnProof(int n, const std::string& receiptId) {
  return ReturnProof{handleFor(n), receiptId, ResourceKind::physical, true, true, true, true, true};
}

inline ReportReference report(const SerialScheduler& scheduler, int n, Outcome result) {
  return ReportReference{scheduler.spec().jobs[static_cast<std::size_t>(n)].operationId,
                         "report-" + std::to_string(n), result};
}

inline CallbackKey keyOf(const SerialScheduler& scheduler, int n) {
  return scheduler.grants()[static_cast<std::size_t>(n)].key;
}

// The reference points into the snapshot. Use it within the same expression or keep the snapshot
// in a variable first.
inline const JobRecord& jobIn(const SchedulerSnapshot& snapshot, int n) {
  return snapshot.aggregate.jobs[static_cast<std::size_t>(n)];
}

inline std::vector<std::string> describe(const std::vector<SchedulerAction>& actions) {
  std::vector<std::string> out;
  for (const SchedulerAction& action : actions) {
    // The last character of the job identifier is the last hex digit of n, so the labels tell jobs
    // 0 to 15 apart. An empty identifier would make substr throw.
    out.push_back(action.type + ":" + action.key.jobId.substr(action.key.jobId.size() - 1));
  }
  return out;
}

// Records every port call in order as "type:operationId|handle".
class RecordingPort : public GoldenSingleTargetPort {
 public:
  struct Call {
    std::string type;
    GoldenSingleTargetContext context;
  };

  // Calls are appended without a lock, so calls into this port must not overlap.
  void startWriter(const GoldenSingleTargetContext& context) noexcept override { calls.push_back({"startWriter", context}); }
  void startVerifier(const GoldenSingleTargetContext& context) noexcept override {
    calls.push_back({"startVerifier", context});
  }
  void cancel(const GoldenSingleTargetContext& context) noexcept override { calls.push_back({"cancel", context}); }
  void release(const GoldenSingleTargetContext& context) noexcept override { calls.push_back({"release", context}); }

  // The calls made since the last `take`, as "type:job index".
  std::vector<std::string> take(const SerialScheduler& scheduler) {
    std::vector<std::string> out;
    for (std::size_t c = consumed_; c < calls.size(); ++c) {
      const auto& jobs = scheduler.spec().jobs;
      // jobs.size() marks an operation the batch does not have: with two jobs, an unknown one
      // shows as "release:2".
      std::size_t index = jobs.size();
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].operationId == calls[c].context.operationId) index = i;
      }
      out.push_back(calls[c].type + ":" + std::to_string(index));
    }
    // Only the mark moves. The entries stay in calls, so a test can still look at the context of a
    // call already taken.
    consumed_ = calls.size();
    return out;
  }

  std::vector<Call> calls;

 private:
  std::size_t consumed_ = 0;
};

}  // namespace morve::batch_testing

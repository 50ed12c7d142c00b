// What carries a batch from its validated specification to the moment every
// target is captured: one grant per job, the provider's authorization of the
// whole batch, and one captured authority per target. The records check
// nothing themselves; the scheduler's admission steps hold them to the batch.
//
// Times are seconds on the scheduler's clock (the callers' `now`); deadlines
// are absolute instants on that clock, never durations.
#pragma once

#include <cstdint>
#include <string>

#include "core/batch/batch_records.h"
#include "core/batch/callback_key.h"
#include "platform/canonical_json.h"

namespace morve {

// Handed out by the scheduler for one job before anything physical happens.
struct TargetGrant {
  CallbackKey key;
  TargetIdentity target;
  std::string prepEvidence;
  // The batch's set digest, the same in every grant of a batch.
  std::string setDigest;

  Json toJson() const;
  static TargetGrant fromJson(const Json& value);

  bool operator==(const TargetGrant&) const = default;
};

// The native provider's authorization of one whole batch.
struct BatchAuthorizationReceipt {
  std::string batchId;
  std::string setDigest;
  // One lifetime of the provider; every capture and activation repeats it.
  std::string providerEpoch;
  // "MORV" for a batch.
  std::string operation;
  // A batch is authorized by exactly one event.
  std::int64_t authorizationEvents = 0;
  double captureDeadline = 0;
  // Later than captureDeadline.
  double executionDeadline = 0;

  Json toJson() const;
  static BatchAuthorizationReceipt fromJson(const Json& value);
};

// The provider's statement that one job's target is held under a handle.
struct CapturedAuthority {
  CallbackKey key;
  TargetIdentity target;
  std::string providerEpoch;
  // Non-empty and distinct for every job of the batch; the job's return
  // proof must name it again.
  std::string handleId;

  Json toJson() const;
  static CapturedAuthority fromJson(const Json& value);
};

}  // namespace morve

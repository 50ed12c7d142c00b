// How the scheduler reports a batch: the snapshot of one instant, with the
// batch as a result and a copy of every job record. Snapshots are values,
// taken under the scheduler's lock, and never change afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/job_record.h"
#include "core/batch/job_states.h"
#include "platform/canonical_json.h"

namespace morve {

struct AggregateResult {
  std::string filesystem;
  std::string volumeLabelPolicy;
  std::string batchId;
  std::string source;
  // The batch's executionPolicy text.
  std::string executionMode;
  std::int64_t targetCount = 0;
  // The time of the accepted authorization.
  std::optional<double> startedAt;
  // The time the batch settled; a batch in recovery has none.
  std::optional<double> endedAt;
  // max(0, endedAt - startedAt) when both are present.
  std::optional<double> totalElapsed;
  // The batch state at the moment of the snapshot, final once settled.
  BatchState finalResult = BatchState::preparing;
  std::vector<JobRecord> jobs;

  Json toJson() const;
  static AggregateResult fromJson(const Json& value);
};

struct SchedulerSnapshot {
  std::string batchId;
  BatchState state = BatchState::preparing;
  std::string setDigest;
  // The first active job in job order; absent when none is active.
  std::optional<std::string> activeJobId;
  std::vector<std::string> activeJobIds;
  std::int64_t maxActiveJobs = 1;
  std::int64_t rejectedCallbacks = 0;
  // 1 once the batch authorization was accepted.
  std::int64_t authorizationEvents = 0;
  AggregateResult aggregate;

  Json toJson() const;
  static SchedulerSnapshot fromJson(const Json& value);

  // The record of the job whose spec has `operationId`, or nullptr.
  const JobRecord* job(std::string_view operationId) const;
};

}  // namespace morve

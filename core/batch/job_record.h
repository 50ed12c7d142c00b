// The scheduler's record of one job, and the byte progress of a job's writer
// or verifier run. The scheduler holds one record per job and changes it only
// under its lock; everybody else sees copies inside a snapshot.
//
// JSON keys equal the field names; an absent optional field is left out when
// writing and reads as absent when missing or null. Reading checks types
// only: ranges and rules between fields are the scheduler's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/batch/batch_records.h"
#include "core/batch/callback_key.h"
#include "core/batch/job_states.h"
#include "core/model/carrier_progress.h"
#include "platform/canonical_json.h"

namespace morve {

// The byte progress of a job's writer run ("writer", while the job is
// active) or verifier run ("verifier", while it is verifying): the carriers'
// progress sample as a callback carries it, written and read by the
// sample's own writer and reader. Decoding judges no value; the scheduler
// does (CarrierProgress::Sample::judged).
struct JobProgress : CarrierProgress::Members {
  JobProgress() = default;
  JobProgress(std::string phase, std::uint64_t completedBytes, std::uint64_t totalBytes)
      : Members{std::move(phase), completedBytes, totalBytes} {}

  // Throws BatchCodingError naming the member readMembers refuses.
  static JobProgress fromJson(const Json& value);

  bool operator==(const JobProgress&) const = default;
};

struct JobRecord {
  JobSpec spec;
  JobState state = JobState::queued;
  std::optional<Outcome> outcome;
  // Upper-case code of the job's stop, cancellation, failure or recovery.
  std::optional<std::string> reason;
  std::optional<ReportReference> report;
  // The capture handle, unique within the batch, once the target is captured.
  std::optional<std::string> handleId;
  // The writer was started; a job starts at most once.
  bool consumed = false;
  std::optional<bool> cancelPending;
  std::optional<bool> cancelledBeforeStart;
  bool resourcesReleased = false;
  bool durableReturn = false;
  std::optional<JobProgress> progress;
  std::optional<std::string> nativePhase;
  // The sequence of the last sequenced callback taken; the next must carry
  // exactly one more.
  std::uint64_t lastSequence = 0;
  std::optional<double> startedAt;
  std::optional<double> endedAt;

  // A record in its initial state for `spec`.
  explicit JobRecord(JobSpec spec);

  // Both flags set: the job's return to the host is settled for good.
  bool settled() const { return resourcesReleased && durableReturn; }

  // Throws BatchCodingError invalidValue for a time that is not finite.
  Json toJson() const;
  static JobRecord fromJson(const Json& value);
};

}  // namespace morve

// Where one job of a batch stands, where the batch stands, how a job ended
// and how far a reported failure reaches. The raw texts travel in every
// batch record and snapshot; parsing is exact (case and separators
// included), so "Queued" or "recovery_required" are no state at all.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace morve {

enum class JobState {
  queued,
  prepared,
  authorized,
  captured,
  waiting,
  active,
  verifying,
  returning,
  complete,
  failed,
  cancelled,
  skipped,
  recoveryRequired,
};

inline constexpr std::array<JobState, 13> kAllJobStates = {
    JobState::queued,    JobState::prepared,  JobState::authorized, JobState::captured,
    JobState::waiting,   JobState::active,    JobState::verifying,  JobState::returning,
    JobState::complete,  JobState::failed,    JobState::cancelled,  JobState::skipped,
    JobState::recoveryRequired,
};

enum class BatchState {
  preparing,
  authorized,
  capturing,
  ready,
  running,
  stopping,
  complete,
  failed,
  cancelled,
  recoveryRequired,
};

inline constexpr std::array<BatchState, 10> kAllBatchStates = {
    BatchState::preparing, BatchState::authorized, BatchState::capturing, BatchState::ready,
    BatchState::running,   BatchState::stopping,   BatchState::complete,  BatchState::failed,
    BatchState::cancelled, BatchState::recoveryRequired,
};

enum class Outcome { success, failed, cancelled, skipped };

inline constexpr std::array<Outcome, 4> kAllOutcomes = {
    Outcome::success, Outcome::failed, Outcome::cancelled, Outcome::skipped};

// How far a failure reaches. It has no text and is never written: `target`
// ends only the failing job, and only in "Parallel" execution; `shared`
// stops the whole batch. Callers that give no scope mean `shared`.
enum class FailureScope { target, shared };

std::string_view text(JobState state);
std::string_view text(BatchState state);
std::string_view text(Outcome outcome);
std::optional<JobState> jobStateFromText(std::string_view text);
std::optional<BatchState> batchStateFromText(std::string_view text);
std::optional<Outcome> outcomeFromText(std::string_view text);

// The state a job settles in for its outcome: success -> complete,
// failed -> failed, cancelled -> cancelled, skipped -> skipped.
JobState terminalState(Outcome outcome);

// complete, failed, cancelled or skipped.
bool isTerminal(JobState state);
// complete, failed or cancelled: the batch has settled.
bool isTerminal(BatchState state);

}  // namespace morve

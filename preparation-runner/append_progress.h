// What Tarrow tells the application of an append while Marnock's append
// mode runs it: Marnock's printed lines (coordinator/append_watch.h) read
// into the "status" reply's live phase and byte counts, and, once Marnock
// said how the append ended, the job's result with its presented result
// ("morve_presented_append_result_v1").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/runner_phase.h"
#include "core/protocol/append_progress_record.h"
#include "core/protocol/runner_messages.h"

namespace morve::runner {

// What the presented result names that Marnock's lines do not carry.
struct AppendReportPlan {
  std::string batchId;      // UUID text
  std::string operationId;  // UUID text
  std::string dcpName;
  std::string target;       // the drive as the user saw it
  std::uint64_t capacity = 0;
  std::string filesystem;   // "EXT2" or "EXT3"
  std::string startedAt;    // RFC 3339, no fraction
  std::string disk;         // the drive's device ("sdb")
};

class AppendProgress {
 public:
  // One machine line of Marnock (append_progress_record.h), without its
  // line feed, as it came at
  // `seconds` on the monotonic clock (now, when left out); other lines are
  // ignored. The time from a phase's start to its retirement is its timing.
  void line(std::string_view text, double seconds);
  void line(std::string_view text);
  // The user asked for the cancel; an append stopped before its commit is
  // then cancelled rather than failed.
  void cancelRequested() { cancelRequested_ = true; }

  // {"phase": ...} with "completedBytes" and "totalBytes" while a phase
  // counts bytes, and "waiting" (what the run waits for, and for how long
  // at most, in Marnock's words) while Marnock's last record was a wait,
  // with the same "wait" told apart: its kind and its seconds.
  RunnerMessages::LiveState live() const;
  // Nothing until Marnock printed APPEND_PASS or APPEND_FAILED.
  std::optional<RunnerMessages::JobResult> result(const AppendReportPlan& plan, const std::string& completedAt) const;

 private:
  runner_phase::Id phase_ = runner_phase::Id::appendReadPreparation;
  std::optional<std::uint64_t> completed_;
  std::optional<std::uint64_t> total_;
  std::map<std::string, std::string> verdicts_;
  std::optional<AppendProgressRecord::Report> report_;
  std::map<std::string, double> phaseStarted_;
  std::map<std::string, double> phaseSeconds_;
  std::optional<bool> passed_;
  std::string reason_;
  std::optional<AppendProgressRecord::Waiting> waiting_;
  bool cancelRequested_ = false;
};

}  // namespace morve::runner

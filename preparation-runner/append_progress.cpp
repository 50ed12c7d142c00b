/*
 * Folds Marnock's printed records into one state and builds both of the application's answers from
 * it. Each call of line() parses one record and updates the phase, byte counts, verdicts, phase
 * times or outcome; live() reads the first two and any wait, while result() reads the rest once an
 * outcome record has set passed_. Lines must be fed in the order they were printed, since later
 * records replace or clear what earlier ones left. The class takes no lock, so its owner must keep
 * calls from overlapping.
 */
#include "preparation-runner/append_progress.h"

#include <cmath>
#include <cstdio>
#include <variant>

#include "core/model/append_phase.h"
#include "platform/clock.h"

namespace morve::runner {

namespace {

using Json = nlohmann::json;

// The phases as the application names them; the copy and the check count
// bytes the application draws as its progress.
runner_phase::Id shownPhase(std::string_view id) {
  const append_phase::Phase* phase = append_phase::byId(id);
  // An id without an entry in the phase table is shown as the cleanup phase, so there is always a
  // phase to show.
  return phase != nullptr ? phase->shown : append_phase::kPhases[append_phase::kCleanup].shown;
}

// Only an explicit verdict counts: a phase with no verdict yet and one recorded as "NOT_RUN" both
// come out as "UNKNOWN", neither passed nor failed.
std::string stageResult(const std::map<std::string, std::string>& verdicts, const std::string& id) {
  const auto found = verdicts.find(id);
  if (found == verdicts.end()) return "UNKNOWN";
  if (found->second == "ACCEPTED") return "PASS";
  if (found->second == "REFUSED") return "FAIL";
  return "UNKNOWN";
}

// A phase's verdict by its number.
std::string stageResult(const std::map<std::string, std::string>& verdicts, int phase) {
  return stageResult(verdicts, std::string(append_phase::idOf(phase)));
}

// Rounds to the nearest second and takes a negative time as zero: 3725.6 becomes 3726 and prints
// as "01:02:06".
std::string elapsed(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds)));
  char text[32];
  // The modulo holds the hours to six digits, so the longest text is 12 characters and fits the
  // buffer.
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600 % 1000000),
                static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
  return text;
}

}  // namespace

void AppendProgress::line(std::string_view text) { line(text, uptimeSeconds()); }

void AppendProgress::line(std::string_view text, double seconds) {
  namespace record = AppendProgressRecord;
  const std::optional<record::Record> said = record::readMachineLine(text);
  // A line that is no record must return before the wait is cleared, or stray output would end a
  // wait that still lasts.
  if (!said) return;
  const auto id = [](int phase) { return std::string(record::phaseName(phase).value_or("")); };
  // A wait is shown until the next record says the run moved on.
  if (const auto* waiting = std::get_if<record::Waiting>(&*said)) {
    waiting_ = *waiting;
    return;
  }
  waiting_.reset();
  if (const auto* started = std::get_if<record::PhaseStarted>(&*said)) {
    phase_ = shownPhase(id(started->phase));
    // The counts belong to the phase before; without the reset the new phase would show them until
    // its own first byte record.
    completed_.reset();
    total_.reset();
    phaseStarted_[id(started->phase)] = seconds;
  } else if (const auto* retired = std::get_if<record::PhaseRetired>(&*said)) {
    const auto began = phaseStarted_.find(id(retired->phase));
    // A retirement whose start was never seen stores no time, and result() then reports that
    // timing as null.
    if (began != phaseStarted_.end()) phaseSeconds_[began->first] = seconds - began->second;
  } else if (const auto* bytes = std::get_if<record::PhaseBytes>(&*said)) {
    // Shown phases are compared, not ids, so phases shown under one name share the counts, and
    // bytes of a phase no longer shown are dropped. A total of zero is passed over, as no progress
    // can be drawn from it.
    if (bytes->total != 0 && shownPhase(id(bytes->phase)) == phase_) completed_ = bytes->completed, total_ = bytes->total;
  } else if (const auto* verdict = std::get_if<record::PhaseVerdict>(&*said)) {
    verdicts_[id(verdict->phase)] = verdict->verdict == record::Verdict::accepted  ? "ACCEPTED"
                                    : verdict->verdict == record::Verdict::refused ? "REFUSED"
                                                                                   : "NOT_RUN";
  } else if (const auto* report = std::get_if<record::Report>(&*said)) {
    report_ = *report;
  } else if (std::holds_alternative<record::Passed>(*said)) {
    passed_ = true;
  } else if (const auto* failed = std::get_if<record::Failed>(&*said)) {
    passed_ = false;
    reason_ = failed->reason;
  }
}

RunnerMessages::LiveState AppendProgress::live() const {
  RunnerMessages::LiveState live = RunnerMessages::LiveState::inPhase(phase_);
  if (waiting_) {
    live.waiting = AppendProgressRecord::waitingWords(*waiting_);
    live.wait = RunnerMessages::LiveWait{.kind = std::string(AppendProgressRecord::waitWord(waiting_->wait)),
                                         .waitedSeconds = waiting_->waited,
                                         .limitSeconds = waiting_->limit};
  }
  if (completed_ && total_) {
    live.completedBytes = completed_;
    live.totalBytes = total_;
  }
  return live;
}

std::optional<RunnerMessages::JobResult> AppendProgress::result(const AppendReportPlan& plan, const std::string& completedAt) const {
  // Unset means still running, which is distinct from false, a failed append.
  if (!passed_) return std::nullopt;
  const AppendProgressRecord::Report told = report_.value_or(AppendProgressRecord::Report{});
  // Stopped before its commit, the drive is as it was.
  const bool cancelled = !*passed_ && cancelRequested_ && told.result == "FAILED_PRE_COMMIT";
  // A cancel request alone does not decide the outcome: an append that passed all the same is
  // "SUCCESS", and one that failed with any result but "FAILED_PRE_COMMIT" stays "FAILED".
  const std::string outcome = *passed_ ? "SUCCESS" : cancelled ? "CANCELLED" : "FAILED";
  const std::uint64_t bytes = told.bytes;
  const std::string verified = stageResult(verdicts_, append_phase::kVerifier);
  // The total is Marnock's own figure, while the phase times below are measured from when its
  // lines arrived, so they need not add up to it.
  Json timings{{"total", report_ ? Json(elapsed(told.seconds)) : Json()}};
  for (const append_phase::Phase& phase : append_phase::kPhases) {
    if (phase.timingKey.empty()) continue;
    const auto measured = phaseSeconds_.find(std::string(phase.id));
    // Null marks a phase that was not measured, as "00:00:00" would read as one that took no time.
    timings[std::string(phase.timingKey)] = measured == phaseSeconds_.end() ? Json() : Json(elapsed(measured->second));
  }
  Json job{{"operationId", plan.operationId},
                 {"dcpNames", {plan.dcpName}},
                 {"target", plan.target},
                 {"capacity", plan.capacity},
                 {"filesystem", plan.filesystem},
                 {"result", outcome},
                 {"formatResult", "NOT_PERFORMED"},
                 {"copyResult", stageResult(verdicts_, append_phase::kWriter)},
                 {"verifyResult", verified},
                 {"copiedBytes", bytes},
                 {"verifiedBytes", verified == "PASS" ? bytes : 0},
                 {"appendDetails",
                  {{"existingMetadataInventory", stageResult(verdicts_, append_phase::kInspector)},
                   {"commit", told.commit == "COMMIT_DURABLE" ? "Durable" : told.commit},
                   {"finalRead", stageResult(verdicts_, append_phase::kFinalRead)},
                   {"hostReturn", told.hostReturn.starts_with("PASS") ? "Complete" : told.hostReturn}}},
                 {"timings", timings},
                 {"timingBasis", "marnock-append"},
                 {"startedAt", plan.startedAt},
                 {"completedAt", completedAt},
                 {"executionPolicy", "Serial"}};
  if (!plan.disk.empty()) job["disk"] = plan.disk;
  // A passed read-back is the verifier's, its digests compared with the
  // source's, as a MORV's.
  if (verified == "PASS") {
    job["verifyDetails"] = {
        {"method", "TARGET_READBACK"}, {"hashComparison", "SOURCE_TARGET_SHA256"}, {"verifiedBytes", bytes}};
  }
  const Json report{{"schema", "morve_presented_append_result_v1"},
                    {"batchId", plan.batchId},
                    {"operation", "APPEND"},
                    {"result", outcome},
                    {"reports", Json::array({job})}};
  RunnerMessages::JobResult result;
  // The job's word for a pass is "COMPLETE" where the report inside it says "SUCCESS"; the other
  // two outcomes share their words.
  result.result = *passed_ ? "COMPLETE" : cancelled ? "CANCELLED" : "FAILED";
  result.resourceRecoveryComplete = true;
  result.recoveryPending = false;
  result.morvReport = report;
  // A failure without a reason falls back on the report's result, which is also how a cancelled
  // append can get its diagnostic.
  if (!*passed_) result.diagnostic = reason_.empty() ? told.result : reason_;
  return result;
}

}  // namespace morve::runner

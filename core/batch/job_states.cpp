/*
 * Keeps one table per enum that pairs each value with its raw text, and searches that table in
 * both directions, so writing and parsing cannot disagree on a spelling. The job and batch
 * predicates then say which states count as settled; every state terminalState returns passes the
 * job's isTerminal.
 */
#include "core/batch/job_states.h"

namespace morve {

namespace {

template <typename Case>
struct Spelling {
  Case value;
  std::string_view text;
};

// A new enumerator needs a row here. Without one, text() returns an empty view for it and no text
// parses to it.
constexpr Spelling<JobState> kJobStates[] = {
    {JobState::queued, "queued"},         {JobState::prepared, "prepared"},
    {JobState::authorized, "authorized"}, {JobState::captured, "captured"},
    {JobState::waiting, "waiting"},       {JobState::active, "active"},
    {JobState::verifying, "verifying"},   {JobState::returning, "returning"},
    {JobState::complete, "complete"},     {JobState::failed, "failed"},
    {JobState::cancelled, "cancelled"},   {JobState::skipped, "skipped"},
    {JobState::recoveryRequired, "recoveryRequired"},
};

constexpr Spelling<BatchState> kBatchStates[] = {
    {BatchState::preparing, "preparing"}, {BatchState::authorized, "authorized"},
    {BatchState::capturing, "capturing"}, {BatchState::ready, "ready"},
    {BatchState::running, "running"},     {BatchState::stopping, "stopping"},
    {BatchState::complete, "complete"},   {BatchState::failed, "failed"},
    {BatchState::cancelled, "cancelled"}, {BatchState::recoveryRequired, "recoveryRequired"},
};

// "failed" and "cancelled" stand in all three tables, so a text alone does not tell its type; the
// caller chooses by the parse function it calls.
constexpr Spelling<Outcome> kOutcomes[] = {
    {Outcome::success, "success"},
    {Outcome::failed, "failed"},
    {Outcome::cancelled, "cancelled"},
    {Outcome::skipped, "skipped"},
};

// The views returned point at string literals and stay valid for the whole run of the program.
template <typename Case, std::size_t N>
std::string_view textIn(const Spelling<Case> (&table)[N], Case value) {
  for (const auto& spelling : table) {
    if (spelling.value == value) return spelling.text;
  }
  return {};
}

// Compares whole texts exactly: "active" finds its job state, while "Active" or "active " gives
// nullopt.
template <typename Case, std::size_t N>
std::optional<Case> caseIn(const Spelling<Case> (&table)[N], std::string_view text) {
  for (const auto& spelling : table) {
    if (spelling.text == text) return spelling.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view text(JobState state) { return textIn(kJobStates, state); }
std::string_view text(BatchState state) { return textIn(kBatchStates, state); }
std::string_view text(Outcome outcome) { return textIn(kOutcomes, outcome); }

std::optional<JobState> jobStateFromText(std::string_view text) { return caseIn(kJobStates, text); }
std::optional<BatchState> batchStateFromText(std::string_view text) { return caseIn(kBatchStates, text); }
std::optional<Outcome> outcomeFromText(std::string_view text) { return caseIn(kOutcomes, text); }

JobState terminalState(Outcome outcome) {
  switch (outcome) {
    case Outcome::success: return JobState::complete;
    case Outcome::failed: return JobState::failed;
    case Outcome::cancelled: return JobState::cancelled;
    case Outcome::skipped: return JobState::skipped;
  }
  // Reached only by a value outside the enumerators; it counts as failed, never as success.
  return JobState::failed;
}

// recoveryRequired is not terminal, and neither is returning: a job in either state still counts
// as open.
bool isTerminal(JobState state) {
  return state == JobState::complete || state == JobState::failed || state == JobState::cancelled ||
         state == JobState::skipped;
}

// stopping and recoveryRequired leave the batch unsettled. There is no skipped here, as only jobs
// have that state.
bool isTerminal(BatchState state) {
  return state == BatchState::complete || state == BatchState::failed || state == BatchState::cancelled;
}

}  // namespace morve

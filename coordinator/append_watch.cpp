// Reading the append run's result lines and printing its progress and its
// final report.
#include "coordinator/append_watch.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "coordinator/printed_text.h"
#include "core/append/inspection_refusal.h"
#include "core/model/append_phase.h"
#include "core/model/guest_silence.h"
#include "core/protocol/append_client_end.h"
#include "core/protocol/client_result_line.h"
#include "platform/clock.h"
#include "platform/json_fields.h"

namespace morve::coordinator {

namespace {

namespace record = AppendProgressRecord;

constexpr int kPhaseCount = append_phase::kCount;
// The phases every completed append ran; CLEANUP runs only after a stop.
constexpr int kRunPhases = append_phase::kRunCount;
constexpr int kCommitPhase = append_phase::kCommit;
constexpr int kCleanupPhase = append_phase::kCleanup;

std::string_view idOf(std::size_t index) { return append_phase::kPhases.at(index).id; }

namespace clientLine = ClientResultLine;

// The client's request line is at most this long.
constexpr std::size_t kActivationRequestBytes = 4096;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<int> phaseIndex(std::string_view text) {
  const std::optional<std::uint64_t> value = number(text);
  if (!value || *value >= static_cast<std::uint64_t>(kPhaseCount)) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::string inspectionFailureWords(std::string_view reason) {
  const std::optional<std::string> words = morve::inspectionFailureWords(reason);
  return words ? *words : "the machine refused it (" + printable(reason) + ")";
}

namespace {

// What the daemon recorded as the cause, in words: its refusal of what the
// drive holds (in the words of Marnock's own refusals, and the inspection
// the daemon judged then counts as refused), or the inspecting machine's own
// reason.
struct DaemonCause {
  std::string words;
  bool inspectionRefused = false;
};

DaemonCause causeOf(const Json& report) {
  const auto diagnostics = report.find("diagnostics");
  if (diagnostics == report.end() || !diagnostics->is_array()) return {};
  static const std::string kGuestFail = std::string(idOf(append_phase::kInspector)) + "_GUEST_FAIL=";
  bool inspectorFailed = false;
  for (const Json& each : *diagnostics) {
    if (each == "APPEND_COLLISION_REJECT") {
      return {" (APPEND_ALREADY_ON_TARGET): the daemon read the drive and found this DCP, or an entry of its folder's "
              "name, already on it; nothing was written",
              true};
    }
    if (each == "APPEND_CAPACITY_REJECT") {
      return {" (APPEND_DOES_NOT_FIT): the daemon read the drive and the DCP does not fit its free space; nothing was "
              "written",
              true};
    }
    if (!each.is_string()) continue;
    const std::string& text = each.get_ref<const std::string&>();
    if (text.starts_with(kGuestFail)) {
      return {": the drive's inspection failed: " +
                  inspectionFailureWords(std::string_view(text).substr(kGuestFail.size())) + "; nothing was written",
              true};
    }
    if (text == std::string(idOf(append_phase::kInspector)) + "_FAILED") inspectorFailed = true;
  }
  if (inspectorFailed) return {": the drive's inspection failed; nothing was written", true};
  return {};
}

bool diagnosed(const Json& report, std::string_view code) {
  const auto diagnostics = report.find("diagnostics");
  if (diagnostics == report.end() || !diagnostics->is_array()) return false;
  return std::any_of(diagnostics->begin(), diagnostics->end(), [&](const Json& each) { return each == code; });
}

// What a result other than COMPLETE means for the drive, and what the user
// checks: the words must match what the drive holds.
std::string meaningOf(std::string_view result, const Json& report) {
  if (result == "COMMITTED_CLEANUP_FAILED" && diagnosed(report, "FINAL_READ_FAILED")) {
    return ": the new DCP was committed durably to the drive and is on it; the final read of the drive failed";
  }
  if (result == "UNCERTAIN_COMMIT") {
    return ": the commit began and its durability was not proven, so the new DCP may be on the drive whole or "
           "not at all; inspect the drive with the read inspector before using it or appending to it";
  }
  if (result == "COMMITTED_CLEANUP_FAILED") {
    return ": the new DCP was committed durably to the drive; a step after the commit was not accepted";
  }
  if (result == "COMMITTED_RETURN_FAILED") {
    return ": the new DCP was committed durably to the drive; the drive's return to the host was not proven";
  }
  return {};
}

// Why a folder named as an earlier append's unfinished copy was not proven
// that copy, from the bring-back's own reason, and what the drive's owner
// does about it.
struct StageRefusal {
  std::string_view why;
  std::string_view remedy;
};

std::optional<StageRefusal> stageRefusalWords(std::string_view reason) {
  // A folder someone else made is theirs to move off the drive (moved
  // elsewhere on it, it would read as an unfinished DCP); a folder of
  // root's, which a person cannot remove, gets back the name it had.
  constexpr std::string_view kMoveOff = "move that folder off the drive, or remove it, before appending to it";
  constexpr std::string_view kAskRoot =
      "that folder is root's: give it back the name it had, or have it removed with root's rights, before "
      "appending to it";
  static const std::map<std::string_view, StageRefusal> kWords = {
      {"STAGE_RECORD_MISSING", {"holds no record of that append (an empty folder included)", kAskRoot}},
      {"STAGE_RECORD_UNREADABLE", {"holds a record that cannot be read as the product writes it", kAskRoot}},
      {"STAGE_RECORD_OTHER_OPERATION", {"holds the record of another append", kAskRoot}},
      {"STAGE_RECORD_OTHER_FILESYSTEM", {"holds the record of another drive's file system", kAskRoot}},
      {"STAGE_ENTRY_UNLISTED", {"holds an entry that append never put there", kAskRoot}},
      {"STAGE_ENTRY_LINKED", {"holds a file that is also linked from outside it", kAskRoot}},
      {"STAGE_ENTRY_NOT_PLAIN", {"holds a link or a special file", kAskRoot}},
      {"STAGE_FOREIGN",
       {"is not a folder the product made (not root's, or not of the mode the product gives it)", kMoveOff}},
      {"STAGE_RECORD_FOREIGN", {"holds a record the product did not write (not root's with mode 0600)", kAskRoot}},
      {"STAGE_RECORD_OTHER_STAGE", {"is not the folder its record was written in", kAskRoot}},
      {"STAGE_ENTRY_FOREIGN",
       {"holds an entry the product did not make (not root's, or not of the product's modes)", kAskRoot}},
      {"STAGE_FOLDER_LINKED", {"holds a folder that is linked a second time", kAskRoot}},
      {"STAGE_NOT_A_FOLDER", {"is no folder", kMoveOff}},
      {"STAGE_UNREADABLE", {"could not be read through", kAskRoot}},
      {"STAGE_COMMIT_BEGUN",
       {"is a whole copy whose commit had begun (that append's record lies beside it) and may be the DCP that "
        "append published, renamed to that name",
        "give that folder back the name of the DCP it holds (its ASSETMAP names it), or move it off the drive, "
        "before appending to it"}},
  };
  const auto found = kWords.find(reason);
  if (found == kWords.end()) return std::nullopt;
  return found->second;
}

// A bring-back that failed: what it did, and why, when its machine said.
std::string recoveryRefusedWords(const Json& report) {
  static const std::string kGuestFail = std::string(idOf(kCleanupPhase)) + "_GUEST_FAIL=";
  const auto diagnostics = report.find("diagnostics");
  if (diagnostics != report.end() && diagnostics->is_array()) {
    for (const Json& each : *diagnostics) {
      if (!each.is_string() || !each.get_ref<const std::string&>().starts_with(kGuestFail)) continue;
      const std::string_view reason = std::string_view(each.get_ref<const std::string&>()).substr(kGuestFail.size());
      if (const std::optional<StageRefusal> refusal = stageRefusalWords(reason)) {
        return "; the drive could not be brought back from the earlier append that did not finish: the folder named "
               "as its unfinished copy " +
               std::string(refusal->why) +
               ", so it is not provably that copy and nothing was removed; the drive was not read (" +
               std::string(refusal->remedy) + ")";
      }
    }
  }
  return "; the drive could not be brought back from the earlier append that did not finish, so it was not read";
}

// What the cleanup after the stop did to the drive, in a sentence.
std::string recoveryOf(std::string_view result, const Json& report) {
  // No cleanup reaches a drive that is gone, whatever the staging says. An
  // uncertain commit's words already ask for the inspection.
  if (diagnosed(report, "HOST_RETURN_TARGET_VANISHED")) {
    return std::string("; the drive was pulled out before it was given back: plug it in again") +
           (result == "UNCERTAIN_COMMIT" ? "" : " and inspect it with the read inspector before using it or appending "
                                                "to it");
  }
  const auto staging = report.find("staging");
  if (staging == report.end() || !staging->is_object()) return {};
  const std::string cleanup = jsonText(*staging, "cleanup").value_or("");
  if (cleanup == "PASS_OPERATION_STAGE_REMOVED" && jsonTextIs(*staging, "journal", "REPLAYED_BY_CLEANUP")) {
    return "; the drive was brought back: its journal was replayed, the unfinished copy removed, and everything it "
           "held before is unchanged";
  }
  if (cleanup == "PASS_OPERATION_STAGE_REMOVED") return "; the unfinished copy was removed from the drive";
  if (jsonTextIs(*staging, "recovery", "FAILED_RETAIN_FOR_RECOVERY")) return recoveryRefusedWords(report);
  if (cleanup == "FAILED_RETAIN_FOR_RECOVERY" && result.starts_with("COMMITTED_")) {
    // The durable commit renamed the whole stage into the published DCP.
    return "; no unfinished copy is left on the drive: the commit moved the whole copy into place";
  }
  if (cleanup == "FAILED_RETAIN_FOR_RECOVERY" && result == "UNCERTAIN_COMMIT") {
    return "; the next append onto this drive brings it back first: it keeps the new DCP if the commit reached the "
           "drive, and removes the unfinished copy if it did not";
  }
  if (cleanup == "FAILED_RETAIN_FOR_RECOVERY") {
    return "; the unfinished copy could not be removed from the drive: the next append onto it brings it back first "
           "(or inspect it with the read inspector)";
  }
  return {};
}

std::string listed(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + printable(id);
  return text;
}

// A folder of an earlier stage's name on a drive whose file system that
// append never wrote: found, and left alone as someone's own.
std::string leftAloneWords(const record::Recovered& recovered) {
  if (recovered.leftAlone.empty()) return {};
  const bool one = recovered.leftAlone.size() == 1;
  return std::string(one ? "a folder named as the unfinished copy of " : "folders named as the unfinished copies of ") +
         (recovered.earlier.size() == 1 ? std::string("that append") : listed(recovered.leftAlone)) +
         (one ? " was found on this drive and left alone: " : " were found on this drive and left alone: ") +
         "this drive's file system is not the one " + (one ? "that append" : "they") + " wrote, so " +
         (one ? "it is someone's own folder" : "they are someone's own folders") + "; ";
}

// What the cleanup before the inspector did to the drive. An earlier append
// whose commit the journal replay finished left its DCP published: that one
// is kept, and said so, since its own run could not say it got there.
std::string recoveredWords(const record::Recovered& recovered) {
  const bool one = recovered.earlier.size() == 1;
  // Not one of them is on this drive (their stages were never here, or the
  // drive's file system is another one than they wrote): nothing was done.
  if (!recovered.journalReplayed && recovered.kept.empty() && !recovered.earlier.empty() &&
      recovered.notFound.size() == recovered.earlier.size()) {
    return "APPEND: before reading the drive, it was checked for " +
           std::string(one ? "an earlier append that did not finish (" : "earlier appends that did not finish (") +
           listed(recovered.earlier) + "): no unfinished copy of " + (one ? "it" : "them") + " is on this drive" +
           (recovered.leftAlone.empty() ? ", so " : "; " + leftAloneWords(recovered)) +
           "nothing was removed and the drive is unchanged; the append goes on";
  }
  const std::string head =
      "APPEND: before reading the drive, it was brought back from " +
      std::string(one ? "an earlier append that did not finish (" : "earlier appends that did not finish (") +
      listed(recovered.earlier) + "): ";
  if (recovered.kept.empty() && recovered.notFound.empty()) {
    return head +
           (recovered.journalReplayed ? "its journal was replayed, the unfinished copy removed"
                                      : "the unfinished copy was removed") +
           ", and everything it held is unchanged; the append goes on";
  }
  const auto among = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<std::string> removed;
  for (const std::string& id : recovered.earlier) {
    if (!among(recovered.kept, id) && !among(recovered.notFound, id)) removed.push_back(id);
  }
  std::vector<std::string> clauses;
  if (recovered.journalReplayed && recovered.kept.empty()) clauses.push_back("its journal was replayed");
  if (!recovered.kept.empty()) {
    clauses.push_back("its journal was replayed, which finished the commit" +
                      std::string(recovered.kept.size() == 1 ? " of " : "s of ") +
                      (one ? "that append" : listed(recovered.kept)) +
                      (recovered.kept.size() == 1 ? ": its new DCP is on the drive and was kept"
                                                  : ": their new DCPs are on the drive and were kept"));
  }
  if (!removed.empty()) {
    clauses.push_back(removed.size() == 1 ? "the unfinished copy" + (one ? "" : " of " + listed(removed)) + " was removed"
                                          : "the unfinished copies of " + listed(removed) + " were removed");
  }
  if (!recovered.notFound.empty()) {
    const std::string leftAlone = leftAloneWords(recovered);
    clauses.push_back("no unfinished copy of " + (one ? std::string("it") : listed(recovered.notFound)) +
                      " is on this drive" + (leftAlone.empty() ? ", so " : "; " + leftAlone) + "nothing of " +
                      (recovered.notFound.size() == 1 ? "it" : "them") + " was removed");
  }
  std::string words = head;
  for (const std::string& clause : clauses) words += (&clause == &clauses.front() ? "" : "; ") + clause;
  return words + "; everything else the drive held is unchanged; the append goes on";
}

// Each phase's verdict from the report's consumer records: accepted when
// its last record was. A cleanup that came first brought back earlier
// appends and is no verdict of this one's.
std::array<std::optional<bool>, append_phase::kCount> verdictsOf(const Json& report) {
  std::array<std::optional<bool>, append_phase::kCount> verdicts{};
  const auto consumers = report.find("consumers");
  if (consumers == report.end() || !consumers->is_array()) return verdicts;
  for (const Json& consumer : *consumers) {
    if (!consumer.is_object()) continue;
    if (&consumer == &consumers->front() && jsonTextIs(consumer, "phase", idOf(kCleanupPhase))) continue;
    const std::optional<int> index = append_phase::numberOf(jsonText(consumer, "phase").value_or(""));
    if (!index) continue;
    verdicts[static_cast<std::size_t>(*index)] = jsonFlagIs(consumer, "accepted", true);
  }
  return verdicts;
}

std::string stageWords(std::string_view stage) {
  if (stage == "AUTHORIZING") return "asking for the drive's authorization";
  if (stage == "PREPARING") return "preparing the drive";
  if (stage == "HOST_RETURNING") return "giving the drive back to this computer";
  if (stage == "CANCELLING") return "cancelling";
  return "stage " + printable(stage);
}

// Why the client ended without a report, in words.
std::string endCauseWords(std::string_view cause) {
  if (cause == AppendClientEnd::kJournalIoFailure) {
    return "the daemon could not write the append's state (JOURNAL_IO_FAILURE)";
  }
  if (cause == AppendClientEnd::kDaemonLost) {
    return "the daemon was lost during the append (DAEMON_LOST: it was killed or crashed)";
  }
  return printable(cause);
}

std::string resultWords(std::string_view result, std::string_view cause) {
  if ((result.empty() || result == "NONE") && !cause.empty()) return "no result: " + endCauseWords(cause);
  if (result == "COMPLETE") return "complete";
  if (result == "FAILED_PRE_COMMIT") return "stopped before its commit: the drive holds what it held before";
  if (result == "UNCERTAIN_COMMIT") return "uncertain whether the commit took: check the drive";
  if (result == "COMMITTED_CLEANUP_FAILED") return "committed: the new DCP is on the drive; a later step failed";
  if (result == "COMMITTED_RETURN_FAILED") {
    return "committed: the new DCP is on the drive; its return to this computer was not proven";
  }
  if (result.empty() || result == "NONE") return "no result from the runtime client";
  return printable(result);
}

// The bytes an append's copy counted are those handed to the drive's
// writer, which the drive may not all have taken before a lost daemon, a
// pull or a stall: they are written only once the read-back proved them,
// as every commit was.
std::string bytesWords(std::string_view result, std::uint64_t bytes) {
  const bool proven = result == "COMPLETE" || result.starts_with("COMMITTED_");
  return mebibytesText(bytes) + (proven ? " written" : " sent to the drive (how much of it the drive took is not known)");
}

std::string commitWords(std::string_view commit) {
  if (commit == "COMMIT_DURABLE") return "the commit is on the drive";
  if (commit.empty()) return "no commit";
  return "commit " + printable(commit);
}

std::string hostReturnWords(std::string_view hostReturn) {
  if (hostReturn.starts_with("PASS")) return "the drive was given back";
  if (hostReturn.empty()) return "the drive's return not reported";
  return "the drive's return: " + printable(hostReturn);
}

std::string secondsText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", value);
  return text;
}

std::string stepOf(int phase, bool beforeTheRun) {
  const std::size_t index = static_cast<std::size_t>(phase);
  if (beforeTheRun) return "APPEND before the run, bringing the drive back from an earlier append";
  if (phase < kRunPhases) {
    return "APPEND step " + std::to_string(phase + 1) + " of " + std::to_string(kRunPhases) + ", " +
           std::string(append_phase::kPhases.at(index).words);
  }
  return "APPEND after the stop, " + std::string(append_phase::kPhases.at(index).words);
}

std::string verdictWords(record::Verdict verdict) {
  switch (verdict) {
    case record::Verdict::accepted: return "accepted";
    case record::Verdict::refused: return "REFUSED";
    case record::Verdict::notRun: break;
  }
  return "not run";
}

}  // namespace

std::optional<std::string_view> appendPhaseId(int index) {
  const append_phase::Phase* phase = append_phase::byNumber(index);
  if (phase == nullptr) return std::nullopt;
  return phase->id;
}

AppendWatch::AppendWatch(std::string operation, std::ostream& out, Form form)
    : operation_(std::move(operation)), out_(out), form_(form) {}

void AppendWatch::emit(const AppendProgressRecord::Record& said) {
  if (form_ == Form::machine) {
    out_ << record::machineLine(said) << '\n' << std::flush;
    lastSaid_ = uptimeSeconds();
    return;
  }
  const std::optional<std::string> sentence = personLine(said);
  if (!sentence) return;
  out_ << *sentence << '\n' << std::flush;
  lastSaid_ = uptimeSeconds();
}

void AppendWatch::cancelRequested() {
  if (running_ >= 0) phaseStopped_ = true;
  emit(record::CancelRequested{operation_});
}

// The same records in sentences: one line a stage and a phase, progress at
// most every ten seconds with its rate and time left, and the verdict.
std::optional<std::string> AppendWatch::personLine(const AppendProgressRecord::Record& said) {
  const double now = uptimeSeconds();
  if (const auto* stage = std::get_if<record::Stage>(&said)) return "APPEND: " + stageWords(stage->stage);
  if (const auto* started = std::get_if<record::PhaseStarted>(&said)) {
    phaseStartedAt_ = now;
    phaseStartBytes_.reset();
    // The first sample shows at once, the next ten seconds later.
    progressShownAt_ = now - 10;
    return stepOf(started->phase, started->phase == kCleanupPhase && !runBegan_) + ": started";
  }
  if (const auto* bytes = std::get_if<record::PhaseBytes>(&said)) {
    if (!phaseStartBytes_) {
      phaseStartBytes_ = bytes->completed;
      phaseBytesStartedAt_ = now;
    }
    const bool complete = bytes->completed == bytes->total;
    if (bytes->total == 0 || (!complete && now - progressShownAt_ < 10)) return std::nullopt;
    progressShownAt_ = now;
    const std::string what = bytes->phase == 1 ? "copied" : bytes->phase == 2 ? "read back" : "done";
    // No rate and no time left from a sample taken long before now (the
    // copy may have stopped since): only what it had done then.
    const ProgressSoFar sofar =
        sampleStale_ ? ProgressSoFar{}
                     : ProgressSoFar{.bytes = bytes->completed - std::min(bytes->completed, *phaseStartBytes_),
                                     .seconds = now - phaseBytesStartedAt_};
    return stepOf(bytes->phase, false) + ": " + progressText(what, bytes->completed, bytes->total, sofar);
  }
  if (const auto* retired = std::get_if<record::PhaseRetired>(&said)) {
    // Done only when the run is known to have gone on from it; a phase whose
    // machine was stopped, killed or failed only ended.
    return stepOf(retired->phase, retired->phase == kCleanupPhase && !runBegan_) +
           (retiredFinished_ ? ": done in " + secondsText(now - phaseStartedAt_)
                             : ": ended after " + secondsText(now - phaseStartedAt_) + " (what it did is said below)");
  }
  if (const auto* verdict = std::get_if<record::PhaseVerdict>(&said)) {
    return "  " + std::string(append_phase::kPhases.at(static_cast<std::size_t>(verdict->phase)).words) + ": " +
           verdictWords(verdict->verdict);
  }
  if (std::holds_alternative<record::CancelRequested>(said)) {
    return "APPEND: interrupted; cancelling the append (a second interrupt stops it at once)";
  }
  if (std::holds_alternative<record::CancelRejected>(said)) {
    return "APPEND: the cancel was not taken: the append is past the point where it can stop, and runs to its end";
  }
  if (std::holds_alternative<record::ActivationAcknowledged>(said)) return std::nullopt;
  if (const auto* recovered = std::get_if<record::Recovered>(&said)) return recoveredWords(*recovered);
  if (const auto* waiting = std::get_if<record::Waiting>(&said)) {
    const bool ofPhase = waiting->wait == record::Wait::phase || waiting->wait == record::Wait::copyStalled;
    return (ofPhase && running_ >= 0 ? stepOf(running_, running_ == kCleanupPhase && !runBegan_) : std::string("APPEND")) +
           ": " + record::waitingWords(*waiting);
  }
  if (const auto* report = std::get_if<record::Report>(&said)) {
    return "APPEND report: " + resultWords(report->result, report->cause) + "; " + bytesWords(report->result, report->bytes) + " in " +
           secondsText(report->seconds) + "; " + commitWords(report->commit) + "; " + hostReturnWords(report->hostReturn);
  }
  if (std::holds_alternative<record::Passed>(said)) {
    return "APPEND passed: the DCP was added to the drive, read back and published; nothing else on it changed";
  }
  const auto& failed = std::get<record::Failed>(said);
  return "APPEND FAILED: " + printable(failed.reason);
}

void AppendWatch::line(std::string_view text) {
  if (const std::optional<std::string_view> json = clientLine::appendTerminalJson(text)) return terminal(*json);
  if (const std::optional<AppendClientEnd> end = AppendClientEnd::read(text)) {
    if (end->operation == operation_) endCause_ = end->cause;
    return;
  }
  if (const std::optional<AppendClientWait> wait = AppendClientWait::read(text)) {
    if (wait->operation != operation_) return;
    if (wait->waiting.wait == record::Wait::machineEnd && running_ >= 0) phaseStopped_ = true;
    emit(wait->waiting);
    return;
  }
  if (const std::optional<AppendClientRecovered> recovered = AppendClientRecovered::read(text)) {
    if (recovered->operation != operation_) return;
    // The bring-back's own line says what it did.
    if (running_ >= 0) retire(running_, true);
    emit(record::Recovered{recovered->earlier, recovered->journalReplayed, recovered->kept, recovered->notFound,
                           recovered->leftAlone});
    return;
  }
  if (const std::optional<std::string_view> json = clientLine::activationRequestJson(text)) {
    return activationRequest(*json);
  }
  const std::optional<clientLine::Fields> fields = clientLine::Fields::of(text);
  if (!fields || !fields->ofOperation(operation_)) return;
  if (text.starts_with(std::string(clientLine::kPhaseStartWord) + " ")) {
    const std::string* phase = fields->find(clientLine::kPhaseKey);
    if (phase == nullptr) return;
    if (const std::optional<int> index = phaseIndex(*phase)) phaseStarted(*index);
    return;
  }
  if (text.starts_with(std::string(clientLine::kProgressKey) + "=")) return progress(*fields);
  // The run goes on: the user must know their cancel did not stop it.
  if (text.starts_with(std::string(clientLine::kCancelRejectedKey) + "=1 ")) {
    emit(record::CancelRejected{operation_});
    return;
  }
  if (text.starts_with(std::string(clientLine::kActivationAckWord) + " ")) {
    emit(record::ActivationAcknowledged{operation_});
    return;
  }
  const std::string* stageName = fields->find(clientLine::kStageKey);
  if (text.starts_with(std::string(clientLine::kStageKey) + "=") && stageName != nullptr &&
      !fields->contains(clientLine::kPhaseKey)) {
    stage(*stageName);
  }
}

// The application that started the run answers the request by handing the
// client the foreground; only a request of this run's operation is passed
// on, as the one compact line of JSON it is.
void AppendWatch::activationRequest(std::string_view json) {
  if (json.size() > kActivationRequestBytes) return;
  const std::optional<Json> request = parseJsonStrict(json);
  if (!request || !request->is_object() || jsonText(*request, "operationId").value_or("") != operation_) return;
  // Only the application that started the run can answer it.
  if (form_ == Form::machine) {
    out_ << clientLine::activationRequest(request->dump(-1, ' ', true)) << '\n' << std::flush;
  }
}

void AppendWatch::stage(std::string_view name) {
  if (name == "CANCELLING" && running_ >= 0) phaseStopped_ = true;
  // The last phase has retired once the drive goes back to the host; only
  // the last of the five, unstopped, is known to have finished then.
  if (name == "HOST_RETURNING" && running_ >= 0) retire(running_, running_ == kRunPhases - 1 && !phaseStopped_);
  emit(record::Stage{std::string(name)});
}

void AppendWatch::phaseStarted(int index) {
  // The client starts a phase only once the broker retired the one before,
  // accepted: the next of the five in order proves the one before finished.
  if (running_ >= 0 && running_ != index) retire(running_, index == running_ + 1 && index < kRunPhases);
  running_ = index;
  phaseStopped_ = false;
  if (index == kCommitPhase) commitBegan_ = true;
  if (index == append_phase::kWriter) writerBegan_ = true;
  shownBytes_ = 0;
  lastNews_ = uptimeSeconds();
  phaseBeganAt_ = lastNews_;
  stallSaid_ = false;
  emit(record::PhaseStarted{index});
  // A cleanup before the run began is the earlier appends' recovery.
  if (index < kRunPhases) runBegan_ = true;
}

void AppendWatch::progress(const ClientResultLine::Fields& fields) {
  const std::string* phase = fields.find(clientLine::kPhaseKey);
  if (phase == nullptr) return;
  const std::optional<int> index = phaseIndex(*phase);
  const std::optional<std::uint64_t> done = fields.number(clientLine::kCompletedKey);
  const std::optional<std::uint64_t> all = fields.number(clientLine::kTotalKey);
  if (!index || *index != running_ || !done || !all || *done > *all || (*done <= shownBytes_ && *done != 0)) return;
  shownBytes_ = *done;
  if (*index == append_phase::kWriter) copiedBytes_ = std::max(copiedBytes_, *done);
  const double now = uptimeSeconds();
  // The daemon took the sample `elapsed_seconds` into the phase. The copy's
  // stall counts from when the machine moved, not from when its sample
  // came (a sample that came late does not start it again); a sample taken
  // more than ten seconds before it came, or one that came into a stall the
  // run had said, is stale: its pace says nothing of now.
  const std::string* taken = fields.find("elapsed_seconds");
  char* end = nullptr;
  const double elapsed = taken != nullptr ? std::strtod(taken->c_str(), &end) : 0;
  const bool read =
      taken != nullptr && !taken->empty() && end == taken->c_str() + taken->size() && std::isfinite(elapsed);
  const double takenAt = read ? std::min(now, phaseBeganAt_ + elapsed) : now;
  sampleStale_ = now - takenAt > kStaleSampleSeconds || stallSaid_;
  lastNews_ = std::max(lastNews_, takenAt);
  stallSaid_ = false;
  emit(record::PhaseBytes{*index, *done, *all});
  sampleStale_ = false;
}

void AppendWatch::retire(int index, bool finished) {
  retiredFinished_ = finished;
  emit(record::PhaseRetired{index});
  running_ = -1;
}

void AppendWatch::terminal(std::string_view json) {
  const std::optional<Json> report = parseJsonStrict(json);
  if (!report || !report->is_object()) {
    malformedReport_ = true;
    return;
  }
  const auto binding = report->find("binding");
  if (binding == report->end() || !binding->is_object() || jsonText(*binding, "operationId").value_or("") != operation_) {
    malformedReport_ = true;
    return;
  }
  report_ = *report;
}

// What the drive may hold once the daemon was lost: nothing new before the
// copy began; once the writer said bytes copied, a hidden unfinished copy,
// which the daemon keeps on record for the next append to remove.
std::string AppendWatch::whatALostDaemonLeft() const {
  const std::string sealed = "; the daemon seals this append when it starts again";
  if (!runBegan_ && running_ == kCleanupPhase) {
    return ": the drive was being brought back from an earlier append" + sealed +
           ", and the next append onto this drive brings it back first";
  }
  if (!writerBegan_) return ": nothing was written to the drive" + sealed;
  if (commitBegan_) return sealed + ", and the next append onto this drive brings it back first";
  // The writer had begun but said no byte of the DCP copied: at most its
  // empty hidden folder was made.
  if (copiedBytes_ == 0) {
    return ": the copy had only begun: no byte of the new DCP was written, though its empty hidden folder may be on "
           "the drive; what the drive held before is unchanged" +
           sealed + ", and the next append onto this drive brings it back first (that folder removed)";
  }
  return ": the copy had begun, so an unfinished copy of the new DCP may be hidden on the drive, whose journal may "
         "need replaying; what the drive held before is unchanged" +
         sealed + ", and the next append onto this drive brings it back first (the unfinished copy removed)";
}

void AppendWatch::tick() {
  if (running_ < 0) return;
  const double now = uptimeSeconds();
  if (now - lastSaid_ < kWaitingEverySeconds) return;
  const double quiet = std::max(0.0, now - lastNews_);
  const bool stalled = shownBytes_ != 0 && quiet >= kWaitingEverySeconds;
  const std::uint64_t limit = guestSilenceBoundSeconds();
  // At its limit the carrier stops the silent machine.
  if (quiet >= static_cast<double>(limit)) phaseStopped_ = true;
  stallSaid_ = stallSaid_ || stalled;
  emit(record::Waiting{.wait = stalled ? record::Wait::copyStalled : record::Wait::phase,
                       .waited = static_cast<std::uint64_t>(quiet),
                       .limit = limit});
}

std::string AppendWatch::failureReason(const ExitStatus& status) const {
  if (!report_) {
    const std::string reason =
        std::string(malformedReport_    ? "the client's terminal report is unreadable or of another operation"
         : endCause_.empty() ? "the client gave no terminal report (" + describe(status) + ")"
                             : endCauseWords(endCause_) + ", so it recorded nothing more of the append and the client "
                                                          "gave no terminal report (" + describe(status) + ")") +
        (commitBegan_ ? " after the commit began: the new DCP may be on the drive; inspect the drive with the read "
                        "inspector before using it or appending to it"
                      : "");
    return endCause_ == AppendClientEnd::kDaemonLost ? reason + whatALostDaemonLeft() : reason;
  }
  const std::string result = jsonText(*report_, "finalResult").value_or("");
  if (result != "COMPLETE") {
    return "the append ended " + (result.empty() ? std::string("without a result") : result) +
           causeOf(*report_).words + meaningOf(result, *report_) + recoveryOf(result, *report_);
  }
  if (!status.succeeded()) return "the client ended with " + describe(status);
  return "a phase was not accepted";
}

bool AppendWatch::finish(const ExitStatus& status, double seconds) {
  const Json report = report_.value_or(Json::object());
  std::array<std::optional<bool>, append_phase::kCount> verdicts = verdictsOf(report);
  // The daemon judges what the inspector read after its machine passed: a
  // refusal then is the inspection's, never an accepted one.
  if (causeOf(report).inspectionRefused && verdicts[0].has_value()) verdicts[0] = false;
  bool allAccepted = true;
  for (std::size_t index = 0; index < verdicts.size(); ++index) {
    const bool run = index < kRunPhases || verdicts[index].has_value();
    if (!run) continue;
    const record::Verdict verdict = !verdicts[index]   ? record::Verdict::notRun
                                    : *verdicts[index] ? record::Verdict::accepted
                                                       : record::Verdict::refused;
    if (index < kRunPhases) allAccepted = allAccepted && verdicts[index].value_or(false);
    emit(record::PhaseVerdict{static_cast<int>(index), verdict});
  }
  const std::string result = jsonText(report, "finalResult").value_or("");
  emit(record::Report{.result = result.empty() ? "NONE" : result,
                      .bytes = std::max(jsonUnsigned(report, "bytesWritten").value_or(0), copiedBytes_),
                      .seconds = seconds,
                      .commit = jsonText(report, "commitState").value_or(""),
                      .hostReturn = jsonText(report, "hostReturn").value_or(""),
                      .cause = report_ ? std::string() : endCause_});
  const bool completed = status.succeeded() && report_ && result == "COMPLETE" && allAccepted;
  if (completed) {
    emit(record::Passed{operation_});
  } else {
    emit(record::Failed{operation_, failureReason(status)});
  }
  return completed;
}

}  // namespace morve::coordinator

/*
 * Turns the runner's target rows into bounded progress values and merges them, reply by reply,
 * into one row per target serial. observe sends each JSON row through fromJson and fromRecord,
 * then checks it against the selection, the scope and the rows already held. A row that breaks a
 * rule ends in refuse, which throws, while an outdated one is merely skipped. The gate's members
 * change only after the last check. The display helpers and the batch summary are worked out from
 * such rows without changing them.
 */
#include "app/model/target_progress.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "app/model/runner_json.h"
#include "core/model/runner_phase.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// Compared with states that fromRecord has put in upper case, so entries must be upper case too.
const std::set<std::string> kTerminalStates = {"COMPLETE", "CANCELLED", "FAILED", "SKIPPED"};

// Each failed check throws the same code, so a caller cannot tell from it which check failed.
[[noreturn]] void refuse() { throw BindingRefusal("PARALLEL_SNAPSHOT_BINDING"); }

// The limit counts bytes, not characters. The argument itself is returned, so a check can sit
// inside an assignment.
const std::string& bounded(const std::string& value, std::size_t largest, bool nonEmpty) {
  if (value.size() > largest || (nonEmpty && value.empty())) refuse();
  return value;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The first `count` characters (code points) of UTF-8 `text`.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls where the
    // next character begins, so none is split: one character of "éa" returns both bytes of "é".
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, at);
      ++characters;
    }
  }
  return text;
}

// Beyond the phase, this asks for both counts, a total above zero and no more completed than
// total, which lets fraction divide and stay within 0 to 1.
bool countsConsistent(const CanonicalTargetProgress& row) {
  using runner_phase::Id;
  return (runner_phase::is(row.phase, Id::copying) || runner_phase::is(row.phase, Id::verifying)) &&
         row.completedBytes && row.totalBytes && *row.totalBytes != 0 && *row.completedBytes <= *row.totalBytes;
}

}  // namespace

CanonicalTargetProgress CanonicalTargetProgress::fromJson(const nlohmann::json& row) {
  const std::optional<RunnerMessages::TargetRow> record = RunnerMessages::TargetRow::readLenient(row);
  if (!record) refuse();
  return fromRecord(*record);
}

CanonicalTargetProgress CanonicalTargetProgress::fromRecord(const RunnerMessages::TargetRow& row) {
  CanonicalTargetProgress progress;
  // Each binding field must hold 1 to 256 bytes; phase and state below may be empty.
  for (const auto key : bindingFields) progress.binding[std::string(key)] = bounded(row.binding.at(std::string(key)), 256, true);
  if (row.serialSHA256.size() != 64) refuse();
  progress.serialSHA256 = row.serialSHA256;
  progress.sequence = row.sequence;
  progress.phase = bounded(row.phase, 128, false);
  progress.state = upper(bounded(row.state, 128, false));
  progress.resourceRecoveryComplete = row.resourceRecoveryComplete;
  progress.completedBytes = row.completedBytes;
  progress.totalBytes = row.totalBytes;
  // An estimate outside 0 to 2147483647 is left out and the row still admitted, as with an
  // unusable report path further down.
  if (const auto remaining = row.estimatedRemainingSeconds;
      remaining && *remaining >= 0 && *remaining <= std::numeric_limits<std::int32_t>::max()) {
    progress.estimatedRemainingSeconds = remaining;
  }
  progress.cancelPending = row.cancelPending;
  // An absent flag counts as false.
  progress.cancelledBeforeStart = row.cancelledBeforeStart.value_or(false);
  progress.userBatchCancelled = row.userBatchCancelled.value_or(false);
  // Counted in characters, so the kept text may exceed 2048 bytes. A longer diagnostic is cut, not
  // refused.
  progress.diagnostic = firstCharacters(row.diagnostic, 2048);
  if (const auto& path = row.reportPath;
      path && !path->empty() && path->front() == '/' && path->size() <= 4096 && path->find('\0') == std::string::npos) {
    progress.reportPath = path;
  }
  // Reads the two progress flags, so it must come after they are set. A row whose cancel is
  // pending or whose resources are recovered cannot be cancelled, whatever the runner says.
  progress.canCancel = row.canCancel && !progress.cancelPending && !progress.resourceRecoveryComplete;
  // A terminal state without recovery refuses the row. The reverse is admitted: recovery reported
  // in another state merely leaves terminal() false.
  if (kTerminalStates.contains(progress.state) && !progress.resourceRecoveryComplete) refuse();
  return progress;
}

std::string CanonicalTargetProgress::id() const { return binding.at("operationId") + "|" + binding.at("attemptId"); }

bool CanonicalTargetProgress::terminal() const { return kTerminalStates.contains(state) && resourceRecoveryComplete; }

// 50 of 200 bytes gives 0.25; a total of 0, or 201 of 200, gives nothing.
std::optional<double> CanonicalTargetProgress::fraction() const {
  if (!countsConsistent(*this)) return std::nullopt;
  return static_cast<double>(*completedBytes) / static_cast<double>(*totalBytes);
}

// Stricter than fraction: a row cancelled in its copying phase may still have a fraction but shows
// no progress.
bool CanonicalTargetProgress::showsProgress() const {
  return (state == "ACTIVE" || state == "VERIFYING") && countsConsistent(*this);
}

std::string CanonicalTargetProgress::displayedDiagnostic() const {
  // These codes are hidden from display only; the diagnostic field keeps them, and so do the
  // notices.
  if (diagnostic == "BATCH_CANCEL" || diagnostic == "TARGET_CANCEL" || diagnostic == "STOP_REMAINING_QUEUE") return {};
  return diagnostic;
}

std::optional<std::string> CanonicalTargetProgress::userStopDetailKey() const {
  if (state == "CANCELLED") return cancelledBeforeStart ? "targetNotStartedDetail" : "userCancelledTargetDetail";
  if (state == "SKIPPED") return userBatchCancelled ? "batchSkippedTargetDetail" : "targetNotStartedDetail";
  return std::nullopt;
}

bool sameTargetPresentation(const TargetRows& a, const TargetRows& b) {
  // With equal sizes, finding each serial of a in b proves that both hold the same targets.
  if (a.size() != b.size()) return false;
  for (const auto& [serial, row] : a) {
    const auto other = b.find(serial);
    if (other == b.end()) return false;
    const CanonicalTargetProgress& o = other->second;
    if (row.binding != o.binding || row.phase != o.phase || row.state != o.state ||
        row.completedBytes != o.completedBytes || row.totalBytes != o.totalBytes ||
        row.estimatedRemainingSeconds != o.estimatedRemainingSeconds ||
        row.resourceRecoveryComplete != o.resourceRecoveryComplete || row.canCancel != o.canCancel ||
        row.userBatchCancelled != o.userBatchCancelled || row.cancelPending != o.cancelPending ||
        row.cancelledBeforeStart != o.cancelledBeforeStart || row.diagnostic != o.diagnostic ||
        row.reportPath != o.reportPath) {
      return false;
    }
  }
  return true;
}

std::optional<CanonicalBatchSummary> CanonicalBatchSummary::closed(const TargetRows& rows,
                                                                   const std::vector<std::string>& selected) {
  const std::size_t n = selected.size();
  if (n < 2 || n > 4) return std::nullopt;
  // Distinct serials, equal sizes and the lookup below together prove that rows holds exactly the
  // selected targets.
  if (std::set<std::string>(selected.begin(), selected.end()).size() != n || rows.size() != n) return std::nullopt;
  for (const auto& serial : selected) {
    const auto row = rows.find(serial);
    if (row == rows.end() || !kTerminalStates.contains(row->second.state) || !row->second.resourceRecoveryComplete) {
      return std::nullopt;
    }
  }
  // The first row can name the batch because observe admits only rows that agree on providerEpoch
  // and batchId.
  const CanonicalTargetProgress& first = rows.at(selected.front());
  CanonicalBatchSummary summary;
  summary.id = first.binding.at("providerEpoch") + "|" + first.binding.at("batchId") + "|SUMMARY";
  summary.outcome = "COMPLETE";
  // Starts true and is cleared by the first row that ended in another way.
  summary.allCancelled = true;
  for (const auto& serial : selected) {
    const CanonicalTargetProgress& row = rows.at(serial);
    summary.complete += row.state == "COMPLETE";
    summary.cancelled += row.state == "CANCELLED";
    summary.failed += row.state == "FAILED";
    summary.skipped += row.state == "SKIPPED";
    if (row.state != "COMPLETE") summary.outcome = "MIXED";
    // A skipped row counts as cancelled only when the user cancelled the batch. One CANCELLED row
    // and one such SKIPPED row give outcome "MIXED" with allCancelled still true, and so the title
    // "batchCancelledCounted".
    if (!(row.state == "CANCELLED" || (row.state == "SKIPPED" && row.userBatchCancelled))) summary.allCancelled = false;
  }
  summary.selectedCount = static_cast<std::int64_t>(n);
  return summary;
}

std::string CanonicalBatchSummary::titleKey() const {
  if (complete == selectedCount) return "intermediateMorvComplete";
  if (allCancelled) return "batchCancelledCounted";
  return "batchFinishedCounted";
}

// Needed before the gate serves another operation: the held rows and projection would otherwise
// refuse replies with a different binding or scope.
void CanonicalTargetSnapshotGate::reset() {
  rows_.clear();
  seenNotices_.clear();
  projection_.reset();
}

std::vector<CanonicalTargetNotice> CanonicalTargetSnapshotGate::observe(
    const nlohmann::json& records, const std::vector<std::string>& selected, const std::string& filesystem,
    const std::optional<CanonicalOperationProjection>& scope) {
  // The first scope given is kept at the end of a successful call. From then on each call must
  // bring an equal one, and a call without a scope is refused.
  if (scope) {
    if (scope->targets != selected || scope->filesystem != filesystem) refuse();
    if (projection_ && *projection_ != *scope) refuse();
  } else if (projection_) {
    refuse();
  }
  // A reply may cover fewer targets than selected; those it omits keep the row they had.
  if (!records.is_array() || records.size() > selected.size()) refuse();
  std::vector<CanonicalTargetProgress> incoming;
  std::set<std::string> serials;
  std::set<std::string> ids;
  for (const Json& record : records) {
    incoming.push_back(CanonicalTargetProgress::fromJson(record));
    if (!serials.insert(incoming.back().serialSHA256).second || !ids.insert(incoming.back().id()).second) refuse();
  }
  // Merging happens on a copy, so a refusal halfway through leaves rows_ as it was.
  TargetRows merged = rows_;
  for (const auto& row : incoming) {
    if (std::find(selected.begin(), selected.end(), row.serialSHA256) == selected.end()) refuse();
    if (row.binding.at("filesystemIntent") != filesystem) refuse();
    const auto held = merged.find(row.serialSHA256);
    if (held == merged.end()) {
      merged.emplace(row.serialSHA256, row);
      continue;
    }
    // The binding is compared before the sequence, so even an outdated row is refused if its
    // binding differs.
    if (held->second.binding != row.binding) refuse();
    // With sequence 5 held, an incoming 4 or 5 is skipped and 6 replaces it, unless the held row
    // is terminal: then no later row does.
    if (held->second.sequence >= row.sequence || held->second.terminal()) continue;
    held->second = row;
  }
  std::set<std::string> mergedIds;
  // These fields describe the whole batch, so held and new rows must share one value for each. The
  // other binding fields may differ between targets.
  for (const auto key : {"providerEpoch", "batchId", "batchDigest", "sourceGeneration", "filesystemIntent"}) {
    std::set<std::string> values;
    for (const auto& [serial, row] : merged) values.insert(row.binding.at(key));
    if (values.size() > 1) refuse();
  }
  for (const auto& [serial, row] : merged) {
    // The earlier check saw only this reply; here an id that another serial already holds from an
    // earlier one is caught as well.
    if (!mergedIds.insert(row.id()).second) refuse();
  }
  // No check follows that could refuse, so the new state can be stored.
  rows_ = std::move(merged);
  projection_ = scope;
  std::vector<CanonicalTargetNotice> notices;
  for (const auto& serial : selected) {
    const auto row = rows_.find(serial);
    if (row == rows_.end() || !row->second.terminal()) continue;
    // Terminal rows are met again on each call, so the set of seen keys is what limits a notice to
    // one. Rows given to the constructor have no key yet and get their notice on the first
    // successful call that selects them.
    const std::string key = row->second.id() + "|" + row->second.state;
    if (seenNotices_.insert(key).second) {
      notices.push_back({key, serial, row->second.state, row->second.diagnostic});
    }
  }
  return notices;
}

}  // namespace morve::app

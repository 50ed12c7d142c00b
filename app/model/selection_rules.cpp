/*
 * Decides by plain comparisons which sources and targets may be combined and when a job may start,
 * and separately tells whether an observation is still current when it ends. The selection
 * functions keep nothing between calls: the caller passes the current selection in and gets a yes
 * or no. canAdd and canAddBatch share newTarget, so one drive and a batch meet the same test,
 * while mayStart examines the finished list on its own. The gate does hold state: begin records
 * epoch and revision, and finish compares them with the values current by then.
 */
#include "app/model/selection_rules.h"

#include <algorithm>
#include <cctype>

namespace morve::app {
namespace {

constexpr std::size_t kSerialLength = 64;

bool isSerial(const std::string& digest) { return digest.size() == kSerialLength; }

// Exact and case-sensitive: "EXT3" passes, "ext3" does not.
bool writableFilesystem(const std::string& filesystem) { return filesystem == "EXT2" || filesystem == "EXT3"; }

std::string trimmedLower(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  // For a text of blanks only, first is end() and last is begin(), so the comparison below gives
  // an empty string instead of building one from a reversed range.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  std::string kept = first < last ? std::string(first, last) : std::string();
  // Only ASCII letters change case; the Japanese names stay as they are.
  std::transform(kept.begin(), kept.end(), kept.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  return kept;
}

// A serial may stand only once among the targets and never on the source side as well.
bool newTarget(const std::string& candidate, const std::vector<std::string>& existing,
               const std::set<std::string>& sourceSerials) {
  return isSerial(candidate) && std::find(existing.begin(), existing.end(), candidate) == existing.end() &&
         !sourceSerials.contains(candidate);
}

}  // namespace

bool CanonicalSelectionRules::permitsExecution(RunnerMessages::JobExecution execution,
                                               RunnerMessages::JobOperation operation, std::size_t targetCount) {
  // Serial execution takes 1 to 4 targets whatever the operation. Any other execution needs morv
  // and 2 to 4 targets, so a single target is refused there.
  if (execution == RunnerMessages::JobExecution::serial) return targetCount >= 1 && targetCount <= maximumTargets;
  return operation == RunnerMessages::JobOperation::morv && targetCount >= 2 && targetCount <= parallelTargetLimit;
}

bool CanonicalSelectionRules::permitsParallelSources(const std::vector<std::string>& providers,
                                                     const std::set<std::string>& sourceSerials) {
  // any_of finds nothing in an empty list, so without this line no providers at all would count as
  // all folders.
  if (providers.empty()) return false;
  if (std::any_of(providers.begin(), providers.end(), [](const auto& p) { return p != "FolderSource"; })) return false;
  return sourceSerials.empty();
}

bool CanonicalSelectionRules::potentialExtSource(const std::string& filesystemDescription) {
  // Entries must be lower case because the lookup goes through trimmedLower: " EXT3 " is found as
  // "ext3". Spellings that differ in more than outer blanks or ASCII case need an entry of their
  // own.
  static const std::set<std::string> names = {
      "ext2", "ext3", "linux", "linux (\u5f62\u5f0f\u4e0d\u660e)", "linux\uff08\u5f62\u5f0f\u4e0d\u660e\uff09",
      "unknown", "\u4e0d\u660e", ""};
  return names.contains(trimmedLower(filesystemDescription));
}

bool CanonicalSelectionRules::canAddSource(const std::string& candidate, const std::set<std::string>& targetSerials,
                                           const std::set<std::string>& sourceSerials) {
  // One source serial already present blocks every further one, a different one too.
  return isSerial(candidate) && !targetSerials.contains(candidate) && sourceSerials.empty();
}

bool CanonicalSelectionRules::canTargetRoot(std::uint64_t registryID, const std::set<std::uint64_t>& excluded) {
  return registryID != 0 && !excluded.contains(registryID);
}

bool CanonicalSelectionRules::canAdd(const std::vector<std::string>& existing, const std::string& candidate,
                                     const std::set<std::string>& sourceSerials, bool append) {
  // With three targets present a fourth still fits; with four the list is full. Append mode takes
  // no additional target at all.
  if (append || existing.size() >= static_cast<std::size_t>(maximumTargets)) return false;
  return newTarget(candidate, existing, sourceSerials);
}

bool CanonicalSelectionRules::canAddBatch(const std::vector<std::string>& existing,
                                          const std::vector<std::string>& candidates,
                                          const std::set<std::string>& sourceSerials, bool append) {
  if (candidates.empty()) return false;
  // The batch is taken whole or not at all: 3 existing and 2 candidates make 5, so neither is
  // permitted although one would fit.
  if (existing.size() + candidates.size() > static_cast<std::size_t>(maximumTargets)) return false;
  // newTarget compares with the existing targets only, so a serial listed twice among the
  // candidates would pass it twice. The set drops repeats: two equal candidates leave size 1
  // against 2.
  if (std::set<std::string>(candidates.begin(), candidates.end()).size() != candidates.size()) return false;
  if (append) return false;
  return std::all_of(candidates.begin(), candidates.end(),
                     [&](const std::string& candidate) { return newTarget(candidate, existing, sourceSerials); });
}

bool CanonicalSelectionRules::canAppend(std::size_t targetCount, const std::string& filesystem) {
  return targetCount == 1 && writableFilesystem(filesystem);
}

bool CanonicalSelectionRules::mayStart(RunnerMessages::JobOperation operation,
                                       const std::vector<std::string>& targetSerials,
                                       std::size_t sourceCount, const std::set<std::string>& sourceSerials,
                                       const std::string& filesystem) {
  // A repeated target makes this set smaller than the list, which refuses the start below.
  const std::set<std::string> distinct(targetSerials.begin(), targetSerials.end());
  if (targetSerials.empty() || targetSerials.size() > static_cast<std::size_t>(maximumTargets) ||
      distinct.size() != targetSerials.size()) {
    return false;
  }
  if (sourceCount == 0) return false;
  if (std::any_of(targetSerials.begin(), targetSerials.end(),
                  [&](const std::string& target) { return sourceSerials.contains(target); })) {
    return false;
  }
  // Append narrows the 1 to 4 targets admitted above to exactly one.
  if (operation == RunnerMessages::JobOperation::append) {
    return targetSerials.size() == 1 && sourceCount == 1 && writableFilesystem(filesystem);
  }
  // The batch reads one DCP folder (or one source stick) onto its drives.
  return sourceCount == 1 && writableFilesystem(filesystem);
}

std::optional<Uuid> CanonicalPreparationObservationGate::begin(std::int64_t revision) {
  if (active_) return std::nullopt;
  active_ = Active{Uuid::random(), epoch_, revision};
  return active_->id;
}

// An id that is not the active one changes nothing, so a late second call cannot end a newer
// observation.
bool CanonicalPreparationObservationGate::finish(const Uuid& id, std::int64_t revision) {
  if (!active_ || active_->id != id) return false;
  const Active ended = *active_;
  // The slot is freed before the comparison, so a stale result too lets the next begin succeed.
  active_.reset();
  // Begun at epoch 3 and revision 7, an observation turns stale once invalidate moves the epoch to
  // 4, even if revision 7 is passed again.
  return ended.epoch == epoch_ && ended.revision == revision;
}

}  // namespace morve::app

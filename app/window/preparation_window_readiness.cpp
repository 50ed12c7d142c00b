// What a start needs beyond the window's own checks of the selection.
#include <algorithm>

#include "app-records/oven_presentation.h"
#include "app/model/selection_rules.h"
#include "app/window/preparation_window.h"

namespace morve::app::window {

// No observation of the drives under way, every chosen drive attached, a
// Parallel job's sources fit for it, the job's own rule (distinct targets
// that are no source; an append: one target and one source; ext2 or ext3)
// and no target holding a chosen folder. The collision preview's folder is
// never the runner's, so nothing starts while it shows.
bool PreparationWindow::startRulesHold(const WorkspaceSnapshot& state) const {
  if (previewDCP_) return false;
  if (workspace_.targetWatch().observationInProgress() || !workspace_.targetWatch().unavailable().empty()) return false;
  const RunnerMessages::JobOperation operation = state.operation;
  const RunnerMessages::JobExecution execution = workspace_.selectedExecution();
  if (execution == RunnerMessages::JobExecution::parallel && !workspace_.sources().parallelEligible()) return false;
  if (!CanonicalSelectionRules::permitsExecution(execution, operation, targets_.size())) return false;
  const std::string filesystem = state.append() ? existingFilesystem() : options_.preferences.filesystem;
  if (!CanonicalSelectionRules::mayStart(operation, targets_, dcps().size(), workspace_.sources().serials(),
                                         filesystem)) {
    return false;
  }
  const std::set<std::uint64_t> sourceMedia = sourceRegistryIDs();
  const std::vector<MediaItem> chosen = chosenTargets();
  return std::none_of(chosen.begin(), chosen.end(), [&](const MediaItem& item) {
    return item.mediaRegistryID && !permitsTarget(sourceMedia, *item.mediaRegistryID);
  });
}

}  // namespace morve::app::window

// The source and target selection operations of the workspace.
#include "app/model/canonical_workspace.h"

namespace morve::app {

namespace {

bool selectionHeld(const CanonicalWorkspace& workspace) {
  return workspace.sourceSelectionLocked() || workspace.requesting() || workspace.targetSnapshotInProgress() ||
         workspace.sourcePanelCleanupInProgress();
}

}  // namespace

void CanonicalWorkspace::loadSource(const Json& observation) {
  if (selectionHeld(*this)) return;
  request({{"action", "ext"}, {"observation", observation}, {"targetSerials", orderedTargets_}});
}

void CanonicalWorkspace::exclude(const std::string& sourceId) { request({{"action", "exclude"}, {"sourceId", sourceId}}); }

void CanonicalWorkspace::refreshMedia() { request({{"action", "media"}}); }

void CanonicalWorkspace::targetsDidChange(const std::vector<std::string>& targets) {
  if (selectionHeld(*this)) return;
  if (targets != orderedTargets_) preparationDidChange();
}

}  // namespace morve::app

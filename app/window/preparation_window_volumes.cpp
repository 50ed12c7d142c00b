// The window's reaction to volumes that come and go: what it observed for
// a preparation may no longer hold, a source may have lost its volume, and
// the drives are read again.
#include <algorithm>

#include "app/window/preparation_window.h"
#include "app/window/volume_watch.h"
#include "platform/log.h"

namespace morve::app::window {
namespace {

const Logger& volumeLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "volumes");
  return log;
}

}  // namespace

void PreparationWindow::watchVolumes() {
  if (options_.mountTablePath.empty()) return;
  try {
    volumeWatch_ = new VolumeWatch(
        options_.mountTablePath, [this](const MountTableChange& change) { volumesChanged(change); }, this);
  } catch (const MountWatchError& error) {
    // The window still works; drives that come and go show at the next search.
    volumeLog().error(std::string("mount table not watched: ") + error.detail());
  }
}

// An unmount whose place is not known (the table could not be read) still
// reaches the workspace, with no place. A search already queued reads the
// drives after this change; one in flight may have read them before it, so
// one more follows.
void PreparationWindow::volumesChanged(const MountTableChange& change) {
  workspace_.invalidatePreparationObservation();
  if (change.unreadable) workspace_.sourceVolumeDidUnmount(std::nullopt);
  for (const std::string& place : change.unmounted) workspace_.sourceVolumeDidUnmount(place);
  // An addition under way is now stale: its own end reads the drives again.
  if (workspace_.targetWatch().observationInProgress()) return;
  if (!workspace_.mediaListingQueued()) refreshMedia();
}

}  // namespace morve::app::window

// The source and target selection operations of the workspace.
#include "app/model/canonical_workspace.h"

#include <algorithm>

#include "app/model/preparation_timing.h"

namespace morve::app {

namespace {

// True while a locked source selection, a request in flight, a target snapshot or the cleanup of
// the source panel forbids a change of selection; loadSource and targetsDidChange then do nothing.
bool selectionHeld(const CanonicalWorkspace& workspace) {
  return workspace.sourceSelectionLocked() || workspace.requesting() || workspace.targetSnapshotInProgress() ||
         workspace.sourcePanelCleanupInProgress();
}

}  // namespace

// True means the gesture was queued and the caller must return at once. A gesture also queues
// behind waiting ones when no request is in flight, so presses keep their order. While the queue
// is being sent, a replayed gesture gets false and runs instead of queueing itself again.
bool CanonicalWorkspace::holdGesture(std::function<void()> gesture, bool listsMedia) {
  if (!requesting_ && (gestures_.empty() || sendingHeldGestures_)) return false;
  gestures_.push_back({.listsMedia = listsMedia, .call = std::move(gesture)});
  emit changed();
  return true;
}

void CanonicalWorkspace::sendHeldGestures() {
  // A gesture that leads back here must not start a second loop over the same queue.
  if (sendingHeldGestures_) return;
  sendingHeldGestures_ = true;
  // The loop stops as soon as a gesture starts a request; the rest stay queued for the next call.
  while (!gestures_.empty() && !requesting_) {
    const std::function<void()> gesture = std::move(gestures_.front().call);
    // The entry leaves the queue before it runs, as the gesture may itself change the queue.
    gestures_.pop_front();
    gesture();
  }
  sendingHeldGestures_ = false;
  emit changed();
}

bool CanonicalWorkspace::mediaListingQueued() const {
  return std::any_of(gestures_.begin(), gestures_.end(), [](const HeldGesture& held) { return held.listsMedia; });
}

void CanonicalWorkspace::loadSource(const RunnerMessages::MediaEntry& observation) {
  // The lambda keeps its own copy of the observation, and the replay passes through the checks
  // below again.
  if (holdGesture([this, observation] { loadSource(observation); })) return;
  if (selectionHeld(*this)) return;
  request(RunnerMessages::Ext{.observation = observation.toJson(), .targetSerials = orderedTargets_});
}

// A batch of chosen folders on its way to the runner, one at a time.
struct CanonicalWorkspace::FolderBatch {
  Uuid owner;
  std::vector<std::string> folders;
  std::size_t next = 0;
  std::string inspection;
  PreparationTiming::Span span;
};

void CanonicalWorkspace::addFolderURLs(const std::vector<std::string>& folders) {
  if (holdGesture([this, folders] { addFolderURLs(folders); })) return;
  if (folders.empty() || sourceSelectionLocked()) return;
  auto batch = std::make_shared<FolderBatch>();
  try {
    // If the selection cannot begin, no folder is sent and the sources stay as they were.
    batch->owner = folderAccess_.beginSelection(folders);
  } catch (const std::exception&) {
    publish(status_, text("sourceStorageUnknown"));
    publish(diagnostic_, std::optional<std::string>(text("sourceStorageUnknown")));
    return;
  }
  // Only folders to be added go into the batch. A possible duplicate raises a notice; the other
  // dispositions are dropped without one.
  for (const std::string& folder : folders) {
    const FolderDisposition disposition = folderDisposition(folder, sources_.items());
    if (disposition == FolderDisposition::add) batch->folders.push_back(folder);
    if (disposition == FolderDisposition::possibleDuplicate) {
      sources_.noticeDuplicate();
      emit changed();
    }
  }
  // The selection has already begun, so it must be finished even when no folder is left to send.
  if (batch->folders.empty()) {
    folderAccess_.finishSelection(batch->owner);
    return;
  }
  // The span, the inspection and the hand-over begin only with a folder to send; sendFolders ends
  // all three after the last one.
  batch->span = PreparationTiming::begin(PreparationTiming::Operation::sourceSelection);
  batch->inspection = beginInspection();
  sources_.beginFolderHandOver();
  emit changed();
  sendFolders(std::move(batch));
}

// Each folder waits until no request is in flight, and its disposition is
// taken again: an earlier folder of the batch may have added it.
void CanonicalWorkspace::sendFolders(std::shared_ptr<FolderBatch> batch) {
  constexpr std::chrono::milliseconds kStep(20);
  if (requesting_) {
    after(kStep, [this, batch] { sendFolders(batch); });
    return;
  }
  while (batch->next < batch->folders.size()) {
    // The index moves on before the folder is judged, so a skipped one is not met again. With
    // three folders, the second by now a duplicate, the first call sends one and stops at 1, the
    // next skips one, sends the third and stops at 3, and the last closes the batch.
    const std::string& folder = batch->folders[batch->next++];
    const FolderDisposition disposition = folderDisposition(folder, sources_.items());
    if (disposition == FolderDisposition::possibleDuplicate) {
      sources_.noticeDuplicate();
      emit changed();
    }
    if (disposition != FolderDisposition::add) continue;
    request(RunnerMessages::Folder{.path = folder});
    // One request per call: the next step first waits until this one is no longer in flight.
    after(kStep, [this, batch] { sendFolders(batch); });
    return;
  }
  folderAccess_.finishSelection(batch->owner);
  sources_.endFolderHandOver();
  emit changed();
  finishInspection(batch->inspection);
  // The count is that of the folders the batch began with, including those skipped on the second
  // look.
  batch->span.finish(PreparationTiming::Result::completed, static_cast<long>(batch->folders.size()));
}

void CanonicalWorkspace::exclude(const std::string& sourceId) {
  if (holdGesture([this, sourceId] { exclude(sourceId); })) return;
  request(RunnerMessages::Exclude{.sourceId = sourceId});
}

void CanonicalWorkspace::refreshMedia() { listMedia({}); }

void CanonicalWorkspace::listMedia(MediaListing listed) {
  if (holdGesture([this, listed] { listMedia(listed); }, true)) return;
  // Without a callback the request goes out with no reply handler.
  if (!listed) return request(RunnerMessages::Media{});
  request(RunnerMessages::Media{}, [listed = std::move(listed)](const Json& reply) {
    // A reply without a list lists nothing, which is not an empty list.
    const std::optional<std::vector<RunnerMessages::MediaEntry>> media =
        RunnerMessages::ReplyEnvelope::read(reply) ? RunnerMessages::readMediaList(reply) : std::nullopt;
    // The pointer leads to a local list, so the callback may use it only during the call; null
    // means the reply could not be read as a list.
    listed(media ? &*media : nullptr);
  });
}

void CanonicalWorkspace::refreshSources() { request(RunnerMessages::RefreshSources{}); }

void CanonicalWorkspace::sourceVolumeDidUnmount(const std::optional<std::string>& volume) {
  // Only an absolute path can name a mount point; a missing, empty or relative one is ignored.
  if (!volume || volume->empty() || volume->front() != '/') return;
  const std::string path = standardizedPath(*volume);
  const bool holdsSource = sources_.holdsSourceMountedAt(path);
  if (!holdsSource) return;
  publish(appendCapacityObservation_, std::optional<CanonicalAppendCapacityObservation>());
  appendCapacityInvalidated_ = true;
  sources_.setLocalIdentityReady(false);
  emit changed();
  idleSourceRefreshFailed(text("sourceIdentityUnavailable"));
  // A locked workspace keeps its preparation; only the observation and the identity state are
  // withdrawn.
  if (!locked()) preparationDidChange();
}

void CanonicalWorkspace::targetsDidChange(const std::vector<std::string>& targets) {
  if (selectionHeld(*this)) return;
  // The order counts: the same serials in another order are a change. The new list is only
  // compared here, not stored.
  if (targets != orderedTargets_) preparationDidChange();
}

}  // namespace morve::app

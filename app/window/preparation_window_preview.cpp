// The launch's work once the workspace is free, the preview options, and
// the rule that a chosen source's drive is no target.
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app-records/oven_presentation.h"
#include "app/window/preparation_window.h"

namespace morve::app::window {
namespace {

// The folder's own name, trailing slashes left out.
std::string folderName(const std::string& path) {
  std::filesystem::path folder(path);
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder.filename().string();
}

}  // namespace

void PreparationWindow::launchWork() {
  if (workspace_.locked()) return;
  loadPreviewArguments();
  refreshMedia();
  // The workspace's own list of the drives (the same "media" request).
  workspace_.refreshMedia();
}

// Once per window. A drive is named by its kernel name and taken from the
// next listing of the drives, so the options wait for it where they need one.
void PreparationWindow::loadPreviewArguments() {
  if (previewLoaded_) return;
  previewLoaded_ = true;
  const PreviewArguments options = previewArguments(options_.arguments);
  if (options.collision && options.dcp && options.media) {
    pendingPreview_ = options;
    return;
  }
  if (options.dcp) workspace_.addFolderURLs({std::filesystem::absolute(*options.dcp).lexically_normal().string()});
  if (options.media) pendingPreview_ = PreviewArguments{.media = options.media};
}

void PreparationWindow::applyPendingPreview() {
  const PreviewArguments options = *std::exchange(pendingPreview_, std::nullopt);
  std::optional<MediaItem> medium;
  for (const MediaItem& item : candidates_) {
    if (options.media && item.wholeDisk == *options.media) medium = item;
  }
  if (options.collision && options.dcp) {
    const std::string path = std::filesystem::absolute(*options.dcp).lexically_normal().string();
    const std::optional<std::int64_t> bytes = folderBytes(path);
    // A drive whose registry entry is not known cannot be shown holding it.
    if (medium && medium->mediaRegistryID && bytes) {
      // The folder shows as lying on the drive itself.
      const PreviewDCP shown{.row = {.id = "preview:" + path, .name = folderName(path), .path = path, .bytes = *bytes},
                             .registryID = *medium->mediaRegistryID};
      if (*options.collision == "media-first") {
        selectMedia(*medium);
        previewDCP_ = shown;
        reconcileSourceAndMedia();
      } else if (*options.collision == "source-first") {
        previewDCP_ = shown;
        openTargetSheet();
      } else if (*options.collision == "source-first-direct") {
        previewDCP_ = shown;
        selectMedia(*medium);
      }
      return scheduleRefresh();
    }
    workspace_.addFolderURLs({path});
  }
  if (medium) selectMedia(*medium);
}

void PreparationWindow::selectMedia(const MediaItem& item) {
  const std::optional<Uuid> token = workspace_.beginPreparationObservation();
  if (!token) return;
  scheduleRefresh();
  workspace_.listMedia([this, item, token = *token](const std::vector<RunnerMessages::MediaEntry>* listed) {
    const std::vector<MediaItem> fresh = listedMedia(listed);
    const std::vector<MediaItem> selected{item};
    QTimer::singleShot(0, this, [this, selected, token, fresh] { resolveTargetAddition(token, selected, {}, fresh); });
  });
}

// A drive that is itself a source, or holds a chosen folder, would be
// erased under the source it is read from.
void PreparationWindow::reconcileSourceAndMedia() {
  if (workspace_.busy() || targets_.empty()) return;
  const std::set<std::string>& sources = workspace_.sources().serials();
  const std::set<std::uint64_t> sourceMedia = sourceRegistryIDs();
  const std::size_t before = targets_.size();
  std::erase_if(targets_, [&](const std::string& serial) {
    if (sources.contains(serial)) return true;
    return std::any_of(candidates_.begin(), candidates_.end(), [&](const MediaItem& item) {
      return item.serialSHA256 == serial && item.mediaRegistryID && !permitsTarget(sourceMedia, *item.mediaRegistryID);
    });
  });
  if (targets_.size() == before) return;
  syncSelection();
  scheduleRefresh();
}

void PreparationWindow::syncSourceIdentity() {
  if (workspace_.busy()) return;
  bool ready = true;
  for (const RunnerMessages::SourceItem& item : workspace_.snapshot().items) {
    if (!item.isFolder()) continue;
    if (!item.location || !item.location->isReady()) {
      ready = false;
      break;
    }
    if (item.location->selection && item.location->selection->remote()) continue;
    const std::string* path = item.folderPath();
    if (path == nullptr || workspace_.wholeMediaHolding(*path).empty()) {
      ready = false;
      break;
    }
  }
  workspace_.setLocalSourceIdentityReady(ready);
}

void PreparationWindow::observeSourceClassifications() {
  std::vector<std::string> digests;
  for (const RunnerMessages::SourceClassification& classification : workspace_.sources().classifications()) {
    if (classification.digest) digests.push_back(*classification.digest);
  }
  if (digests == seenClassificationDigests_) return;
  seenClassificationDigests_ = std::move(digests);
  syncSourceIdentity();
  reconcileSourceAndMedia();
}

}  // namespace morve::app::window

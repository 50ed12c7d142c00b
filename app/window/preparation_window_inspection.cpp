// The read-only inspection of a chosen drive whose listed format does not
// tell ext2 from ext3 (or from anything else): the writer carrier's probe
// reads it on a thread of its own, and its answer becomes the drive's shown
// format and the free space an append onto it would find. An answer counts
// only for the drive it was taken of, and only while it is fresh.
#include <QMetaObject>

#include "app/window/preparation_window.h"

namespace morve::app::window {
namespace {

RoroWholeIdentity wholeIdentity(const MediaItem& item) {
  return {.mediaRegistryID = item.mediaRegistryID.value_or(0),
          .usbRegistryID = item.usbRegistryID.value_or(0),
          .exactBytes = item.exactBytes,
          .model = item.model,
          .serialSHA256 = item.serialSHA256,
          .logicalSectorBytes = item.logicalSectorBytes};
}

// What decides which disk and which file system the drive is: another
// volume name keeps the inspection's answer.
bool sameDiskAndFormat(const MediaItem& one, const MediaItem& other) {
  return wholeIdentity(one) == wholeIdentity(other) && one.wholeDisk == other.wholeDisk &&
         one.currentFormat == other.currentFormat;
}

}  // namespace

ShownFormat PreparationWindow::shownFormat(const std::string& serial) const {
  if (const auto found = formats_.find(serial); found != formats_.end()) return found->second.first;
  for (const MediaItem& item : candidates_) {
    if (item.serialSHA256 == serial) return item.currentFormat;
  }
  return MediaFormat::fileSystem({});
}

void PreparationWindow::refreshCurrentFilesystem(const MediaItem& item) {
  const std::string serial = item.serialSHA256;
  if (!needsExtProbe(item.currentFormat) || !options_.readOnlyInspection) {
    formats_[serial] = {item.currentFormat, item};
    return;
  }
  formats_[serial] = {std::nullopt, item};
  targetInspections_.erase(serial);
  targetLoading_[serial] = options_.wallClock();
  const std::string token = workspace_.beginInspection();
  loadingToken_[serial] = token;
  inspections_[token] = std::jthread([this, token, item, inspect = options_.readOnlyInspection] {
    ReadOnlyInspection inspection = inspect(item);
    // Posted to the window: the window joins this thread before it goes, and
    // a call still queued then goes with it.
    QMetaObject::invokeMethod(
        this, [this, token, item, inspection = std::move(inspection)] { finishTargetInspection(token, item, inspection); },
        Qt::QueuedConnection);
  });
}

void PreparationWindow::finishTargetInspection(const std::string& token, const MediaItem& item,
                                               const ReadOnlyInspection& inspection) {
  // Its thread has posted this as its last step.
  if (const auto thread = inspections_.find(token); thread != inspections_.end()) {
    thread->second.join();
    inspections_.erase(thread);
  }
  workspace_.finishInspection(token);
  const std::string& serial = item.serialSHA256;
  if (loadingToken_[serial] != token) return scheduleRefresh();
  loadingToken_.erase(serial);
  targetLoading_.erase(serial);
  const bool stillChosen = std::find(targets_.begin(), targets_.end(), serial) != targets_.end();
  const std::vector<MediaItem> chosen = chosenTargets();
  const bool sameDrive = std::any_of(chosen.begin(), chosen.end(), [&](const MediaItem& listed) {
    return wholeIdentity(listed) == wholeIdentity(item);
  });
  const auto entry = formats_.find(serial);
  // A drive removed or replaced meanwhile: the answer is of no drive shown.
  if (!stillChosen || !sameDrive || entry == formats_.end() || !sameDiskAndFormat(entry->second.second, item)) {
    if (entry != formats_.end() && !entry->second.first) formats_.erase(entry);
    return scheduleRefresh();
  }
  entry->second.first = inspection.format;
  if (inspection.metadata) {
    targetInspections_[serial] = *inspection.metadata;
  } else {
    targetInspections_.erase(serial);
  }
  syncSelection();
  scheduleRefresh();
}

void PreparationWindow::forgetChangedInspections() {
  for (const MediaItem& item : candidates_) {
    const auto entry = formats_.find(item.serialSHA256);
    if (entry == formats_.end() || sameDiskAndFormat(entry->second.second, item)) continue;
    targetInspections_.erase(item.serialSHA256);
    writtenVolumes_.erase(item.serialSHA256);
    // A running inspection's end finds the record changed and drops its answer.
    if (!targetLoading_.contains(item.serialSHA256)) entry->second = {item.currentFormat, item};
  }
}

// The clock moves only when something shown can change with it: while a
// job or an inspection runs, or when an answer crosses its age limit.
void PreparationWindow::advanceInspectionClock() {
  const double now = options_.wallClock();
  bool changed = false;
  for (const MediaItem& item : chosenTargets()) {
    const auto probe = targetInspections_.find(item.serialSHA256);
    if (probe == targetInspections_.end()) continue;
    const RoroWholeIdentity disk = wholeIdentity(item);
    if (probe->second.isCurrent(disk, inspectionClock_) != probe->second.isCurrent(disk, now)) {
      changed = true;
      break;
    }
  }
  if (!changed && !workspace_.busy() && workspace_.targetWatch().pendingInspections() == 0 && targetLoading_.empty())
    return;
  inspectionClock_ = now;
  scheduleRefresh();
}

std::optional<AppendCapacityProbe> PreparationWindow::appendCapacityProbe(const std::string& serial) const {
  const auto found = targetInspections_.find(serial);
  if (found == targetInspections_.end()) return std::nullopt;
  const RoroProductProbeMetadata& probe = found->second;
  return AppendCapacityProbe{.identity = {probe.identity.serialSHA256, probe.identity.exactBytes,
                                          probe.identity.mediaRegistryID},
                             .observedAt = probe.observedAt,
                             .filesystem = probe.filesystem,
                             .totalBytes = probe.totalBytes,
                             .usedBytes = probe.usedBytes,
                             .freeBytes = probe.freeBytes,
                             .availableBytes = probe.availableBytes};
}

}  // namespace morve::app::window

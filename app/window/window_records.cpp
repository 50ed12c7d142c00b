/*
 * Turns the runner's records into the rows, texts and string keys the window shows, and loads and
 * saves the user's preferences. Source items and target drives pass through a folder count and one
 * RoroCapacityPreview per drive, from which the capacity text, the refusal and the go-ahead are
 * each derived. Job reports pass through cancelledDriveLine, which words what a stopped drive
 * holds from its results, byte counts and timings. Apart from the preferences, nothing is kept
 * between calls, but the capacity functions may read the chosen folders from disk each time they
 * are called.
 */
#include "app/window/window_records.h"

#include "app/model/selection_rules.h"

#include <QSettings>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "app-records/capacity_preview.h"
#include "core/model/runner_phase.h"
#include "core/protocol/media_entry.h"
#include "core/protocol/runner_messages.h"
#include "core/protocol/source_item.h"
#include "platform/crypto.h"
#include "platform/json_fields.h"

namespace morve::app::window {
namespace {

// Takes lowercase hexadecimal only; a digest in capitals is refused. mediaItems drops a drive that
// fails this, so the drives it lists have a digest long enough for driveTag's four characters.
bool isDigest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The entries of a chosen folder as the capacity check counts them: the
// folder, then everything below it (symbolic links not followed), each by
// its path from the folder's parent; the classification's excluded files
// are left out. Nothing when the folder cannot be read whole.
std::optional<std::vector<RunnerMessages::SourceCapacityEntry>> folderEntries(const std::string& folder,
                                                                             const std::vector<std::string>& excluded,
                                                                             std::int64_t& regularFiles) {
  namespace fs = std::filesystem;
  const fs::path root(folder);
  const std::string name = root.filename().string();
  std::error_code error;
  // The status is taken without following links, so a chosen path that is itself a symbolic link
  // is refused. A path ending in a slash has no filename and is refused too.
  if (name.empty() || !fs::is_directory(fs::symlink_status(root, error))) return std::nullopt;
  const std::set<std::string> left(excluded.begin(), excluded.end());
  std::vector<RunnerMessages::SourceCapacityEntry> entries{{.path = name, .type = "directory"}};
  regularFiles = 0;
  // A failed step sets the error and ends the loop, which looks like a normal end; the check after
  // the loop tells the two apart and throws the partial list away.
  for (auto entry = fs::recursive_directory_iterator(root, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    // For the folder /mnt/Film, the file /mnt/Film/a/b.mxf becomes "Film/a/b.mxf". The excluded
    // files are compared in this same form, with the folder's own name in front.
    const std::string path = name + "/" + entry->path().lexically_relative(root).generic_string();
    // Leaving out a directory's entry does not stop the walk from entering it; what lies below is
    // left out by its own path.
    if (left.contains(path)) continue;
    const fs::file_status status = entry->symlink_status(error);
    if (error) return std::nullopt;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t bytes = entry->file_size(error);
      if (error) return std::nullopt;
      entries.push_back({.path = path, .type = "regular_file", .sizeBytes = static_cast<std::int64_t>(bytes)});
      ++regularFiles;
    } else {
      // A symbolic link lands here as "other" and carries no size, since the status is that of the
      // link and not of what it points to.
      entries.push_back({.path = path, .type = fs::is_directory(status) ? "directory" : "other"});
    }
  }
  if (error) return std::nullopt;
  return entries;
}

// The runner names a chosen folder without its entries: the window counts
// them itself from the folder. The check still holds them against the
// runner's byte count, so a folder changed since it was chosen reads as not
// checked, never as fitting.
Json withFolderEntries(const std::vector<RunnerMessages::SourceItem>& items) {
  Json result = Json::array();
  // Each item is copied, so the counted entries go into the JSON alone and the caller's items stay
  // as they were.
  for (RunnerMessages::SourceItem item : items) {
    if (item.isFolder() && !item.capacityEntries) {
      std::int64_t regularFiles = 0;
      const std::vector<std::string> none;
      auto entries = folderEntries(item.sourcePath.value_or(""),
                                   item.classification ? item.classification->excludedFiles : none, regularFiles);
      // When the folder could not be read whole, the item goes on without entries instead of with
      // a short count. A file count the runner gave is kept over the one made here.
      if (entries) {
        item.capacityEntries = std::move(*entries);
        if (!item.fileCount) item.fileCount = regularFiles;
      }
    }
    result.push_back(item.toJson());
  }
  return result;
}

// Assesses the sources against each target and answers in the order of the targets. The folders
// are walked once, before the loop, because the count is the same for each drive and reading a
// large folder is slow. With no targets the result is empty, though the walk still takes place.
std::vector<RoroCapacityPreview> previews(const std::vector<RunnerMessages::SourceItem>& items,
                                          const std::vector<MediaItem>& targets,
                                          const std::string& filesystem, RunnerMessages::JobOperation operation) {
  const Json counted = withFolderEntries(items);
  std::vector<RoroCapacityPreview> result;
  for (const MediaItem& target : targets) {
    result.push_back(RoroCapacityPreview::assess(counted, filesystem, RunnerMessages::operationText(operation),
                                                 target.exactBytes, target.logicalSectorBytes));
  }
  return result;
}

}  // namespace

std::vector<DCPRow> dcpRows(const std::vector<RunnerMessages::SourceItem>& items) {
  std::vector<DCPRow> rows;
  for (const RunnerMessages::SourceItem& item : items) {
    DCPRow row{.id = item.id, .name = item.name, .path = item.sourcePath.value_or("")};
    // A row without an id is dropped: selectionIdentity tells the sources apart by id alone.
    if (row.id.empty()) continue;
    // The name falls back to the last part of the path, then to the id, so a row is never
    // nameless.
    if (row.name.empty()) row.name = std::filesystem::path(row.path).filename().string();
    if (row.name.empty()) row.name = row.id;
    const auto bytes = item.bytes;
    // A count beyond the signed range is shown as 0, since the plain cast would make it negative
    // and spoil totalBytes.
    row.bytes = bytes && *bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? static_cast<std::int64_t>(*bytes)
                    : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Turns the listing into the window's drives, keeping the listing's order. Entries that cannot be
// told apart reliably are left out, and of two entries for one drive the first stays.
std::vector<MediaItem> mediaItems(const std::vector<RunnerMessages::MediaEntry>& media) {
  std::vector<MediaItem> result;
  for (const RunnerMessages::MediaEntry& listed : media) {
    const RunnerMessages::MediaIdentity& identity = listed.shownIdentity();
    MediaItem item{.wholeDisk = listed.wholeDisk,
                   .model = listed.model,
                   .volume = listed.volume.value_or(""),
                   .currentFormat = MediaFormat::fromText(listed.currentFormat),
                   .serialSHA256 = identity.serialSHA256};
    // Without a disk name or a well-formed serial digest the drive could not be identified later,
    // so it is not offered at all.
    if (item.wholeDisk.empty() || !isDigest(item.serialSHA256)) continue;
    item.bytes = listed.bytes;
    // The listed size stands in when the identity gives no exact one, so the capacity check has a
    // number to work with.
    item.exactBytes = identity.exactBytes.value_or(item.bytes);
    const auto sector = identity.logicalSectorBytes.value_or(0);
    // An oversized sector value becomes 0 and is not cut down: 4294967808 cast to 32 bits would
    // read as a plausible 512.
    item.logicalSectorBytes = sector <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(sector) : 0;
    item.mediaRegistryID = identity.mediaRegistryID;
    item.usbRegistryID = identity.usbRegistryID;
    item.vendor = listed.vendor;
    item.serialTail = listed.serialTail;
    // Either match is enough to make a duplicate: the same serial under another disk name, or the
    // same disk name with another serial.
    if (std::none_of(result.begin(), result.end(), [&](const MediaItem& seen) {
          return seen.serialSHA256 == item.serialSHA256 || seen.wholeDisk == item.wholeDisk;
        })) {
      result.push_back(std::move(item));
    }
  }
  return result;
}

// A null pointer means there is no listing and gives an empty list, the same as a listing without
// drives.
std::vector<MediaItem> listedMedia(const std::vector<RunnerMessages::MediaEntry>* listed) {
  return listed != nullptr ? mediaItems(*listed) : std::vector<MediaItem>{};
}

// Uses decimal units, so 1,500,000 bytes read as "1.5 MB". Below 1000 the count is given in bytes
// through the counted string, which lets the language choose its form.
std::string byteCountText(std::uint64_t bytes, const AlphaStrings& strings) {
  if (bytes < 1000) {
    const auto count = static_cast<std::int64_t>(bytes);
    return strings.countedFormat("byteCount", count, {bytes});
  }
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The second condition keeps the index inside the table. The largest 64-bit count ends at "18.4
  // EB", so the last unit is enough.
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  // One decimal is shown below 100. The limit is 99.95 because 99.96 would round to "100.0"; it
  // takes the other branch and reads "100".
  if (value < 99.95) {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  }
  return text;
}

std::int64_t totalBytes(const std::vector<DCPRow>& rows) {
  std::int64_t sum = 0;
  for (const DCPRow& row : rows) {
    // An overflow leaves a wrapped value in the sum, so it is replaced by the largest one. With
    // rows that are not negative, the sum then stays there.
    if (__builtin_add_overflow(sum, row.bytes, &sum)) sum = std::numeric_limits<std::int64_t>::max();
  }
  return sum;
}

// Sums up all targets in one text, the worst state first. With two drives, one that fits and one
// that is too small, the answer is "insufficientCapacity": a single drive is enough to decide. The
// order of the checks below is therefore the order of gravity, and a new state must be placed by
// it.
std::string capacityText(const std::vector<RunnerMessages::SourceItem>& items, const std::vector<MediaItem>& targets,
                         const std::string& filesystem, RunnerMessages::JobOperation operation,
                         const AlphaStrings& strings) {
  // Returning here also spares the walk through the folders while no drive is chosen.
  if (targets.empty()) return strings.t("awaitingCheck");
  const auto found = previews(items, targets, filesystem, operation);
  using State = RoroCapacityPreview::State;
  const auto any = [&](State state) {
    return std::any_of(found.begin(), found.end(), [&](const RoroCapacityPreview& p) { return p.state == state; });
  };
  if (any(State::insufficient)) return strings.t("insufficientCapacity");
  if (any(State::unsupported)) return strings.t("capacityUnsupported");
  if (any(State::unavailable)) return strings.t("capacityInspectionRequired");
  if (any(State::boundary)) return strings.t("capacityOutsideMargin");
  if (any(State::appendInspection)) return strings.t("appendCapacityReadCheck");
  if (std::any_of(found.begin(), found.end(), [](const RoroCapacityPreview& p) { return p.lowHeadroom(); })) {
    return strings.t("littleCapacity");
  }
  return "OK";
}

// Names a reason to refuse only for the two states that rule a drive out. A drive that is merely
// unchecked, near the margin or awaiting an append inspection gives no key here, although
// capacityText has words for it. No targets also give no key, so an empty answer does not mean
// that there is room; enoughCapacity answers that.
std::optional<std::string_view> capacityRefusalKey(const std::vector<RunnerMessages::SourceItem>& items,
                                                   const std::vector<MediaItem>& targets,
                                                   const std::string& filesystem, RunnerMessages::JobOperation operation) {
  using State = RoroCapacityPreview::State;
  const auto found = previews(items, targets, filesystem, operation);
  const auto any = [&](State state) {
    return std::any_of(found.begin(), found.end(), [&](const RoroCapacityPreview& p) { return p.state == state; });
  };
  if (any(State::insufficient)) return "insufficientCapacity";
  if (any(State::unsupported)) return "capacityUnsupported";
  return std::nullopt;
}

namespace {

// Whether the presented job's timing `key` was observed.
bool timed(const RoroMorvPresentedResult::Job& job, std::string_view key) {
  return std::any_of(job.timings.begin(), job.timings.end(),
                     [&](const auto& timing) { return timing.first == key && timing.second.has_value(); });
}

}  // namespace

std::string stageTimeName(std::string_view stage, const AlphaStrings& strings) {
  std::string key = "stageTime" + std::string(stage);
  // "stageTime" has nine characters, so index 9 is the stage's first letter: "copy" gives the key
  // "stageTimeCopy". An empty stage has no such letter and leaves the key as it is.
  if (key.size() > 9) key[9] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[9])));
  return strings.t(key);
}

// Says what a stopped drive holds, trying the strongest evidence first: verified, wholly copied,
// partly copied, erased, perhaps erased, unchanged. With a source of 1000 bytes, 1000 copied bytes
// give the unverified line and 400 the partial one. The order matters, because a verified drive
// also meets the later conditions on copied bytes and would be described as less than it is.
std::string cancelledDriveLine(const RoroMorvPresentedResult::Job& job, std::uint64_t sourceBytes,
                               const AlphaStrings& strings) {
  const std::string drive = job.disk ? job.target + " (" + *job.disk + ")" : job.target;
  if (job.verifyResult == "PASS") return strings.format("cancelledDriveVerified", {drive});
  // Every byte copied, proven or not, is a whole copy nobody read back.
  if (job.copyResult == "PASS" || (sourceBytes > 0 && job.copiedBytes >= sourceBytes)) {
    return strings.format("cancelledDriveUnverified", {drive});
  }
  // This comes after the whole copy, so the bytes here fall short of the source, or the source's
  // size is not known. A size of 0 is kept out of the test above, where 0 copied bytes would
  // otherwise count as everything.
  if (job.copiedBytes > 0) {
    return strings.format("cancelledDrivePartial", {drive, byteCountText(job.copiedBytes, strings)});
  }
  // A copy stage that was timed shows that formatting was already over, even where no format
  // result was recorded.
  if (job.formatResult == "PASS" || timed(job, "copy")) return strings.format("cancelledDriveErased", {drive});
  // The job had begun or was formatting, but nothing shows how far it came, so the line leaves
  // open whether the old contents survive.
  if (timed(job, "starting") || timed(job, "format")) return strings.format("cancelledDriveMaybeErased", {drive});
  return strings.format("cancelledDriveUnchanged", {drive});
}

// Finds the report of one operation. An id that matches nothing gives no job, even if there is
// just one report, so a drive is never described by another's result. Without an id, a sole report
// is taken as the one meant; among several there is no telling.
std::optional<RoroMorvPresentedResult::Job> presentedJob(const RoroMorvPresentedResult& result,
                                                         const std::string& operationId) {
  for (const RoroMorvPresentedResult::Job& job : result.reports()) {
    if (!operationId.empty() && job.operationId == operationId) return job;
  }
  if (operationId.empty() && result.reports().size() == 1) return result.reports().front();
  return std::nullopt;
}

std::string remainingTimeText(std::int64_t seconds, const AlphaStrings& strings) {
  if (seconds < 60) return strings.format("remainingSecondsOnly", {seconds});
  // Passes minutes and seconds: 125 seconds become 2 and 5.
  return strings.format("remainingSeconds", {seconds / 60, seconds % 60});
}

// Gives the line for a drive cancelled after its work had started, and nothing for any other. It
// ties the progress row to its report through the operation id in the row's binding; if that id or
// the report is absent, no claim is made about the drive's contents.
std::optional<std::string> stoppedDriveLine(const CanonicalTargetProgress& row,
                                            const std::optional<RoroMorvPresentedResult>& presented,
                                            std::uint64_t sourceBytes, const AlphaStrings& strings) {
  if (row.state != "CANCELLED" || row.cancelledBeforeStart || !presented) return std::nullopt;
  const auto operation = row.binding.find("operationId");
  if (operation == row.binding.end()) return std::nullopt;
  const std::optional<RoroMorvPresentedResult::Job> job = presentedJob(*presented, operation->second);
  if (!job) return std::nullopt;
  return cancelledDriveLine(*job, sourceBytes, strings);
}

// Gives one line per drive, in the order given, or a single sentence when all are complete. An
// empty list does not count as all complete and gives an empty text.
std::string batchResultDetail(const std::vector<BatchDriveOutcome>& drives, std::uint64_t sourceBytes,
                              const AlphaStrings& strings) {
  const bool allVerified = !drives.empty() && std::all_of(drives.begin(), drives.end(), [](const BatchDriveOutcome& d) {
    return d.state == "COMPLETE";
  });
  if (allVerified) return strings.t("multipleCompleteDetail");
  std::string text;
  for (const BatchDriveOutcome& drive : drives) {
    std::string line;
    if (drive.state == "COMPLETE") {
      line = strings.format("batchDriveVerified", {drive.name});
    } else if (drive.state == "FAILED") {
      line = drive.cause.empty() ? strings.format("batchDriveFailed", {drive.name})
                                 : strings.format("batchDriveFailedBecause", {drive.name, drive.cause});
    } else if (drive.job) {
      // A stopped drive holds what its stages and bytes prove, under the
      // name the window gives it.
      RoroMorvPresentedResult::Job named = *drive.job;
      // The job is copied so that it can take the window's name for the drive. The disk is removed
      // because cancelledDriveLine would add it in brackets after that name.
      named.target = drive.name;
      named.disk.reset();
      line = cancelledDriveLine(named, sourceBytes, strings);
    } else {
      // With no report to go by, only a skipped drive is called unchanged. Any other state gets
      // the cautious wording that the drive may have been erased.
      line = strings.format(drive.state == "SKIPPED" ? "cancelledDriveUnchanged" : "cancelledDriveMaybeErased",
                            {drive.name});
    }
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

std::vector<std::string> cancelledDriveLines(const RoroMorvPresentedResult& result, std::uint64_t sourceBytes,
                                             const AlphaStrings& strings) {
  std::vector<std::string> lines;
  for (const RoroMorvPresentedResult::Job& job : result.reports()) {
    lines.push_back(cancelledDriveLine(job, sourceBytes, strings));
  }
  return lines;
}

bool enoughCapacity(const std::vector<RunnerMessages::SourceItem>& items, const std::vector<MediaItem>& targets, const std::string& filesystem,
                    RunnerMessages::JobOperation operation) {
  // all_of is true for an empty list, so without this line having no drive would count as enough
  // room.
  if (targets.empty()) return false;
  const auto found = previews(items, targets, filesystem, operation);
  return std::all_of(found.begin(), found.end(), [](const RoroCapacityPreview& p) { return p.mayPrepare(); });
}

// Several drives are summed up by their number and the smallest size: 64 GB and 128 GB together
// read "2 × 64.0 GB".
std::string mediaCapacityText(const std::vector<MediaItem>& targets, const AlphaStrings& strings) {
  if (targets.empty()) return strings.t("unselected");
  if (targets.size() == 1) return byteCountText(targets.front().bytes, strings);
  std::uint64_t smallest = targets.front().bytes;
  for (const MediaItem& target : targets) smallest = std::min(smallest, target.bytes);
  return std::to_string(targets.size()) + " \u00D7 " + byteCountText(smallest, strings);
}

std::string phaseKey(const std::string& phase) { return std::string(runner_phase::rowKey(phase)); }

// Picks the string key for a drive's state. A terminal state comes first, so a later cancel
// request cannot relabel a drive that is done, and a terminal state unknown here reads as
// recovering. For a running drive, required recovery outranks cancelling, which outranks the
// return; the phase's own key is the last resort.
std::string targetStateKey(const CanonicalTargetProgress& row, bool cancelRequested) {
  if (row.terminal()) {
    if (row.state == "COMPLETE") return "parallelTargetComplete";
    if (row.state == "CANCELLED") return "parallelTargetCancelled";
    if (row.state == "FAILED") return "parallelTargetFailed";
    if (row.state == "SKIPPED") return "parallelTargetSkipped";
    return "parallelTargetRecovering";
  }
  if (row.state == "RECOVERYREQUIRED") return "parallelTargetRecoveryBlocked";
  if (cancelRequested || runner_phase::is(row.phase, runner_phase::Id::cancelling)) return "parallelTargetCancelling";
  if (row.state == "RETURNING") return "parallelTargetRecovering";
  // Reading back has been entered but no byte is done yet, so the title for preparing the check is
  // shown. A missing total counts as 0 and leaves the phase's key.
  if (runner_phase::is(row.phase, runner_phase::Id::verifying) && row.completedBytes == std::uint64_t{0} && row.totalBytes.value_or(0) > 0) {
    return "verifyPreparationTitle";
  }
  return phaseKey(row.phase);
}

ProgressLine progressLine(double fraction, std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
                          std::optional<std::int64_t> remainingSeconds, const std::string& phase,
                          const AlphaStrings& strings) {
  ProgressLine line;
  // The cast cuts off and does not round, so 0.999 shows 99% and 100% is kept for a finished
  // fraction. Values outside 0 to 1 are clamped.
  line.percent = std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)) + "%";
  // Equal counts come before the time left: all bytes are through but the phase has not ended, so
  // an estimate would mislead.
  if (completed && total && *completed == *total) {
    line.detail = strings.t(runner_phase::is(phase, runner_phase::Id::verifying) ? "finishingVerify" : "finishingCopy");
  } else if (!remainingSeconds || *remainingSeconds < 0) {
    line.detail = strings.t("calculatingTime");
  } else {
    line.detail = remainingTimeText(*remainingSeconds, strings);
  }
  return line;
}

// An absent format means the drive is still being looked at and reads as checking, which differs
// from a format found to be unknown.
std::string localizedFormat(const ShownFormat& format, const AlphaStrings& strings) {
  if (!format) return strings.t("checking");
  switch (format->kind) {
    case FormatKind::unknown: return strings.t("unknown");
    case FormatKind::severalPartitions: return strings.t("multiplePartitions");
    case FormatKind::linuxUnknown: return strings.t("linuxUnknown");
    case FormatKind::apfs:
    case FormatKind::fileSystem: break;
  }
  // A file system's own name; the several volumes' text where a document
  // gives it as a format.
  if (format->kind == FormatKind::fileSystem && format->name == kVolumeSeveral) return strings.t("multipleVolumes");
  return format->text();
}

// Picks the hint's key and its flag for the chosen mode. The key depends on the sources alone,
// while the flag also looks at the number of drives: in parallel mode one drive sets it, and two
// drives with eligible sources clear it. Serial mode never sets it.
ExecutionHint executionHint(RunnerMessages::JobExecution execution, std::size_t targetCount, bool parallelSourceEligible) {
  if (execution != RunnerMessages::JobExecution::parallel) return {"serialTargetLimit", false};
  const bool counted = targetCount >= 2 && targetCount <= static_cast<std::size_t>(CanonicalSelectionRules::parallelTargetLimit);
  return {parallelSourceEligible ? "parallelTwoTargetLimit" : "parallelFolderSourceOnly", !counted || !parallelSourceEligible};
}

std::string localizedVolume(const std::string& volume, const MediaFormat& format, const AlphaStrings& strings) {
  if (volume.empty()) return strings.t("noName");
  // The marker is translated only along with several partitions, so a volume whose real label
  // happens to be the same text keeps it on other drives.
  if (format.kind == FormatKind::severalPartitions && volume == kVolumeSeveral) return strings.t("multipleVolumes");
  return volume;
}

// A short mark to tell like drives apart: the end of the serial, or else the first four digest
// characters, so a digest starting "ab12" gives "ID AB12".
std::string driveTag(const MediaItem& item) {
  if (!item.serialTail.empty()) return "\u2026" + item.serialTail;
  std::string tag = "ID ";
  for (const char c : std::string_view(item.serialSHA256).substr(0, 4)) {
    tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return tag;
}

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i) {
    // The casts are needed because tolower is undefined for negative values, which a plain char
    // can hold for text outside ASCII.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(start[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Joins vendor and model without saying the vendor twice: "Abc" with "Disk" gives "Abc Disk", but
// "Abc" with "ABC Disk" stays "ABC Disk". With no model it falls back to the vendor, then to the
// disk name.
std::string driveName(const MediaItem& item) {
  if (item.model.empty()) return item.vendor.empty() ? item.wholeDisk : item.vendor;
  if (item.vendor.empty() || startsWithIgnoringCase(item.model, item.vendor)) return item.model;
  return item.vendor + " " + item.model;
}

std::string driveTitle(const MediaItem& item) {
  const std::string name = driveName(item);
  // When the name is already the disk's, the brackets are dropped; otherwise it would read "sdb
  // (sdb)".
  return name == item.wholeDisk ? name : name + " (" + item.wholeDisk + ")";
}

// The volume is worded by the drive's listed format, while the format column takes the one passed
// in, which can still be empty and then reads as checking.
std::string targetRowDescription(const MediaItem& item, const ShownFormat& shown, const AlphaStrings& strings) {
  const std::string separator = "  \u2022  ";
  return "\u2022  " + localizedVolume(item.volume, item.currentFormat, strings) + separator +
         localizedFormat(shown, strings) + separator + item.wholeDisk + separator +
         driveTag(item);
}

namespace {

std::string joined(const std::vector<std::string>& texts, const std::string& separator) {
  std::string result;
  for (const std::string& text : texts) result += (result.empty() ? "" : separator) + text;
  return result;
}

// The model and the label, the empty and the repeated left out.
std::string mediaName(const CanonicalDestructiveConfirmation::Target& target) {
  std::vector<std::string> parts;
  for (const std::string& part : {target.model, target.label}) {
    if (!part.empty() && std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  return joined(parts, " / ");
}

}  // namespace

// Builds the confirmation sheet's rows from top to bottom, so the order of the calls is the order
// on screen. The facts come from the confirmation itself; shownFormats only helps where its format
// is unknown. Any operation other than "APPEND" gets the rows of a run that writes a new file
// system.
std::vector<SheetRow> confirmationRows(const CanonicalDestructiveConfirmation& confirmation, const AlphaStrings& strings,
                                       const std::optional<std::string>& volumeLabel,
                                       const std::map<std::string, MediaFormat>& shownFormats) {
  const bool append = confirmation.operation == "APPEND";
  std::vector<SheetRow> rows;
  rows.emplace_back(strings.t("confirmationOperation"), append ? "APPEND" : strings.t("confirmationOperationMorv"));
  rows.emplace_back(strings.t("dcpSource"), joined(confirmation.sourceNames, "\n"));
  rows.emplace_back(strings.t("sourcePayloadSize"), byteCountText(confirmation.sourceBytes, strings));
  if (confirmation.excludedCount() > 0) {
    rows.emplace_back(strings.format("excludedFilesHeading", {static_cast<std::int64_t>(confirmation.excludedCount())}),
                      joined(confirmation.excludedFiles, "\n"));
  }
  // A single target needs no number. With several, each label carries the slot counted from 1, so
  // slot 0 reads as 1.
  for (const auto& target : confirmation.targets) {
    // The word before the slot's number is the window's own text, so a
    // Japanese sheet does not mix in English.
    const std::string prefix = confirmation.targets.size() == 1
                                   ? std::string()
                                   : strings.t("ui_target") + " " + std::to_string(target.slot + 1) + " \u00B7 ";
    rows.emplace_back(prefix + strings.t("warningMedia"), mediaName(target));
    rows.emplace_back(prefix + strings.t("warningDisk"), target.wholeDisk);
    rows.emplace_back(prefix + strings.t("warningCapacity"), byteCountText(target.bytes, strings));
    MediaFormat current = MediaFormat::fromText(target.filesystem);
    const bool unknown = current.kind == FormatKind::unknown || current.kind == FormatKind::linuxUnknown ||
                         (current.kind == FormatKind::fileSystem && (current.name.empty() || current.name == "UNKNOWN"));
    // The window's format steps in only when the confirmation has none to offer, and only if it is
    // a named file system; a known format from the confirmation is never replaced.
    if (const auto shown = shownFormats.find(target.wholeDisk); unknown && shown != shownFormats.end() &&
                                                          shown->second.kind == FormatKind::fileSystem &&
                                                          !shown->second.name.empty()) {
      current = shown->second;
    } else if (unknown) {
      // Said in the window's language, never as the runner's word.
      current = MediaFormat{FormatKind::unknown, {}};
    }
    rows.emplace_back(prefix + strings.t("warningCurrentFilesystem"), localizedFormat(current, strings));
  }
  if (!append) {
    rows.emplace_back(strings.t("warningTargetFilesystem"), confirmation.filesystem);
    // The name the new volume gets: the one the user typed before starting,
    // or the one the runner writes for an empty label.
    if (volumeLabel) {
      // No label at all leaves this row out, whereas an empty one shows the default name, so the
      // two must not be merged.
      rows.emplace_back(strings.v1("volumeLabel"), volumeLabel->empty()
                                                       ? std::string(RunnerMessages::JobSpec::kDefaultVolumeLabel)
                                                       : *volumeLabel);
    }
  } else {
    if (confirmation.availableBytes) rows.emplace_back(strings.t("availableSpace"), byteCountText(*confirmation.availableBytes, strings));
    rows.emplace_back(strings.t("appendFormatLabel"), strings.t("appendNoFormat"));
    rows.emplace_back(strings.t("appendExistingLabel"), strings.t("appendExistingKeep"));
  }
  rows.emplace_back(strings.t("sourceProtectionTitle"), strings.t("sourceProtectionDetail"));
  return rows;
}

// Rounds up so that the widest label is not cut, adds 24 and keeps the result between 185 and 350.
// A label of 200.3 gives 225, one of 100 gives 185 and one of 400 gives 350.
int confirmationLabelWidth(double widestLabel) {
  const int width = static_cast<int>(std::ceil(std::max(0.0, widestLabel))) + 24;
  return std::clamp(width, 185, 350);
}

// Leaves 240 beside the labels: a label width of 225 gives 465, while 185 would give 425 and is
// raised to 440.
int confirmationSheetWidth(int labelWidth) { return std::max(440, labelWidth + 240); }

// Derives a repeatable name for a selection from the source ids and target serials. Both are
// hashed in the order given, so the same choice in another order has another identity; a changed
// name or size does not alter it.
std::string selectionIdentity(const std::vector<DCPRow>& rows, const std::vector<std::string>& targetSerials) {
  Json document{{"sources", Json::array()}, {"targets", targetSerials}};
  for (const DCPRow& row : rows) document["sources"].push_back(row.id);
  return "selection-" + sha256Hex(std::string_view(document.dump())).substr(0, 32);
}

// Maps the workspace's state to the stage shown. Once the run is over, any result but "COMPLETE"
// counts as failed, a cancelled one included. During a run a cancel request outranks a pending
// confirmation, and a stage the phase does not name is taken as preparing.
RoroMorvStage stageOf(const WorkspaceSnapshot& state) {
  if (!state.busy && state.lastResult) {
    return state.resultWord() == "COMPLETE" ? RoroMorvStage::complete : RoroMorvStage::failed;
  }
  if (!state.busy) return RoroMorvStage::idle;
  // The drive's return after the read-back is the run's last stage, never a
  // preparation again.
  const RoroMorvStage told =
      stageFromRawValue(runner_phase::of(state.phase).stage).value_or(RoroMorvStage::preparing);
  if (state.cancelRequested || told == RoroMorvStage::cancelling) return RoroMorvStage::cancelling;
  if (state.destructiveConfirmationID) return RoroMorvStage::confirming;
  // While busy the run is never idle again.
  return told == RoroMorvStage::idle ? RoroMorvStage::preparing : told;
}

std::string reportDisplayPath(const std::string& savedPath, const std::string& home) {
  const std::string folder = !savedPath.empty() ? savedPath : home + "/Documents/QEL DCP Morve/Reports";
  const std::string prefix = home + "/";
  // The prefix ends in a slash, so with the home /home/a the folder /home/a/Reports becomes
  // "~/Reports" while /home/ab/Reports stays whole. An empty home would make the prefix "/" and
  // shorten any absolute path, hence the first test.
  if (!home.empty() && folder.starts_with(prefix)) return "~/" + folder.substr(prefix.size());
  return folder;
}

// QSettings finds its store by the organisation and application names, so these must be set before
// this or save is called. A missing key takes the default given beside it.
PreparationPreferences PreparationPreferences::load() {
  const QSettings settings;
  PreparationPreferences preferences;
  const std::string filesystem = settings.value(filesystemKey, "EXT3").toString().toStdString();
  // A stored name that is not a known file system is replaced by EXT3, and an unknown mode below
  // by serial, so an edited or outdated store cannot bring in a value the window has no choice
  // for.
  preferences.filesystem = filesystemFromRawValue(filesystem) ? filesystem : "EXT3";
  preferences.playCompletionSound = settings.value(soundKey, true).toBool();
  preferences.reportDirectory = settings.value(reportDirectoryKey, "").toString().toStdString();
  preferences.checkUpdatesAtLaunch = settings.value(checkUpdatesKey, true).toBool();
  const std::string mode = settings.value(defaultModeKey, "Serial").toString().toStdString();
  preferences.defaultMultipleTargetMode =
      RunnerMessages::executionNamed(mode).value_or(RunnerMessages::JobExecution::serial);
  preferences.workStorage = settings.value(workStorageKey, "").toString().toStdString();
  return preferences;
}

void PreparationPreferences::save() const {
  QSettings settings;
  settings.setValue(filesystemKey, QString::fromStdString(filesystem));
  settings.setValue(soundKey, playCompletionSound);
  settings.setValue(reportDirectoryKey, QString::fromStdString(reportDirectory));
  settings.setValue(checkUpdatesKey, checkUpdatesAtLaunch);
  // The mode is stored as text, in the form that executionNamed reads back in load.
  const std::string mode(RunnerMessages::executionText(defaultMultipleTargetMode));
  settings.setValue(defaultModeKey, QString::fromStdString(mode));
  settings.setValue(workStorageKey, QString::fromStdString(workStorage));
  // Writes the values out now instead of leaving it to a later turn of the event loop.
  settings.sync();
}

}  // namespace morve::app::window

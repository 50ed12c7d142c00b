// What the preparation window shows, worked out from the workspace's
// published state without any widget: the chosen DCP rows, the drives the
// runner listed, the byte counts, the capacity text, the stage of a run and
// the window's lasting preferences.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-records/morv_progress.h"
#include "app-records/presented_result.h"
#include "app/model/destructive_confirmation.h"
#include "app/model/target_progress.h"
#include "app/model/workspace_snapshot.h"
#include "core/protocol/media_entry.h"
#include "disk-listing/media_listing.h"
#include "strings/localization.h"

namespace morve::app::window {

using Json = nlohmann::json;

// One chosen DCP, from an entry of the workspace's "items".
struct DCPRow {
  std::string id;
  std::string name;
  std::string path;
  std::int64_t bytes = 0;

  bool operator==(const DCPRow&) const = default;
};

// The published items that name a source: an item needs an id; its name
// is its own, else the last component of its path.
std::vector<DCPRow> dcpRows(const std::vector<RunnerMessages::SourceItem>& items);

// One attached drive the runner listed (a "media" reply entry).
struct MediaItem {
  std::string wholeDisk;
  std::string model;
  std::string volume;
  MediaFormat currentFormat;
  std::string serialSHA256;
  std::uint64_t bytes = 0;
  std::uint64_t exactBytes = 0;
  std::uint32_t logicalSectorBytes = 0;
  std::optional<std::uint64_t> mediaRegistryID;
  std::optional<std::uint64_t> usbRegistryID;
  // The maker and the serial number's last characters, empty when the
  // runner does not know them.
  std::string vendor;
  std::string serialTail;

  bool operator==(const MediaItem&) const = default;
};

// The entries with a whole-disk name and a 64-digit serial digest, each
// shown by the identity it is shown by ("physicalID" when given). Others
// are left out: a drive the window cannot name is no target.
std::vector<MediaItem> mediaItems(const std::vector<RunnerMessages::MediaEntry>& media);
// The drives of the workspace's media listing; none when the listing had
// no list.
std::vector<MediaItem> listedMedia(const std::vector<RunnerMessages::MediaEntry>* listed);

// The most targets one job takes.
inline constexpr std::size_t kTargetLimit = 4;

// A byte count in the file style: decimal units, one decimal below 100
// ("512 bytes", "1.5 MB", "64 GB"); below a kilobyte the count is told in
// the language's word for bytes.
std::string byteCountText(std::uint64_t bytes, const AlphaStrings& strings);

// The sum of the rows' sizes, saturated at the largest signed value.
std::int64_t totalBytes(const std::vector<DCPRow>& rows);

// The available-space text of the summary for the chosen targets.
std::string capacityText(const std::vector<RunnerMessages::SourceItem>& items, const std::vector<MediaItem>& targets,
                         const std::string& filesystem, RunnerMessages::JobOperation operation,
                         const AlphaStrings& strings);
// The key of the words that say why the source cannot go onto a chosen
// target (too small for it, or a file system it cannot be sized for);
// nothing when each may be prepared or one is still to be read.
std::optional<std::string_view> capacityRefusalKey(const std::vector<RunnerMessages::SourceItem>& items,
                                                   const std::vector<MediaItem>& targets,
                                                   const std::string& filesystem, RunnerMessages::JobOperation operation);
// A run's stage ("format", "copy", "verify", "total") as its time is
// labelled, in the window's language.
std::string stageTimeName(std::string_view stage, const AlphaStrings& strings);
// What each drive of a stopped MORV of `sourceBytes` holds, one line per
// drive, from the stages and bytes its presented result records.
std::vector<std::string> cancelledDriveLines(const RoroMorvPresentedResult& result, std::uint64_t sourceBytes,
                                             const AlphaStrings& strings);
// What one stopped drive holds, as its line in cancelledDriveLines().
std::string cancelledDriveLine(const RoroMorvPresentedResult::Job& job, std::uint64_t sourceBytes,
                               const AlphaStrings& strings);
// The job of `result` that ran operation `operationId`; with an unknown
// operation, the one job of a result that has only one.
std::optional<RoroMorvPresentedResult::Job> presentedJob(const RoroMorvPresentedResult& result,
                                                         const std::string& operationId);

// What the drive of `row`, stopped after its start, holds by the presented
// result; none before the result is in or for any other end.
std::optional<std::string> stoppedDriveLine(const CanonicalTargetProgress& row,
                                            const std::optional<RoroMorvPresentedResult>& presented,
                                            std::uint64_t sourceBytes, const AlphaStrings& strings);

// The time left as a person reads it: seconds alone under a minute.
std::string remainingTimeText(std::int64_t seconds, const AlphaStrings& strings);

// One drive of a finished batch, as its header tells it.
struct BatchDriveOutcome {
  std::string name;
  // The row's end: "COMPLETE", "FAILED", "CANCELLED" or "SKIPPED".
  std::string state;
  // A failure's cause in the user's words, when known.
  std::string cause;
  // Its job in the presented result, once the result is in.
  std::optional<RoroMorvPresentedResult::Job> job;
};

// What a finished batch did: every drive written and verified, or, drive by
// drive, which failed and why and what a stopped or unstarted one holds.
std::string batchResultDetail(const std::vector<BatchDriveOutcome>& drives, std::uint64_t sourceBytes,
                              const AlphaStrings& strings);
// True when every target may be prepared with the current source.
bool enoughCapacity(const std::vector<RunnerMessages::SourceItem>& items, const std::vector<MediaItem>& targets, const std::string& filesystem,
                    RunnerMessages::JobOperation operation);

// The drive capacity text: one size, or "n × the smallest".
std::string mediaCapacityText(const std::vector<MediaItem>& targets, const AlphaStrings& strings);

// The key of a target row's state label: the terminal table by state,
// then recovery, cancelling, returning, and the running table by phase.
std::string targetStateKey(const CanonicalTargetProgress& row, bool cancelRequested);
// The running table alone, for a single target's live phase.
std::string phaseKey(const std::string& phase);

// The line under a target's bar: the whole percentage, and the finishing,
// calculating or remaining-time text.
struct ProgressLine {
  std::string percent;
  std::string detail;

  bool operator==(const ProgressLine&) const = default;
};
ProgressLine progressLine(double fraction, std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
                          std::optional<std::int64_t> remainingSeconds, const std::string& phase,
                          const AlphaStrings& strings);

// A drive's format as a target row shows it: the listed or inspected one,
// nothing while the read-only inspection runs.
using ShownFormat = std::optional<MediaFormat>;
// The settings sheet names the drive's file system untranslated, this while
// the inspection runs.
inline constexpr std::string_view kCheckingFormatText = "確認中…";

// A drive's format as a display text: the fixed kinds and the running
// inspection in the window's language, a file system by its own name.
std::string localizedFormat(const ShownFormat& format, const AlphaStrings& strings);

// A drive's volume name as a display text: "noName" for none, the several
// volumes' text for a disk of several partitions, else the name itself.
std::string localizedVolume(const std::string& volume, const MediaFormat& format, const AlphaStrings& strings);

// A target row's description: "•  <volume>  •  <format>  •  <disk>", the
// format as the window shows it now.
std::string targetRowDescription(const MediaItem& item, const ShownFormat& shown, const AlphaStrings& strings);
// A short tag that tells two drives of one model apart, the same wherever
// the drive is listed: the serial number's end ("…4F2A"), else the start of
// its digest ("ID 3FA2").
std::string driveTag(const MediaItem& item);
// The drive's name as a person reads it: the maker before the model
// ("SanDisk Ultra Fit"), unless the model already starts with it; the disk
// name when both are unknown.
std::string driveName(const MediaItem& item);
// The drive as a sheet's heading names it: "<name> (<disk>)", or the disk
// name alone when nothing else is known of it.
std::string driveTitle(const MediaItem& item);

// The confirmation sheet's rows (label, value), in the order the user reads
// them before agreeing that the drives are erased; an erase given the
// volume label the user typed names it too. A drive whose current file
// system the question leaves unknown is named by the format the window
// shows for it (`shownFormats`, by disk name), so the sheet and the target
// list agree.
using SheetRow = std::pair<std::string, std::string>;
std::vector<SheetRow> confirmationRows(const CanonicalDestructiveConfirmation& confirmation, const AlphaStrings& strings,
                                       const std::optional<std::string>& volumeLabel = std::nullopt,
                                       const std::map<std::string, MediaFormat>& shownFormats = {});

// The sheet's label column for the widest label text (in points of the
// 13-point font): raised to a whole point plus 24, held between 185 and
// 350; and the sheet's width around it, at least 440. The values wrap in
// what is left.
int confirmationLabelWidth(double widestLabel);
int confirmationSheetWidth(int labelWidth);

// The identity of one selection (the source items and the ordered
// targets) that the runner's operation scope must repeat.
std::string selectionIdentity(const std::vector<DCPRow>& rows, const std::vector<std::string>& targetSerials);

// The hint beside the execution choice: a key, and whether it warns (a
// Parallel job outside two to four targets, or of a source Parallel cannot
// read).
struct ExecutionHint {
  std::string key;
  bool warning = false;
  bool operator==(const ExecutionHint&) const = default;
};
ExecutionHint executionHint(RunnerMessages::JobExecution execution, std::size_t targetCount, bool parallelSourceEligible);

// The stage of a run from the workspace's phase and result.
RoroMorvStage stageOf(const WorkspaceSnapshot& state);

// The report folder as the Settings form shows it: the saved folder, else
// "Documents/QEL DCP Morve/Reports" in `home`; below `home` (the test
// includes the "/") it begins with "~/".
std::string reportDisplayPath(const std::string& savedPath, const std::string& home);

// The window's lasting choices under their preference keys, kept by
// QSettings in the user's configuration folder.
struct PreparationPreferences {
  static constexpr const char* filesystemKey = "roroSingleMediaFilesystem";
  static constexpr const char* soundKey = "roroPlayCompletionSound";
  static constexpr const char* reportDirectoryKey = "roroMorvReportDirectory";
  static constexpr const char* checkUpdatesKey = "settingsCheckForUpdatesOnLaunch";
  static constexpr const char* defaultModeKey = "roroDefaultMultipleTargetMode";
  static constexpr const char* workStorageKey = "roroWorkStorageDirectory";

  std::string filesystem = "EXT3";
  bool playCompletionSound = true;
  std::string reportDirectory;
  bool checkUpdatesAtLaunch = true;
  // Stored as "Serial" or "Parallel"; anything else stored reads as serial.
  RunnerMessages::JobExecution defaultMultipleTargetMode = RunnerMessages::JobExecution::serial;
  // The work folder the user chose (empty: the application's own).
  std::string workStorage;

  static PreparationPreferences load();
  void save() const;
};

}  // namespace morve::app::window

// The plan of Marnock's append mode, decided before anything is written or
// any broker is asked: the one DCP folder checked as the MORV mode checks a
// source, the read inspector's report of the drive (what it holds and its
// free space), the DCP refused when it is already on the drive or does not
// fit, the source frozen once with the byte evidence of its XML documents,
// and what the runtime client's append run starts from: its configuration
// and the phase manifest with the bundle's pinned phase images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/batch_plan.h"
#include "coordinator/job_preparation.h"
#include "core/append/append_preflight.h"
#include "core/protocol/append_agreement.h"
#include "core/protocol/inspected_drive_record.h"
#include "core/target/target_token.h"
#include "platform/canonical_json.h"

namespace morve::coordinator {

// The append mode's first argument.
inline constexpr std::string_view kAppendCommand = "append";

struct AppendOptions {
  std::string source;
  std::string target;
  // Sabrette's standard output from its inspection of the drive; empty:
  // Marnock runs the inspection itself (append_inspection_run.h).
  std::string inspection;
  // The file system the drive already holds.
  std::string filesystem;
  std::string work;
  bool checkOnly = false;
  // Started by a program that asks the user first: the plan is told and the
  // run waits for the agreed request (see AppendGo).
  bool awaitGo = false;
  // The run's progress in its machine lines (append_progress_record.h)
  // rather than sentences.
  bool machine = false;
  // The batch and the operation the append runs under, as the program that
  // asked the user named them; empty: new ones.
  std::string batch;
  std::string operation;
  bool help = false;
  std::string sysfsRoot;
  std::string devRoot;
  std::string bootIdFile;
};

// The arguments after "append". --help alone is enough. Throws UsageError:
// no arguments, unknown or repeated options, a missing value, no --source,
// no --target or one that is no kernel disk name (lower-case letters and
// digits only: it is looked up below the device folder), a filesystem other
// than "ext2" or "ext3", some but not all of the three device roots, a
// --batch or --operation that is no UUID.
AppendOptions parseAppendOptions(std::span<const std::string_view> arguments);

// The append mode's usage lines.
std::string_view appendUsage();

// The read inspector's report of the drive, as the broker's inspector phase
// reads its own: the console text (LF line ends), the existing-metadata
// listing and the free space.
struct InspectorReport {
  std::string transcript;
  Bytes listing;
  AppendFreeSpace freeSpace;
  // The drive Sabrette says it read.
  InspectedDrive drive;
  // Sabrette's guest found only that the file system's journal needs
  // replaying: nothing listed, the daemon reads the drive once it is back.
  bool journalRecoveryRequired = false;
};

inline constexpr std::string_view kJournalRecoveryRequired = "JOURNAL_RECOVERY_REQUIRED";

// Reads Sabrette's output at `path`. Refuses "APPEND_INSPECTION_MISSING"
// when no report is named, "APPEND_INSPECTION_UNREADABLE" with errno,
// "APPEND_EXISTING_DCP_UNFINISHED" in words when the inspection found a DCP
// on the drive that a copy left unfinished (the file and its sizes as the
// inspection names them), "APPEND_EXISTING_DOCUMENT_UNREADABLE" in words
// when it could not read whole a DCP document the drive holds (the
// document and its size), and "APPEND_INSPECTION_INVALID" for a report
// that is not a passed inspection
// (its two authorization lines, the inspection guest's pass marker and pass
// line, each a whole line of its own, and no failure line of Sabrette's or
// the guest's), that does not name the one drive it read, or whose listing
// or free-space line is out of form.
InspectorReport readInspectorReport(const std::string& path);

// The inspection is of `target` as observed now: "APPEND_INSPECTION_OF_ANOTHER_DRIVE"
// when it names another disk or another drive's serial or size,
// "APPEND_INSPECTION_STALE" when the drive was connected again since (its
// generation differs), so that no other drive's contents and free space are
// taken for this one's.
void checkInspectedDrive(const InspectedDrive& inspected, const std::string& target,
                         const V2TargetIdentityV2& observed);

// The source documents the broker's collision check reads, by target-side
// path ("<DCP folder>/<path inside>"), their bytes held against the frozen
// manifest's size and SHA-256: the asset map ("ASSETMAP", "ASSETMAP.xml"),
// which names every asset, packing list and playlist of the package, and
// the packing lists and playlists ("PKL_*.xml", "CPL_*.xml"). Refuses
// "APPEND_SOURCE_CHANGED" for a document whose bytes are not the frozen
// ones, "APPEND_SOURCE_DOCUMENTS_BOUND" for more than 128 of them, one over
// 16 MiB, or more than the broker's register request can carry.
AppendRegisteredDocuments sourceDocuments(const V2ReferenceManifestWriter::Frozen& manifest, const std::string& base);

// The checked source: exactly one DCP folder ("APPEND_SOURCE_NOT_ONE_DCP"
// for a folder of several), classified as the MORV mode does, frozen with
// every byte digested, and its documents. Writes nothing.
struct AppendSource {
  FrozenSource frozen;
  AppendRegisteredDocuments documents;
  std::uint64_t payloadBytes = 0;
};
AppendSource checkAppendSource(const AppendOptions& options);

// The source against the inspector's report of the drive, judged as the
// broker's inspector phase judges it: "APPEND_ALREADY_ON_TARGET" when the
// drive holds a package, composition or asset of it or a top-level entry of
// its folder's name (under case and diacritic folding),
// "APPEND_DOES_NOT_FIT" when the payload needs more than the free space with
// its reserve.
void checkAgainstDrive(const AppendSource& source, const InspectorReport& report);

// One pinned append phase image of the bundle and its SHA-256.
struct AppendPhaseImage {
  std::string path;
  std::string sha256;
};

// The six phase images below the bundle's Contents folder
// ("Resources/Append/initrd-append-<role>.cpio.gz"), in phase order.
// Refuses "APPEND_PHASE_IMAGE_UNAVAILABLE" for one that cannot be read.
std::vector<AppendPhaseImage> appendPhaseImages(const std::filesystem::path& contents);

// What each phase's carrier is started with beyond what the runtime client
// adds from the broker's transport: the user it runs as, the drive
// (device number, size, node), the guest kernel and the DCP folder.
struct AppendCarrierFacts {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::uint64_t bytes = 0;
  std::string node;
  // The node's own identity: no carrier may hold it open.
  std::uint64_t nodeDevice = 0;
  std::uint64_t nodeInode = 0;
  std::string kernel;
  std::string payload;
};

// The phase manifest: "operationId" and six "phases", each the preparation
// the broker's phase admission reads (operation, attempt, phase, the phase
// image and its digest, the drive's device number) with the carrier's
// "carrierArguments" (every option but the six the runtime client sets from
// the broker's transport; "--mode" verify for the reading phases 0, 2, 4,
// write for 1, 3, 5).
Json appendPhaseManifest(const PlannedJob& job, const std::vector<AppendPhaseImage>& images,
                         const AppendCarrierFacts& facts, const std::string& profileDigest);

// The pinned profile digest of the plan's file system, as its
// configuration names it.
std::string profileDigestOf(const BatchPlan& plan);

// With --await-go, once the plan stands and before anything is written,
// Marnock prints the plan line (core/protocol/append_agreement.h) with the
// plan's record, and reads one line: the go line with the request the user
// agreed to. Anything else, or the end of its input, ends it with
// "APPEND_NOT_STARTED operation=<id>" and status 1, nothing written. The
// runtime client then asks the application for the foreground with that
// request and this plan.
using AppendGo = AppendAgreement::Go;

// The plan's one job as the request repeats it: "operationId", "batchId",
// "batchDigest" (the job context's freeze digest), "targetIdentity" (the
// drive's serial digest) and "generation".
Json appendPlannedRecord(const BatchPlan& plan);

// The runtime client's append configuration: the MORV job's configuration
// of slot 0 without its batch and label members, the job context in mode
// "append", "append_source_xml" (each document's target-side path to its
// bytes in Base64) and "append_phase_manifest" (`phaseManifest`'s path);
// with `go`, "gui_activation": the plan's record and the agreed request.
Json appendConfiguration(const BatchPlan& plan, const AppendSource& source, const Bundle& bundle,
                         const std::string& target, const std::filesystem::path& control,
                         const std::filesystem::path& phaseManifest, const std::optional<AppendGo>& go = std::nullopt);

}  // namespace morve::coordinator

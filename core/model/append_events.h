// The lines an append phase's guest run prints and the broker judges, in
// one place, so that the guest's phase programs (and the copy-transaction
// tool) print exactly what the dispatcher reads. Header only, standard
// library only, in the model layer that the guest may use: the guest side
// includes it as it is (a path's field is pathHexField of entry_names.h).
//
// A marker counts only as a whole line of exactly this grammar, never found
// inside a longer line. A name the guest prints (a file of the DCP, a path
// on the target) travels as a "path_hex=" field (two lowercase hexadecimal
// digits per UTF-8 byte), so that no file name can forge or break a verdict;
// the one exception is the verify line, whose form carries the staged path
// as text: its names passed the entry name rule (no control character, so
// no line break), and the broker only ever compares that line as a whole
// with the one it builds itself. Fields are separated by single blanks, in
// the order given.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/append_phase.h"
#include "core/model/entry_names.h"

namespace morve::append_events {

// Every guest event line begins with this prefix and one blank.
inline constexpr std::string_view kPrefix = "NATIVE_APPEND_EVENT";
inline constexpr std::string_view kLinePrefix = "NATIVE_APPEND_EVENT ";
// Lines of the guest copy-transaction tool.
inline constexpr std::string_view kTransactionPrefix = "TXN_EVENT ";
inline constexpr std::string_view kTransactionResultPrefix = "TXN_RESULT ";
// The carrier's closing line, followed by "verify" or "write" and one line
// feed; nothing may follow it.
inline constexpr std::string_view kStopLinePrefix = "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=";
inline constexpr std::string_view kRoleVerify = append_phase::kModeVerify;
inline constexpr std::string_view kRoleWrite = append_phase::kModeWrite;
// Timing lines of the guest and the carrier (recorded, never judged).
inline constexpr std::string_view kGuestTimingPrefix = "NATIVE_APPEND_TIMING ";
inline constexpr std::string_view kCarrierTimingPrefix = "CARRIER_TIMING ";

// A phase's pass marker (append_phase.h) is printed as
// "NATIVE_APPEND_EVENT <marker>", its carrier role as the stop line's role.

// Event words (after "NATIVE_APPEND_EVENT "), each a whole line unless a
// field list is given.
inline constexpr std::string_view kResultPass = "RESULT=PASS";
inline constexpr std::string_view kResultFail = "RESULT=FAIL";
// "FAIL=" and one reason word; any such line fails the phase.
inline constexpr std::string_view kFailPrefix = "FAIL=";
inline constexpr std::string_view kFailCancelPreCommit = "FAIL=CANCEL_PRE_COMMIT";
// A read-only phase's proof that its write to the target was refused.
inline constexpr std::string_view kGuestWriteDenied = "GUEST_WRITE_DENIED";
inline constexpr std::string_view kOldManifestIdentical = "OLD_MANIFEST_IDENTICAL";
inline constexpr std::string_view kVerifiedStageTreeMatch = "VERIFIED_STAGE_TREE_MATCH";
inline constexpr std::string_view kPublishedTreeMatch = "PUBLISHED_TREE_MATCH";
inline constexpr std::string_view kStagingAbsent = "STAGING_ABSENT";
inline constexpr std::string_view kCommitPostwriteHealthPass = "COMMIT_POSTWRITE_HEALTH_PASS";
inline constexpr std::string_view kCleanUnmountFsckPass = "CLEAN_UNMOUNT_FSCK_PASS";
// The cleanup found the file system left unfinished (a journal to replay,
// or not cleanly unmounted) and brought it back with the guest's e2fsck,
// every held entry the same before and after.
inline constexpr std::string_view kJournalReplayed = "JOURNAL_REPLAYED";
inline constexpr std::string_view kCancelStageAbsent = "CANCEL_STAGE_ABSENT";
inline constexpr std::string_view kCancelStageCleanupIncomplete = "CANCEL_STAGE_CLEANUP_INCOMPLETE";
// "CANCEL_STAGE_CLEANED operation=<id> staging=.morve-append-<id>"
inline constexpr std::string_view kCancelStageCleaned = "CANCEL_STAGE_CLEANED";
// "CANCEL_ACK operation=<id> phase=<PHASE>"
inline constexpr std::string_view kCancelAck = "CANCEL_ACK";
// The INSPECTOR's existing-metadata listing: its Base64 on the lines
// between these two.
inline constexpr std::string_view kOldManifestBegin = "OLD_MANIFEST_BEGIN";
inline constexpr std::string_view kOldManifestEnd = "OLD_MANIFEST_END";
// "CAPACITY FREE_BLOCKS=<n> BLOCK_SIZE=<bytes> FREE_INODES=<n>"
inline constexpr std::string_view kCapacity = "CAPACITY";
// The verified stage tree: the Base64 of the listing on the lines between
// these two, and its digest on one line of its own.
inline constexpr std::string_view kVerifiedTreeBegin = "VERIFIED_TREE_BEGIN";
inline constexpr std::string_view kVerifiedTreeEnd = "VERIFIED_TREE_END";
inline constexpr std::string_view kVerifiedTreeSha256 = "VERIFIED_TREE_SHA256=";
// The listing's first line and its file-system line.
inline constexpr std::string_view kVerifiedTreeHeader = "MORVE_APPEND_VERIFIED_TREE_V1";
inline constexpr std::string_view kVerifiedTreeUuidPrefix = "FS_UUID|";

// "COPY_FILE path_hex=<staged path> size=<n> sha256=<digest> method=COPY_STREAM_SHA256"
inline constexpr std::string_view kCopyFile = "COPY_FILE";
inline constexpr std::string_view kCopyMethod = "method=COPY_STREAM_SHA256";
// "VERIFY_FILE path=<staged path as text> size=<n> sha256=<digest> owner=0:0 mode=0644"
inline constexpr std::string_view kVerifyFile = "VERIFY_FILE";
inline constexpr std::string_view kVerifyOwnerMode = "owner=0:0 mode=0644";
// "FILE_COMPLETE path_hex=<staged path> copied_bytes=<bytes staged so far>"
inline constexpr std::string_view kFileComplete = "FILE_COMPLETE";
inline constexpr std::string_view kCopiedBytesKey = "copied_bytes=";
// Progress (read by the progress stream only, never evidence).
inline constexpr std::string_view kCopyProgress = "COPY_PROGRESS";
// "VERIFY_PROGRESS files_verified=<n> verified_bytes=<bytes read back so far>"
inline constexpr std::string_view kVerifyProgress = "VERIFY_PROGRESS";
inline constexpr std::string_view kVerifyReadProgress = "VERIFY_READ_PROGRESS";

// Lines that belong to formatting; an append transcript holding one is
// refused whole. Checked as event words of a whole line.
inline constexpr std::string_view kFormatReady = "FORMAT_READY";
inline constexpr std::string_view kPartitionReady = "PARTITION_READY";
inline constexpr std::string_view kFormatWordPrefix = "FORMAT";

// The copy-transaction tool's commit sequence and its other lines (after
// "TXN_EVENT ").
inline constexpr std::string_view kTxnPreCommit = "PRE_COMMIT";
inline constexpr std::string_view kTxnRenameIssued = "RENAME_ISSUED";
inline constexpr std::string_view kTxnRenameVisible = "RENAME_VISIBLE";
inline constexpr std::string_view kTxnParentFsyncPending = "PARENT_FSYNC_PENDING";
inline constexpr std::string_view kTxnCommitDurable = "COMMIT_DURABLE";
inline constexpr std::string_view kTxnUncertainCommit = "UNCERTAIN_COMMIT";
// A failed tool step: "TXN_RESULT ... result=ERROR ..." (as a whole field).
inline constexpr std::string_view kTxnResultError = "result=ERROR";

// The staging folder on the target's root: this prefix and the operation id.
inline constexpr std::string_view kStagingPrefix = ".morve-append-";
// In the control folder of a CLEANUP that brings back earlier attempts: the
// stage names it removes, one a line.
inline constexpr std::string_view kRecoveryStagesFile = "RECOVER_STAGES.txt";
// The cleanup removed the earlier attempt's stage: "EARLIER_STAGE_ABSENT <name>".
inline constexpr std::string_view kEarlierStageAbsent = "EARLIER_STAGE_ABSENT";
// An earlier attempt's stage was not on the drive at all, its commit not
// finished by the replay either: nothing of it was left to remove.
// "EARLIER_STAGE_NOT_FOUND <name>", before its "EARLIER_STAGE_ABSENT".
inline constexpr std::string_view kEarlierStageNotFound = "EARLIER_STAGE_NOT_FOUND";
// The journal replay finished an earlier attempt's commit: its stage, now
// the DCP it published, is kept. "EARLIER_COMMIT_KEPT <stage name> path_hex=<DCP folder>".
inline constexpr std::string_view kEarlierCommitKept = "EARLIER_COMMIT_KEPT";
// The drive's file system is not the one the earlier attempt wrote (its
// superblock's UUID differs from the one that attempt's report recorded):
// nothing on this drive is touched for it, a folder of its stage's name
// included. "EARLIER_STAGE_OTHER_DRIVE <name>".
inline constexpr std::string_view kEarlierStageOtherDrive = "EARLIER_STAGE_OTHER_DRIVE";
// On such a drive a folder of the earlier stage's name was found (seen
// through a read-only view): someone's own, left alone.
// "EARLIER_STAGE_LEFT_ALONE <name>", after its "EARLIER_STAGE_OTHER_DRIVE".
inline constexpr std::string_view kEarlierStageLeftAlone = "EARLIER_STAGE_LEFT_ALONE";
// A folder of the stage's name that is not provably the product's own
// stage of that operation: nothing of it was removed.
// "EARLIER_STAGE_REFUSED <name> reason=<word>".
inline constexpr std::string_view kEarlierStageRefused = "EARLIER_STAGE_REFUSED";
// The field after a stage name in the recovery list: the file system UUID
// the earlier attempt recorded ("<name> filesystem=<uuid>").
inline constexpr std::string_view kFilesystemField = "filesystem=";
// Every phase names the file system it found on the target, by its
// superblock's UUID: "FILESYSTEM_UUID <uuid>" (canonical lowercase).
inline constexpr std::string_view kFilesystemUuid = "FILESYSTEM_UUID";
// The record a writer puts first into its stage, before any payload: the
// operation, the file system and every entry the stage is to hold. The
// commit moves it beside the stage (the stage's name and this suffix) just
// before the rename, so that it is always on the drive while the stage is.
inline constexpr std::string_view kStageRecordName = ".morve-append-record";
inline constexpr std::string_view kStageRecordSiblingSuffix = ".record";
// The INSPECTOR found a DCP on the target that a copy left unfinished: an
// asset its packing list names, or a packing list its asset map names, is
// missing, or holds another number of bytes than that document gives. It
// fails with this word as its reason, after the line
// "EXISTING_DCP_UNFINISHED path_hex=<the asset's path on the target>
// held_bytes=<n, or "none" when missing> listed_bytes=<n>
// listed_by=<packing_list or asset_map>".
inline constexpr std::string_view kExistingDcpUnfinished = "EXISTING_DCP_UNFINISHED";
inline constexpr std::string_view kHeldBytesKey = "held_bytes=";
inline constexpr std::string_view kListedBytesKey = "listed_bytes=";
inline constexpr std::string_view kListedByKey = "listed_by=";
inline constexpr std::string_view kListedByPackingList = "packing_list";
inline constexpr std::string_view kListedByAssetMap = "asset_map";
inline constexpr std::string_view kHeldNone = "none";
// The INSPECTOR could not read whole a DCP document the target holds (an
// asset map, playlist or packing list larger than it reads, one that cannot
// be read, or a packing list its asset map names that does not read as
// one): what it holds is not proven, so it fails with this word as its
// reason, after the line "EXISTING_DOCUMENT_UNREADABLE path_hex=<the
// document's path on the target> held_bytes=<its size>".
inline constexpr std::string_view kExistingDocumentUnreadable = "EXISTING_DOCUMENT_UNREADABLE";

// The whole line "NATIVE_APPEND_EVENT <word>".
inline std::string eventLine(std::string_view word) {
  std::string line(kLinePrefix);
  line += word;
  return line;
}

inline std::string transactionLine(std::string_view word) {
  std::string line(kTransactionPrefix);
  line += word;
  return line;
}

inline std::string stopLine(std::string_view role) {
  std::string line(kStopLinePrefix);
  line += role;
  return line;
}

// "NATIVE_APPEND_EVENT FAIL=<reason>"
inline std::string failLine(std::string_view reason) {
  return eventLine(std::string(kFailPrefix) + std::string(reason));
}

inline std::string cancelAckLine(std::string_view operation, std::string_view phase) {
  return eventLine(std::string(kCancelAck) + " operation=" + std::string(operation) + " phase=" + std::string(phase));
}

inline std::string cancelStageCleanedLine(std::string_view operation) {
  return eventLine(std::string(kCancelStageCleaned) + " operation=" + std::string(operation) + " staging=" +
                   std::string(kStagingPrefix) + std::string(operation));
}

// `pathHex` is the staged path's lowercase hexadecimal, `digest` 64
// lowercase hexadecimal characters.
inline std::string copyFileLine(std::string_view pathHex, unsigned long long size, std::string_view digest) {
  return eventLine(std::string(kCopyFile) + " path_hex=" + std::string(pathHex) + " size=" + std::to_string(size) +
                   " sha256=" + std::string(digest) + " " + std::string(kCopyMethod));
}

// `path` is the staged path as text.
inline std::string verifyFileLine(std::string_view path, unsigned long long size, std::string_view digest) {
  return eventLine(std::string(kVerifyFile) + " path=" + std::string(path) + " size=" + std::to_string(size) +
                   " sha256=" + std::string(digest) + " " + std::string(kVerifyOwnerMode));
}

inline std::string fileCompleteLine(std::string_view pathHex, unsigned long long copiedBytes) {
  return eventLine(std::string(kFileComplete) + " path_hex=" + std::string(pathHex) + " " +
                   std::string(kCopiedBytesKey) + std::to_string(copiedBytes));
}

inline std::string earlierCommitKeptLine(std::string_view stageName, std::string_view pathHex) {
  return eventLine(std::string(kEarlierCommitKept) + " " + std::string(stageName) + " path_hex=" +
                   std::string(pathHex));
}

inline std::string filesystemUuidLine(std::string_view uuid) {
  return eventLine(std::string(kFilesystemUuid) + " " + std::string(uuid));
}

inline std::string earlierStageRefusedLine(std::string_view stageName, std::string_view reason) {
  return eventLine(std::string(kEarlierStageRefused) + " " + std::string(stageName) + " reason=" + std::string(reason));
}

inline std::string verifyProgressLine(unsigned long long files, unsigned long long verifiedBytes) {
  return eventLine(std::string(kVerifyProgress) + " files_verified=" + std::to_string(files) +
                   " verified_bytes=" + std::to_string(verifiedBytes));
}

inline std::string capacityLine(unsigned long long freeBlocks, unsigned long long blockBytes,
                                unsigned long long freeInodes) {
  return eventLine(std::string(kCapacity) + " FREE_BLOCKS=" + std::to_string(freeBlocks) +
                   " BLOCK_SIZE=" + std::to_string(blockBytes) + " FREE_INODES=" + std::to_string(freeInodes));
}

inline std::string verifiedTreeDigestLine(std::string_view digest) {
  return eventLine(std::string(kVerifiedTreeSha256) + std::string(digest));
}

// One asset of an unfinished DCP on the target, as the INSPECTOR names it.
struct UnfinishedDcpFile {
  // The document whose size for the file the target does not hold.
  enum class ListedBy { packingList, assetMap };
  std::string path;
  // Nothing: the file is not on the target.
  std::optional<std::uint64_t> heldBytes;
  std::uint64_t listedBytes = 0;
  ListedBy listedBy = ListedBy::packingList;
  bool operator==(const UnfinishedDcpFile&) const = default;
};

// A DCP document on the target the INSPECTOR could not read whole.
struct UnreadableDcpDocument {
  std::string path;
  std::uint64_t heldBytes = 0;
  bool operator==(const UnreadableDcpDocument&) const = default;
};

inline std::string unfinishedDcpLine(const UnfinishedDcpFile& file) {
  return eventLine(std::string(kExistingDcpUnfinished) + " " + pathHexField(file.path) + " " +
                   std::string(kHeldBytesKey) +
                   (file.heldBytes ? std::to_string(*file.heldBytes) : std::string(kHeldNone)) + " " +
                   std::string(kListedBytesKey) + std::to_string(file.listedBytes) + " " + std::string(kListedByKey) +
                   std::string(file.listedBy == UnfinishedDcpFile::ListedBy::assetMap ? kListedByAssetMap
                                                                                      : kListedByPackingList));
}

inline std::string unreadableDocumentLine(const UnreadableDcpDocument& document) {
  return eventLine(std::string(kExistingDocumentUnreadable) + " " + pathHexField(document.path) + " " +
                   std::string(kHeldBytesKey) + std::to_string(document.heldBytes));
}

namespace detail {

// The blank-separated fields after `word`'s head on `line`; nothing for a
// line of another head.
inline std::optional<std::vector<std::string_view>> fieldsAfter(std::string_view line, std::string_view word) {
  const std::string head = eventLine(word) + " ";
  if (!line.starts_with(head)) return std::nullopt;
  line.remove_prefix(head.size());
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t blank = line.find(' ');
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

inline std::optional<std::uint64_t> keyedCount(std::string_view field, std::string_view key) {
  if (!field.starts_with(key)) return std::nullopt;
  field.remove_prefix(key.size());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace detail

// The line unfinishedDcpLine writes, read back whole; nothing for any
// other line.
inline std::optional<UnfinishedDcpFile> readUnfinishedDcpLine(std::string_view line) {
  const auto fields = detail::fieldsAfter(line, kExistingDcpUnfinished);
  if (!fields || fields->size() != 4) return std::nullopt;
  const std::optional<std::string> path = pathFromHexField((*fields)[0]);
  const std::string_view held = (*fields)[1];
  const std::optional<std::uint64_t> listedBytes = detail::keyedCount((*fields)[2], kListedBytesKey);
  const std::string_view listedBy = (*fields)[3];
  if (!path || !listedBytes || !held.starts_with(kHeldBytesKey) || !listedBy.starts_with(kListedByKey)) {
    return std::nullopt;
  }
  UnfinishedDcpFile file{.path = *path, .heldBytes = std::nullopt, .listedBytes = *listedBytes};
  if (held.substr(kHeldBytesKey.size()) != kHeldNone) {
    file.heldBytes = detail::keyedCount(held, kHeldBytesKey);
    if (!file.heldBytes) return std::nullopt;
  }
  const std::string_view by = listedBy.substr(kListedByKey.size());
  if (by == kListedByAssetMap) {
    file.listedBy = UnfinishedDcpFile::ListedBy::assetMap;
  } else if (by != kListedByPackingList) {
    return std::nullopt;
  }
  return file;
}

// The line unreadableDocumentLine writes, read back whole; nothing for any
// other line.
inline std::optional<UnreadableDcpDocument> readUnreadableDocumentLine(std::string_view line) {
  const auto fields = detail::fieldsAfter(line, kExistingDocumentUnreadable);
  if (!fields || fields->size() != 2) return std::nullopt;
  const std::optional<std::string> path = pathFromHexField((*fields)[0]);
  const std::optional<std::uint64_t> held = detail::keyedCount((*fields)[1], kHeldBytesKey);
  if (!path || !held) return std::nullopt;
  return UnreadableDcpDocument{.path = *path, .heldBytes = *held};
}

}  // namespace morve::append_events

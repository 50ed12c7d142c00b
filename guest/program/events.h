// The lines the reference guest prints on its console, built in one place so
// that the writer, the verifier and the probe print exactly the texts the
// broker's transcript parsers accept, and so that tests can build the same
// texts. Every function returns one line without its line feed. A path
// travels only as its "path_hex=" field, never as text, so no name can forge
// or split a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest {

// The failure values the parsers classify, by role.
namespace writer_failure {
inline constexpr std::string_view prefixZero = "prefix_zero";
inline constexpr std::string_view tailZero = "tail_zero";
inline constexpr std::string_view mbrWrite = "mbr_write";
inline constexpr std::string_view partitionReread = "partition_reread";
inline constexpr std::string_view volumeLabelRead = "volume_label_read";
inline constexpr std::string_view fileCreate = "file_create";
inline constexpr std::string_view destinationSize = "destination_size";
inline constexpr std::string_view fileChown = "file_chown";
inline constexpr std::string_view fileChmod = "file_chmod";
inline constexpr std::string_view dirChown = "dir_chown";
inline constexpr std::string_view dirChmod = "dir_chmod";
inline constexpr std::string_view rootChown = "root_chown";
inline constexpr std::string_view rootChmod = "root_chmod";
inline constexpr std::string_view mkdirFailed = "mkdir";
inline constexpr std::string_view partitionFlush = "partition_flush";
inline constexpr std::string_view targetFlush = "target_flush";
inline constexpr std::string_view formatter = "formatter";
inline constexpr std::string_view formatInspection = "format_inspection";
inline constexpr std::string_view mountWrite = "mount_write";
inline constexpr std::string_view capacityAfterFormat = "capacity_after_format";
inline constexpr std::string_view unmountWrite = "unmount_write";
inline constexpr std::string_view afterCopyInspection = "after_copy_inspection";
inline constexpr std::string_view writerE2fsck = "writer_e2fsck";
}  // namespace writer_failure

namespace verifier_failure {
inline constexpr std::string_view destinationSha = "destination_sha";
inline constexpr std::string_view volumeLabelMismatch = "volume_label_mismatch";
inline constexpr std::string_view missingDir = "missing_dir";
inline constexpr std::string_view missingFile = "missing_file";
inline constexpr std::string_view fileSize = "file_size";
inline constexpr std::string_view rootMetadata = "root_metadata";
inline constexpr std::string_view lostfoundMetadata = "lostfound_metadata";
inline constexpr std::string_view dirMetadata = "dir_metadata";
inline constexpr std::string_view fileMetadata = "file_metadata";
inline constexpr std::string_view extraInventory = "extra_inventory";
inline constexpr std::string_view payloadAclOrXattr = "payload_acl_or_xattr";
inline constexpr std::string_view e2fsck = "e2fsck";
inline constexpr std::string_view featureInspection = "feature_inspection";
inline constexpr std::string_view mountReadonly = "mount_readonly";
inline constexpr std::string_view inodeNumber = "inode_number";
inline constexpr std::string_view metadataInspection = "metadata_inspection";
inline constexpr std::string_view missingInode = "missing_inode";
}  // namespace verifier_failure

// A failure before the guest could bind itself to the target (no manifest,
// no disk with the serial): it prints no bound line, so no parser accepts
// the transcript as this operation's.
inline constexpr std::string_view unboundFailure = "target_identity";

// What the guest is bound to: printed once, before any change to the target.
struct Binding {
  std::string targetSerial;
  std::string operation;  // lowercase hyphenated UUID
  std::string profileID;
  std::string profileDigest;
  std::string manifestDigest;
};

std::string boundLine(const Binding& binding);
std::string failReasonLine(std::string_view value);
// role "write" or "verify"; clean says the target was left consistent.
std::string failResultLine(std::string_view role, bool clean);
std::string cancelAckLine(std::string_view operation, std::string_view targetSerial);

inline constexpr std::string_view partitionReady = "ALPHA_EVENT PARTITION_READY";
inline constexpr std::string_view formatReady = "ALPHA_EVENT FORMAT_READY";
inline constexpr std::string_view afterCopyInspection = "ALPHA_EVENT AFTER_COPY_INSPECTION";
inline constexpr std::string_view fsckPass = "ALPHA_EVENT FSCK_PASS";
inline constexpr std::string_view passWrite = "ALPHA_EVENT RESULT=PASS_WRITE";
inline constexpr std::string_view passVerify = "ALPHA_EVENT RESULT=PASS_VERIFY";
inline constexpr std::string_view cancelledWrite = "ALPHA_EVENT RESULT=CANCELLED_WRITE clean=1";
inline constexpr std::string_view sharesMounted =
    "ALPHA_EVENT SOURCE_SHARES_MOUNTED=payload_ro,control_ro";

std::string copyFileLine(std::string_view path, std::uint64_t size, std::string_view sha256Hex);
// `totalCopiedBytes` counts every payload byte synced onto the target so
// far (with the file system's records of it), of finished files and of the
// files under way, so that a large file's copy is seen to move.
std::string copyProgressLine(std::uint64_t filesCompleted, std::uint64_t totalCopiedBytes);
std::string copyDoneLine(std::uint64_t copiedBytes, std::uint64_t filesCompleted);

std::string networkDevicesLine(std::uint64_t count);
std::string volumeLabelLine(std::string_view superblockLabelHex);
std::string aclAbsentLine(std::string_view path);
std::string verifyDirLine(std::string_view path);
std::string verifyFileLine(std::string_view path, std::uint64_t size, std::string_view sha256Hex);
std::string verifyProgressLine(std::uint64_t current, std::uint64_t verifiedBytes);
// The bytes read back and hashed so far, of finished files and of the files
// under way.
std::string verifyReadProgressLine(std::uint64_t readBytes);
std::string inventoryLine(std::uint64_t files, std::uint64_t directories,
                          std::uint64_t verifiedBytes);

// The guest's heartbeat and its stall listing: console lines no transcript
// parser reads (they do not begin "ALPHA_EVENT "), for the carrier's
// progress watchdog and for people.
std::string heartbeatLine(std::string_view step, std::uint64_t seconds,
                          std::uint64_t diskRequests, std::uint64_t cpuTicks);
std::string idleProcessLine(std::string_view step, std::string_view pid, std::string_view command,
                            std::string_view state, std::string_view waitChannel);

// Lowercase hexadecimal, two digits a byte.
std::string hexOf(std::string_view bytes);

// --- The read-only probe's lines.
inline constexpr std::string_view probePrefix = "MORVE_PROBE_V1 ";

struct ProbeEntry {
  std::string name;  // raw bytes, 1 to 255
  enum class Kind { file, dir, link } kind = Kind::file;
  bool dcpLike = false;
};

struct ProbeFilesystem {
  bool ext3 = false;
  std::uint64_t blocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t reservedBlocks = 0;
  std::uint64_t blockBytes = 0;
  std::string label;  // raw bytes, empty for none
  std::vector<ProbeEntry> entries;
};

// The probe's whole report, at most `maxBytes` bytes: a passing report when
// `filesystem` is given, else status `status` with class `errorClass`.
// Entries that would take the report past the cap (or past 256) are left
// out; the status line always fits.
std::string probeReport(std::uint64_t deviceBytes, const ProbeFilesystem* filesystem,
                        std::string_view status, std::string_view errorClass,
                        std::size_t maxBytes);

}  // namespace morve::guest

// The appends whose stage is still to be removed from a drive: each one an
// attempt whose sealed report says its stage was retained for recovery,
// and that no later append onto the same drive has brought back since. The
// next append onto that drive brings them back before it reads the drive.
//
// A drive is known by what its own file system says: the UUID of its ext
// superblock, which the inspection of each append names and its report
// keeps. The daemon cannot read it before the bring-back runs, so it hands
// each earlier stage to the bring-back with the UUID that attempt recorded,
// and the guest touches a stage only when that UUID is the drive's and the
// stage's own record on the drive names the same operation and file system.
// The serial is only a further check: a report of another serial is passed
// over, but a shared or empty serial (every empty serial has one digest)
// proves nothing on its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/append/append_transcript.h"

namespace morve {

// At most this many earlier attempts are brought back by one append; the
// rest wait for the next.
inline constexpr std::size_t kAppendRecoveryLimit = 8;
// The report's staging key that names the drive: its serial's SHA-256 (the
// binding's target identity differs from one append to the next).
inline constexpr std::string_view kAppendDriveKey = "driveSerialSHA256";
// The report's staging key of the file system the inspection found: its
// superblock's UUID, canonical lowercase.
inline constexpr std::string_view kAppendFilesystemKey = "filesystemUUID";
// The earlier stages the bring-back found were written on another file
// system and left untouched: they wait for their own drive.
inline constexpr std::string_view kAppendRecoveryOtherDriveKey = "recoveryOtherDrive";
// Of those, the ones whose name a folder on this drive holds: someone's own
// folder, found and left alone.
inline constexpr std::string_view kAppendRecoveryLeftAloneKey = "recoveryLeftAlone";

// One earlier attempt to bring back: its operation and the file system it wrote.
struct AppendEarlierStage {
  std::string operation;
  std::string filesystem;
  bool operator==(const AppendEarlierStage&) const = default;
};

// The operations, in the order of their identifiers, whose sealed reports in
// `receipts` (the daemon's "receipts/" folder) retain a stage on a drive
// whose serial digest is `driveSerial`, each with the file system UUID its
// report recorded. A report that cannot be read, of another serial, or
// without a recorded file system (nothing could prove its stage) is passed
// over; a missing folder holds none. A stage stays to be brought back until
// a bring-back on its own file system ran.
std::vector<AppendEarlierStage> appendStagesToRecover(const std::filesystem::path& receipts,
                                                      const std::string& driveSerial);

// The file system a phase's transcript names: the one line
// "NATIVE_APPEND_EVENT FILESYSTEM_UUID <uuid>" with a canonical lowercase
// UUID that is not all zeros (such a UUID names no file system apart).
// Nothing for none, several or any other form.
std::optional<std::string> appendFilesystemNamed(const AppendTranscriptText& transcript);

}  // namespace morve

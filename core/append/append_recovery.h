// The appends whose stage may still be on a drive: each one an attempt
// whose sealed report says its stage was retained for recovery. Every
// append onto a drive of that serial brings them back before it reads the
// drive, also once one drive was brought back from them: a copy of a
// drive (a `dd` copy: the same file system UUID, and often the same
// serial) holds the same stage and the same journal to replay, and nothing
// tells it from the original. The guest's proof of each stage makes a
// second bring-back safe; one that finds nothing of a stage says so and
// changes nothing of it.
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

// At most this many earlier attempts are brought back by one append (those
// no drive was brought back from first); the rest wait for the next. Far
// above the faults one drive sees; bounded so the guest's list stays small.
inline constexpr std::size_t kAppendRecoveryLimit = 64;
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
// over; a missing folder holds none. A stage stays to be brought back
// after a bring-back on its own file system ran: a copy of that drive may
// still hold it.
std::vector<AppendEarlierStage> appendStagesToRecover(const std::filesystem::path& receipts,
                                                      const std::string& driveSerial);

// The file system a phase's transcript names: the one line
// "NATIVE_APPEND_EVENT FILESYSTEM_UUID <uuid>" with a canonical lowercase
// UUID that is not all zeros (such a UUID names no file system apart).
// Nothing for none, several or any other form.
std::optional<std::string> appendFilesystemNamed(const AppendTranscriptText& transcript);

}  // namespace morve

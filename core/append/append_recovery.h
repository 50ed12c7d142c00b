// The appends whose stage is still to be removed from a drive: each one an
// attempt whose sealed report says its stage was retained for recovery,
// and that no later append onto the same drive has brought back since. The
// next append onto that drive brings them back before it reads the drive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

// At most this many earlier attempts are brought back by one append; the
// rest wait for the next.
inline constexpr std::size_t kAppendRecoveryLimit = 8;
// The report's staging key that names the drive: its serial's SHA-256 (the
// binding's target identity differs from one append to the next).
inline constexpr std::string_view kAppendDriveKey = "driveSerialSHA256";

// The operations, in the order of their identifiers, whose sealed reports in
// `receipts` (the daemon's "receipts/" folder) retain a stage on the drive
// whose serial digest is `driveSerial`. A report that cannot be read, or of
// another drive, is passed over; a missing folder holds none.
std::vector<std::string> appendStagesToRecover(const std::filesystem::path& receipts, const std::string& driveSerial);

}  // namespace morve

// Reading the kernel's sysfs attribute files and the text forms they use,
// with the bounds the disk observation relies on. A value that does not read
// cleanly comes back empty; nothing here throws or logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mount_table.h"  // parseDeviceNumber

namespace morve {

// Attribute files are at most a page; anything longer is not an attribute.
inline constexpr std::size_t kSysfsValueCap = 4096;

// The text of the regular file `relativePath` below the directory `directoryFd`,
// without its one trailing newline. The last path component is not followed
// when it is a link. Empty when the file is missing, not a regular file, longer
// than kSysfsValueCap bytes or holds a zero byte.
std::optional<std::string> readSysfsValue(int directoryFd, const char* relativePath);

// True when `relativePath` below `directoryFd` is a regular file (a link at the
// last component is not followed).
bool sysfsFileExists(int directoryFd, const char* relativePath);

// A decimal attribute from 1 to `maximum`.
std::optional<std::uint64_t> readSysfsPositive(int directoryFd, const char* relativePath,
                                               std::uint64_t maximum);


// Exactly four hexadecimal digits, as USB vendor and product IDs are written;
// 0 is refused.
std::optional<std::uint32_t> parseUsbId(std::string_view text);

// A USB device path below its root hub ("1", "2.3"): one to seven port numbers
// from 1 to 255 separated by single dots.
std::optional<std::vector<std::uint8_t>> parseUsbPorts(std::string_view text);

}  // namespace morve

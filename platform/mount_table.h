// The kernel's mount table (/proc/self/mountinfo), read by one set of rules
// for every reader: disk claims that unmount a disk and source identities
// that name the mount holding a folder.
//
// A line holds, separated by single blanks: mount ID, parent ID,
// major:minor, root, mount point, mount options, optional fields up to a
// lone "-", filesystem type, mount source and superblock options. Fields
// never hold a blank: the kernel writes blanks, tabs, newlines and
// backslashes in them as a backslash and three octal digits. An empty field
// (a mount without a source) is a field of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

inline constexpr std::string_view kMountTablePath = "/proc/self/mountinfo";

// One mount, its texts with the kernel's escapes undone.
struct MountTableEntry {
  std::uint64_t mountID = 0;
  std::uint64_t parentID = 0;
  dev_t device = 0;
  std::string root;
  std::string mountPoint;
  std::string filesystemType;
  std::string source;
  // The mount or its superblock is read-write ("rw" among the mount options
  // or the superblock options).
  bool writable = false;

  bool operator==(const MountTableEntry&) const = default;
};

// The entry of one line; nothing for a line not in the kernel's form (IDs
// not plain decimal, a device number not "major:minor", no "-" after the
// sixth field, or fewer than two fields after it).
std::optional<MountTableEntry> parseMountTableLine(std::string_view line);

// Every entry of a table's text, empty lines skipped; nothing when any other
// line is not in the kernel's form, since a line skipped could be the mount
// that matters.
std::optional<std::vector<MountTableEntry>> parseMountTable(std::string_view text);

// The entry of the first line whose mount ID is `mountID`; nothing when
// there is none or that line is not in the kernel's form.
std::optional<MountTableEntry> findMountTableEntry(std::string_view text, std::uint64_t mountID);

// Undoes the kernel's octal escapes ("\040" for a blank); a backslash not
// followed by three octal digits stays as it is.
std::string unescapeMountField(std::string_view field);

// "major:minor" as the kernel writes a device number (mount table, sysfs).
std::optional<dev_t> parseDeviceNumber(std::string_view text);

}  // namespace morve

// A watch on the mount table: the Linux stand-in for the desktop's volume
// mounted and unmounted notifications. The kernel marks the open table
// (/proc/self/mountinfo) with POLLPRI and POLLERR once a mount appears or
// goes in the process's mount namespace; the caller waits on `fd()` for
// that (poll(2), or an event loop's exception notifier) and asks the watch
// what changed. Nothing is mounted or changed here.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/unique_fd.h"

namespace morve {

enum class MountWatchErrorCode {
  tableUnavailable,  // the mount table cannot be opened or read
};

const char* name(MountWatchErrorCode code);

using MountWatchError = FamilyError<MountWatchErrorCode>;

// What came and went since the table was last read: the mount points of
// the mounts that are new and of those that are gone (a mount that came
// back at the same place is in both). `unreadable`: the table could not be
// read or was not in the kernel's form, so what went is not known.
struct MountTableChange {
  std::vector<std::string> mounted;
  std::vector<std::string> unmounted;
  bool unreadable = false;

  bool empty() const { return mounted.empty() && unmounted.empty() && !unreadable; }
};

class MountTableWatch {
 public:
  // Opens the table and reads it once; throws MountWatchError when it
  // cannot be opened or read.
  explicit MountTableWatch(std::string path = std::string(kMountTablePath));

  // The descriptor to wait on for POLLPRI; each poll(2) that reports a
  // change clears it, so a wait after takeChange() sees only later ones.
  int fd() const { return fd_.get(); }
  // True once the kernel marked a change not yet waited for; does not wait.
  bool changePending() const;
  // Reads the table again and tells what changed since the last read.
  MountTableChange takeChange();

 private:
  // A mount as the table tells it apart: the kernel gives a freed mount ID
  // to the next mount, so the ID alone could hide an unmount.
  struct Mount {
    std::uint64_t mountID = 0;
    dev_t device = 0;
    std::string mountPoint;

    auto operator<=>(const Mount&) const = default;
  };

  std::optional<std::set<Mount>> readMounts() const;

  std::string path_;
  UniqueFd fd_;
  std::set<Mount> mounts_;
};

}  // namespace morve

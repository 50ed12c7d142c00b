#include "platform/mount_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/privileged.h"
#include "platform/testing/scoped_mount.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

bool holds(const std::vector<std::string>& points, const std::string& point) {
  return std::find(points.begin(), points.end(), point) != points.end();
}

// Waits on the descriptor as an event loop does, until the kernel marks a
// change or the generous bound passes.
bool changeMarked(const MountTableWatch& watch) {
  pollfd waited{.fd = watch.fd(), .events = POLLPRI, .revents = 0};
  return ::poll(&waited, 1, 120000) > 0 && (waited.revents & POLLPRI) != 0;
}

void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(MountWatch, TellsTheMountPointsThatCameAndWentBetweenTwoReads) {
  const testing::TemporaryFolder folder("morve-mount-watch");
  const std::filesystem::path table = folder.path() / "mountinfo";
  write(table,
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 21 8:17 / /media/STICK\\040A rw - ext3 /dev/sdb1 rw\n"
        "41 21 8:33 / /media/old rw - ext2 /dev/sdc1 rw\n");
  MountTableWatch watch(table.string());
  EXPECT_TRUE(watch.takeChange().empty()) << "nothing changed since the first read";

  // Mount 41 went and its freed ID was given to a new mount elsewhere; a
  // third mount came at the place of the first stick's.
  write(table,
        "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "41 21 8:49 / /media/new rw - ext2 /dev/sdd1 rw\n"
        "42 21 8:17 / /media/STICK\\040A rw - ext3 /dev/sdb1 rw\n");
  const MountTableChange change = watch.takeChange();
  EXPECT_FALSE(change.unreadable);
  EXPECT_EQ(change.unmounted, (std::vector<std::string>{"/media/STICK A", "/media/old"}));
  EXPECT_EQ(change.mounted, (std::vector<std::string>{"/media/new", "/media/STICK A"}));

  // A table out of the kernel's form tells nothing of what went; the last
  // good read stays the base for the next one.
  write(table, "21 1 8:1 / / rw ext4 /dev/sda1 rw\n");
  EXPECT_TRUE(watch.takeChange().unreadable);
  write(table, "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  const MountTableChange later = watch.takeChange();
  EXPECT_EQ(later.unmounted, (std::vector<std::string>{"/media/new", "/media/STICK A"}));
  EXPECT_TRUE(later.mounted.empty());
}

TEST(MountWatch, AMissingTableIsRefusedWithItsErrno) {
  try {
    MountTableWatch watch("/proc/self/no-such-mount-table");
    FAIL() << "opened";
  } catch (const MountWatchError& error) {
    EXPECT_EQ(error.code(), MountWatchErrorCode::tableUnavailable);
    EXPECT_NE(error.detail().find("ENOENT"), std::string::npos) << error.detail();
  }
}

// The kernel's own table: a mount and an unmount each mark the descriptor,
// and the next read tells the place.
TEST(MountWatch, TheKernelMarksAMountAndAnUnmount) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount a file system in memory";
  const testing::TemporaryFolder folder("morve-mount-watch");
  const std::string place = std::filesystem::canonical(folder.path()).string();
  MountTableWatch watch;
  EXPECT_FALSE(holds(watch.takeChange().mounted, place));

  testing::ScopedTmpfsMount mount(place);
  ASSERT_TRUE(mount.mounted()) << mount.error();
  // Other mounts of the machine may come and go meanwhile: wait for ours.
  bool seen = false;
  while (!seen && changeMarked(watch)) seen = holds(watch.takeChange().mounted, place);
  EXPECT_TRUE(seen) << "the mount was told";

  ASSERT_TRUE(mount.unmount());
  seen = false;
  while (!seen && changeMarked(watch)) seen = holds(watch.takeChange().unmounted, place);
  EXPECT_TRUE(seen) << "the unmount was told";
  EXPECT_FALSE(watch.changePending() && holds(watch.takeChange().unmounted, place)) << "told once";
}

}  // namespace
}  // namespace morve

/*
 * Checks two questions about storage: whether the disk behind a device number spins, and whether a
 * file's bytes are in the page cache. The first is answered from a sysfs tree built in a temporary
 * folder, so the result does not depend on the host's disks. The second uses a real file and the
 * running kernel, and its last step is skipped on tmpfs.
 */
#include "platform/storage_media.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A sysfs tree as the kernel lays it out: /sys/dev/block/M:m links to the
// device's folder; a partition's folder sits inside its disk's, which alone
// has a queue.
TEST(StorageMedia, ReadsWhetherADiskOrAPartitionsDiskSpins) {
  testing::TemporaryFolder sysfs("morve-sysfs");
  const fs::path root = sysfs.path();
  writeText(root / "devices/sda/queue/rotational", "1\n");
  // No queue folder here, so for 8:1 the answer has to come from the parent,
  // devices/sda/queue/rotational.
  fs::create_directories(root / "devices/sda/sda1");
  writeText(root / "devices/nvme0n1/queue/rotational", "0\n");
  fs::create_directories(root / "devices/nvme0n1/nvme0n1p1");
  fs::create_directories(root / "dev/block");
  // The target is relative to the link's own folder: two levels up from dev/block is the root of
  // the tree.
  fs::create_directory_symlink("../../devices/sda", root / "dev/block/8:0");
  fs::create_directory_symlink("../../devices/sda/sda1", root / "dev/block/8:1");
  fs::create_directory_symlink("../../devices/nvme0n1", root / "dev/block/259:0");
  fs::create_directory_symlink("../../devices/nvme0n1/nvme0n1p1", root / "dev/block/259:1");
  struct Case {
    unsigned major, minor;
    bool spins;
  };
  // 0:42 has no link in the tree; a device that cannot be looked up counts as not spinning.
  for (const Case c : {Case{8, 0, true}, Case{8, 1, true}, Case{259, 0, false}, Case{259, 1, false},
                       Case{0, 42, false}}) {
    EXPECT_EQ(isRotationalDevice(makedev(c.major, c.minor), root), c.spins) << c.major << ":" << c.minor;
  }
}

TEST(StorageMedia, AFileJustWrittenIsInMemoryAndOneDroppedFromItIsNot) {
  testing::TemporaryFolder folder("morve-residency");
  const fs::path file = folder.path() / "data";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the 8
  // MiB file before it is opened for reading.
  std::ofstream(file, std::ios::binary) << std::string(8 << 20, 'x');
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(isInPageCache(fd.get(), 8 << 20));
  EXPECT_TRUE(isInPageCache(fd.get(), 0));
  // Written back first: the kernel drops only clean pages.
  ASSERT_EQ(::fdatasync(fd.get()), 0);
  // Offset 0 with length 0 covers the file to its end.
  ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  struct statfs system {};
  ASSERT_EQ(::fstatfs(fd.get(), &system), 0);
  if (system.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps every page in memory";
  EXPECT_FALSE(isInPageCache(fd.get(), 8 << 20));
}

}  // namespace
}  // namespace morve

#include "disk-listing/backing_disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

TEST(BackingDisks, TellsMemoryFromDiskAndRefusesWhatItCannotTell) {
  struct stat shm {};
  if (::stat("/dev/shm", &shm) == 0 && ::major(shm.st_dev) == 0) {
    EXPECT_EQ(wholeDisksHolding("/dev/shm"), std::set<dev_t>{});  // tmpfs: no disk holds it
  }
  const auto system = wholeDisksHolding("/");
  ASSERT_TRUE(system) << "the test machine's root lies on a disk the kernel names";
  EXPECT_FALSE(system->empty());
  EXPECT_FALSE(wholeDisksHolding("/no/such/folder/anywhere"));
  EXPECT_FALSE(wholeDisksHolding("relative/path"));
}

TEST(BackingDisks, AMountTableWithoutThePathsMountRefuses) {
  morve::testing::TemporaryFolder folder("morve-backing-");
  const auto table = folder.path() / "mountinfo";
  std::ofstream(table) << "22 28 0:21 / /proc rw,relatime - proc proc rw\n";
  EXPECT_FALSE(wholeDisksHolding("/", KernelFacts{table.string(), "/sys/dev/block"}));
  std::ofstream(table) << "not a mount table line\n";
  EXPECT_FALSE(wholeDisksHolding("/", KernelFacts{table.string(), "/sys/dev/block"}));
}

// The identifiers a report folder is compared with the jobs' disks by: none
// where no disk can be told, the same for every folder of one file system.
TEST(BackingDisks, APathOnNoDiskHasNoRegistryIDsAndOneFileSystemHasOneAnswer) {
  EXPECT_FALSE(physicalRegistryIDs("/proc"));
  EXPECT_FALSE(physicalRegistryIDs("/no/such/folder/anywhere"));
  const morve::testing::TemporaryFolder folder("morve-registry-");
  const auto ids = physicalRegistryIDs(folder.path().string());
  EXPECT_EQ(ids, physicalRegistryIDs(folder.path().parent_path().string()));
  if (ids) EXPECT_FALSE(ids->empty());
}

}  // namespace
}  // namespace morve::app

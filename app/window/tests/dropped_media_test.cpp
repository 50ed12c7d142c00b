// Dropped locations to drives: only the root of a disk's mount names the
// disk, read from the kernel's mount table and block device tree.
#include <gtest/gtest.h>

#include "app/window/dropped_media.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::KernelFixture;

TEST(DroppedMedia, OnlyTheRootOfADisksMountNamesItsWholeDisk) {
  const KernelFixture kernel;
  struct Case {
    const char* name;
    std::string location;
    std::optional<std::string> disk;
  };
  // A partition answers with the disk it lies on, so the stick's mount gives sdb. The table writes
  // the blank in the mount's name as an escape, which must be undone before the two paths are
  // compared. The relative location gives nothing even though its words look like a mount's.
  const Case cases[] = {
      {"a partition's mount root, its blank escaped in the table", kernel.stick().string(), "sdb"},
      {"the same root written with a trailing slash", kernel.stick().string() + "/", "sdb"},
      {"a disk mounted whole", kernel.whole().string(), "sdc"},
      {"a folder on the stick is no mount root", (kernel.stick() / "FEATURE_FTR").string(), std::nullopt},
      {"a folder of the disk bound elsewhere is not the disk's root", kernel.bound().string(), std::nullopt},
      {"a file system in memory is on no disk", kernel.memory().string(), std::nullopt},
      {"a relative location", "media/STICK A", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wholeDiskAtMountRoot(c.location, kernel.facts()), c.disk) << c.name;
  }
  // Only the table's path changes in this copy, and the location is the one that gave sdb above,
  // so the empty answer can come from nothing but the unread table.
  KernelFacts unreadable = kernel.facts();
  unreadable.mountTablePath += ".missing";
  EXPECT_EQ(wholeDiskAtMountRoot(kernel.stick().string(), unreadable), std::nullopt) << "no table, no disk";
}

TEST(DroppedMedia, ADropNamesEachDiskOnceOrNothingAtAll) {
  const KernelFixture kernel;
  const std::string stick = kernel.stick().string();
  const std::string whole = kernel.whole().string();
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    std::vector<std::string> disks;
  };
  // The limit of four counts the dropped locations before repeats are merged: five times the same
  // stick is refused although it is one disk, and four times gives sdb once. Repeats are found by
  // disk and not by spelling, as the trailing slash shows.
  const Case cases[] = {
      {"two drives in their order", {whole, stick}, {"sdc", "sdb"}},
      {"one drive dropped twice", {stick, stick + "/"}, {"sdb"}},
      {"one location that is no drive spoils the drop", {stick, kernel.memory().string()}, {}},
      {"nothing dropped", {}, {}},
      {"more locations than a job takes", {stick, stick, stick, stick, stick}, {}},
      {"as many as a job takes", {stick, stick, stick, stick}, {"sdb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(droppedWholeDisks(c.dropped, 4, kernel.facts()), c.disks) << c.name;
  }
}

}  // namespace
}  // namespace morve::app::window

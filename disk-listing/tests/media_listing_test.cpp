// The listing over real loop devices described as USB sticks in a system
// root's device tree, as the daemon observes them there.
#include "disk-listing/media_listing.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "disk-listing/tests/disk_images.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;
using TemporaryFolder = morve::testing::TemporaryFolder;
using testing::kMiB;

// Both sticks have the same size, so size cannot tell them apart in these tests.
constexpr std::uint64_t kStickBytes = 64 * kMiB;

// Sets up two loop devices that the listing sees as sdb and sdc, with every root it reads pointed
// into a temporary tree. Tests add mounts or change places_ before they call availableMedia.
class MediaListing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root (loop devices, device nodes, mounts)";
    std::string whyNot;
    for (auto& loop : loops_) {
      loop = morve::testing::LoopDevice::create(kStickBytes, 512, whyNot);
      if (!loop) MORVE_SKIP_PRIVILEGED() << whyNot;
    }
    // sdb as the writer leaves a target: one Linux partition at 1 MiB
    // holding ext3; sdc blank.
    const std::uint64_t start = 2048;
    // The file system goes in at 2048 * 512 bytes, 1 MiB, and the table written next covers sector
    // 0 alone. Its single partition runs from there to the end of the stick: 131072 - 2048 =
    // 129024 sectors.
    testing::makeExt(loops_[0]->path(), "ext3", "DCP_A", start * 512, 32 * kMiB);
    testing::writeMbr(loops_[0]->path(), {{0x83, start, kStickBytes / 512 - start}});
    sticks_ = morve::testing::describeUsbSticks(tree_.path(), {loops_[0]->path(), loops_[1]->path()});
    // The device tree, the nodes and the boot ID are read from the temporary tree, so the
    // machine's own disks do not turn up in the results.
    places_.roots = {(tree_.path() / "sys").string(), (tree_.path() / "dev").string(),
                     (tree_.path() / "proc/sys/kernel/random/boot_id").string()};
  }

  // Runs before the fixture's members are destroyed, so the mounts are detached while their
  // folders and loop devices still exist. MNT_DETACH lets this work even if something still holds
  // a file open there.
  void TearDown() override {
    for (const fs::path& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
  }

  // Puts ext2 on the whole of sdc and mounts it at a folder named `name`.
  fs::path mountSecondStick(const std::string& name) {
    // Made without a label, so a volume name found later cannot have come from the file system.
    testing::makeExt(loops_[1]->path(), "ext2", "", 0, kStickBytes);
    const fs::path folder = mounts_folder_.path() / name;
    fs::create_directories(folder);
    if (::mount(loops_[1]->path().c_str(), folder.c_str(), "ext2", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      throw std::runtime_error("mount failed");
    }
    // Recorded after the mount has succeeded, so TearDown has no folder to unmount that was never
    // mounted.
    mounts_.push_back(folder);
    return folder;
  }

  std::vector<std::string> names(const std::vector<MediaItem>& items) {
    std::vector<std::string> result;
    for (const MediaItem& item : items) result.push_back(item.wholeDisk);
    return result;
  }

  // Declared first and therefore destroyed last, after the tree that describes these devices.
  std::unique_ptr<morve::testing::LoopDevice> loops_[2];
  TemporaryFolder tree_{"morve-media-tree-"};
  TemporaryFolder mounts_folder_{"morve-media-mounts-"};
  std::vector<morve::testing::StandInStick> sticks_;
  std::vector<fs::path> mounts_;
  MediaListingPlaces places_;
};

TEST_F(MediaListing, OffersEveryStickWithItsIdentityAndCurrentFormat) {
  SystemDiskMemo system;
  const std::vector<MediaItem> items = availableMedia(places_, system);
  ASSERT_EQ(names(items), (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(items[0].currentFormat, MediaFormat::fileSystem("ext3"));
  EXPECT_EQ(items[0].volume, "DCP_A");
  EXPECT_FALSE(needsExtProbe(items[0].currentFormat));
  EXPECT_EQ(items[1].currentFormat.kind, FormatKind::unknown);
  // A blank stick has no volume name at all, and its unknown format is what makes it a candidate
  // for the probe.
  EXPECT_EQ(items[1].volume, std::nullopt);
  EXPECT_TRUE(needsExtProbe(items[1].currentFormat));
  for (const MediaItem& item : items) {
    EXPECT_EQ(item.bytes, static_cast<std::int64_t>(kStickBytes));
    // Observing the disk again by name must give the very identity the listing recorded, since
    // later steps compare the two.
    EXPECT_EQ(targetIdentity(places_.roots, item.wholeDisk), item.physicalID);
    EXPECT_EQ(item.physicalID.serialSHA256.size(), 64u);
    EXPECT_EQ(item.model, item.physicalID.model);
  }
  // The serial digest is what separates two sticks of equal size.
  EXPECT_NE(items[0].physicalID.serialSHA256, items[1].physicalID.serialSHA256);
}

// The name shown is that of the folder the volume is mounted on, space included, while the format
// still comes from the disk.
TEST_F(MediaListing, AMountedVolumeNamesItsDisk) {
  mountSecondStick("Cinema Drive");
  SystemDiskMemo system;
  const std::vector<MediaItem> items = availableMedia(places_, system);
  ASSERT_EQ(names(items), (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(items[1].volume, "Cinema Drive");
  EXPECT_EQ(items[1].currentFormat, MediaFormat::fileSystem("ext2"));
}

// The same folder on sdc is used first as the work storage, then as the path the system disk is
// found by. It lies below the mount point, so the listing has to work out which mount holds it.
TEST_F(MediaListing, NeverOffersTheDiskOfTheWorkStorageNorOfTheSystem) {
  const fs::path mounted = mountSecondStick("work");
  const fs::path storage = mounted / "storage";
  fs::create_directories(storage);
  {
    places_.workStorage = storage.string();
    SystemDiskMemo system;
    EXPECT_EQ(names(availableMedia(places_, system)), (std::vector<std::string>{"sdb"}));
  }
  {
    // Cleared so that the memo alone can be the reason sdc is missing this time.
    places_.workStorage.clear();
    SystemDiskMemo system(storage.string());
    EXPECT_EQ(names(availableMedia(places_, system)), (std::vector<std::string>{"sdb"}));
  }
}

// Both calls share one memo: a failed lookup must not be remembered, or the list would stay empty
// after the folder appears. Once it exists it lies on neither stick, so both are offered.
TEST_F(MediaListing, OffersNothingWhileTheSystemDiskCannotBeToldAndTriesAgainLater) {
  const fs::path system = mounts_folder_.path() / "not-yet";
  SystemDiskMemo memo(system.string());
  EXPECT_TRUE(availableMedia(places_, memo).empty());
  fs::create_directories(system);
  EXPECT_EQ(names(availableMedia(places_, memo)), (std::vector<std::string>{"sdb", "sdc"}));
}

// A path that is set but cannot be traced to a disk empties the list, unlike an empty path, which
// rules out nothing.
TEST_F(MediaListing, AWorkStorageOfUnknownDiskOffersNothing) {
  places_.workStorage = (mounts_folder_.path() / "missing").string();
  SystemDiskMemo system;
  EXPECT_TRUE(availableMedia(places_, system).empty());
}

}  // namespace
}  // namespace morve::app

// The system backend finds the volume a DCP source lies on: a real ext2
// image mounted from a loop device directly below /mnt, which a sysfs tree of
// the test's own describes as a USB stick and a link folder of its own names
// by the filesystem's UUID, as udev would.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/cleanup/source_cleanup_system.h"
#include "core/source/filesystem_identity.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace fs = std::filesystem;

namespace {

// A budget whose clock stands still: a busy machine never runs it out.
SourceCleanupBudget stillBudget() {
  return SourceCleanupBudget(2, [] { return 0.0; });
}

constexpr const char* kUuid = "6b1c2d3e-4f50-4a61-8b72-9c8d7e6f5a4b";

// An ext2 image holding "DCP/ASSETMAP" and "DCP/VOLINDEX", mounted read-only
// below /mnt for the test's life.
class MountedImage {
 public:
  // Empty `whyNot` when mounted.
  explicit MountedImage(std::string& whyNot) {
    const fs::path content = work_.path() / "content";
    fs::create_directories(content / "DCP");
    for (const char* name : {"ASSETMAP", "VOLINDEX"}) std::ofstream(content / "DCP" / name) << "<xml/>";
    const std::string image = (work_.path() / "stick.img").string();
    std::ofstream(image).close();
    fs::resize_file(image, 8 << 20);
    const auto made = testing::runProgram("/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-U", kUuid, "-d",
                                                           content.string(), image});
    if (made.status != 0) {
      whyNot = "mke2fs failed: " + made.err;
      return;
    }
    fs::create_directories("/mnt");
    point_.emplace("/mnt", "morve-cleanup-volume");
    const auto mounted = testing::runProgram("/bin/mount", {"-o", "loop,ro", image, point_->path().string()});
    if (mounted.status != 0) {
      whyNot = "mount -o loop failed: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~MountedImage() { unmount(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  void unmount() {
    // The loop device mount made is detached with its last mount.
    if (std::exchange(mounted_, false)) ::umount2(root().c_str(), 0);
  }
  std::string root() const { return point_->path().string(); }
  std::string dcp() const { return root() + "/DCP"; }
  dev_t device() const {
    struct stat status {};
    ::stat(root().c_str(), &status);
    return status.st_dev;
  }

 private:
  testing::TemporaryFolder work_{"morve-cleanup-image"};
  std::optional<testing::TemporaryFolder> point_;
  bool mounted_ = false;
};

class SourceCleanupVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount a loop device";
    std::string whyNot;
    image_.emplace(whyNot);
    if (!whyNot.empty()) MORVE_SKIP_PRIVILEGED() << whyNot;
    settings_.sysfsRoot = sysfs_.path().string();
    settings_.uuidLinks = links_.path().string();
    settings_.expectedSourceDigests = {{image_->dcp(), V2SourceFilesystemIdentity::observe(image_->dcp()).selectionDigest()}};
  }

  // The loop device as the kernel shows a USB stick (`usb`) or a disk on the
  // board.
  void describeDevice(bool usb) const {
    const dev_t device = image_->device();
    const std::string name = "loop" + std::to_string(::minor(device));
    const fs::path port = sysfs_.path() / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const fs::path disk = port / "1-2:1.0/host3/target3:0:0/3:0:0:0/block" / name;
    fs::create_directories(disk);
    std::ofstream(disk / "removable") << "0\n";
    if (usb) std::ofstream(port / "idVendor") << "0781\n";
    fs::create_directories(sysfs_.path() / "dev/block");
    fs::create_directory_symlink(disk, sysfs_.path() / "dev/block" /
                                           (std::to_string(::major(device)) + ":" + std::to_string(::minor(device))));
  }
  void linkUuid() const {
    fs::create_symlink("/dev/loop" + std::to_string(::minor(image_->device())), links_.path() / kUuid);
  }

  SourceCleanupSystem system() const { return SourceCleanupSystem(settings_); }

  void expectTheDcpsVolumeUnavailable() const {
    SourceCleanupSystem backend = system();
    try {
      backend.volumes({image_->dcp()}, stillBudget());
      ADD_FAILURE() << "the volume was accepted";
    } catch (const SourceCleanupError& error) {
      EXPECT_EQ(error.code(), SourceCleanupFailure::unavailable);
    }
  }

  std::optional<MountedImage> image_;
  testing::TemporaryFolder sysfs_{"morve-cleanup-sysfs"};
  testing::TemporaryFolder links_{"morve-cleanup-by-uuid"};
  SourceCleanupSystemSettings settings_;
};

TEST_F(SourceCleanupVolumeTest, FindsTheStickASourceLiesOnAndKnowsItAgainUntilItIsGone) {
  describeDevice(true);
  linkUuid();
  struct stat rootStatus {};
  ASSERT_EQ(::stat(image_->root().c_str(), &rootStatus), 0);

  const std::optional<SourceCleanupVolume> found = system().volume(image_->dcp());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (SourceCleanupVolume{image_->root(), kUuid, rootStatus.st_dev, rootStatus.st_ino}));

  // Two roots on one stick are one volume.
  settings_.expectedSourceDigests[image_->root()] =
      V2SourceFilesystemIdentity::observe(image_->root()).selectionDigest();
  const SourceCleanupBudget budget = stillBudget();
  SourceCleanupSystem backend = system();
  EXPECT_EQ(backend.volumes({image_->dcp(), image_->root()}, budget), std::vector<SourceCleanupVolume>{*found});
  EXPECT_TRUE(backend.sameVolume(*found));

  image_->unmount();
  EXPECT_FALSE(backend.volume(image_->dcp()));
  EXPECT_FALSE(backend.sameVolume(*found));
}

TEST_F(SourceCleanupVolumeTest, ADiskOnTheBoardOrOneWithoutItsUuidLinkIsNoSourceVolume) {
  struct Case {
    const char* name;
    bool usb;
    bool link;
  };
  for (const Case& c : {Case{"on the board", false, true}, Case{"no UUID link", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sysfs_.path() / "devices");
    fs::remove_all(sysfs_.path() / "dev");
    for (const auto& entry : fs::directory_iterator(links_.path())) fs::remove(entry.path());
    describeDevice(c.usb);
    if (c.link) linkUuid();

    EXPECT_FALSE(system().volume(image_->dcp()));
    expectTheDcpsVolumeUnavailable();
  }
}

TEST_F(SourceCleanupVolumeTest, ASourceWhoseFilesystemNoLongerMatchesItsDigestIsRefused) {
  describeDevice(true);
  linkUuid();
  settings_.expectedSourceDigests[image_->dcp()] = std::string(64, '0');
  expectTheDcpsVolumeUnavailable();
}

}  // namespace
}  // namespace morve::app

// Loop devices presented as USB sticks inside a system root: every caller
// that names no place (the daemon, the runtime client, the carriers) sees
// the root's described device tree, and only one that root set up and alone
// may write; otherwise the kernel's places hold and loop devices stay refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/native/device_roots.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace {

namespace fs = std::filesystem;
using morve::testing::LoopDevice;
using morve::testing::TemporarySystemRoot;

constexpr std::uint64_t kStickBytes = 32ull << 20;

TEST(DeviceRoots, AreTheKernelsWithoutASystemRoot) {
  const char* saved = std::getenv("MORVE_SYSROOT");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("MORVE_SYSROOT");
  const morve::native::DeviceRoots roots = morve::native::systemDeviceRoots();
  if (saved != nullptr) ::setenv("MORVE_SYSROOT", keep.c_str(), 1);
  EXPECT_EQ(roots.sysfs, "/sys");
  EXPECT_EQ(roots.dev, "/dev");
  EXPECT_EQ(roots.bootIdPath, "/proc/sys/kernel/random/boot_id");
}

TEST(DeviceRoots, AreTheKernelsBelowARootWithoutADescribedTree) {
  const TemporarySystemRoot root;
  root.makeFolders("/dev");
  const morve::native::DeviceRoots roots = morve::native::systemDeviceRoots();
  EXPECT_EQ(roots.sysfs, "/sys") << "a root with only some of the tree describes nothing";
  EXPECT_EQ(roots.dev, "/dev");
}

class StandInSticks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!morve::testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "loop devices and device nodes need root";
    for (int i = 0; i < 2; ++i) {
      std::string whyNot;
      loops_.push_back(LoopDevice::create(kStickBytes + i * (1 << 20), 512, whyNot));
      if (!loops_.back()) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    }
    root_ = std::make_unique<TemporarySystemRoot>();
    TemporarySystemRoot::setMode(root_->path(), 0755);
    sticks_ = morve::testing::describeUsbSticks(root_->path(), {loops_[0]->path(), loops_[1]->path()});
  }

  static int observe(const char* name, v2_phaseb_target_observation& out) {
    out = {};
    return v2_phaseb_observe_target(name, &out);
  }

  std::vector<std::unique_ptr<LoopDevice>> loops_;
  std::unique_ptr<TemporarySystemRoot> root_;
  std::vector<morve::testing::StandInStick> sticks_;
};

TEST_F(StandInSticks, EveryCallerWithoutPlacesSeesThemAsUsbDisks) {
  ASSERT_EQ(sticks_.size(), 2u);
  EXPECT_EQ(sticks_[0].name, "sdb");
  EXPECT_EQ(sticks_[1].name, "sdc");
  v2_phaseb_target_observation first{}, second{};
  ASSERT_EQ(observe("sdb", first), V2_PHASEB_OK);
  ASSERT_EQ(observe("sdc", second), V2_PHASEB_OK);
  EXPECT_EQ(first.raw_rdev, loops_[0]->device());
  EXPECT_EQ(first.exact_bytes, loops_[0]->bytes());
  EXPECT_EQ(second.exact_bytes, loops_[1]->bytes());
  EXPECT_EQ(first.external, 1);
  EXPECT_EQ(first.child_count, 0u);
  struct stat node {};
  ASSERT_EQ(::stat((root_->path() / "dev/sdb").c_str(), &node), 0);
  EXPECT_EQ(node.st_mode & 07777, 0660u) << "the disk group opens it, as udev leaves a disk";
  EXPECT_STRNE(first.serial_sha256, second.serial_sha256) << "each stick is a drive of its own";
  EXPECT_NE(first.usb_location_id, second.usb_location_id);
  EXPECT_NE(first.media_registry_id, second.media_registry_id);

  // The disk claim's handle looks at the same places.
  v2_phaseb_da_binding binding{};
  std::strcpy(binding.operation_uuid, "5b0c3f1e-8a47-4d2e-9c61-0f3e2d1c4b5a");
  std::strcpy(binding.target_digest, std::string(64, 'a').c_str());
  std::strcpy(binding.generation_digest, std::string(64, 'b').c_str());
  std::strcpy(binding.whole_disk, "sdc");
  binding.expected_media_registry_id = second.media_registry_id;
  binding.exact_bytes = second.exact_bytes;
  binding.logical_sector_bytes = 512;
  v2_phaseb_da_handle* handle = nullptr;
  ASSERT_EQ(v2_phaseb_da_open(&binding, &handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(v2_phaseb_da_revalidate(handle), V2_PHASEB_DA_OK);
  EXPECT_EQ(v2_phaseb_da_release(&handle), V2_PHASEB_DA_OK);
}

TEST_F(StandInSticks, APulledStickIsGone) {
  v2_phaseb_target_observation before{}, after{};
  ASSERT_EQ(observe("sdb", before), V2_PHASEB_OK);
  morve::testing::unplugUsbStick(root_->path(), "sdb");
  EXPECT_EQ(observe("sdb", after), V2_PHASEB_OBSERVATION_FAILED);
  EXPECT_FALSE(fs::exists(root_->path() / "dev/sdb"));
  EXPECT_EQ(observe("sdc", after), V2_PHASEB_OK) << "the other stick stays";

  // A loop device cut off its image no longer is the disk described, and
  // fails every read and write, like a pulled drive; the image keeps what
  // the drive held when it was pulled.
  const std::string loop = loops_[1]->path();
  std::ifstream backing("/sys/block/" + fs::path(loop).filename().string() + "/loop/backing_file");
  std::string image;
  std::getline(backing, image);
  ASSERT_FALSE(image.empty());
  const std::uint64_t imageBytes = fs::file_size(image);
  const int fd = ::open(loop.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char written[512];
  std::memset(written, 0x5a, sizeof written);
  const off_t offset = 3 << 20;
  ASSERT_EQ(::pwrite(fd, written, sizeof written, offset), static_cast<ssize_t>(sizeof written));
  ASSERT_EQ(::fsync(fd), 0);
  morve::testing::pullLoopDevice(loop, image);
  loops_[1]->forgetDevice();
  char sector[512];
  EXPECT_LT(::pread(fd, sector, sizeof sector, 0), 1) << "nothing is read from a pulled drive";
  EXPECT_LT(::pwrite(fd, sector, sizeof sector, 0), 1) << "nothing is written to a pulled drive";
  ::close(fd);
  EXPECT_EQ(observe("sdc", after), V2_PHASEB_OBSERVATION_FAILED);

  EXPECT_EQ(fs::file_size(image), imageBytes) << "the image stays whole";
  std::ifstream kept(image, std::ios::binary);
  kept.seekg(offset);
  char held[512]{};
  kept.read(held, sizeof held);
  EXPECT_EQ(std::memcmp(held, written, sizeof held), 0) << "the image holds what was written before the pull";
}

TEST_F(StandInSticks, AStickPluggedInAgainIsItsNewDeviceBesideTheOther) {
  std::string whyNot;
  const std::unique_ptr<LoopDevice> again = LoopDevice::create(kStickBytes + (2 << 20), 512, whyNot);
  if (!again) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
  v2_phaseb_target_observation before{}, after{}, other{};
  ASSERT_EQ(observe("sdb", before), V2_PHASEB_OK);
  morve::testing::unplugUsbStick(root_->path(), "sdb");
  const morve::testing::StandInStick stick = morve::testing::plugUsbStick(root_->path(), again->path(), 0);
  EXPECT_EQ(stick.name, "sdb");
  ASSERT_EQ(observe("sdb", after), V2_PHASEB_OK);
  EXPECT_EQ(after.raw_rdev, again->device());
  EXPECT_EQ(after.exact_bytes, again->bytes());
  EXPECT_STREQ(after.serial_sha256, before.serial_sha256) << "the same drive";
  EXPECT_EQ(after.usb_location_id, before.usb_location_id) << "on its own port";
  ASSERT_EQ(observe("sdc", other), V2_PHASEB_OK) << "the other stick stays";
  EXPECT_EQ(other.raw_rdev, loops_[1]->device());
}

// The tree counts only while root alone may change it; else the kernel's
// places hold, where a loop device is never a USB disk.
TEST_F(StandInSticks, ATreeOthersMayChangeIsNotBelieved) {
  const fs::path top = root_->path();
  const std::vector<std::pair<std::string, std::function<void()>>> changes{
      {"sysfs owned by another user", [&] { TemporarySystemRoot::setOwner(top / "sys", morve::testing::kOtherUser); }},
      {"sysfs writable by its group", [&] { TemporarySystemRoot::setMode(top / "sys", 0775); }},
      {"device folder writable by all", [&] { TemporarySystemRoot::setMode(top / "dev", 0777); }},
      {"boot ID owned by another user",
       [&] { TemporarySystemRoot::setOwner(top / "proc/sys/kernel/random/boot_id", morve::testing::kOtherUser); }},
      {"the system root writable by all", [&] { TemporarySystemRoot::setMode(top, 0777); }},
      {"the system root owned by another user", [&] { TemporarySystemRoot::setOwner(top, morve::testing::kOtherUser); }},
      {"sysfs a link to a tree of another user", [&] {
         fs::rename(top / "sys", top / "elsewhere");
         TemporarySystemRoot::setOwner(top / "elsewhere", morve::testing::kOtherUser);
         fs::create_directory_symlink(top / "elsewhere", top / "sys");
       }},
  };
  v2_phaseb_target_observation record{};
  for (const auto& [what, change] : changes) {
    sticks_ = morve::testing::describeUsbSticks(root_->path(), {loops_[0]->path(), loops_[1]->path()});
    TemporarySystemRoot::setMode(top, 0755);
    TemporarySystemRoot::setOwner(top, 0);
    ASSERT_EQ(observe("sdb", record), V2_PHASEB_OK) << what;
    change();
    EXPECT_EQ(morve::native::systemDeviceRoots().sysfs, "/sys") << what;
    EXPECT_EQ(observe("sdb", record), V2_PHASEB_OBSERVATION_FAILED) << what;
    std::error_code ignored;
    fs::remove(top / "sys", ignored);
    fs::remove_all(top / "elsewhere", ignored);
    TemporarySystemRoot::setOwner(top / "proc/sys/kernel/random/boot_id", 0);
  }
}

}  // namespace

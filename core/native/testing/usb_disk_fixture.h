// A USB stick as the kernel would describe it, for observation tests: a real
// loop device stands in for the disk, and a temporary sysfs tree, device-node
// folder and boot ID file describe it as "sdb" behind a hub on bus 2.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/native/native.h"
#include "platform/testing/temporary_folder.h"

namespace morve::testing {

// A loop device over a sparse image file; detached and removed on destruction.
class LoopDevice {
 public:
  // Null with `whyNot` set when this machine or user cannot make one.
  static std::unique_ptr<LoopDevice> create(std::uint64_t bytes, std::uint32_t sectorBytes,
                                            std::string& whyNot);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Only create() makes one.
  struct Key {
   private:
    Key() = default;
    friend class LoopDevice;
  };
  LoopDevice(Key, std::unique_ptr<TemporaryFolder> directory, std::string path, dev_t device,
             std::uint64_t bytes)
      : directory_(std::move(directory)), path_(std::move(path)), device_(device), bytes_(bytes) {}

  const std::string& path() const { return path_; }
  dev_t device() const { return device_; }
  std::uint64_t bytes() const { return bytes_; }
  // The device was detached by other means (a test pulled it): destruction
  // leaves its name alone, which the kernel may already have given to
  // another image.
  void forgetDevice() { detached_ = true; }

 private:
  std::unique_ptr<TemporaryFolder> directory_;
  std::string path_;
  dev_t device_;
  std::uint64_t bytes_;
  bool detached_ = false;
};

class FakeUsbDisk {
 public:
  static constexpr const char* kBootId = "0f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b";
  static constexpr const char* kSerial = "4C530001230517117394";
  static constexpr const char* kProduct = "Ultra Fit";
  static constexpr std::uint64_t kDiskSequence = 42;
  static constexpr std::uint64_t kFirstPartitionSectors = 65536;
  static constexpr std::uint64_t kSecondPartitionSectors = 63488;

  // Describes `loop` as sdb with partitions sdb1 and sdb2. Throws when the
  // tree cannot be made.
  explicit FakeUsbDisk(const LoopDevice& loop);
  FakeUsbDisk(const FakeUsbDisk&) = delete;
  FakeUsbDisk& operator=(const FakeUsbDisk&) = delete;

  v2_phaseb_roots roots() const { return {sysfs_.c_str(), dev_.c_str(), bootIdPath_.c_str()}; }

  const std::filesystem::path& sysfsRoot() const { return sysfsRootPath_; }
  // .../block/sdb, the directory /sys/block/sdb leads to.
  const std::filesystem::path& diskDirectory() const { return disk_; }
  // The stick's USB device directory (2-1.4), below its hub (2-1).
  const std::filesystem::path& stickDirectory() const { return stick_; }
  const std::filesystem::path& hubDirectory() const { return hub_; }
  const std::filesystem::path& rootHubDirectory() const { return rootHub_; }
  std::filesystem::path blockLink() const { return sysfsRootPath_ / "block" / "sdb"; }
  std::filesystem::path nodePath() const { return std::filesystem::path(dev_) / "sdb"; }
  std::filesystem::path bootIdPath() const { return bootIdPath_; }

  // Writes `text` exactly (no newline added) to `file`, replacing what is there.
  static void write(const std::filesystem::path& file, const std::string& text);
  void addPartition(const std::string& name, std::uint64_t number, std::uint64_t sectors) const;
  // Points /sys/block/sdb at `target`.
  void relinkBlock(const std::filesystem::path& target) const;

 private:
  void buildUsbDevices() const;
  void buildDisk(const LoopDevice& loop) const;
  void makeNode(dev_t device) const;

  TemporaryFolder top_;
  std::filesystem::path sysfsRootPath_;
  std::filesystem::path rootHub_;
  std::filesystem::path hub_;
  std::filesystem::path stick_;
  std::filesystem::path disk_;
  std::string sysfs_;
  std::string dev_;
  std::string bootIdPath_;
};

}  // namespace morve::testing

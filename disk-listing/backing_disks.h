// The whole disks that hold a folder: the system disk ("/") and the disk
// of the runner's work storage must never be offered as targets. Found from
// kernel facts only (the mount table and the kernel's /sys/dev/block),
// whatever device tree the disk observation reads, so a stick described in
// a system root's tree is told apart by the device number its node has.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <set>
#include <string>

namespace morve::app {

// Where the kernel's facts are read; tests never change them, but a
// resolution may be asked of another mount table text.
struct KernelFacts {
  std::string mountTablePath = "/proc/self/mountinfo";
  std::string sysDevBlock = "/sys/dev/block";
  std::string bootIdPath = "/proc/sys/kernel/random/boot_id";
};

// The device numbers of the whole disks that hold `path`: through a
// partition to its disk, through a device-mapper or RAID device to every
// disk below it, through an overlay to the disks of its layers. A file
// system in memory (tmpfs, ramfs) is held by no disk. Nothing when any step
// cannot be told (a network or user-space file system, a device unknown to
// the kernel's tree): the caller must then take every disk for one that
// may hold it.
std::optional<std::set<dev_t>> wholeDisksHolding(const std::string& path, const KernelFacts& facts = {});

// The whole disk of the kernel's block device `device` (itself, or the disk
// a partition lies on); nothing for a device the kernel's tree does not
// know or one stacked on other devices.
std::optional<dev_t> wholeDiskOfDevice(dev_t device, const KernelFacts& facts = {});

// The media registry identifiers of the whole disks that hold `path`, as
// a target's identity carries them (the kernel's disk sequence number
// under this boot): what no target may carry. Nothing when the disks
// cannot be told or a disk has no sequence number; an empty set for a
// file system in memory.
std::optional<std::set<std::uint64_t>> physicalRegistryIDs(const std::string& path, const KernelFacts& facts = {});

// The whole disks of the system folder, looked up on first use and kept for
// the life of the object once known; a lookup that failed is tried again at
// the next call instead of leaving the process unable to offer any disk.
class SystemDiskMemo {
 public:
  explicit SystemDiskMemo(std::string systemPath = "/", KernelFacts facts = {})
      : systemPath_(std::move(systemPath)), facts_(std::move(facts)) {}

  std::optional<std::set<dev_t>> disks();

 private:
  std::string systemPath_;
  KernelFacts facts_;
  std::mutex lock_;
  std::optional<std::set<dev_t>> known_;
};

}  // namespace morve::app

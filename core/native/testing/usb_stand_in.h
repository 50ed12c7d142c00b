// Image files attached as loop devices, presented as USB sticks to every
// program of a product installed below a system root: the root's described
// device tree (<root>/sys, <root>/dev and the boot ID file, see
// core/native/device_roots.h) describes each loop device as a whole USB disk
// "sdb", "sdc", ... on its own port of one hub, with the loop device's own
// device number, size and disk sequence number and the machine's boot ID.
// The demonstration, the end-to-end tests and the benchmark use it; only
// root can make it (device nodes), and the tree is root's alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morve::testing {

struct StandInStick {
  // "sdb", "sdc", ...
  std::string name;
  // The loop device ("/dev/loop7").
  std::string loopDevice;
  dev_t device = 0;
  std::uint64_t bytes = 0;
  // The USB serial string the stick reports.
  std::string serial;
};

// Describes `loopDevices` (one to 24, in order) below `systemRoot`,
// replacing a tree described there before. Throws std::runtime_error when a
// device is no block device with 512-byte logical sectors, or the tree
// cannot be made.
std::vector<StandInStick> describeUsbSticks(const std::filesystem::path& systemRoot,
                                            const std::vector<std::string>& loopDevices);

// The stick `name` is pulled out: its sysfs entries and device node go, as
// the kernel removes them when a USB disk is unplugged. Nothing when it is
// not described.
void unplugUsbStick(const std::filesystem::path& systemRoot, const std::string& name);

// The loop device is plugged in as stick number `index` (0 for "sdb") on
// its own port, beside the sticks described there, as the kernel adds a USB
// disk that is plugged in. Throws like describeUsbSticks.
StandInStick plugUsbStick(const std::filesystem::path& systemRoot, const std::string& loopDevice,
                          std::size_t index);

// Cuts the loop device off its image as a pulled drive is cut off: the
// device's size becomes nothing, so every later read or write of it fails,
// then the device is detached (the kernel does so once its last user closes
// it). The image keeps what the drive held at that moment, to be proven or
// attached again. Throws std::runtime_error (or std::system_error with the
// step) when the device cannot be cut off.
void pullLoopDevice(const std::string& loopDevice, const std::filesystem::path& image);

}  // namespace morve::testing

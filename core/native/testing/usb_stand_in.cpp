/*
 * Builds a directory tree that imitates the parts of sysfs, /dev and procfs describing USB disks,
 * with real loop devices behind the device nodes. Describing inspects the loop devices first and
 * then rebuilds the tree; plugging adds one stick to a tree that already stands, and unplugging
 * takes one out. Between calls the state lives in the tree, not in memory, and a stick's index
 * fixes its name, port, SCSI host and serial. Pulling acts on the loop device itself and leaves
 * the tree alone, so a caller who wants both effects also unplugs the stick.
 */
#include "core/native/testing/usb_stand_in.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::testing {

namespace fs = std::filesystem;

namespace {

// The last index, 23, gives 'b' + 23 = 'y', so the bound keeps each name to one lowercase letter.
constexpr std::size_t kMostSticks = 24;
constexpr const char* kRootHub = "devices/pci0000:00/0000:00:14.0/usb2";
constexpr const char* kHub = "2-1";

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  // Closing flushes the buffered text, so a full disk may show only here; testing the stream
  // before the close would miss it.
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.string());
}

// A file that is missing or cannot be read gives an empty string, not an exception; diskSequenceOf
// relies on that to fall back.
std::string readFirstLine(const fs::path& file) {
  std::ifstream stream(file);
  std::string line;
  std::getline(stream, line);
  return line;
}

void describeUsbDevice(const fs::path& directory, const std::string& vendor, const std::string& product,
                       const std::string& name, const std::string& serial, const std::string& deviceNumber,
                       const std::string& ports) {
  fs::create_directories(directory);
  writeText(directory / "idVendor", vendor + "\n");
  writeText(directory / "idProduct", product + "\n");
  writeText(directory / "product", name + "\n");
  // An empty serial leaves the file out altogether, which a reader can tell from an empty one. The
  // hub is described this way.
  if (!serial.empty()) writeText(directory / "serial", serial + "\n");
  writeText(directory / "busnum", "2\n");
  writeText(directory / "devnum", deviceNumber + "\n");
  writeText(directory / "devpath", ports + "\n");
  writeText(directory / "bDeviceClass", "00\n");
}

// The kernel's disk sequence number of the loop device: a re-attached loop
// device gets a new one, so a re-plugged stand-in is a new attachment too.
std::uint64_t diskSequenceOf(dev_t device, std::uint64_t fallback) {
  // This asks the running machine's own /sys, not the tree being built.
  const std::string text = readFirstLine("/sys/dev/block/" + std::to_string(major(device)) + ":" +
                                         std::to_string(minor(device)) + "/diskseq");
  // A missing file takes the fallback directly; text that is no number, or too large a one, makes
  // stoull throw and ends in the same fallback.
  try {
    return text.empty() ? fallback : std::stoull(text);
  } catch (...) {
    return fallback;
  }
}

// Looks at the device without changing anything, so callers can refuse a bad one before they touch
// the tree.
StandInStick inspect(const std::string& loopDevice, std::size_t index) {
  struct stat status {};
  if (::stat(loopDevice.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
    throw std::runtime_error(loopDevice + " is no block device");
  }
  const int fd = ::open(loopDevice.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + loopDevice);
  std::uint64_t bytes = 0;
  int sector = 0;
  const bool sized = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && ::ioctl(fd, BLKSSZGET, &sector) == 0;
  ::close(fd);
  // The tree states the size in 512-byte units, so a remainder could not be expressed there.
  if (!sized || bytes == 0 || bytes % 512 != 0) throw std::runtime_error(loopDevice + " has no size");
  if (sector != 512) throw std::runtime_error(loopDevice + " has no 512-byte sectors");
  char serial[32];
  // Index 0 gives 4C530001230517117390 and index 4 ends in 117394. That is 14 fixed characters and
  // 6 digits, which fit the buffer with their terminator.
  std::snprintf(serial, sizeof serial, "4C530001230517%06zu", 117390 + index);
  return StandInStick{.name = std::string("sd") + static_cast<char>('b' + index),
                      .loopDevice = loopDevice,
                      .device = status.st_rdev,
                      .bytes = bytes,
                      .serial = serial};
}

// Index 1 becomes sdc on port 2-1.2, with devpath 1.2, device number 6 and SCSI address 7:0:0:0.
// The folders sys/block, sys/class/block and dev must exist already, and a stick still described
// under this name makes the symlink calls throw.
void describeStick(const fs::path& sys, const fs::path& dev, const StandInStick& stick, std::size_t index) {
  const std::string port = std::string(kHub) + "." + std::to_string(index + 1);
  const fs::path usb = sys / kRootHub / kHub / port;
  describeUsbDevice(usb, "0781", "5581", "Ultra Fit", stick.serial, std::to_string(5 + index),
                    "1." + std::to_string(index + 1));
  const std::string host = "host" + std::to_string(6 + index);
  const std::string scsi = std::to_string(6 + index) + ":0:0:0";
  const fs::path interface = usb / (port + ":1.0");
  fs::create_directories(interface);
  writeText(interface / "bInterfaceClass", "08\n");
  writeText(interface / "bInterfaceNumber", "00\n");
  const fs::path scsiDevice = interface / host / ("target" + std::to_string(6 + index) + ":0:0") / scsi;
  fs::create_directories(scsiDevice);
  writeText(scsiDevice / "vendor", "SanDisk \n");
  writeText(scsiDevice / "model", "Ultra Fit       \n");

  const fs::path disk = scsiDevice / "block" / stick.name;
  // writeText makes no folders, so queue has to exist before the queue files below are written.
  for (const char* folder : {"queue", "power", "holders", "slaves"}) fs::create_directories(disk / folder);
  // Three steps up from block/sdb lead to the target folder, and the SCSI address then leads back
  // down to the device that holds this disk.
  fs::create_directory_symlink("../../../" + scsi, disk / "device");
  fs::create_directory_symlink(fs::relative(sys / "class/block", disk), disk / "subsystem");
  writeText(disk / "dev", std::to_string(major(stick.device)) + ":" + std::to_string(minor(stick.device)) + "\n");
  // The unit is 512 bytes: a 64 MiB device is written as 67108864 / 512 = 131072.
  writeText(disk / "size", std::to_string(stick.bytes / 512) + "\n");
  writeText(disk / "ro", "0\n");
  writeText(disk / "removable", "1\n");
  writeText(disk / "diskseq", std::to_string(diskSequenceOf(stick.device, 1000 + index)) + "\n");
  writeText(disk / "queue/logical_block_size", "512\n");
  writeText(disk / "queue/physical_block_size", "512\n");
  writeText(disk / "queue/rotational", "1\n");
  // Made after the attributes, so whoever follows the link finds them written. unplugUsbStick
  // starts from this same link.
  fs::create_directory_symlink(fs::relative(disk, sys / "block"), sys / "block" / stick.name);

  const fs::path node = dev / stick.name;
  if (::mknod(node.c_str(), S_IFBLK | 0660, stick.device) != 0) {
    throw std::system_error(errno, std::generic_category(), "mknod " + node.string());
  }
  // As udev leaves a disk's node: the disk group may open it (whatever
  // the umask made of the mode).
  if (const struct group* disks = ::getgrnam("disk"); disks != nullptr) {
    if (::chown(node.c_str(), 0, disks->gr_gid) != 0) {
      throw std::system_error(errno, std::generic_category(), "chown " + node.string());
    }
  }
  // The umask of 022 that both callers set cuts 0660 down to 0640 at mknod; chmod ignores the
  // umask and gives the group its write bit back.
  if (::chmod(node.c_str(), 0660) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + node.string());
}

// Waits for the program and throws unless it exited with 0, so death by a signal counts as failure
// too. The list must not be empty, as its first entry is the program.
void run(const std::vector<std::string>& arguments) {
  const ExitStatus status =
      ChildProcess::spawn(arguments.front(), {.arguments = arguments, .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}})
          .wait();
  if (status.kind != ExitStatus::Kind::exited || status.value != 0) {
    std::string line;
    for (const std::string& argument : arguments) line += " " + argument;
    throw std::runtime_error("failed:" + line);
  }
}

}  // namespace

std::vector<StandInStick> describeUsbSticks(const fs::path& systemRoot, const std::vector<std::string>& loopDevices) {
  if (::geteuid() != 0) throw std::runtime_error("only root describes device nodes");
  if (loopDevices.empty() || loopDevices.size() > kMostSticks) throw std::runtime_error("one to 24 loop devices");
  std::vector<StandInStick> sticks;
  // Every device is inspected before the old tree is removed, so one bad device leaves that tree
  // standing.
  for (std::size_t i = 0; i < loopDevices.size(); ++i) sticks.push_back(inspect(loopDevices[i], i));

  const fs::path sys = systemRoot / "sys";
  const fs::path dev = systemRoot / "dev";
  const fs::path bootId = systemRoot / "proc/sys/kernel/random/boot_id";
  fs::remove_all(sys);
  fs::remove_all(dev);
  // Under a caller's umask of 077 the folders would be 0700 and the files 0600; 022 makes them
  // 0755 and 0644. The umask belongs to the whole process, so it is put back on the error path
  // too.
  const mode_t mask = ::umask(022);
  try {
    fs::create_directories(sys / "block");
    fs::create_directories(sys / "class/block");
    fs::create_directories(dev);
    fs::create_directories(bootId.parent_path());
    writeText(bootId, readFirstLine("/proc/sys/kernel/random/boot_id") + "\n");
    describeUsbDevice(sys / kRootHub, "1d6b", "0003", "xHCI Host Controller", "0000:00:14.0", "1", "0");
    describeUsbDevice(sys / kRootHub / kHub, "05e3", "0626", "USB3.1 Hub", "", "2", "1");
    for (std::size_t i = 0; i < sticks.size(); ++i) describeStick(sys, dev, sticks[i], i);
  } catch (...) {
    ::umask(mask);
    throw;
  }
  ::umask(mask);
  return sticks;
}

void unplugUsbStick(const fs::path& systemRoot, const std::string& name) {
  const fs::path link = systemRoot / "sys/block" / name;
  std::error_code error;
  // Resolved before the link is removed, since the link is what leads from the name to the disk's
  // real folder.
  const fs::path disk = fs::canonical(link, error);
  fs::remove(link, error);
  // The stick's whole USB device goes: the disk, its SCSI layers, its interface.
  if (!error) {
    // The climb stops at the nearest folder with an idVendor file. From
    // 2-1.1/2-1.1:1.0/host6/target6:0:0/6:0:0:0/block/sdb that is 2-1.1, so the hub above and its
    // other ports stay.
    fs::path usb = disk;
    while (usb.has_parent_path() && !fs::exists(usb / "idVendor")) usb = usb.parent_path();
    if (fs::exists(usb / "idVendor")) fs::remove_all(usb, error);
  }
  fs::remove(systemRoot / "dev" / name, error);
}

// Adds to the standing tree and clears nothing, so the index must be one whose stick is not
// described at the moment.
StandInStick plugUsbStick(const fs::path& systemRoot, const std::string& loopDevice, std::size_t index) {
  if (::geteuid() != 0) throw std::runtime_error("only root describes device nodes");
  if (index >= kMostSticks) throw std::runtime_error("one to 24 loop devices");
  const StandInStick stick = inspect(loopDevice, index);
  const mode_t mask = ::umask(022);
  try {
    describeStick(systemRoot / "sys", systemRoot / "dev", stick, index);
  } catch (...) {
    ::umask(mask);
    throw;
  }
  ::umask(mask);
  return stick;
}

void pullLoopDevice(const std::string& loopDevice, const fs::path& image) {
  // The device's window onto its image moves past the image's end: its size
  // becomes nothing, so every later read or write fails, while the image
  // keeps what the drive held (the kernel drains the requests in flight
  // before the window moves).
  const UniqueFd device(::open(loopDevice.c_str(), O_RDWR | O_CLOEXEC));
  if (!device) throw std::system_error(errno, std::generic_category(), "open " + loopDevice);
  loop_info64 status{};
  if (::ioctl(device.get(), LOOP_GET_STATUS64, &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "LOOP_GET_STATUS64 " + loopDevice);
  }
  // With no size limit the device's size is the image's size minus the offset. For a 64 MiB image
  // that is 67108864 - 67108864 = 0. The other fields go back as they were read.
  status.lo_offset = fs::file_size(image);
  status.lo_sizelimit = 0;
  // The kernel refuses for a moment while it cannot drop the device's cache.
  constexpr int kAttempts = 20;
  // Only EAGAIN is tried again; another error throws at once, and so does the twentieth refusal.
  for (int attempt = 1; ::ioctl(device.get(), LOOP_SET_STATUS64, &status) != 0; ++attempt) {
    if (errno != EAGAIN || attempt == kAttempts) {
      throw std::system_error(errno, std::generic_category(), "LOOP_SET_STATUS64 " + loopDevice);
    }
    ::syncfs(device.get());
  }
  // Starts at 1, so the check passes only when the kernel itself reports 0.
  std::uint64_t bytes = 1;
  if (::ioctl(device.get(), BLKGETSIZE64, &bytes) != 0 || bytes != 0) {
    throw std::runtime_error(loopDevice + " still reaches its image");
  }
  // This function's own descriptor is still open here, so the device has a user until the return.
  run({"/usr/sbin/losetup", "--detach", loopDevice});
}

}  // namespace morve::testing

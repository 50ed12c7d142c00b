/*
 * Builds a temporary tree that stands in for sysfs, /dev and the boot ID file and describes one
 * USB stick, while the storage behind it is a real loop device over an image file. The loop device
 * comes first, since its device number and byte size go into both the disk's sysfs entries and the
 * block node. Observation code given the tree's roots therefore reads made-up USB details, yet
 * opening the node reaches the loop device. Files can be rewritten and the block link moved after
 * construction to imitate a changed disk. The loop device has to outlive any use of the node.
 */
#include "core/native/testing/usb_disk_fixture.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace morve::testing {

namespace fs = std::filesystem;

namespace {

// The first line a shell command prints, or nothing when it fails.
std::string firstLineOf(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose runs even when nothing was read, because it reaps the shell; output counts only if the
  // command also exited with 0.
  const int status = ::pclose(pipe);
  if (!read || status != 0) return {};
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string deviceText(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

struct UsbDevice {
  const char* vendor;
  const char* product;
  const char* name;
  const char* serial;  // null: the device has no serial string
  const char* busNumber;
  const char* deviceNumber;
  const char* path;
};

void describeUsbDevice(const fs::path& directory, const UsbDevice& device) {
  fs::create_directories(directory);
  FakeUsbDisk::write(directory / "idVendor", std::string(device.vendor) + "\n");
  FakeUsbDisk::write(directory / "idProduct", std::string(device.product) + "\n");
  FakeUsbDisk::write(directory / "product", std::string(device.name) + "\n");
  // A null serial leaves the file out altogether, which a reader can tell apart from an empty
  // serial; the hub is described this way.
  if (device.serial != nullptr) {
    FakeUsbDisk::write(directory / "serial", std::string(device.serial) + "\n");
  }
  FakeUsbDisk::write(directory / "busnum", std::string(device.busNumber) + "\n");
  FakeUsbDisk::write(directory / "devnum", std::string(device.deviceNumber) + "\n");
  FakeUsbDisk::write(directory / "devpath", std::string(device.path) + "\n");
  FakeUsbDisk::write(directory / "bDeviceClass", "00\n");
}

}  // namespace

// Returns null with `whyNot` set when not root or when losetup fails; filesystem errors while
// preparing the image throw instead.
std::unique_ptr<LoopDevice> LoopDevice::create(std::uint64_t bytes, std::uint32_t sectorBytes,
                                               std::string& whyNot) {
  if (::geteuid() != 0) {
    whyNot = "needs root to attach a loop device and make device nodes";
    return nullptr;
  }
  auto directory = std::make_unique<TemporaryFolder>("morve-loop");
  const fs::path image = *directory / "disk.img";
  std::ofstream(image).close();
  // Growing the empty file sets its length without writing data, so a large disk normally takes
  // little real space.
  fs::resize_file(image, bytes);
  const std::string path =
      firstLineOf("losetup --find --show --sector-size " + std::to_string(sectorBytes) + " '" +
                  image.string() + "' 2>/dev/null");
  struct stat status {};
  // A printed path is not enough: it must also exist here as a block device. If it does not, the
  // device is detached again before giving up, so that no attachment outlives the image.
  if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
    if (!path.empty()) std::system(("losetup -d '" + path + "' 2>/dev/null").c_str());
    whyNot = "losetup could not attach a loop device (is util-linux installed and loop available?)";
    return nullptr;
  }
  return std::make_unique<LoopDevice>(Key{}, std::move(directory), path, status.st_rdev, bytes);
}

// The image folder goes after the device is detached.
LoopDevice::~LoopDevice() {
  if (!detached_) std::system(("losetup -d '" + path_ + "'").c_str());
}

FakeUsbDisk::FakeUsbDisk(const LoopDevice& loop) : top_("morve-usb") {
  sysfsRootPath_ = top_ / "sys";
  rootHub_ = sysfsRootPath_ / "devices/pci0000:00/0000:00:14.0/usb2";
  hub_ = rootHub_ / "2-1";
  stick_ = hub_ / "2-1.4";
  // The disk sits below the stick and the stick below the hub, so a walk up from sdb meets 2-1.4
  // before 2-1 and usb2.
  disk_ = stick_ / "2-1.4:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  sysfs_ = sysfsRootPath_.string();
  dev_ = (top_ / "dev").string();
  bootIdPath_ = (top_ / "boot_id").string();

  buildUsbDevices();
  buildDisk(loop);
  makeNode(loop.device());
  write(bootIdPath_, std::string(kBootId) + "\n");
}

// Removing the old entry first means that a symlink of that name is replaced, not written through.
// The stream is closed before the check so that an error in the final flush also throws.
void FakeUsbDisk::write(const fs::path& file, const std::string& text) {
  std::error_code ignored;
  fs::remove(file, ignored);
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.string());
}

void FakeUsbDisk::addPartition(const std::string& name, std::uint64_t number,
                               std::uint64_t sectors) const {
  const fs::path directory = disk_ / name;
  fs::create_directories(directory / "power");
  write(directory / "partition", std::to_string(number) + "\n");
  write(directory / "size", std::to_string(sectors) + "\n");
  write(directory / "start", std::to_string(2048 * number) + "\n");
  // Partition numbers follow sdb's usual 8:16, so sdb1 gets 8:17 and sdb2 8:18, although the disk
  // itself carries the loop device's number.
  write(directory / "dev", "8:" + std::to_string(16 + number) + "\n");
  write(directory / "ro", "0\n");
}

void FakeUsbDisk::relinkBlock(const fs::path& target) const {
  std::error_code ignored;
  fs::remove(blockLink(), ignored);
  // The link is relative, as in sysfs, and its parent directory must already exist.
  fs::create_directory_symlink(fs::relative(target, blockLink().parent_path()), blockLink());
}

void FakeUsbDisk::buildUsbDevices() const {
  describeUsbDevice(rootHub_,
                    {"1d6b", "0003", "xHCI Host Controller", "0000:00:14.0", "2", "1", "0"});
  describeUsbDevice(hub_, {"05e3", "0626", "USB3.1 Hub", nullptr, "2", "2", "1"});
  describeUsbDevice(stick_, {"0781", "5581", kProduct, kSerial, "2", "5", "1.4"});
  // The mass-storage interface and the SCSI layers between the stick and its
  // disk carry no USB IDs of their own.
  const fs::path interface = stick_ / "2-1.4:1.0";
  fs::create_directories(interface);
  write(interface / "bInterfaceClass", "08\n");
  write(interface / "bInterfaceNumber", "00\n");
  const fs::path scsiDevice = interface / "host6/target6:0:0/6:0:0:0";
  fs::create_directories(scsiDevice);
  // SCSI inquiry text has fixed widths, hence the padding to 8 characters here and 16 for the
  // model; readers have to trim it.
  write(scsiDevice / "vendor", "SanDisk \n");
  write(scsiDevice / "model", "Ultra Fit       \n");
}

void FakeUsbDisk::buildDisk(const LoopDevice& loop) const {
  fs::create_directories(disk_ / "queue");
  fs::create_directories(disk_ / "power");
  fs::create_directories(disk_ / "holders");
  fs::create_directories(disk_ / "slaves");
  fs::create_directories(sysfsRootPath_ / "class/block");
  fs::create_directories(sysfsRootPath_ / "block");
  // Resolved from inside sdb, the three steps up pass block and 6:0:0:0 to target6:0:0, so the
  // link ends at the SCSI device directory.
  fs::create_directory_symlink("../../../6:0:0:0", disk_ / "device");
  fs::create_directory_symlink(fs::relative(sysfsRootPath_ / "class/block", disk_),
                               disk_ / "subsystem");

  write(disk_ / "dev", deviceText(loop.device()) + "\n");
  // sysfs counts size in 512-byte units whatever the logical block size: 1 MiB is written as 2048.
  write(disk_ / "size", std::to_string(loop.bytes() / 512) + "\n");
  write(disk_ / "ro", "0\n");
  write(disk_ / "removable", "1\n");
  // Registry IDs derive from this number and the boot ID, so rewriting either makes the disk look
  // re-attached.
  write(disk_ / "diskseq", std::to_string(kDiskSequence) + "\n");
  write(disk_ / "queue/logical_block_size", "512\n");
  write(disk_ / "queue/physical_block_size", "512\n");
  write(disk_ / "queue/rotational", "1\n");
  addPartition("sdb1", 1, kFirstPartitionSectors);
  addPartition("sdb2", 2, kSecondPartitionSectors);
  relinkBlock(disk_);
}

void FakeUsbDisk::makeNode(dev_t device) const {
  fs::create_directories(dev_);
  // The node gets the same device number as the disk's "dev" file, so the two agree when compared.
  // Creating a block node needs privilege, which LoopDevice::create has already checked for.
  if (::mknod(nodePath().c_str(), S_IFBLK | 0600, device) != 0) {
    throw std::system_error(errno, std::generic_category(), "mknod " + nodePath().string());
  }
}

}  // namespace morve::testing

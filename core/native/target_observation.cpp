// Observation of a whole USB disk from sysfs and its device node, and the
// checks and comparisons of the resulting records.

#include "core/native/target_observation.h"
#include "core/native/usb_drive_label.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/native/registry_ids.h"
#include "core/native/device_roots.h"
#include "core/native/sysfs_reader.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace {

using morve::UniqueFd;

// Bounds the climb in openUsbDevice. A USB device more than 24 directories above the disk is not
// found, and the observation then fails.
constexpr std::size_t kMaxAncestorSteps = 24;
constexpr std::size_t kMaxSerialBytes = 511;
// The sysfs size files count units of 512 bytes whatever the disk's own block size is, so a size
// of 2048 means 1048576 bytes.
constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint32_t kRequiredLogicalSectorBytes = 512;

struct Roots {
  std::string sysfs;
  std::string dev;
  std::string bootIdPath;
};

// The resolved sysfs directory of the disk being observed.
struct DiskDirectory {
  // Kept in resolved form, because openUsbDevice measures its climb against this prefix of the
  // path.
  std::string sysfsRoot;
  std::string path;
  UniqueFd fd;
  // Stays 0 until readDescription fills it from the "dev" attribute. readDeviceNode compares the
  // node against it, so it has to run afterwards.
  dev_t device = 0;
};

// Closing the stream also closes the descriptor it was made from, which is why readPartitions
// gives up its own ownership of that descriptor.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

std::string orDefault(const char* given, const std::string& fallback) {
  return given != nullptr ? std::string(given) : fallback;
}

// A null root, or a null place in one, is the system's (device_roots.h).
Roots rootsOrSystem(const v2_phaseb_roots* roots) {
  const morve::native::DeviceRoots system = morve::native::systemDeviceRoots();
  if (roots == nullptr) return {system.sysfs, system.dev, system.bootIdPath};
  return {orDefault(roots->sysfs, system.sysfs), orDefault(roots->dev, system.dev),
          orDefault(roots->boot_id_path, system.bootIdPath)};
}

// Never looks past the capacity. A field without a terminator gives a view as long as the capacity
// itself, which lets recordValid refuse an unterminated model by its length.
std::string_view fieldText(const char* field, std::size_t capacity) {
  return {field, ::strnlen(field, capacity)};
}

// Does no bounds check: the text must be at most N - 1 bytes so that the terminator fits. Callers
// establish this first, as readUsbDevice does for the model.
template <std::size_t N>
void copyText(char (&field)[N], std::string_view text) {
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // realpath allocates the buffer with malloc, so it is owned by a pointer that calls free, even
  // if copying it into the string throws.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A partition of `whole`: its name followed by the partition number.
bool isChildName(std::string_view child, std::string_view whole) {
  // The length test comes before the index into the child name. For "sdb", "sdb1" passes, while
  // "sdba1" fails because a letter and not a digit follows the whole disk's name.
  return v2_phaseb_is_partition_name(child.data(), child.size()) && child.size() > whole.size() &&
         child.starts_with(whole) && child[whole.size()] >= '0' && child[whole.size()] <= '9';
}

std::optional<std::string> readBootId(const std::string& path) {
  const auto text = morve::readSysfsValue(AT_FDCWD, path.c_str());
  if (!text) return std::nullopt;
  const auto uuid = morve::Uuid::parse(std::string_view(*text).substr(0, text->find('\n')));
  if (!uuid) return std::nullopt;
  // One spelling of the UUID goes into the registry IDs, so letter case in the file cannot change
  // them.
  return uuid->lowercase();
}

// Both the root and the block entry are resolved before they are compared, since the entries below
// block are links into the devices tree and a prefix test only means something on canonical paths.
std::optional<DiskDirectory> openDiskDirectory(const std::string& sysfs, std::string_view name) {
  const auto root = resolvedPath(sysfs);
  if (!root) return std::nullopt;
  auto path = resolvedPath(*root + "/block/" + std::string(name));
  if (!path) return std::nullopt;
  // Loop, RAM and device-mapper disks live below devices/virtual; a plugged-in
  // disk never does.
  if (!path->starts_with(*root + "/devices/") || path->starts_with(*root + "/devices/virtual/")) {
    return std::nullopt;
  }
  // The directory reached must carry the requested name; an entry that resolves to some other
  // disk's directory is refused.
  if (std::string_view(*path).substr(path->rfind('/') + 1) != name) return std::nullopt;
  // An O_PATH descriptor cannot be read from; it serves as the fixed starting point for later
  // lookups, which stay with this directory even if the path comes to mean another one.
  UniqueFd fd(::open(path->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only a partition's directory states a partition number.
  if (!fd || morve::sysfsFileExists(fd.get(), "partition")) return std::nullopt;
  return DiskDirectory{*root, std::move(*path), std::move(fd)};
}

// What an observation accepts besides a writable disk: a target is written,
// so it must be writable; a source is only read, so its write protection
// does not matter.
enum class Purpose { target, source };

// Reads and checks everything before it writes to the record. It must run before the other
// readers: appendChild derives partition IDs from the media ID set here, and readDeviceNode
// compares the size and sector size.
bool readDescription(DiskDirectory& disk, std::string_view bootId, Purpose purpose,
                     v2_phaseb_target_observation& out) {
  const int directory = disk.fd.get();
  const auto deviceText = morve::readSysfsValue(directory, "dev");
  const auto device = deviceText ? morve::parseDeviceNumber(*deviceText) : std::nullopt;
  // This maximum keeps the multiplication by 512 below from overflowing 64 bits.
  const auto sectors = morve::readSysfsPositive(directory, "size", UINT64_MAX / kSectorBytes);
  const auto readOnly = morve::readSysfsValue(directory, "ro");
  const auto removable = morve::readSysfsValue(directory, "removable");
  const auto diskSequence = morve::readSysfsPositive(directory, "diskseq", UINT64_MAX);
  const auto logical = morve::readSysfsPositive(directory, "queue/logical_block_size", UINT32_MAX);
  const auto physical =
      morve::readSysfsPositive(directory, "queue/physical_block_size", UINT32_MAX);
  // Both block sizes must read cleanly; the logical one is checked against the
  // device node later, and the physical one kept is what the node reports.
  if (!device || !sectors || !diskSequence || !logical || !physical) return false;
  // The removable flag must be stated either way; an absent one is no answer.
  const bool writeProtected = readOnly == "1" && purpose == Purpose::source;
  // A missing "ro" attribute compares unequal to "0" and to "1", so it is refused for both
  // purposes. A value of "1" passes for a source only.
  if ((readOnly != "0" && !writeProtected) || (removable != "0" && removable != "1")) return false;

  disk.device = *device;
  // The kernel hands out a new disk sequence number for each attached disk, so together with the
  // boot ID it ties the record to this attachment and not to a name that can be reused.
  out.media_registry_id = morve::mediaRegistryId(bootId, *diskSequence);
  out.exact_bytes = *sectors * kSectorBytes;
  out.logical_sector_bytes = static_cast<std::uint32_t>(*logical);
  out.removable = *removable == "1" ? 1 : 0;
  // These are settled by the path and not by attributes: openDiskDirectory has refused partitions
  // and virtual disks, and a disk with no USB ancestor still fails in readUsbDevice, which
  // discards the record.
  out.whole = out.external = out.nonvirtual = 1;
  out.writable = writeProtected ? 0 : 1;
  return true;
}

// The USB device above the disk: the nearest ancestor with a vendor and a
// product ID (the interface between them has neither).
UniqueFd openUsbDevice(const DiskDirectory& disk) {
  const std::string top = disk.sysfsRoot + "/devices";
  std::string path = disk.path;
  for (std::size_t step = 0; step < kMaxAncestorSteps; ++step) {
    // The last component is removed before the first test, so the disk's own directory is not
    // considered. From 1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb the sixth step reaches 1-2.
    path.erase(path.rfind('/'));
    // The path started below the devices directory, so comparing lengths is enough to stop the
    // climb there.
    if (path.size() <= top.size()) break;
    UniqueFd ancestor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!ancestor) break;
    if (morve::sysfsFileExists(ancestor.get(), "idVendor") &&
        morve::sysfsFileExists(ancestor.get(), "idProduct")) {
      return ancestor;
    }
  }
  // An empty descriptor covers both a disk that is not on USB and an ancestor that could not be
  // opened; callers treat the two alike.
  return UniqueFd();
}

// All attributes must be present and well formed before the record is touched. A device that
// states no serial or no product name therefore cannot be observed at all.
bool readUsbDevice(const DiskDirectory& disk, std::string_view bootId,
                   v2_phaseb_target_observation& out) {
  const UniqueFd usb = openUsbDevice(disk);
  if (!usb) return false;
  const int directory = usb.get();
  const auto vendorText = morve::readSysfsValue(directory, "idVendor");
  const auto productText = morve::readSysfsValue(directory, "idProduct");
  const auto vendor = vendorText ? morve::parseUsbId(*vendorText) : std::nullopt;
  const auto product = productText ? morve::parseUsbId(*productText) : std::nullopt;
  const auto model = morve::readSysfsValue(directory, "product");
  const auto serial = morve::readSysfsValue(directory, "serial");
  const auto busNumber = morve::readSysfsPositive(directory, "busnum", 255);
  const auto deviceNumber = morve::readSysfsPositive(directory, "devnum", UINT32_MAX);
  const auto portsText = morve::readSysfsValue(directory, "devpath");
  const auto ports = portsText ? morve::parseUsbPorts(*portsText) : std::nullopt;
  if (!vendor || !product || !model || !serial || !busNumber || !deviceNumber || !ports) {
    return false;
  }
  // The length must stay strictly below the field size, because copyText adds a terminator after
  // the text.
  if (model->empty() || model->size() >= V2_PHASEB_MODEL_BYTES || !morve::isValidUtf8(*model)) {
    return false;
  }
  if (serial->size() > kMaxSerialBytes || !morve::isValidUtf8(*serial)) return false;

  out.usb_registry_id = morve::usbRegistryId(bootId, *busNumber, *deviceNumber);
  out.usb_location_id = morve::usbLocationId(*busNumber, *ports);
  out.vendor_id = *vendor;
  out.product_id = *product;
  copyText(out.usb_model, *model);
  // Only the digest of the serial enters the record; the comparisons later work on it and never on
  // the serial itself.
  copyText(out.serial_sha256, morve::sha256Hex(std::string_view(*serial)));
  // A location ID of 0 is refused by recordValid as well, so the observation stops here.
  return out.usb_location_id != 0;
}

// An unreadable entry is kept apart from one that is no partition, so that an entry vanishing
// during the listing fails the observation instead of silently shortening the partition list.
enum class EntryKind { notPartition, partition, unreadable };

EntryKind classifyEntry(int diskDirectory, const char* entry, UniqueFd& entryFd) {
  struct stat status {};
  if (::fstatat(diskDirectory, entry, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::unreadable;
  }
  // Links are not followed, so attribute files and links drop out here. Directories such as
  // "queue" get further and are turned away for lacking a "partition" file.
  if (!S_ISDIR(status.st_mode)) return EntryKind::notPartition;
  entryFd.reset(::openat(diskDirectory, entry, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!entryFd) return EntryKind::unreadable;
  return morve::sysfsFileExists(entryFd.get(), "partition") ? EntryKind::partition
                                                            : EntryKind::notPartition;
}

bool appendChild(int partitionDirectory, std::string_view name, v2_phaseb_target_observation& out) {
  // A disk with more partitions than the record holds fails as a whole; a cut-off list would
  // compare as if it were complete.
  if (out.child_count == V2_PHASEB_MAX_CHILDREN) return false;
  if (!isChildName(name, fieldText(out.whole_disk, V2_PHASEB_NAME_BYTES))) return false;
  const auto sectors =
      morve::readSysfsPositive(partitionDirectory, "size", UINT64_MAX / kSectorBytes);
  // The number comes from the kernel's attribute, not from the digits in the name, and goes into
  // the partition's ID together with the disk's.
  const auto number = morve::readSysfsPositive(partitionDirectory, "partition", UINT32_MAX);
  if (!sectors || !number) return false;
  v2_phaseb_child& child = out.children[out.child_count];
  copyText(child.bsd, name);
  child.media_registry_id = morve::partitionRegistryId(out.media_registry_id, *number);
  child.exact_bytes = *sectors * kSectorBytes;
  // Counted only once the slot is filled, so the count never covers an unfinished entry.
  ++out.child_count;
  return true;
}

bool readPartitions(const DiskDirectory& disk, v2_phaseb_target_observation& out) {
  const int directory = disk.fd.get();
  // The disk's descriptor is O_PATH and cannot list entries, so the same directory is opened again
  // for reading through ".".
  UniqueFd listing(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return false;
  const DirectoryStream stream(::fdopendir(listing.get()));
  if (!stream) return false;
  // From here the stream owns the descriptor, and keeping it would close it twice. When fdopendir
  // fails, the line is not reached and the descriptor is still closed by its first owner.
  listing.release();
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the calls made for the previous entry may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) return errno == 0;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    UniqueFd partition;
    switch (classifyEntry(directory, entry->d_name, partition)) {
      case EntryKind::notPartition:
        continue;
      case EntryKind::unreadable:
        return false;
      case EntryKind::partition:
        if (!appendChild(partition.get(), name, out)) return false;
    }
  }
}

bool sameBlockDevice(const struct stat& status, dev_t expected) {
  return S_ISBLK(status.st_mode) && status.st_rdev == expected;
}

// The node must be this disk's block device itself, not a link to one, and
// the kernel's sizes through it must agree with sysfs.
bool readDeviceNode(const std::string& devRoot, std::string_view name, dev_t expected,
                    v2_phaseb_target_observation& out) {
  const std::string path = devRoot + "/" + std::string(name);
  struct stat nodeStatus {};
  // The node is checked before it is opened, so that nothing but the expected block device gets
  // opened. The check is repeated on the open descriptor, because the path could have been
  // replaced in between.
  if (::lstat(path.c_str(), &nodeStatus) != 0 || !sameBlockDevice(nodeStatus, expected)) {
    return false;
  }
  const UniqueFd node(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat openStatus {};
  if (!node || ::fstat(node.get(), &openStatus) != 0 || !sameBlockDevice(openStatus, expected)) {
    return false;
  }
  std::uint64_t bytes = 0;
  int logical = 0;
  unsigned int physical = 0;
  // A disk whose medium changed after sysfs was read can show up here as a different size.
  if (::ioctl(node.get(), BLKGETSIZE64, &bytes) != 0 || bytes != out.exact_bytes) return false;
  if (::ioctl(node.get(), BLKSSZGET, &logical) != 0 || logical <= 0 ||
      static_cast<std::uint32_t>(logical) != out.logical_sector_bytes) {
    return false;
  }
  // A device that reports no physical block size leaves the field 0.
  if (::ioctl(node.get(), BLKPBSZGET, &physical) == 0) out.physical_sector_bytes = physical;
  // There is a single block node here, so both device number fields take the same value.
  out.raw_rdev = nodeStatus.st_rdev;
  out.block_rdev = nodeStatus.st_rdev;
  return true;
}

// Declared ahead because observe ends with it; the definition is in the later unnamed namespace,
// which is the same namespace within one source file.
bool recordValid(const v2_phaseb_target_observation* record, Purpose purpose);

// The steps run in dependency order and stop at the first failure, which may leave the record
// partly filled; observeFor clears it.
int32_t observe(const Roots& roots, std::string_view name, Purpose purpose, v2_phaseb_target_observation& out) {
  const auto bootId = readBootId(roots.bootIdPath);
  if (!bootId) return V2_PHASEB_OBSERVATION_FAILED;
  auto disk = openDiskDirectory(roots.sysfs, name);
  if (!disk || !readDescription(*disk, *bootId, purpose, out) || !readUsbDevice(*disk, *bootId, out) ||
      !readPartitions(*disk, out) || !readDeviceNode(roots.dev, name, disk->device, out)) {
    return V2_PHASEB_OBSERVATION_FAILED;
  }
  // Adds rules the readers do not apply: a disk with 4096-byte logical sectors gets through all of
  // them and is refused here.
  return recordValid(&out, purpose) ? V2_PHASEB_OK : V2_PHASEB_OBSERVATION_FAILED;
}

bool childrenValid(const v2_phaseb_target_observation& record) {
  // Checked first, since the count bounds every index into the children array below.
  if (record.child_count > V2_PHASEB_MAX_CHILDREN) return false;
  const std::string_view whole = fieldText(record.whole_disk, V2_PHASEB_NAME_BYTES);
  for (std::size_t i = 0; i < record.child_count; ++i) {
    const v2_phaseb_child& child = record.children[i];
    const std::string_view name = fieldText(child.bsd, V2_PHASEB_NAME_BYTES);
    if (!isChildName(name, whole) || child.media_registry_id == 0 || child.exact_bytes == 0) {
      return false;
    }
    // Names must be unique. compareFor relies on this when it looks up the children in one
    // direction only.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (name == fieldText(record.children[earlier].bsd, V2_PHASEB_NAME_BYTES)) return false;
    }
  }
  return true;
}

bool sameChild(const v2_phaseb_child& a, const v2_phaseb_child& b) {
  return std::strcmp(a.bsd, b.bsd) == 0 && a.media_registry_id == b.media_registry_id &&
         a.exact_bytes == b.exact_bytes;
}

// Searches by content and not by position, because directory listings promise no fixed order and
// two observations may list the same partitions differently.
bool hasChild(const v2_phaseb_target_observation& record, const v2_phaseb_child& wanted) {
  for (std::size_t i = 0; i < record.child_count; ++i) {
    if (sameChild(record.children[i], wanted)) return true;
  }
  return false;
}

// Both records are valid, so every text field is terminated.
bool sameDisk(const v2_phaseb_target_observation& a, const v2_phaseb_target_observation& b) {
  // Argument order matters for the physical sector size: 0 in the first record means unknown and
  // matches anything, while 0 in the second against 4096 in the first is a difference. The
  // writable flag is not compared, so a source whose write protection changed still counts as the
  // same disk.
  return std::strcmp(a.whole_disk, b.whole_disk) == 0 && std::strcmp(a.usb_model, b.usb_model) == 0 &&
         std::strcmp(a.serial_sha256, b.serial_sha256) == 0 &&
         a.media_registry_id == b.media_registry_id && a.usb_registry_id == b.usb_registry_id &&
         a.usb_location_id == b.usb_location_id && a.raw_rdev == b.raw_rdev &&
         a.block_rdev == b.block_rdev && a.exact_bytes == b.exact_bytes &&
         a.logical_sector_bytes == b.logical_sector_bytes && a.vendor_id == b.vendor_id &&
         a.product_id == b.product_id && a.removable == b.removable &&
         a.child_count == b.child_count &&
         (a.physical_sector_bytes == 0 || a.physical_sector_bytes == b.physical_sector_bytes);
}

}  // namespace

namespace {

// Shared entry for both purposes. The record is cleared before the name is looked at, so apart
// from a null record pointer every failure leaves it zeroed.
int32_t observeFor(const v2_phaseb_roots* roots, const char* name, Purpose purpose,
                   v2_phaseb_target_observation* out) {
  if (out == nullptr) return V2_PHASEB_INVALID_INPUT;
  *out = {};
  if (name == nullptr) return V2_PHASEB_INVALID_INPUT;
  const std::string_view whole_disk = fieldText(name, V2_PHASEB_NAME_BYTES);
  if (!v2_phaseb_is_whole_disk_name(whole_disk.data(), whole_disk.size())) return V2_PHASEB_INVALID_INPUT;
  // Stored before observing, because appendChild checks each partition name against this field.
  copyText(out->whole_disk, whole_disk);
  int32_t result = V2_PHASEB_OBSERVATION_FAILED;
  try {
    // The roots are built inside the try block too, since copying their strings can allocate.
    result = observe(rootsOrSystem(roots), whole_disk, purpose, *out);
  } catch (...) {
    // Only allocation can throw here; it is a failed observation like any other.
  }
  // A half-filled record could still pass the validity rules; leave nothing to misuse.
  if (result != V2_PHASEB_OK) *out = {};
  return result;
}

// Also judges records handed in by callers, so it takes no field for granted and measures text
// within its capacity.
bool recordValid(const v2_phaseb_target_observation* record, Purpose purpose) {
  if (record == nullptr) return false;
  const std::string_view whole_disk = fieldText(record->whole_disk, V2_PHASEB_NAME_BYTES);
  const std::string_view digest = fieldText(record->serial_sha256, V2_PHASEB_DIGEST_BYTES);
  const std::string_view model = fieldText(record->usb_model, V2_PHASEB_MODEL_BYTES);
  // A target accepts any nonzero flag, whereas a source must hold exactly 0 or 1.
  const bool writableAsNeeded =
      purpose == Purpose::source ? (record->writable == 0 || record->writable == 1) : record->writable != 0;
  // The cast of the removable flag turns negative values into large ones, so a single comparison
  // leaves only 0 and 1. A physical sector size of 0 is not refused, as it stands for a device
  // that reported none.
  return v2_phaseb_is_whole_disk_name(whole_disk.data(), whole_disk.size()) && morve::isLowerHexDigest(digest) &&
         !model.empty() && model.size() < V2_PHASEB_MODEL_BYTES && record->media_registry_id != 0 &&
         record->usb_registry_id != 0 && record->usb_location_id != 0 && record->raw_rdev != 0 &&
         record->block_rdev != 0 && record->exact_bytes != 0 &&
         record->exact_bytes % kSectorBytes == 0 &&
         record->logical_sector_bytes == kRequiredLogicalSectorBytes && record->vendor_id != 0 &&
         record->product_id != 0 && record->whole != 0 && record->external != 0 &&
         writableAsNeeded && record->nonvirtual != 0 &&
         static_cast<std::uint32_t>(record->removable) <= 1 && childrenValid(*record);
}

int32_t compareFor(const v2_phaseb_target_observation* a, const v2_phaseb_target_observation* b,
                   Purpose purpose) {
  // Validity comes before comparison: an unusable record is reported as invalid input and never as
  // drift.
  if (!recordValid(a, purpose) || !recordValid(b, purpose)) return V2_PHASEB_INVALID_INPUT;
  if (!sameDisk(*a, *b)) return V2_PHASEB_DRIFT;
  // One direction is enough: sameDisk has matched the counts and names are unique within a record,
  // so finding each of a's children in b leaves no extra one in b.
  for (std::size_t i = 0; i < a->child_count; ++i) {
    if (!hasChild(*b, a->children[i])) return V2_PHASEB_DRIFT;
  }
  return V2_PHASEB_OK;
}

}  // namespace

int32_t v2_phaseb_observe_target(const char* name, v2_phaseb_target_observation* out) {
  // Null roots select the system's own locations.
  return v2_phaseb_observe_target_at(nullptr, name, out);
}

int32_t v2_phaseb_observe_target_at(const v2_phaseb_roots* roots, const char* name,
                                    v2_phaseb_target_observation* out) {
  return observeFor(roots, name, Purpose::target, out);
}

int32_t v2_phaseb_observe_source(const char* name, v2_phaseb_target_observation* out) {
  return v2_phaseb_observe_source_at(nullptr, name, out);
}

// Unlike the target variant, this accepts a write-protected disk and records it with writable 0.
int32_t v2_phaseb_observe_source_at(const v2_phaseb_roots* roots, const char* name,
                                    v2_phaseb_target_observation* out) {
  return observeFor(roots, name, Purpose::source, out);
}

// Must be used for records of sources: the target comparison answers invalid input for a
// write-protected one.
int32_t v2_phaseb_compare_source(const v2_phaseb_target_observation* a,
                                 const v2_phaseb_target_observation* b) {
  return compareFor(a, b, Purpose::source);
}

// Applies the target rules, so the record of a write-protected source is not valid here.
bool v2_phaseb_record_valid(const v2_phaseb_target_observation* record) {
  return recordValid(record, Purpose::target);
}

int32_t v2_phaseb_compare_target(const v2_phaseb_target_observation* a,
                                 const v2_phaseb_target_observation* b) {
  return compareFor(a, b, Purpose::target);
}

// Checks a record against separately kept values. Partitions, model and USB location play no part,
// so a repartitioned disk still matches while the values listed here stay the same.
int32_t v2_phaseb_matches_bound_fields(const v2_phaseb_target_observation* record,
                                       const char* bound_whole_disk, const char* bound_serial_sha256,
                                       uint64_t bound_media_registry_id,
                                       uint64_t bound_usb_registry_id, uint64_t bound_raw_rdev,
                                       uint64_t bound_exact_bytes,
                                       uint32_t bound_logical_sector_bytes,
                                       uint32_t bound_physical_sector_bytes) {
  if (!v2_phaseb_record_valid(record) || bound_whole_disk == nullptr || bound_serial_sha256 == nullptr) {
    return V2_PHASEB_INVALID_INPUT;
  }
  const std::string_view whole_disk = fieldText(bound_whole_disk, V2_PHASEB_NAME_BYTES);
  const std::string_view serial = fieldText(bound_serial_sha256, V2_PHASEB_DIGEST_BYTES);
  // Malformed bound text is the caller's error and is reported as invalid input, so drift is left
  // to mean that well-formed values differ.
  if (!v2_phaseb_is_whole_disk_name(whole_disk.data(), whole_disk.size()) || !morve::isLowerHexDigest(serial)) {
    return V2_PHASEB_INVALID_INPUT;
  }
  // As in sameDisk, a bound physical sector size of 0 means unknown and matches any value; a
  // nonzero one must be equal.
  const bool matches = whole_disk == record->whole_disk && serial == record->serial_sha256 &&
                       bound_media_registry_id == record->media_registry_id &&
                       bound_usb_registry_id == record->usb_registry_id &&
                       bound_raw_rdev == record->raw_rdev &&
                       bound_exact_bytes == record->exact_bytes &&
                       bound_logical_sector_bytes == record->logical_sector_bytes &&
                       (bound_physical_sector_bytes == 0 ||
                        bound_physical_sector_bytes == record->physical_sector_bytes);
  return matches ? V2_PHASEB_OK : V2_PHASEB_DRIFT;
}

namespace morve::native {
namespace {

constexpr std::size_t kSerialTailCharacters = 4;
// Counts bytes after trimming, not characters, so text with multi-byte characters reaches the
// limit sooner.
constexpr std::size_t kMaxVendorBytes = 64;

// Blanks inside the text are kept; text made only of blanks becomes empty.
std::string withoutSurroundingBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Outside text shown beside the drive: UTF-8, no control characters, short.
std::optional<std::string> shownText(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text = withoutSurroundingBlanks(*raw);
  if (text.empty() || text.size() > kMaxVendorBytes || !morve::isValidUtf8(text)) return std::nullopt;
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would count
    // as below 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) return std::nullopt;
  return text;
}

std::string serialTailOf(const std::optional<std::string>& serial) {
  if (!serial) return {};
  const std::string text = withoutSurroundingBlanks(*serial);
  // Every character must be visible ASCII, so a space inside the serial gives an empty tail. With
  // one byte per character, the cut below cannot split one.
  const bool printable = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7f;
  });
  if (!printable) return {};
  // "AB12CD34" gives "CD34"; a serial shorter than four characters, such as "X7", is returned
  // whole.
  return text.substr(text.size() - std::min(text.size(), kSerialTailCharacters));
}

}  // namespace

// Needs only the disk and its USB ancestor, not a full observation, so a disk that fails the
// stricter checks can still get a label. What cannot be read or shown stays empty.
UsbDriveLabel usbDriveLabel(const DeviceRoots& roots, std::string_view name) {
  if (!v2_phaseb_is_whole_disk_name(name.data(), name.size())) return {};
  const auto disk = openDiskDirectory(roots.sysfs, name);
  if (!disk) return {};
  const UniqueFd usb = openUsbDevice(*disk);
  if (!usb) return {};
  UsbDriveLabel label;
  auto vendor = shownText(morve::readSysfsValue(usb.get(), "manufacturer"));
  // Used when the USB manufacturer is missing or not fit to show. "device" is itself a link, which
  // is followed because only the last path component may not be one.
  if (!vendor) vendor = shownText(morve::readSysfsValue(disk->fd.get(), "device/vendor"));
  label.vendor = vendor.value_or(std::string());
  label.serialTail = serialTailOf(morve::readSysfsValue(usb.get(), "serial"));
  return label;
}

}  // namespace morve::native

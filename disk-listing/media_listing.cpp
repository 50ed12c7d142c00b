/*
 * Finds whole disks by name in sysfs, observes each one through the native target observation, and
 * turns those that pass into media items. A candidate passes through the refused set, its
 * identity, its superblocks and then a second observation, and a failure to observe or identify it
 * drops the disk rather than leaving a half-filled item. The refused set combines the system
 * disk's devices with those under the work storage, and when either is unknown the listing is
 * empty and the write check says no. The remaining functions work on finished items: they convert
 * formats to and from text, decide whether a probe is needed, and find a selected disk again in a
 * newer list.
 */
#include "disk-listing/media_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/native/sysfs_reader.h"
#include "core/native/target_observation.h"
#include "disk-listing/disk_layout.h"
#include "platform/mount_table.h"
#include "platform/unique_fd.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

// The result borrows its three pointers from the strings in `roots`, so `roots` must outlive it
// and stay unmodified while it is in use.
v2_phaseb_roots observationRoots(const native::DeviceRoots& roots) {
  return {roots.sysfs.c_str(), roots.dev.c_str(), roots.bootIdPath.c_str()};
}

// Strips whitespace from both ends and keeps it inside: " Flash Disk \n" becomes "Flash Disk", and
// text of blanks alone becomes empty.
std::string trimmed(std::string text) {
  // The unsigned parameter matters: std::isspace is undefined for negative values, which a plain
  // char can hold for bytes above 0x7F.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && blank(text[first])) ++first;
  return text.substr(first);
}

// A field filled to its full width may have no terminating zero, so the length is capped at
// `width` instead of trusting one to be there.
std::string fieldText(const char* field, std::size_t width) {
  return std::string(field, ::strnlen(field, width));
}

// The model a fixed disk's own controller reports, the Linux stand-in of
// the media object's registry name.
std::optional<std::string> registryName(const native::DeviceRoots& roots, const std::string& name) {
  const std::string path = roots.sysfs + "/block/" + name + "/device/model";
  const auto text = readSysfsValue(AT_FDCWD, path.c_str());
  if (!text) return std::nullopt;
  std::string model = trimmed(*text);
  if (model.empty()) return std::nullopt;
  return model;
}

// The USB model is checked before the fixed disk's own model is looked up, so a disk with an empty
// USB model has no identity even if sysfs could name it. When `removable` is 0 the controller's
// model replaces the USB one if present; otherwise the USB model stays.
std::optional<RoroWholeIdentity> identityOf(const native::DeviceRoots& roots, const std::string& name,
                                            const v2_phaseb_target_observation& observation) {
  std::string model = trimmed(fieldText(observation.usb_model, V2_PHASEB_MODEL_BYTES));
  if (model.empty()) return std::nullopt;
  if (observation.removable == 0) {
    if (auto fixed = registryName(roots, name)) model = std::move(*fixed);
  }
  return RoroWholeIdentity{observation.media_registry_id, observation.usb_registry_id,
                           observation.exact_bytes, model,
                           fieldText(observation.serial_sha256, V2_PHASEB_DIGEST_BYTES),
                           observation.logical_sector_bytes};
}

std::vector<std::string> wholeDiskNames(const native::DeviceRoots& roots) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error code passed in, a block directory that cannot be opened gives an end iterator,
  // hence an empty list instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(roots.sysfs + "/block", error)) {
    const std::string name = entry.path().filename().string();
    if (v2_phaseb_is_whole_disk_name(name.c_str(), name.size())) names.push_back(name);
  }
  // Directory order is unspecified, so sorting is what gives the listing its stable order. It is a
  // plain text order: "sdaa" comes before "sdb".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The name of the first mounted volume on the disk: its mount point's last
// component.
std::optional<std::string> mountedVolumeName(dev_t disk, const KernelFacts& kernel) {
  const auto table = readText(kernel.mountTablePath);
  const auto mounts = table ? parseMountTable(*table) : std::nullopt;
  if (!mounts) return std::nullopt;
  for (const MountTableEntry& mount : *mounts) {
    // Major number 0 marks file systems without a block device of their own, such as tmpfs, so
    // they are passed over before a whole disk is looked up. A mounted partition counts because
    // its device is first mapped to its whole disk.
    if (::major(mount.device) == 0 || wholeDiskOfDevice(mount.device, kernel) != disk) continue;
    // A mount at "/media/BACKUP" gives "BACKUP". The root mount "/" has no last component, so the
    // search goes on to the next entry.
    const std::string name = fs::path(mount.mountPoint).filename().string();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// A node that cannot be opened or is not the observed device still yields a result, with the
// fallback name and an unknown format; the caller keeps the disk in the list.
VolumeAndFormat describeNode(const native::DeviceRoots& roots, const std::string& name,
                             const v2_phaseb_target_observation& observation,
                             const std::optional<std::string>& fallback) {
  const std::string node = roots.dev + "/" + name;
  // O_NOFOLLOW refuses a symbolic link in the node's place. The checks that follow use the open
  // descriptor, not the path, so the device compared with the observation is the very one read
  // afterwards.
  UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
      status.st_rdev != observation.block_rdev) {
    return {fallback, MediaFormat{}};
  }
  return volumeAndFormatOf(fd.get(), observation.exact_bytes, fallback);
}

std::optional<MediaItem> describe(const MediaListingPlaces& places, const std::string& name,
                                  const std::set<dev_t>& refused) {
  const v2_phaseb_roots roots = observationRoots(places.roots);
  v2_phaseb_target_observation first{};
  if (v2_phaseb_observe_target_at(&roots, name.c_str(), &first) != V2_PHASEB_OK) return std::nullopt;
  // Refused disks leave here, before describeNode opens their node.
  if (refused.count(static_cast<dev_t>(first.block_rdev)) != 0) return std::nullopt;
  const auto identity = identityOf(places.roots, name, first);
  // The item carries its size as a signed 64-bit number, so a larger size is turned away here to
  // keep the later cast exact.
  if (!identity || identity->exactBytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto fallback = mountedVolumeName(static_cast<dev_t>(first.block_rdev), places.kernel);
  VolumeAndFormat described = describeNode(places.roots, name, first, fallback);
  // A disk that changed while it was read is not described by what was read.
  v2_phaseb_target_observation second{};
  // The identity is compared as well as the two observations because a fixed disk's model comes
  // from a separate sysfs read, which the observations do not cover.
  if (v2_phaseb_observe_target_at(&roots, name.c_str(), &second) != V2_PHASEB_OK ||
      v2_phaseb_compare_target(&first, &second) != V2_PHASEB_OK || identityOf(places.roots, name, second) != identity) {
    return std::nullopt;
  }
  return MediaItem{name,
                   identity->model,
                   static_cast<std::int64_t>(identity->exactBytes),
                   std::move(described.name),
                   std::move(described.format),
                   *identity,
                   native::usbDriveLabel(places.roots, name)};
}

// The label in the superblock wins over the mounted volume's name, which serves when the label is
// empty.
VolumeAndFormat fromSignature(const FilesystemSignature& signature, const std::optional<std::string>& fallback) {
  if (signature.label.empty()) return {fallback, MediaFormat::fileSystem(signature.format)};
  return {signature.label, MediaFormat::fileSystem(signature.format)};
}

}  // namespace

// The refused disks are not consulted here, so getting an identity does not mean the disk may be
// written; separateFromSystemAndWork answers that.
std::optional<RoroWholeIdentity> targetIdentity(const native::DeviceRoots& roots, const std::string& name) {
  const v2_phaseb_roots observed = observationRoots(roots);
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(&observed, name.c_str(), &observation) != V2_PHASEB_OK) return std::nullopt;
  return identityOf(roots, name, observation);
}

// The cases are ordered: a whole-disk file system settles the answer before partitions are looked
// at. An EFI partition plus one ext3 partition counts as one data partition and gives ext3; an EFI
// partition plus two others gives the several-volumes texts.
VolumeAndFormat volumeAndFormatOf(int fd, std::uint64_t diskBytes, const std::optional<std::string>& fallback) {
  const auto layout = readDiskLayout(fd, diskBytes);
  if (!layout) return {fallback, MediaFormat{}};
  if (layout->wholeDiskFilesystem) return fromSignature(*layout->wholeDiskFilesystem, fallback);
  // The pointers refer into `layout`, which lives until the function returns.
  std::vector<const DiskPartition*> data;
  for (const DiskPartition& partition : layout->partitions) {
    if (partition.content != PartitionContent::efi) data.push_back(&partition);
  }
  if (data.size() >= 2) return {std::string(kVolumeSeveral), MediaFormat{FormatKind::severalPartitions, {}}};
  if (data.empty()) return {fallback, MediaFormat{}};
  const DiskPartition& only = *data.front();
  // A superblock that was recognised outranks the partition table's content type, which is
  // consulted only when there is no signature.
  if (only.filesystem) return fromSignature(*only.filesystem, fallback);
  if (only.content == PartitionContent::linux) return {fallback, MediaFormat{FormatKind::linuxUnknown, {}}};
  return {fallback, MediaFormat{}};
}

namespace {

// The devices of the system disk and the work storage's disk; nothing
// while either cannot be told.
std::optional<std::set<dev_t>> refusedDisks(const MediaListingPlaces& places, SystemDiskMemo& systemDisks) {
  // Nothing and an empty set mean different things: nothing says the answer is unknown, and
  // callers must then refuse every disk.
  const auto system = systemDisks.disks();
  if (!system) return std::nullopt;
  // A copy, so that adding the work storage's disks leaves the memo's own set alone.
  std::set<dev_t> refused = *system;
  if (!places.workStorage.empty()) {
    const auto storage = wholeDisksHolding(places.workStorage, places.kernel);
    if (!storage) return std::nullopt;
    refused.insert(storage->begin(), storage->end());
  }
  return refused;
}

}  // namespace

// Every doubt ends in false. The disk is observed anew by name, so the answer concerns the device
// that holds the name at this moment, not one listed earlier.
bool separateFromSystemAndWork(const MediaListingPlaces& places, SystemDiskMemo& systemDisks, const std::string& name) {
  const auto refused = refusedDisks(places, systemDisks);
  if (!refused) return false;
  const v2_phaseb_roots roots = observationRoots(places.roots);
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(&roots, name.c_str(), &observation) != V2_PHASEB_OK) return false;
  return refused->count(static_cast<dev_t>(observation.block_rdev)) == 0;
}

std::vector<MediaItem> availableMedia(const MediaListingPlaces& places, SystemDiskMemo& systemDisks) {
  const auto found = refusedDisks(places, systemDisks);
  // Callers cannot tell this empty list from one where no disk was found.
  if (!found) return {};
  const std::set<dev_t>& refused = *found;
  std::vector<MediaItem> items;
  for (const std::string& name : wholeDiskNames(places.roots)) {
    if (auto item = describe(places, name, refused)) items.push_back(std::move(*item));
  }
  return items;
}

// Reverses text(), except that a file system whose name equals a fixed text comes back as that
// fixed kind: "APFS" becomes the apfs kind, not a file system of that name.
MediaFormat MediaFormat::fromText(std::string_view text) {
  if (text == kFormatUnknown) return {FormatKind::unknown, {}};
  if (text == kFormatApfs) return {FormatKind::apfs, {}};
  if (text == kFormatLinuxUnknown) return {FormatKind::linuxUnknown, {}};
  if (text == kFormatSeveralPartitions) return {FormatKind::severalPartitions, {}};
  return fileSystem(std::string(text));
}

std::string MediaFormat::text() const {
  switch (kind) {
    case FormatKind::fileSystem: return name;
    case FormatKind::unknown: return std::string(kFormatUnknown);
    case FormatKind::apfs: return std::string(kFormatApfs);
    case FormatKind::linuxUnknown: return std::string(kFormatLinuxUnknown);
    case FormatKind::severalPartitions: return std::string(kFormatSeveralPartitions);
  }
  // Reached for a value outside the enumerators, which C++ allows an enum class to hold.
  return std::string(kFormatUnknown);
}

// Several partitions and APFS need no probe, as they fall to the second test.
bool needsExtProbe(const MediaFormat& format) {
  if (format.kind == FormatKind::unknown || format.kind == FormatKind::linuxUnknown) return true;
  if (format.kind != FormatKind::fileSystem) return false;
  // A name of the Linux family that does not say which one.
  std::string lower(format.name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // "Linux Filesystem" asks for the probe; "Linux ext3" names its member and does not, nor does
  // "ext3", which lacks "linux".
  return has("linux") && !has("ext2") && !has("ext3") && !has("ext4");
}

// The kernel name and registry numbers are not compared, so a drive replugged as "sdc" after being
// selected as "sdb" can still be found.
std::optional<MediaItem> currentSelection(const MediaItem& selected, const std::vector<MediaItem>& items) {
  const MediaItem* match = nullptr;
  for (const MediaItem& item : items) {
    if (item.physicalID.serialSHA256 != selected.physicalID.serialSHA256) continue;
    // Two items with one digest are ambiguous, so neither is chosen, even if only one would pass
    // the size and model checks below.
    if (match != nullptr) return std::nullopt;
    match = &item;
  }
  if (match == nullptr || match->physicalID.exactBytes != selected.physicalID.exactBytes ||
      match->physicalID.logicalSectorBytes != selected.physicalID.logicalSectorBytes ||
      match->physicalID.model != selected.physicalID.model) {
    return std::nullopt;
  }
  return *match;
}

}  // namespace morve::app

// The application's read-only view of the disks it may offer: every whole
// USB disk of the device tree the daemon observes (the system root's tree
// under MORVE_SYSROOT, the kernel's otherwise), described by its physical
// identity, its size, a volume name and a short text for its current
// format. The system disk and the disk of the work storage are never
// offered, nor any disk while the system disk cannot be told. Nothing is
// mounted, claimed or written: the only reads are sysfs, the mount table and
// superblocks through a read-only descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/native/device_roots.h"
#include "core/native/usb_drive_label.h"
#include "disk-listing/backing_disks.h"

namespace morve::app {

// What the listing can tell of a disk's current format. The kinds other
// than a file system's own name have fixed texts, which the screen shows
// and the runner's answers carry (never translated); rules ask the kind.
enum class FormatKind {
  fileSystem,         // the file system's own name ("ext3", "ExFAT")
  unknown,            // "不明"
  apfs,               // "APFS"
  linuxUnknown,       // a Linux partition whose file system was not read
  severalPartitions,  // two or more data partitions
};

inline constexpr std::string_view kFormatUnknown = "不明";
inline constexpr std::string_view kFormatApfs = "APFS";
inline constexpr std::string_view kFormatLinuxUnknown = "Linux (形式不明)";
inline constexpr std::string_view kFormatSeveralPartitions = "複数パーティション";
inline constexpr std::string_view kVolumeSeveral = "複数ボリューム";

struct MediaFormat {
  FormatKind kind = FormatKind::unknown;
  std::string name;  // only for FormatKind::fileSystem

  static MediaFormat fileSystem(std::string name) { return {FormatKind::fileSystem, std::move(name)}; }
  // A text as a document carries it: a fixed text is its kind, any other
  // text a file system's name.
  static MediaFormat fromText(std::string_view text);
  // The text shown and written for the format.
  std::string text() const;

  bool operator==(const MediaFormat&) const = default;
};

// The physical identity of a whole disk right now, to recognise it again.
struct RoroWholeIdentity {
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::uint64_t exactBytes = 0;
  std::string model;
  std::string serialSHA256;
  std::uint32_t logicalSectorBytes = 0;

  bool operator==(const RoroWholeIdentity&) const = default;
};

// One disk as the media lists show it.
struct MediaItem {
  std::string wholeDisk;  // kernel name ("sdb")
  std::string model;
  std::int64_t bytes = 0;
  std::optional<std::string> volume;
  MediaFormat currentFormat;
  RoroWholeIdentity physicalID;
  // The maker and the serial's end, shown so that two drives of one model
  // read apart; never part of the identity.
  native::UsbDriveLabel label{};

  bool operator==(const MediaItem&) const = default;
};

struct VolumeAndFormat {
  std::optional<std::string> name;
  MediaFormat format;

  bool operator==(const VolumeAndFormat&) const = default;
};

// Where the listing looks, and what it must never offer.
struct MediaListingPlaces {
  native::DeviceRoots roots = native::systemDeviceRoots();
  KernelFacts kernel{};
  // The runner's work storage; its disk is left out. Empty: none chosen.
  std::string workStorage{};
};

// The identity of the whole USB disk `name` of the tree, or nothing when it
// is no acceptable target or has no product name.
std::optional<RoroWholeIdentity> targetIdentity(const native::DeviceRoots& roots, const std::string& name);

// The volume name and format text of the disk behind `fd` (of `diskBytes`),
// `fallbackVolume` where the disk names none: a single data partition (EFI
// partitions left out) or a file system on the whole disk decides; two or
// more give the several-volumes texts.
VolumeAndFormat volumeAndFormatOf(int fd, std::uint64_t diskBytes,
                                  const std::optional<std::string>& fallbackVolume);

// Every offerable disk of the tree, in name order. `systemDisks` is the
// memo of the system disk's devices.
std::vector<MediaItem> availableMedia(const MediaListingPlaces& places, SystemDiskMemo& systemDisks);

// Whether the disk `name` of the tree may be written: not when it is the
// system disk or the disk of the work storage, nor while either cannot be
// told or the disk cannot be observed.
bool separateFromSystemAndWork(const MediaListingPlaces& places, SystemDiskMemo& systemDisks, const std::string& name);

// True when the format does not tell whether the disk holds ext2 or ext3,
// so the writer carrier's read-only probe must be asked.
bool needsExtProbe(const MediaFormat& format);

// The same physical disk in a freshly read list: the one item with the
// selected serial digest whose size, sector size and model are unchanged.
std::optional<MediaItem> currentSelection(const MediaItem& selected, const std::vector<MediaItem>& items);

}  // namespace morve::app

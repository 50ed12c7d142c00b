// The target disk as the guest sees it: found by its serial among the
// virtio disks, laid out as one MBR partition at 1 MiB whose size the
// capacity model fixes, and read back through its ext2/ext3 superblock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morve::guest {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kPartitionOffsetBytes = kMiB;
inline constexpr std::uint64_t kBlockBytes = 4096;

// Blocks of 4096 bytes in the partition on a disk of `exactBytes`: from
// 1 MiB to the last MiB boundary that leaves at least 1 MiB free at the end.
// Nothing when no such partition exists.
std::optional<std::uint64_t> partitionBlocks(std::uint64_t exactBytes);

// The 512-byte master boot record with one primary Linux partition (type
// 0x83) at 1 MiB of `partitionBytes`, addresses in `sectorBytes` sectors.
// `signature` is the disk signature at offset 440.
std::array<std::uint8_t, 512> masterBootRecord(std::uint64_t partitionBytes,
                                               std::uint32_t sectorBytes,
                                               std::uint32_t signature);

// The first partition of a master boot record: start and length in bytes,
// or nothing when the record has no signature or an empty first slot.
struct PartitionSpan {
  std::uint8_t type = 0;
  std::uint64_t offsetBytes = 0;
  std::uint64_t lengthBytes = 0;
};
std::optional<PartitionSpan> firstPartition(const std::uint8_t* record, std::uint32_t sectorBytes);

// The facts of an ext2/ext3 superblock (the 1024 bytes at offset 1024 of
// the file system) the guest checks; nothing when the magic is missing.
struct Superblock {
  std::uint64_t blocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t reservedBlocks = 0;
  std::uint64_t blockBytes = 0;
  std::uint32_t compatible = 0;
  std::uint32_t incompatible = 0;
  std::uint32_t readOnlyCompatible = 0;
  std::array<std::uint8_t, 16> label{};
  std::array<std::uint8_t, 16> uuid{};
  std::uint16_t state = 0;  // bit 1: unmounted cleanly; bit 2: errors found
  bool hasJournal() const { return (compatible & 0x4) != 0; }
  // The journal holds transactions a mount would replay.
  bool needsRecovery() const { return (incompatible & 0x4) != 0; }
  bool cleanWithoutErrors() const { return (state & 0x1) != 0 && (state & 0x2) == 0; }
  // Left by a write cut short (a journal to replay, or not unmounted
  // cleanly) but never marked as holding errors.
  bool interruptedWithoutErrors() const { return (needsRecovery() || (state & 0x1) == 0) && (state & 0x2) == 0; }
  // Only what ext3 (journal, file type, recovery) and ext2 know: no
  // extents, 64-bit or flexible groups.
  bool plainExt2OrExt3() const;
  // The label's bytes up to the first zero byte.
  std::string labelText() const;
};
std::optional<Superblock> parseSuperblock(const std::uint8_t* bytes);

// The kernel name ("vda") of the virtio disk whose serial is `serial`.
std::optional<std::string> diskBySerial(std::string_view serial);
// Every virtio disk's kernel name, sorted.
std::string onlyVirtioDisk();

// The serial of the source disk a reader lends: only ever read.
inline constexpr std::string_view kSourceDiskSerial = "EXT_SOURCE_RO";

// A plain ext2 or ext3 file system on a disk that is only read: its node
// (the first Linux MBR partition, or the whole disk) and whether it has a
// journal. Nothing when neither holds one.
struct ReadOnlyVolume {
  std::string node;
  bool journal = false;
};
std::optional<ReadOnlyVolume> readOnlyVolumeOn(const std::string& device);

// Mounts `volume` read-only at `where` without replaying its journal, so
// that not one byte of the disk changes.
bool mountReadOnly(const ReadOnlyVolume& volume, const std::string& where);

}  // namespace morve::guest

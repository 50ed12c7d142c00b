// What a whole disk holds, read from its first sectors through a read-only
// descriptor: a file system on the whole disk, or the partitions of its
// MBR or GUID partition table and the file system each one starts with.
// Only superblocks are read; nothing is mounted, claimed or written. This
// is the Linux stand-in of the disk utility's "list" and "info" for the
// keys the media listing reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morve::app {

// What a partition table says a partition is for, as far as the listing's
// decisions go.
enum class PartitionContent { unknown, efi, linux };

// A file system recognised by its superblock: the user-visible name of its
// type ("ext2", "ext3", "ext4", "MS-DOS (FAT32)", ...) and its label
// (empty when it has none).
struct FilesystemSignature {
  std::string format;
  std::string label;

  bool operator==(const FilesystemSignature&) const = default;
};

struct DiskPartition {
  std::uint64_t number = 0;       // 1 and up, as the kernel numbers it
  std::uint64_t startBytes = 0;
  std::uint64_t lengthBytes = 0;
  PartitionContent content = PartitionContent::unknown;
  std::optional<FilesystemSignature> filesystem;
};

struct DiskLayout {
  // A file system on the whole disk, without a partition table.
  std::optional<FilesystemSignature> wholeDiskFilesystem;
  std::vector<DiskPartition> partitions;
};

// The file system whose superblock lies at `offset` of `fd`, if one of the
// known kinds does.
std::optional<FilesystemSignature> readFilesystemSignature(int fd, std::uint64_t offset);

// The layout of the disk behind `fd`, whose size is `diskBytes`; nothing
// when its first sectors cannot be read. Partition entries that lie
// outside the disk are left out.
std::optional<DiskLayout> readDiskLayout(int fd, std::uint64_t diskBytes);

}  // namespace morve::app

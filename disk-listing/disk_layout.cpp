/*
 * Works out what an open disk holds, using positioned reads on a descriptor. A file system
 * covering the whole disk is looked for first; failing that, the first sector is read as an MBR,
 * and a protective entry there hands over to the GPT. Partitions that fit the disk are kept and
 * each is probed for a file system with the same check used on the whole disk. Multi-byte numbers
 * are assembled byte by byte as little-endian, so the host's byte order does not matter.
 */
#include "disk-listing/disk_layout.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace morve::app {
namespace {

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::size_t kExtSuperblockOffset = 1024;
constexpr std::size_t kMaxGptEntries = 128;

using Sector = std::array<unsigned char, kSectorBytes>;

// Succeeds only with the full length: short reads continue where they stopped, an interrupted call
// is repeated, and end of data counts as failure. pread leaves the descriptor's own offset alone,
// so the order of calls does not matter.
bool readExactly(int fd, std::uint64_t offset, unsigned char* into, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint64_t little(const unsigned char* bytes, std::size_t width) {
  std::uint64_t value = 0;
  // Runs from the highest byte down: the bytes 53 EF give 0xEF first, then 0xEF53. A width above 8
  // would push the top bytes out of the result.
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// A fixed-width label: up to its first zero byte, trailing blanks cut.
std::string labelText(const unsigned char* bytes, std::size_t width) {
  std::string text(reinterpret_cast<const char*>(bytes), width);
  text = text.substr(0, text.find('\0'));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Does no bounds check: `at` plus the length of the text must stay within the 512 bytes of the
// sector.
bool hasText(const Sector& sector, std::size_t at, std::string_view text) {
  return std::memcmp(sector.data() + at, text.data(), text.size()) == 0;
}

std::optional<FilesystemSignature> extSignature(int fd, std::uint64_t offset) {
  std::array<unsigned char, 256> block{};
  if (!readExactly(fd, offset + kExtSuperblockOffset, block.data(), block.size())) return std::nullopt;
  if (little(block.data() + 0x38, 2) != 0xEF53) return std::nullopt;
  const std::uint64_t compat = little(block.data() + 0x5C, 4);
  const std::uint64_t incompat = little(block.data() + 0x60, 4);
  const std::uint64_t readOnlyCompat = little(block.data() + 0x64, 4);
  constexpr std::uint64_t kJournalDevice = 0x8;
  if ((incompat & kJournalDevice) != 0) return std::nullopt;  // an external journal, no file system
  // Extents, 64-bit, multiple mount protection, flexible groups and the
  // like; huge files, group checksums, directory link counts, large inodes
  // and metadata checksums: only ext4 writes them.
  constexpr std::uint64_t kExt4Incompat = 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x8000 | 0x10000;
  constexpr std::uint64_t kExt4ReadOnlyCompat = 0x8 | 0x10 | 0x20 | 0x40 | 0x400;
  constexpr std::uint64_t kHasJournal = 0x4;
  std::string format = "ext2";
  // ext4 is tested before the journal because an ext4 file system usually has one too. Journal bit
  // 0x4 with extents 0x40 gives ext4; the journal bit alone gives ext3; neither gives ext2.
  if ((incompat & kExt4Incompat) != 0 || (readOnlyCompat & kExt4ReadOnlyCompat) != 0) {
    format = "ext4";
  } else if ((compat & kHasJournal) != 0) {
    format = "ext3";
  }
  return FilesystemSignature{format, labelText(block.data() + 0x78, 16)};
}

std::optional<FilesystemSignature> bootSectorSignature(const Sector& sector) {
  // A partition table sector ends in the same two bytes, so they only rule sectors out; the name
  // texts below decide.
  if (sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  if (hasText(sector, 3, "EXFAT   ")) return FilesystemSignature{"ExFAT", ""};
  if (hasText(sector, 3, "NTFS    ")) return FilesystemSignature{"Windows NT File System (NTFS)", ""};
  const auto fatLabel = [&](std::size_t at) {
    std::string label = labelText(sector.data() + at, 11);
    // "NO NAME" is the filler FAT stores when no label was set. It is padded to 11 bytes on disk,
    // and labelText has already cut the blanks, so the short form matches.
    return label == "NO NAME" ? std::string() : label;
  };
  if (hasText(sector, 0x52, "FAT32   ")) return FilesystemSignature{"MS-DOS (FAT32)", fatLabel(0x47)};
  if (hasText(sector, 0x36, "FAT16   ")) return FilesystemSignature{"MS-DOS (FAT16)", fatLabel(0x2B)};
  if (hasText(sector, 0x36, "FAT12   ")) return FilesystemSignature{"MS-DOS (FAT12)", fatLabel(0x2B)};
  return std::nullopt;
}

bool fitsDisk(std::uint64_t start, std::uint64_t length, std::uint64_t diskBytes) {
  // Subtracts instead of adding, since start + length could wrap past 64 bits; the test before it
  // keeps the difference from going below zero. On 1000 bytes, start 900 fits length 100 but not
  // 101.
  return length != 0 && start < diskBytes && length <= diskBytes - start;
}

std::optional<std::vector<DiskPartition>> gptPartitions(int fd, std::uint64_t diskBytes) {
  Sector header{};
  if (!readExactly(fd, kSectorBytes, header.data(), header.size())) return std::nullopt;
  if (!hasText(header, 0, "EFI PART")) return std::nullopt;
  const std::uint64_t entriesLba = little(header.data() + 72, 8);
  const std::uint64_t count = little(header.data() + 80, 4);
  const std::uint64_t entryBytes = little(header.data() + 84, 4);
  // These limits come before the values are used: they bound the entry buffer and the number of
  // reads, and keep entriesLba * kSectorBytes within the disk size, so it cannot overflow.
  if (count > kMaxGptEntries || entryBytes < 128 || entryBytes > 4096 || entryBytes % 8 != 0 ||
      entriesLba == 0 || entriesLba > diskBytes / kSectorBytes) {
    return std::nullopt;
  }
  static constexpr unsigned char kEfiType[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  static constexpr unsigned char kLinuxType[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                                   0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  static constexpr unsigned char kUnused[16] = {};
  std::vector<unsigned char> entry(entryBytes);
  std::vector<DiskPartition> partitions;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (!readExactly(fd, entriesLba * kSectorBytes + index * entryBytes, entry.data(), entry.size())) {
      return std::nullopt;
    }
    // A skipped slot still counts: with slots 0 and 2 in use, the partitions are numbered 1 and 3.
    if (std::memcmp(entry.data(), kUnused, 16) == 0) continue;
    const std::uint64_t first = little(entry.data() + 32, 8);
    const std::uint64_t last = little(entry.data() + 40, 8);
    // Counted in sectors first: in bytes a far last sector passes 64 bits.
    const std::uint64_t diskSectors = diskBytes / kSectorBytes;
    // The last sector is inclusive. On 1000 sectors, first 900 with last 999 compares 99 to 100
    // and stays; last 1000 compares 100 to 100 and is dropped. Only that entry is lost, not the
    // table.
    if (last < first || first >= diskSectors || last - first >= diskSectors - first) continue;
    // The inclusive end needs the + 1: sectors 2048 to 4095 are 2048 sectors, so both start and
    // length come to 1048576 bytes.
    DiskPartition partition{index + 1, first * kSectorBytes, (last - first + 1) * kSectorBytes, PartitionContent::unknown, std::nullopt};
    if (!fitsDisk(partition.startBytes, partition.lengthBytes, diskBytes)) continue;
    if (std::memcmp(entry.data(), kEfiType, 16) == 0) partition.content = PartitionContent::efi;
    if (std::memcmp(entry.data(), kLinuxType, 16) == 0) partition.content = PartitionContent::linux;
    partitions.push_back(partition);
  }
  return partitions;
}

// The four primary entries of an MBR; nothing when the sector is none.
std::optional<std::vector<DiskPartition>> mbrPartitions(const Sector& sector, std::uint64_t diskBytes,
                                                        bool& protective) {
  protective = false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return std::nullopt;
  std::vector<DiskPartition> partitions;
  for (std::size_t index = 0; index < 4; ++index) {
    // The fourth entry starts at 446 + 48 = 494 and ends right before the signature at 510.
    const unsigned char* entry = sector.data() + 446 + 16 * index;
    // Another status byte means these bytes are not a table, so the whole sector is refused, not
    // just the entry.
    if (entry[0] != 0x00 && entry[0] != 0x80) return std::nullopt;
    const unsigned char type = entry[4];
    if (type == 0) continue;
    if (type == 0xEE) {
      protective = true;
      continue;
    }
    // Start and length are 32-bit sector counts, so multiplying by 512 cannot overflow 64 bits.
    DiskPartition partition{index + 1, little(entry + 8, 4) * kSectorBytes, little(entry + 12, 4) * kSectorBytes,
                            PartitionContent::unknown, std::nullopt};
    if (!fitsDisk(partition.startBytes, partition.lengthBytes, diskBytes)) continue;
    if (type == 0xEF) partition.content = PartitionContent::efi;
    if (type == 0x83) partition.content = PartitionContent::linux;
    partitions.push_back(partition);
  }
  return partitions;
}

}  // namespace

std::optional<FilesystemSignature> readFilesystemSignature(int fd, std::uint64_t offset) {
  Sector sector{};
  if (readExactly(fd, offset, sector.data(), sector.size())) {
    // The two checks read different places: ext keeps its superblock 1024 bytes in and leaves the
    // boot sector free, so finding no known name here does not rule ext out.
    if (auto boot = bootSectorSignature(sector)) return boot;
  }
  return extSignature(fd, offset);
}

std::optional<DiskLayout> readDiskLayout(int fd, std::uint64_t diskBytes) {
  Sector first{};
  if (!readExactly(fd, 0, first.data(), first.size())) return std::nullopt;
  DiskLayout layout;
  // Must come before the table: a FAT or NTFS boot sector carries the MBR signature too, and its
  // boot code could be taken for partition entries.
  if (auto whole = readFilesystemSignature(fd, 0)) {
    layout.wholeDiskFilesystem = std::move(whole);
    return layout;
  }
  bool protective = false;
  auto partitions = mbrPartitions(first, diskBytes, protective);
  // The GPT result replaces the MBR entries entirely, even when it is nothing; the two tables are
  // not merged.
  if (protective) partitions = gptPartitions(fd, diskBytes);
  if (!partitions) return layout;  // no table and no file system: an empty disk
  for (DiskPartition& partition : *partitions) {
    // A partition without a recognised file system stays in the list, with this field empty.
    partition.filesystem = readFilesystemSignature(fd, partition.startBytes);
  }
  layout.partitions = std::move(*partitions);
  return layout;
}

}  // namespace morve::app

/*
 * Finds virtio disks through sysfs, encodes the one-partition boot record, and decodes a disk's
 * boot record and superblock into structs. The layout and parsing functions work on plain byte
 * buffers; the disk lookups, readOnlyVolumeOn and mountReadOnly are what reach the system. For a
 * disk that is only read, readOnlyVolumeOn settles the node and the journal flag, and
 * mountReadOnly derives the mount type and options from them. Nothing is cached, so every call
 * looks at the system afresh.
 */
#include "guest/program/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "guest/program/runtime.h"

namespace morve::guest {

namespace {

// Writes byte by byte, lowest first, so neither host byte order nor alignment matters: the boot
// record's fields at 454 and 458 are not 4-byte aligned.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
  return line;
}

std::vector<std::string> virtioDisks() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/sys/block")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, "vd", 2) == 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  // readdir promises no order, so sorting keeps the result stable between calls.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<std::uint64_t> partitionBlocks(std::uint64_t exactBytes) {
  // Keeps the subtraction below from wrapping. A disk of 10.5 MiB leaves 9.5, rounded down to an
  // end at 9 MiB, so the partition is 8 MiB or 2048 blocks. The smallest disk that passes both
  // checks is 3 MiB, with 256 blocks.
  if (exactBytes <= kPartitionOffsetBytes) return std::nullopt;
  const std::uint64_t end = (exactBytes - kPartitionOffsetBytes) / kMiB * kMiB;
  if (end <= kPartitionOffsetBytes) return std::nullopt;
  return (end - kPartitionOffsetBytes) / kBlockBytes;
}

std::array<std::uint8_t, 512> masterBootRecord(std::uint64_t partitionBytes,
                                               std::uint32_t sectorBytes,
                                               std::uint32_t signature) {
  std::array<std::uint8_t, 512> record{};
  put32(&record[440], signature);
  std::uint8_t* slot = &record[446];
  slot[0] = 0x00;  // not bootable
  // CHS fields: the "beyond the CHS range" marker, as partitioners write
  // for LBA-addressed partitions.
  slot[1] = 0xfe, slot[2] = 0xff, slot[3] = 0xff;
  slot[4] = 0x83;
  slot[5] = 0xfe, slot[6] = 0xff, slot[7] = 0xff;
  // Start and length are 32-bit sector counts, so the partition must stay below 2^32 sectors,
  // which is 2 TiB at 512 bytes each. The 1 MiB start is sector 2048 there, but 256 with 4096-byte
  // sectors.
  put32(&slot[8], static_cast<std::uint32_t>(kPartitionOffsetBytes / sectorBytes));
  put32(&slot[12], static_cast<std::uint32_t>(partitionBytes / sectorBytes));
  record[510] = 0x55;
  record[511] = 0xaa;
  return record;
}

std::optional<PartitionSpan> firstPartition(const std::uint8_t* record, std::uint32_t sectorBytes) {
  if (record[510] != 0x55 || record[511] != 0xaa) return std::nullopt;
  const std::uint8_t* slot = record + 446;
  PartitionSpan span;
  span.type = slot[4];
  // Widened before multiplying, since a 32-bit product would overflow from 4 GiB on.
  span.offsetBytes = static_cast<std::uint64_t>(get32(slot + 8)) * sectorBytes;
  span.lengthBytes = static_cast<std::uint64_t>(get32(slot + 12)) * sectorBytes;
  if (span.type == 0 || span.lengthBytes == 0) return std::nullopt;
  return span;
}

bool Superblock::plainExt2OrExt3() const {
  constexpr std::uint32_t kIncompatFiletype = 0x2, kIncompatRecover = 0x4;
  constexpr std::uint32_t kRoSparse = 0x1, kRoLargeFile = 0x2;
  // Masking out the known bits leaves the unknown ones: 0x6 leaves 0 and passes, 0x42 leaves 0x40
  // (extents) and fails. The compatible set is not tested, as its features do not stop an older
  // driver from mounting.
  return (incompatible & ~(kIncompatFiletype | kIncompatRecover)) == 0 &&
         (readOnlyCompatible & ~(kRoSparse | kRoLargeFile)) == 0;
}

std::string Superblock::labelText() const {
  std::string text;
  // A label of the full 16 bytes has no zero byte, so the array's end also stops the loop.
  for (const std::uint8_t b : label) {
    if (b == 0) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

std::optional<Superblock> parseSuperblock(const std::uint8_t* s) {
  if (get16(s + 56) != 0xEF53) return std::nullopt;
  Superblock block;
  block.blocks = get32(s + 4);
  block.reservedBlocks = get32(s + 8);
  block.freeBlocks = get32(s + 12);
  const std::uint32_t logBlock = get32(s + 24);
  // Bounds the shift below before untrusted disk data reaches it: 2 gives 4096-byte blocks, and 6,
  // the largest accepted, gives 65536.
  if (logBlock > 6) return std::nullopt;
  block.blockBytes = 1024ull << logBlock;
  block.compatible = get32(s + 92);
  block.incompatible = get32(s + 96);
  block.readOnlyCompatible = get32(s + 100);
  block.state = get16(s + 58);
  std::memcpy(block.uuid.data(), s + 104, block.uuid.size());
  std::memcpy(block.label.data(), s + 120, block.label.size());
  return block;
}

std::optional<std::string> diskBySerial(std::string_view serial) {
  for (const std::string& name : virtioDisks()) {
    if (firstLine("/sys/block/" + name + "/serial") == serial) return name;
  }
  return std::nullopt;
}

// Returns an empty string both for no disk and for several, so a name comes back only when the
// choice is unambiguous.
std::string onlyVirtioDisk() {
  const std::vector<std::string> names = virtioDisks();
  return names.size() == 1 ? names.front() : std::string();
}

std::optional<ReadOnlyVolume> readOnlyVolumeOn(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // These values stand if the ioctls fail. With a size of 0 no partition passes the bounds check,
  // and the whole disk is tried instead.
  std::uint64_t bytes = 0;
  int sector = 512;
  ::ioctl(fd, BLKGETSIZE64, &bytes);
  ::ioctl(fd, BLKSSZGET, &sector);
  std::uint8_t record[512];
  std::uint64_t offset = 0;
  std::string node = device;
  if (::pread(fd, record, sizeof record, 0) == sizeof record) {
    const auto span = firstPartition(record, static_cast<std::uint32_t>(sector));
    if (span && span->type == 0x83 && span->offsetBytes + span->lengthBytes <= bytes) {
      offset = span->offsetBytes;
      node = device + "1";
    }
  }
  std::uint8_t superblock[1024];
  // The superblock lies 1024 bytes into the file system: at byte 1024 of a bare disk, or at
  // 1049600 for a partition starting at 1 MiB.
  const bool read = ::pread(fd, superblock, sizeof superblock, static_cast<off_t>(offset + 1024)) ==
                    static_cast<ssize_t>(sizeof superblock);
  ::close(fd);
  const auto parsed = read ? parseSuperblock(superblock) : std::nullopt;
  if (!parsed || !parsed->plainExt2OrExt3()) return std::nullopt;
  return ReadOnlyVolume{node, parsed->hasJournal()};
}

bool mountReadOnly(const ReadOnlyVolume& volume, const std::string& where) {
  ::mkdir(where.c_str(), 0755);
  // The partition's node may appear later than the disk's, hence the wait before mounting.
  // "noload" is a journal option, so it goes only with ext3.
  return waitForNode(volume.node, 10) &&
         ::mount(volume.node.c_str(), where.c_str(), volume.journal ? "ext3" : "ext2",
                 MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC, volume.journal ? "noload" : nullptr) == 0;
}

}  // namespace morve::guest

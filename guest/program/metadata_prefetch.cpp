/*
 * Walks the ext2/ext3 on-disk structures on a background thread and brings their blocks into the
 * page cache, by a blocking read where the contents name further blocks and by a readahead hint
 * where they do not. The thread body run() gets the layout from readGeometry(), takes the groups
 * in order through readGroup(), and then hints the bitmaps. Both ways of fetching draw on one
 * block budget and append to one run list, which the thread alone touches until it is joined.
 * Block pointers found on the disk pass Geometry::holds() before they are followed.
 */
#include "guest/program/metadata_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace morve::guest {

namespace {

std::uint32_t little32(const std::uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t little16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

constexpr std::uint16_t kMagic = 0xEF53;
constexpr std::uint32_t kSixtyFourBit = 0x80;
constexpr std::uint32_t kExtentsFlag = 0x80000;
constexpr std::uint32_t kInlineDataFlag = 0x10000000;
constexpr std::uint16_t kTypeMask = 0xF000, kRegular = 0x8000, kDirectory = 0x4000;
constexpr int kDirectBlocks = 12;
// A group descriptor's fields.
constexpr std::size_t kBlockBitmapField = 0, kInodeBitmapField = 4, kInodeTableField = 8;

}  // namespace

// What the superblock says of where the metadata lies.
struct MetadataPrefetch::Geometry {
  std::uint64_t blocks = 0;
  std::uint64_t firstDataBlock = 0;
  std::uint64_t groups = 0;
  std::uint64_t inodesPerGroup = 0;
  std::uint64_t inodeBytes = 0;
  std::uint64_t descriptorBytes = 0;
  std::uint64_t tableBlocks = 0;
  std::vector<std::uint8_t> descriptors;  // the group descriptor table
  // Block 0 marks a hole and fails the first comparison, as firstDataBlock is unsigned; the block
  // that starts the file system is refused too, and so is anything at or past the end.
  bool holds(std::uint64_t block) const { return block > firstDataBlock && block < blocks; }
  std::uint64_t descriptorField(std::uint64_t group, std::size_t field) const {
    return little32(&descriptors[group * descriptorBytes + field]);
  }
};

MetadataPrefetch::MetadataPrefetch(const std::string& node)
    : fd_(::open(node.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

MetadataPrefetch::~MetadataPrefetch() {
  stop_ = true;
  // The join comes before the close, or the thread could still be reading through a descriptor
  // number already given to another file. It may take a moment, as stop_ is looked at between
  // groups and before an indirect block is read.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<BlockRun> MetadataPrefetch::finish() {
  if (thread_.joinable()) thread_.join();
  return runs_;
}

// Asks the kernel for the blocks without waiting for them.
void MetadataPrefetch::readAhead(std::uint64_t first, std::uint64_t count) {
  // A run that does not fit is dropped whole, while a later, shorter one may still fit.
  if (count > budgetBlocks_) return;
  budgetBlocks_ -= count;
  runs_.push_back({first, count});
  ::posix_fadvise(fd_, static_cast<off_t>(first * blockBytes_), static_cast<off_t>(count * blockBytes_),
                  POSIX_FADV_WILLNEED);
}

bool MetadataPrefetch::readBlocks(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& into) {
  if (count > budgetBlocks_) return false;
  budgetBlocks_ -= count;
  runs_.push_back({first, count});
  into.resize(count * blockBytes_);
  std::size_t have = 0;
  while (have < into.size()) {
    const ssize_t n = ::pread(fd_, into.data() + have, into.size() - have,
                              static_cast<off_t>(first * blockBytes_ + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// An indirect block of `depth` (1: it lists data blocks) and the indirect
// blocks below it.
void MetadataPrefetch::followIndirect(const Geometry& geometry, std::uint64_t block, int depth) {
  // A list of data blocks is wanted in the cache but its contents are not needed here, so a hint
  // is enough. The recursion ends here: depth 3 leads to 2 and then to 1, however the pointers on
  // the disk are arranged.
  if (depth == 1) return readAhead(block, 1);
  std::vector<std::uint8_t> pointers;
  if (stop_ || !readBlocks(block, 1, pointers)) return;
  for (std::size_t at = 0; at + 4 <= pointers.size(); at += 4) {
    const std::uint64_t child = little32(&pointers[at]);
    if (geometry.holds(child)) followIndirect(geometry, child, depth - 1);
  }
}

std::optional<MetadataPrefetch::Geometry> MetadataPrefetch::readGeometry() {
  std::uint8_t super[1024];
  if (::pread(fd_, super, sizeof super, 1024) != sizeof super || little16(super + 56) != kMagic) return std::nullopt;
  const std::uint32_t logBlock = little32(super + 24);
  if (logBlock > 6) return std::nullopt;
  // A logBlock of 2 gives 4096-byte blocks and, from 64 MiB, a budget of 16384 of them. Until this
  // runs the budget is zero and nothing can be fetched.
  blockBytes_ = 1024ull << logBlock;
  budgetBlocks_ = kBudgetBytes / blockBytes_;
  Geometry geometry;
  geometry.blocks = little32(super + 4);
  geometry.firstDataBlock = little32(super + 20);
  const std::uint64_t blocksPerGroup = little32(super + 32);
  geometry.inodesPerGroup = little32(super + 40);
  geometry.inodeBytes = little32(super + 76) == 0 ? 128 : little16(super + 88);
  geometry.descriptorBytes = (little32(super + 96) & kSixtyFourBit) != 0 ? little16(super + 254) : 32;
  // A group's bitmap is one block, so a group has at most 8 * blockBytes_ blocks or inodes. These
  // limits also keep the sizes below from overflowing, the divisor from being zero and the
  // subtraction from wrapping.
  if (blocksPerGroup == 0 || blocksPerGroup > 8 * blockBytes_ || geometry.inodesPerGroup == 0 ||
      geometry.inodesPerGroup > 8 * blockBytes_ || geometry.inodeBytes < 128 ||
      geometry.inodeBytes > blockBytes_ || geometry.descriptorBytes < 32 ||
      geometry.blocks <= geometry.firstDataBlock) {
    return std::nullopt;
  }
  // Rounded up for a short last group: from first block 1 with 8192 per group, 8193 blocks make
  // one group and 8194 make two.
  geometry.groups = (geometry.blocks - geometry.firstDataBlock + blocksPerGroup - 1) / blocksPerGroup;
  geometry.tableBlocks = (geometry.inodesPerGroup * geometry.inodeBytes + blockBytes_ - 1) / blockBytes_;
  const std::uint64_t descriptorBlocks =
      (geometry.groups * geometry.descriptorBytes + blockBytes_ - 1) / blockBytes_;
  if (!readBlocks(geometry.firstDataBlock + 1, descriptorBlocks, geometry.descriptors)) return std::nullopt;
  return geometry;
}

// One group's inode table, then what its inodes in use point to that
// e2fsck reads: a folder's blocks, every file's indirect blocks. False when
// the table cannot be read.
bool MetadataPrefetch::readGroup(const Geometry& geometry, std::uint64_t group) {
  std::vector<std::uint8_t> table;
  const std::uint64_t tableStart = geometry.descriptorField(group, kInodeTableField);
  if (!geometry.holds(tableStart) || !readBlocks(tableStart, geometry.tableBlocks, table)) return false;
  std::vector<std::pair<std::uint64_t, int>> indirect;
  for (std::uint64_t index = 0; index < geometry.inodesPerGroup; ++index) {
    const std::uint8_t* inode = &table[index * geometry.inodeBytes];
    const std::uint16_t type = little16(inode) & kTypeMask;
    // With extents or inline data the area at offset 40 does not hold a plain list of block
    // numbers, and an inode with a link count of zero is not in use.
    if ((type != kRegular && type != kDirectory) || little16(inode + 26) == 0 ||
        (little32(inode + 32) & (kExtentsFlag | kInlineDataFlag)) != 0) {
      continue;
    }
    const std::uint8_t* pointers = inode + 40;
    if (type == kDirectory) {
      for (int i = 0; i < kDirectBlocks; ++i) {
        if (const std::uint64_t block = little32(pointers + 4 * i); geometry.holds(block)) readAhead(block, 1);
      }
    }
    for (int depth = 1; depth <= 3; ++depth) {
      const std::uint64_t block = little32(pointers + 4 * (kDirectBlocks + depth - 1));
      if (geometry.holds(block)) indirect.emplace_back(block, depth);
    }
  }
  // The deeper blocks are read once the kernel has all of them on the way.
  for (const auto& [block, depth] : indirect) {
    if (depth > 1) readAhead(block, 1);
  }
  for (const auto& [block, depth] : indirect) followIndirect(geometry, block, depth);
  return true;
}

void MetadataPrefetch::run() {
  const std::optional<Geometry> geometry = readGeometry();
  if (!geometry) return;
  for (std::uint64_t group = 0; group < geometry->groups && !stop_; ++group) {
    // A table that fails or no longer fits the budget ends the whole run, bitmaps included.
    if (!readGroup(*geometry, group)) return;
  }
  // The bitmaps last: e2fsck compares them with what it counted at its end.
  for (std::uint64_t group = 0; group < geometry->groups && !stop_; ++group) {
    for (const std::size_t field : {kBlockBitmapField, kInodeBitmapField}) {
      const std::uint64_t block = geometry->descriptorField(group, field);
      if (geometry->holds(block)) readAhead(block, 1);
    }
  }
}

}  // namespace morve::guest

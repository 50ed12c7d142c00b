// e2fsck reads a file system's metadata one request after the other, and
// the kernel's work of bringing each block in falls on e2fsck's one
// processor. A MetadataPrefetch reads the same blocks ahead of it from a
// thread of its own, on the processor e2fsck leaves idle, in the order
// e2fsck needs them: every group's inode table with the indirect and folder
// blocks of the inodes in use there, then every group's bitmaps. It holds
// the node open while it lives: a block device's page cache goes when its
// last descriptor closes, and e2fsck, dumpe2fs and the mount each open and
// close it again. Only ever reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morve::guest {

// Consecutive blocks of the file system, in its own block size.
struct BlockRun {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

class MetadataPrefetch {
 public:
  // At most this much is read ahead: on a large disk the first groups'
  // metadata, which is what e2fsck reads first; the page cache must hold
  // it until e2fsck comes to it.
  static constexpr std::uint64_t kBudgetBytes = 64ull << 20;

  // Opens `node` (an ext2/ext3 file system) and starts reading; a node that
  // cannot be opened or holds no such file system is left alone.
  explicit MetadataPrefetch(const std::string& node);
  // Stops the reading where it is and closes the node.
  ~MetadataPrefetch();
  MetadataPrefetch(const MetadataPrefetch&) = delete;
  MetadataPrefetch& operator=(const MetadataPrefetch&) = delete;

  // Waits for the reading to end: the runs read or asked for, in order.
  std::vector<BlockRun> finish();

 private:
  struct Geometry;
  std::optional<Geometry> readGeometry();
  bool readGroup(const Geometry& geometry, std::uint64_t group);
  void readAhead(std::uint64_t first, std::uint64_t count);
  bool readBlocks(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& into);
  void followIndirect(const Geometry& geometry, std::uint64_t block, int depth);
  void run();

  const int fd_;
  std::uint64_t blockBytes_ = 1024;
  std::uint64_t budgetBlocks_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<BlockRun> runs_;
  std::thread thread_;
};

}  // namespace morve::guest

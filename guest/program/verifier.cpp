// The verifier: sees the target read-only, checks the file system with
// e2fsck and its superblock against the profile, then reads every file back
// (as many files at a time as it has processors, the largest first, each
// read directly from the disk by a thread of its own while it is hashed)
// and compares the tree with the reference manifest, entry by entry,
// finding any extra entry.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "guest/program/disk.h"
#include "guest/program/metadata_prefetch.h"
#include "guest/program/roles.h"
#include "guest/program/session.h"
#include "platform/crypto.h"

namespace morve::guest {

namespace {

namespace vf = verifier_failure;

constexpr std::size_t kReadChunk = 4 * kMiB;
constexpr ino_t kRootInode = 2;
constexpr ino_t kLostFoundInode = 11;

bool emptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

// When a step began, for the benchmark; ignored by every parser.
void printTiming(Console& console, std::string_view step) {
  if (const auto uptime = firstWordOf("/proc/uptime")) {
    console.line("MORVE_GUEST_TIMING step=" + std::string(step) + " uptime=" + *uptime);
  }
}

class Verifier {
 public:
  Verifier(Console& console, const BootParameters& parameters)
      : session_(console, parameters, "verify") {}

  int run();

 private:
  int checkLayout();
  int checkFilesystem();
  int checkTree();
  int readFilesBack(const std::vector<const ManifestEntry*>& files);
  int findExtras();

  Session session_;
  // From the layout check until the file system is mounted.
  std::optional<MetadataPrefetch> prefetch_;
  std::string root_ = std::string(kTargetRoot);
};

int Verifier::run() {
  if (!session_.bind()) return 0;
  // A manifest frozen without file digests leaves the comparison of what is
  // read back to the digests the writer recorded.
  session_.readWriterDigests();
  Console& console = session_.console();
  console.line(sharesMounted);
  console.line(networkDevicesLine(networkDeviceCount()));
  for (const auto& [name, step] : {std::pair{"layout", &Verifier::checkLayout},
                                   {"check", &Verifier::checkFilesystem},
                                   {"read_back", &Verifier::checkTree},
                                   {"inventory", &Verifier::findExtras}}) {
    console.step(name);
    printTiming(console, name);
    if (const int status = (this->*step)(); status >= 0) return status;
  }
  const GuestManifest& manifest = session_.manifest();
  ::umount(kTargetRoot);
  console.line(inventoryLine(manifest.fileCount, manifest.directoryCount,
                             manifest.totalPayloadBytes));
  console.line(passVerify);
  return 0;
}

// The disk the broker measured, with the one partition the writer made.
int Verifier::checkLayout() {
  const BootParameters& parameters = session_.parameters();
  const int fd = ::open(session_.disk().c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t bytes = 0;
  std::uint8_t record[512];
  const bool read = fd >= 0 && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 &&
                    ::pread(fd, record, sizeof record, 0) == sizeof record;
  if (fd >= 0) ::close(fd);
  const auto blocks = partitionBlocks(parameters.targetBytes);
  const auto span = read ? firstPartition(record, parameters.targetBlockSize) : std::nullopt;
  if (!read || bytes != parameters.targetBytes || !blocks || !span || span->type != 0x83 ||
      span->offsetBytes != kPartitionOffsetBytes || span->lengthBytes != *blocks * kBlockBytes ||
      !waitForNode(session_.partition(), 10)) {
    return session_.fail(vf::metadataInspection, true);
  }
  prefetch_.emplace(session_.partition());
  return -1;
}

int Verifier::checkFilesystem() {
  Console& console = session_.console();
  const bool ext3 = session_.manifest().ext3;
  // dumpe2fs only reads the superblock: it runs beside e2fsck, on the
  // other processor, and what it printed follows e2fsck's verdict.
  ToolResult listing;
  std::thread lister([&] { listing = runTool({"/sbin/dumpe2fs", "-h", session_.partition()}); });
  const ToolResult check = runTool({"/sbin/e2fsck", "-f", "-n", session_.partition()});
  lister.join();
  console.text(check.output);
  if (check.status != 0) return session_.fail(vf::e2fsck, true);
  console.line(fsckPass);
  printTiming(console, "listing");

  console.text(listing.output);
  const auto values = superblockListing(listing.output);
  const auto value = [&](const char* key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  if (listing.status != 0 || sortedWords(value("Filesystem features:")) != expectedFeatures(ext3)) {
    return session_.fail(vf::featureInspection, true);
  }
  const bool journalClean = ext3 ? value("Journal start:") == "0" : !values.contains("Journal start:");
  if (value("Filesystem magic number:") != "0xEF53" || value("Filesystem state:") != "clean" ||
      value("Reserved block count:") != "0" || value("Block size:") != "4096" ||
      value("Inode size:") != "128" || !journalClean) {
    return session_.fail(vf::metadataInspection, true);
  }

  std::uint8_t superblock[1024];
  const int fd = ::open(session_.partition().c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::pread(fd, superblock, sizeof superblock, 1024) == 1024;
  if (fd >= 0) ::close(fd);
  const auto parsed = read ? parseSuperblock(superblock) : std::nullopt;
  if (!parsed) return session_.fail(vf::metadataInspection, true);
  console.line(volumeLabelLine(
      hexOf({reinterpret_cast<const char*>(parsed->label.data()), parsed->label.size()})));
  const auto label = session_.volumeLabel();
  if (!label || parsed->labelText() != *label) return session_.fail(vf::volumeLabelMismatch, true);

  ::mkdir("/run/morve", 0755);
  ::mkdir(kTargetRoot, 0755);
  if (::mount(session_.partition().c_str(), kTargetRoot, ext3 ? "ext3" : "ext2",
              MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
    return session_.fail(vf::mountReadonly, true);
  }
  // The mount holds the partition open from here on.
  prefetch_.reset();
  // Reading back is bound by read-ahead: raise it to the size of one read.
  // Not before: e2fsck's reads would bring in as much again of the data
  // that follows each group's inode table.
  const std::string name = session_.disk().substr(5);
  std::ofstream("/sys/block/" + name + "/queue/read_ahead_kb") << kReadChunk / 1024;
  return -1;
}

int Verifier::checkTree() {
  Console& console = session_.console();
  struct stat status {};
  if (::lstat(root_.c_str(), &status) != 0) return session_.fail(vf::missingInode, true);
  if (status.st_ino != kRootInode) return session_.fail(vf::inodeNumber, true);
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || status.st_gid != 0 ||
      (status.st_mode & 07777) != 0755) {
    return session_.fail(vf::rootMetadata, true);
  }
  const std::string lostFound = root_ + "/lost+found";
  if (::lstat(lostFound.c_str(), &status) != 0) return session_.fail(vf::lostfoundMetadata, true);
  if (status.st_ino != kLostFoundInode) return session_.fail(vf::inodeNumber, true);
  if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || status.st_gid != 0 ||
      (status.st_mode & 07777) != 0700) {
    return session_.fail(vf::lostfoundMetadata, true);
  }

  std::vector<const ManifestEntry*> files;
  for (const ManifestEntry& entry : session_.manifest().entries) {
    const std::string path = root_ + "/" + entry.path;
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno != ENOENT) return session_.fail(vf::missingInode, true);
      return session_.fail(entry.directory ? vf::missingDir : vf::missingFile, true);
    }
    const ssize_t attributes = ::llistxattr(path.c_str(), nullptr, 0);
    if (attributes != 0) return session_.fail(vf::payloadAclOrXattr, true);
    console.line(aclAbsentLine(entry.path));
    const bool owner = status.st_uid == 0 && status.st_gid == 0;
    if (entry.directory) {
      if (!S_ISDIR(status.st_mode)) return session_.fail(vf::missingDir, true);
      if (!owner || (status.st_mode & 07777) != 0755) return session_.fail(vf::dirMetadata, true);
      console.line(verifyDirLine(entry.path));
      continue;
    }
    if (!S_ISREG(status.st_mode)) return session_.fail(vf::missingFile, true);
    if (!owner || (status.st_mode & 07777) != 0644 || status.st_nlink != 1) {
      return session_.fail(vf::fileMetadata, true);
    }
    if (static_cast<std::uint64_t>(status.st_size) != entry.sizeBytes) {
      return session_.fail(vf::fileSize, true);
    }
    files.push_back(&entry);
  }
  return readFilesBack(files);
}

// One file read from start to end in large chunks, the next chunk read by a
// thread of its own while the caller hashes the last: reading never waits for
// hashing, nor hashing for the disk. The file is opened with O_DIRECT where
// the file system allows it, so the guest's kernel neither fills its page
// cache nor copies every byte once more: under emulation both take processor
// time that hashing needs.
class ChunkedFile {
 public:
  // `fd` is owned from here on.
  explicit ChunkedFile(int fd) : fd_(fd), reader_([this] { readAll(); }) {}
  ~ChunkedFile() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    reader_.join();
    ::close(fd_);
  }
  ChunkedFile(const ChunkedFile&) = delete;
  ChunkedFile& operator=(const ChunkedFile&) = delete;

  // The next chunk (empty at the end of the file); nothing on a read error.
  // The chunk stays valid until the next call.
  std::optional<ByteView> next() {
    std::unique_lock lock(mutex_);
    if (handed_) {
      // The caller is done with the chunk it had: its buffer is free again.
      handed_ = false;
      ++free_;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return filled_ > 0 || ended_; });
    if (filled_ == 0) return failed_ ? std::nullopt : std::optional<ByteView>(ByteView());
    --filled_;
    handed_ = true;
    const Chunk& chunk = chunks_[taken_++ % chunks_.size()];
    return ByteView(chunk.buffer.get(), chunk.length);
  }

 private:
  static constexpr std::size_t kAlignment = 4096;
  struct AlignedFree {
    void operator()(std::uint8_t* buffer) const { std::free(buffer); }
  };
  struct Chunk {
    std::unique_ptr<std::uint8_t, AlignedFree> buffer{
        static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, kReadChunk))};
    std::size_t length = 0;
  };

  // A whole chunk, fewer bytes only at the end of the file; -1 on an error.
  ssize_t readChunk(std::uint8_t* buffer) {
    std::size_t have = 0;
    while (have < kReadChunk) {
      const ssize_t n = ::read(fd_, buffer + have, kReadChunk - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL && direct_) {
        // The file system refused a direct read: read through the cache.
        direct_ = false;
        if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT) != 0) return -1;
        continue;
      }
      if (n < 0) return -1;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
      // A direct read stops short only at the end of the file; the offset it
      // leaves may be one a direct read can no longer start at.
      if (direct_ && have % kAlignment != 0) break;
    }
    return static_cast<ssize_t>(have);
  }

  void readAll() {
    std::size_t written = 0;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return free_ > 0 || stopped_; });
        if (stopped_) return;
        --free_;
      }
      Chunk& chunk = chunks_[written++ % chunks_.size()];
      const ssize_t n = chunk.buffer ? readChunk(chunk.buffer.get()) : -1;
      const std::lock_guard lock(mutex_);
      if (n <= 0) {
        failed_ = n < 0;
        ended_ = true;
        changed_.notify_all();
        return;
      }
      chunk.length = static_cast<std::size_t>(n);
      ++filled_;
      changed_.notify_all();
    }
  }

  const int fd_;
  bool direct_ = true;
  std::array<Chunk, 3> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_ = 3, filled_ = 0, taken_ = 0;
  bool handed_ = false, ended_ = false, failed_ = false, stopped_ = false;
  std::thread reader_;
};

int Verifier::readFilesBack(const std::vector<const ManifestEntry*>& files) {
  // The largest files first, so that no large file is left to hash alone at
  // the end while the other processors idle.
  std::vector<const ManifestEntry*> order = files;
  std::stable_sort(order.begin(), order.end(), [](const ManifestEntry* a, const ManifestEntry* b) {
    return a->sizeBytes > b->sizeBytes;
  });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string_view failure;
  std::uint64_t current = 0, verified = 0;
  // Every byte read back and hashed so far, of finished files and of those
  // under way, said when a line is due so that a large file is seen to move.
  std::atomic<std::uint64_t> read{0};
  ProgressPace pace;
  const auto worker = [&] {
    while (!stop) {
      const std::size_t index = next++;
      if (index >= order.size()) return;
      const ManifestEntry& entry = *order[index];
      const std::string path = root_ + "/" + entry.path;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECT);
      if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      Sha256 digest;
      std::uint64_t done = 0;
      bool ok = fd >= 0;
      if (ok) {
        ChunkedFile file(fd);
        while (!stop) {
          const std::optional<ByteView> chunk = file.next();
          if (!chunk || chunk->empty()) {
            ok = chunk.has_value();
            break;
          }
          digest.update(*chunk);
          // A file longer than its entry fails below; its extra bytes never
          // take the count past the payload.
          const std::uint64_t counted = std::min<std::uint64_t>(chunk->size(), entry.sizeBytes - std::min(done, entry.sizeBytes));
          done += chunk->size();
          const std::uint64_t total = read += counted;
          if (pace.due()) session_.console().line(verifyReadProgressLine(total));
        }
      }
      if (stop) return;
      const std::string hex = digest.finishHex();
      const std::lock_guard lock(mutex);
      std::string_view problem;
      if (!ok) problem = vf::missingInode;
      else if (done != entry.sizeBytes) problem = vf::fileSize;
      else if (!entry.sha256.empty() && entry.sha256 != hex) problem = vf::destinationSha;
      if (!problem.empty()) {
        if (failure.empty()) failure = problem;
        stop = true;
        return;
      }
      verified += done;
      ++current;
      session_.console().text(verifyFileLine(entry.path, done, hex) + "\n" +
                              verifyProgressLine(current, verified) + "\n");
    }
  };
  // As many files in flight as the guest has processors: each hashes on one
  // while its reader waits for the disk.
  const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (std::thread& thread : pool) thread.join();
  if (!failure.empty()) return session_.fail(failure, true);
  return -1;
}

// Everything on the file system must be a manifest entry, except the empty
// lost+found folder.
int Verifier::findExtras() {
  std::set<std::string> expected;
  for (const ManifestEntry& entry : session_.manifest().entries) expected.insert(entry.path);
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const std::string folder = relative.empty() ? root_ : root_ + "/" + relative;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return session_.fail(vf::missingInode, true);
    while (const dirent* item = ::readdir(dir)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (relative.empty() && name == "lost+found") {
        if (!emptyFolder(root_ + "/" + path)) {
          ::closedir(dir);
          return session_.fail(vf::extraInventory, true);
        }
        continue;
      }
      if (!expected.contains(path)) {
        ::closedir(dir);
        return session_.fail(vf::extraInventory, true);
      }
      if (item->d_type == DT_DIR) pending.push_back(path);
    }
    ::closedir(dir);
  }
  return -1;
}

}  // namespace

int runVerifier(Console& console, const BootParameters& parameters) {
  return Verifier(console, parameters).run();
}

}  // namespace morve::guest

// The writer: binds the target, zeroes its prefix and tail, partitions and
// formats it as the profile says, copies and hashes every payload file (two
// at a time, each read once) from the payload share, or from the lent
// read-only source disk when the manifest says so, checks the result and
// flushes. A cancel token in the control share stops it at the next step
// or, while copying, before the next piece is read or written. One thread
// writes what the two hashers read, past the page cache and one file's long
// run at a time, so that the files lie in long runs for the verifier and
// whatever reads the drive next.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "guest/program/disk.h"
#include "guest/program/roles.h"
#include "guest/program/session.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace morve::guest {

namespace {

namespace wf = writer_failure;

constexpr const char* kSourceRoot = "/run/morve/source";
constexpr std::uint64_t kPrefixBytes = 4 * kMiB;

bool writeAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  return writeAllAt(fd, ByteView(data, size), offset);
}

bool zeroRange(int fd, std::uint64_t offset, std::uint64_t length) {
  const std::vector<std::uint8_t> zeros(kMiB, 0);
  while (length > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMiB));
    if (!writeAt(fd, zeros.data(), piece, offset)) return false;
    offset += piece;
    length -= piece;
  }
  return ::fdatasync(fd) == 0;
}

// Fills `size` bytes at `buffer` from `fd`, or up to the end of the file,
// so that every piece but a file's last is whole blocks; the count, or
// nothing on a read error.
std::optional<std::size_t> readPiece(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Writes a file's pieces in order: whole blocks past the page cache
// (O_DIRECT), the bytes after a file's last whole block through it, and
// everything through it once the file system refuses a direct write.
class DirectWrites {
 public:
  explicit DirectWrites(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
  }

  bool write(ByteView piece, std::uint64_t offset) {
    if (direct_ && offset % kBlockBytes != 0) buffered();
    const std::size_t whole = direct_ ? piece.size() / kBlockBytes * kBlockBytes : 0;
    if (whole > 0 && !writePart(piece.subspan(0, whole), offset)) return false;
    if (whole == piece.size()) return true;
    buffered();
    return writeAllAt(fd_, piece.subspan(whole), offset + whole);
  }

 private:
  bool writePart(ByteView part, std::uint64_t offset) {
    if (writeAllAt(fd_, part, offset)) return true;
    // A direct write the file system would not take (EINVAL) is written
    // again, whole, through the page cache.
    if (errno != EINVAL) return false;
    buffered();
    return writeAllAt(fd_, part, offset);
  }

  void buffered() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    direct_ = false;
  }

  int fd_;
  bool direct_ = false;
};

// One file on its way to the target: the hasher that reads it hands its
// pieces here in order; the write thread creates it on the target when it
// first comes to it, writes the pieces and finishes the file.
struct FileCopy {
  explicit FileCopy(const ManifestEntry& e) : entry(&e) {}

  struct Piece {
    std::uint8_t* bytes;
    std::size_t size;
    std::uint64_t offset;
  };
  const ManifestEntry* entry;
  UniqueFd target;
  std::optional<DirectWrites> writes;
  std::vector<Piece> queued;
  std::uint64_t queuedBytes = 0;
  std::uint64_t size = 0;
  std::string sha256;
  bool hashed = false;  // every piece is queued or written and `sha256` is set
};

// The copy's one write thread and the pieces' buffers. Under emulation the
// page cache's work on every page (the copy in, the dirty marking, the
// write-back) costs the guest's processors nearly as much as the hashing, so
// whole blocks go straight to the disk. A direct write takes its blocks when
// it is made, so two files written at once would interleave in short runs:
// one thread writes them, one file's run of up to kWriteRun at a time, while
// the hashers go on reading into the other buffers.
class OrderedWrites {
 public:
  static constexpr std::size_t kPiece = 8 * kMiB;
  static constexpr std::uint64_t kWriteRun = 64 * kMiB;

  // `finish` completes a file once all of it is written: 0, or the failure.
  // `wrote` hears of every piece the target took, as it took it.
  // `cancelled` is asked before each piece is written: the pieces the
  // hashers have read ahead (up to a run each) must not reach the drive
  // once the user cancelled, or a cancel would go on writing for as long
  // as they take.
  OrderedWrites(unsigned hashers, std::function<UniqueFd(FileCopy&)> create,
                std::function<int(FileCopy&)> finish, std::function<void(std::uint64_t)> wrote,
                std::function<bool()> cancelled)
      : hashers_(hashers), create_(std::move(create)), finish_(std::move(finish)), wrote_(std::move(wrote)),
        cancelled_(std::move(cancelled)) {
    // Each hasher holds at most a run's pieces waiting and one it fills.
    for (std::size_t i = 0; i < hashers * (kWriteRun / kPiece + 1); ++i) {
      auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kBlockBytes, kPiece));
      if (bytes == nullptr) throw std::bad_alloc();
      owned_.emplace_back(bytes);
      free_.push_back(bytes);
    }
  }

  // A new file, valid for its hasher until it calls hashed().
  FileCopy& begin(const ManifestEntry& entry) {
    const std::lock_guard lock(mutex_);
    return *files_.emplace_back(std::make_unique<FileCopy>(entry));
  }

  // A free buffer of kPiece bytes; null once the copy stops.
  std::uint8_t* buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
    if (stopped_) return nullptr;
    std::uint8_t* bytes = free_.back();
    free_.pop_back();
    return bytes;
  }

  void unused(std::uint8_t* bytes) {
    const std::lock_guard lock(mutex_);
    free_.push_back(bytes);
    changed_.notify_all();
  }

  // The next `size` bytes of the file, hashed, in `bytes`.
  void hand(FileCopy& file, std::uint8_t* bytes, std::size_t size) {
    const std::lock_guard lock(mutex_);
    file.queued.push_back({bytes, size, file.size});
    file.queuedBytes += size;
    file.size += size;
    changed_.notify_all();
  }

  void hashed(FileCopy& file, std::string sha256) {
    const std::lock_guard lock(mutex_);
    file.sha256 = std::move(sha256);
    file.hashed = true;
    changed_.notify_all();
  }

  void hasherDone() {
    const std::lock_guard lock(mutex_);
    --hashers_;
    changed_.notify_all();
  }

  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // The write thread, once the target is mounted: 0 when every file begun
  // was created, written and finished, -1 when stopped (by a cancel seen
  // before a piece, or by a hasher), else the failure of the create (1), a
  // write (2) or `finish`.
  int run() {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto ready = std::find_if(files_.begin(), files_.end(), [](const auto& file) {
        return file->hashed || file->queuedBytes >= kWriteRun;
      });
      if (stopped_) return -1;
      if (ready == files_.end()) {
        if (hashers_ == 0) return 0;
        changed_.wait(lock);
        continue;
      }
      FileCopy& file = **ready;
      std::vector<FileCopy::Piece> pieces = std::move(file.queued);
      file.queued.clear();
      file.queuedBytes = 0;
      std::unique_ptr<FileCopy> last;
      if (file.hashed) {
        last = std::move(*ready);
        files_.erase(ready);
      }
      lock.unlock();
      if (!file.writes) {
        file.target = create_(file);
        if (file.target.valid()) file.writes.emplace(file.target.get());
      }
      const bool created = file.writes.has_value();
      bool written = created;
      bool cancelled = false;
      for (const FileCopy::Piece& piece : pieces) {
        cancelled = cancelled || cancelled_();
        if (cancelled) break;
        written = written && file.writes->write(ByteView(piece.bytes, piece.size), piece.offset);
        if (written) wrote_(piece.size);
      }
      const int status = cancelled ? -1 : !created ? 1 : !written ? 2 : last ? finish_(file) : 0;
      lock.lock();
      for (const FileCopy::Piece& piece : pieces) free_.push_back(piece.bytes);
      changed_.notify_all();
      if (status != 0) {
        stopped_ = true;
        return status;
      }
    }
  }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned hashers_;
  bool stopped_ = false;
  std::function<UniqueFd(FileCopy&)> create_;
  std::function<int(FileCopy&)> finish_;
  std::function<void(std::uint64_t)> wrote_;
  std::function<bool()> cancelled_;
  std::vector<std::unique_ptr<std::uint8_t, Free>> owned_;
  std::vector<std::uint8_t*> free_;
  std::list<std::unique_ptr<FileCopy>> files_;
};

// The copy's readers, one per processor: one copy is bound by its own
// hashing. They start once the target is partitioned, while one processor
// waits on the formatter and its inspection, and fill the bounded buffers;
// the write thread starts once the target is mounted.
class Hashers {
 public:
  // `hash` reads and hands on one file: 0, -1 the copy stopped, else the
  // failure. `create` and `finish` run on the write thread.
  Hashers(std::vector<const ManifestEntry*> files, std::function<int(const ManifestEntry&, OrderedWrites&)> hash,
          std::function<bool()> cancelRequested, std::function<UniqueFd(FileCopy&)> create,
          std::function<int(FileCopy&)> finish, std::function<void(std::uint64_t)> wrote)
      : files_(std::move(files)),
        hash_(std::move(hash)),
        cancelRequested_(std::move(cancelRequested)),
        writes_(kCount, std::move(create), std::move(finish), std::move(wrote), cancelRequested_) {
    for (unsigned i = 0; i < kCount; ++i) pool_.emplace_back([this] { read(); });
  }

  Hashers(const Hashers&) = delete;
  Hashers& operator=(const Hashers&) = delete;

  // Stops the readers wherever they are; their buffers and open files go
  // with this object.
  ~Hashers() {
    writes_.stop();
    join();
  }

  // Writes everything the readers hand on and waits for them: 0, or the
  // file failure's status (1 create, 2 size or read, 3 chown, 4 chmod), or
  // -1 when a cancel stopped the copy.
  int write() {
    const int status = writes_.run();
    if (status > 0) failed(status);
    // The write thread stopped before a piece for a cancel the hashers may
    // not have seen yet.
    if (status < 0 && !cancelled_ && cancelRequested_()) cancelled_ = true;
    writes_.stop();
    join();
    if (failure_ != 0) return failure_;
    return cancelled_ ? -1 : 0;
  }

 private:
  static constexpr unsigned kCount = 2;

  void read() {
    while (true) {
      const std::size_t index = next_++;
      if (index >= files_.size()) break;
      if (cancelRequested_()) {
        cancelled_ = true;
        writes_.stop();
        break;
      }
      const int status = hash_(*files_[index], writes_);
      if (status < 0) {
        // The hasher stopped between two pieces: for a cancel, the write
        // thread stops too, leaving what it had not yet written.
        if (!cancelled_ && cancelRequested_()) cancelled_ = true;
        writes_.stop();
        break;
      }
      if (status > 0) {
        failed(status);
        writes_.stop();
        break;
      }
    }
    writes_.hasherDone();
  }

  void failed(int status) {
    const std::lock_guard lock(failureMutex_);
    if (failure_ == 0) failure_ = status;
  }

  void join() {
    for (std::thread& thread : pool_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<const ManifestEntry*> files_;
  std::function<int(const ManifestEntry&, OrderedWrites&)> hash_;
  std::function<bool()> cancelRequested_;
  OrderedWrites writes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex failureMutex_;
  int failure_ = 0;
  std::vector<std::thread> pool_;
};

// Blocks a payload takes on the fresh file system: data blocks, one
// indirect block per 1024 data blocks and two more for the deeper levels,
// one block per directory.
std::uint64_t payloadBlocks(const GuestManifest& manifest) {
  std::uint64_t blocks = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.directory) {
      blocks += 1;
      continue;
    }
    const std::uint64_t data = (entry.sizeBytes + kBlockBytes - 1) / kBlockBytes;
    blocks += data + (data > 12 ? data / 1024 + 2 : 0);
  }
  return blocks;
}

class Writer {
 public:
  Writer(Console& console, const BootParameters& parameters)
      : session_(console, parameters, "write") {}

  int run();

 private:
  int prepareTarget();
  int format(const std::string& label);
  int copyPayload();
  void startHashers();
  std::optional<std::string> attachSource();
  int mountSource();
  UniqueFd openSource(const ManifestEntry& entry) const;
  int hashFile(const ManifestEntry& entry, OrderedWrites& writes);
  int finishFile(FileCopy& file);
  void pieceWritten(std::uint64_t bytes);
  bool syncTarget();
  void sayCopiedSoFar();
  int finish();
  void releaseSource();
  int cancel();
  void begin(const char* step);

  Session session_;
  UniqueFd disk_;
  bool mounted_ = false;
  UniqueFd sourceRoot_;  // the lent source disk's root folder, when the manifest copies from it
  std::uint64_t blocks_ = 0;
  std::atomic<std::uint64_t> copiedBytes_{0};
  std::atomic<std::uint64_t> copiedFiles_{0};
  // Every payload byte the target took, of finished files and of those under
  // way, and how many of them were synced onto the drive (its file system's
  // records included): what the progress lines count.
  std::atomic<std::uint64_t> writtenBytes_{0};
  std::uint64_t syncedBytes_ = 0;
  std::uint64_t syncedSaid_ = 0;
  UniqueFd targetRoot_;
  ProgressPace pace_;
  // Last, so that it stops (and no longer reads the source) first.
  std::unique_ptr<Hashers> hashers_;
};

int Writer::run() {
  if (!session_.bind()) return 0;
  if (session_.cancelled()) return cancel();
  begin("prepare");
  if (const int status = prepareTarget(); status >= 0) return status;
  // A payload the partition cannot hold is refused after the format
  // without a byte read.
  if (payloadBlocks(session_.manifest()) <= blocks_) startHashers();
  if (session_.cancelled()) return cancel();
  const auto label = session_.volumeLabel();
  if (!label) return session_.fail(wf::volumeLabelRead, true);
  begin("format");
  if (const int status = format(*label); status >= 0) return status;
  if (session_.cancelled()) return cancel();
  begin("copy");
  if (const int status = copyPayload(); status >= 0) return status;
  begin("unmount");
  return finish();
}

// Names the step for the heartbeat and says when it began, for the
// benchmark; the timing line is ignored by every parser.
void Writer::begin(const char* step) {
  session_.console().step(step);
  if (const auto uptime = firstWordOf("/proc/uptime")) {
    session_.console().line(std::string("MORVE_GUEST_TIMING step=") + step + " uptime=" + *uptime);
  }
}

// Returns -1 to go on, else the exit status after a printed failure.
int Writer::prepareTarget() {
  const BootParameters& parameters = session_.parameters();
  disk_.reset(::open(session_.disk().c_str(), O_RDWR | O_CLOEXEC));
  if (!disk_.valid()) return session_.fail(wf::prefixZero, true);
  std::uint64_t bytes = 0;
  int sector = 0;
  if (::ioctl(disk_.get(), BLKSSZGET, &sector) != 0 ||
      static_cast<std::uint32_t>(sector) != parameters.targetBlockSize) {
    return session_.fail(wf::prefixZero, true);
  }
  if (!zeroRange(disk_.get(), 0, std::min(kPrefixBytes, parameters.targetBytes))) {
    return session_.fail(wf::prefixZero, false);
  }
  // The tail the broker measured must exist: a shorter disk cannot take it.
  if (::ioctl(disk_.get(), BLKGETSIZE64, &bytes) != 0 || bytes != parameters.targetBytes ||
      !zeroRange(disk_.get(), parameters.targetBytes - std::min(kMiB, parameters.targetBytes),
                 std::min(kMiB, parameters.targetBytes))) {
    return session_.fail(wf::tailZero, false);
  }
  const auto blocks = partitionBlocks(parameters.targetBytes);
  if (!blocks) return session_.fail(wf::mbrWrite, false);
  blocks_ = *blocks;
  std::uint32_t signature = 0;
  for (std::size_t i = 0, n = 0; i < session_.manifest().operation.size() && n < 8; ++i) {
    const char c = session_.manifest().operation[i];
    if (c == '-') continue;
    signature = signature << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    ++n;
  }
  const auto record = masterBootRecord(blocks_ * kBlockBytes, parameters.targetBlockSize, signature);
  if (!writeAt(disk_.get(), record.data(), record.size(), 0) || ::fsync(disk_.get()) != 0) {
    return session_.fail(wf::mbrWrite, false);
  }
  ::ioctl(disk_.get(), BLKFLSBUF, 0);
  if (::ioctl(disk_.get(), BLKRRPART, 0) != 0 || !waitForNode(session_.partition(), 10)) {
    return session_.fail(wf::partitionReread, false);
  }
  UniqueFd partition(::open(session_.partition().c_str(), O_RDONLY | O_CLOEXEC));
  std::uint64_t partitionBytes = 0;
  if (!partition.valid() || ::ioctl(partition.get(), BLKGETSIZE64, &partitionBytes) != 0 ||
      partitionBytes != blocks_ * kBlockBytes) {
    return session_.fail(wf::partitionReread, false);
  }
  session_.console().line(partitionReady);
  return -1;
}

int Writer::format(const std::string& label) {
  const bool ext3 = session_.manifest().ext3;
  std::vector<std::string> argv = {"/sbin/mke2fs", "-q", "-F", "-t", ext3 ? "ext3" : "ext2",
                                   "-b", "4096", "-I", "128", "-i", "16384", "-m", "0"};
  if (!label.empty()) {
    argv.push_back("-L");
    argv.push_back(label);
  }
  argv.push_back(session_.partition());
  argv.push_back(std::to_string(blocks_));
  const ToolResult made = runTool(argv);
  if (!made.output.empty()) session_.console().text(made.output);
  if (made.status != 0) return session_.fail(wf::formatter, false);

  const ToolResult listing = runTool({"/sbin/dumpe2fs", "-h", session_.partition()});
  const auto values = superblockListing(listing.output);
  const auto value = [&](const char* key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
  };
  const std::string features = sortedWords(value("Filesystem features:"));
  const std::optional<std::uint64_t> blockCount = listedCount(values, "Block count:");
  if (listing.status != 0 || value("Block size:") != "4096" || value("Inode size:") != "128" ||
      value("Reserved block count:") != "0" || features != expectedFeatures(ext3) || !blockCount ||
      *blockCount > blocks_) {
    return session_.fail(wf::formatInspection, false);
  }
  std::vector<std::uint8_t> superblock(1024);
  UniqueFd partition(::open(session_.partition().c_str(), O_RDONLY | O_CLOEXEC));
  if (!partition.valid() || ::pread(partition.get(), superblock.data(), 1024, 1024) != 1024) {
    return session_.fail(wf::volumeLabelRead, false);
  }
  const auto parsed = parseSuperblock(superblock.data());
  if (!parsed || parsed->labelText() != label) return session_.fail(wf::volumeLabelRead, false);
  session_.console().line(formatReady);
  return -1;
}

// The source disk the reader lent, mounted read-only without journal
// replay. A manifest that copies from it never falls back to the payload
// share: the disk must be there and hold a plain ext2 or ext3.
int Writer::mountSource() {
  if (const auto why = attachSource()) {
    session_.console().line("morve-guest: cannot read the source disk: " + *why);
    return session_.fail(wf::destinationSize, false);
  }
  return -1;
}

// Nothing, or why the source disk cannot be read; nothing is left mounted
// then.
std::optional<std::string> Writer::attachSource() {
  ::mkdir("/run/morve", 0755);
  const auto name = diskBySerial(kSourceDiskSerial);
  if (!name) return "no disk with serial " + std::string(kSourceDiskSerial);
  const auto volume = readOnlyVolumeOn("/dev/" + *name);
  if (!volume) return "no ext2 or ext3 file system";
  if (!mountReadOnly(*volume, kSourceRoot)) return "read-only mount";
  sourceRoot_.reset(::open(kSourceRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sourceRoot_.valid()) {
    ::umount(kSourceRoot);
    return "root folder";
  }
  return std::nullopt;
}

// Starts reading and hashing the payload before the target is formatted. When
// the source disk cannot be mounted yet, the copy step mounts it and says
// why it cannot, as it would without the head start.
void Writer::startHashers() {
  if (session_.manifest().copyFromSourceDisk && !sourceRoot_.valid() && attachSource()) return;
  std::vector<const ManifestEntry*> files;
  for (const ManifestEntry& entry : session_.manifest().entries) {
    if (!entry.directory) files.push_back(&entry);
  }
  hashers_ = std::make_unique<Hashers>(
      std::move(files), [this](const ManifestEntry& entry, OrderedWrites& writes) { return hashFile(entry, writes); },
      [this] { return session_.cancelled(); },
      [](FileCopy& file) {
        return UniqueFd(::open((std::string(kTargetRoot) + "/" + file.entry->path).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      },
      [this](FileCopy& file) { return finishFile(file); },
      [this](std::uint64_t bytes) { pieceWritten(bytes); });
}

// The entry's file on the source disk, reached beneath its root without a
// link or another mount on the way, and only when it is a regular file (a
// FIFO on a foreign disk must not hold the copy up).
UniqueFd Writer::openSource(const ManifestEntry& entry) const {
  if (!sourceRoot_.valid()) {
    return UniqueFd(::open((std::string(kPayloadRoot) + "/" + session_.manifest().sharePath(entry.path)).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  UniqueFd file(static_cast<int>(::syscall(SYS_openat2, sourceRoot_.get(), entry.path.c_str(), &how, sizeof how)));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return UniqueFd();
  return file;
}

int Writer::copyPayload() {
  const GuestManifest& manifest = session_.manifest();
  if (!hashers_) {
    if (manifest.copyFromSourceDisk) {
      if (const int status = mountSource(); status >= 0) return status;
    }
    startHashers();
  }
  ::mkdir(kTargetRoot, 0755);
  if (::mount(session_.partition().c_str(), kTargetRoot, manifest.ext3 ? "ext3" : "ext2",
              MS_NOATIME | MS_NODEV | MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
    return session_.fail(wf::mountWrite, false);
  }
  mounted_ = true;
  struct statvfs space {};
  if (::statvfs(kTargetRoot, &space) != 0 || space.f_bfree < payloadBlocks(manifest) ||
      space.f_ffree < manifest.entries.size()) {
    return session_.fail(wf::capacityAfterFormat, false);
  }
  targetRoot_.reset(::open(kTargetRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::chown(kTargetRoot, 0, 0) != 0) return session_.fail(wf::rootChown, false);
  if (::chmod(kTargetRoot, 0755) != 0) return session_.fail(wf::rootChmod, false);

  const std::string root = std::string(kTargetRoot) + "/";
  for (const ManifestEntry& entry : manifest.entries) {
    if (!entry.directory) continue;
    const std::string path = root + entry.path;
    if (::mkdir(path.c_str(), 0755) != 0) return session_.fail(wf::mkdirFailed, false);
    if (::chown(path.c_str(), 0, 0) != 0) return session_.fail(wf::dirChown, false);
    if (::chmod(path.c_str(), 0755) != 0) return session_.fail(wf::dirChmod, false);
  }

  const int status = hashers_->write();
  hashers_.reset();
  // A copy cut short says how far it came before it says why it stopped.
  if (status > 0) sayCopiedSoFar();
  if (status > 0) {
    return session_.fail(status == 1   ? wf::fileCreate
                         : status == 2 ? wf::destinationSize
                         : status == 3 ? wf::fileChown
                                       : wf::fileChmod,
                         false);
  }
  if (status < 0) return cancel();
  session_.console().line(copyDoneLine(copiedBytes_, copiedFiles_));
  return -1;
}

// Reads the entry's file once, hashing each piece before it hands the same
// bytes on to be written. 0 handed on whole; -1 the copy stopped (a cancel
// is seen before each piece); 2 size or read failed.
int Writer::hashFile(const ManifestEntry& entry, OrderedWrites& writes) {
  UniqueFd source = openSource(entry);
  if (!source.valid()) return 2;
  FileCopy& file = writes.begin(entry);
  Sha256 digest;
  std::uint64_t done = 0;
  while (true) {
    // A cancel stops the copy within a piece, not at the end of a file that
    // may be most of the payload.
    if (session_.cancelled()) return -1;
    std::uint8_t* buffer = writes.buffer();
    if (buffer == nullptr) return -1;
    const std::optional<std::size_t> n = readPiece(source.get(), buffer, OrderedWrites::kPiece);
    if (!n || *n == 0 || *n > entry.sizeBytes - std::min(done, entry.sizeBytes)) {
      writes.unused(buffer);
      if (n && *n == 0) break;
      return 2;
    }
    digest.update(ByteView(buffer, *n));
    writes.hand(file, buffer, *n);
    done += *n;
  }
  if (done != entry.sizeBytes) return 2;
  writes.hashed(file, digest.finishHex());
  return 0;
}

// On the write thread, once all of the file is written: 0 finished; 2 close,
// 3 chown, 4 chmod failed.
int Writer::finishFile(FileCopy& file) {
  if (::fchown(file.target.get(), 0, 0) != 0) return 3;
  if (::fchmod(file.target.get(), 0644) != 0) return 4;
  if (::close(file.target.release()) != 0) return 2;
  copiedBytes_ += file.size;
  const std::uint64_t count = ++copiedFiles_;
  syncTarget();
  syncedSaid_ = syncedBytes_;
  session_.console().text(copyFileLine(file.entry->path, file.size, file.sha256) + "\n" +
                          copyProgressLine(count, syncedSaid_) + "\n");
  return 0;
}

// On the write thread, once the target took a piece: a progress line when
// one is due, so that a file of many pieces is seen to move.
void Writer::pieceWritten(std::uint64_t bytes) {
  writtenBytes_ += bytes;
  if (pace_.due()) sayCopiedSoFar();
}

// Puts everything the target took onto the drive, the files' sizes, blocks
// and names included: a count is said only of bytes a computer reading the
// drive would find there, were it pulled out the next moment.
bool Writer::syncTarget() {
  const std::uint64_t written = writtenBytes_;
  if (!targetRoot_.valid() || ::syncfs(targetRoot_.get()) != 0) return false;
  syncedBytes_ = written;
  return true;
}

// The bytes on the drive so far, when more than the last line said.
void Writer::sayCopiedSoFar() {
  syncTarget();
  if (syncedBytes_ == syncedSaid_) return;
  syncedSaid_ = syncedBytes_;
  session_.console().line(copyProgressLine(copiedFiles_, syncedSaid_));
}

int Writer::finish() {
  targetRoot_.reset();
  if (::umount(kTargetRoot) != 0) return session_.fail(wf::unmountWrite, false);
  mounted_ = false;
  releaseSource();
  begin("check");
  const ToolResult listing = runTool({"/sbin/dumpe2fs", "-h", session_.partition()});
  const auto values = superblockListing(listing.output);
  const auto state = values.find("Filesystem state:");
  if (listing.status != 0 || state == values.end() || state->second != "clean") {
    return session_.fail(wf::afterCopyInspection, false);
  }
  session_.console().line(afterCopyInspection);
  const ToolResult check = runTool({"/sbin/e2fsck", "-f", "-n", session_.partition()});
  session_.console().text(check.output);
  if (check.status != 0) return session_.fail(wf::writerE2fsck, false);
  session_.console().line(fsckPass);
  begin("flush");
  UniqueFd partition(::open(session_.partition().c_str(), O_RDONLY | O_CLOEXEC));
  if (!partition.valid() || ::fsync(partition.get()) != 0 ||
      ::ioctl(partition.get(), BLKFLSBUF, 0) != 0) {
    return session_.fail(wf::partitionFlush, false);
  }
  if (::fsync(disk_.get()) != 0 || ::close(disk_.release()) != 0) {
    return session_.fail(wf::targetFlush, false);
  }
  session_.console().line(passWrite);
  return 0;
}

void Writer::releaseSource() {
  hashers_.reset();
  targetRoot_.reset();
  if (!sourceRoot_.valid()) return;
  sourceRoot_.reset();
  ::umount(kSourceRoot);
}

int Writer::cancel() {
  // What the stopped copy put on the drive, its file system's records
  // included, is said before the target is let go.
  sayCopiedSoFar();
  releaseSource();
  // A cancelled write is clean only when nothing is left mounted or unflushed.
  if (mounted_) {
    if (::umount(kTargetRoot) != 0) return session_.fail(wf::unmountWrite, false);
    mounted_ = false;
  }
  if (disk_.valid() && ::fsync(disk_.get()) != 0) return session_.fail(wf::targetFlush, false);
  session_.console().line(cancelAckLine(session_.manifest().operation,
                                        session_.parameters().targetSerial));
  session_.console().line(cancelledWrite);
  return 0;
}

}  // namespace

int runWriter(Console& console, const BootParameters& parameters) {
  return Writer(console, parameters).run();
}

}  // namespace morve::guest

#include "core/source/directory_lease.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace morve {

namespace {

// Only the folder itself is watched: entries inside may come and go (the
// frozen manifest walk proves the content); the lease proves the folder was
// never deleted, moved or unmounted. The kernel adds IN_UNMOUNT, IN_IGNORED
// and IN_Q_OVERFLOW on its own; every one of them counts as a change.
constexpr std::uint32_t kWatchedEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

[[noreturn]] void fail(V2SourceIdentityErrorCode code) { throw V2SourceIdentityError(code); }

}  // namespace

V2SourceDirectoryLease::V2SourceDirectoryLease(Key, std::string path,
                                               V2SourceFilesystemIdentity identity)
    : expected_(std::move(identity)), path_(std::move(path)) {}

V2SourceDirectoryLease::~V2SourceDirectoryLease() { closeHandles(); }

std::shared_ptr<V2SourceDirectoryLease> V2SourceDirectoryLease::take(
    std::string path, V2SourceFilesystemIdentity identity) {
  using Code = V2SourceIdentityErrorCode;
  auto lease =
      std::make_shared<V2SourceDirectoryLease>(Key{}, std::move(path), std::move(identity));
  if (lease->path_.find('\0') != std::string::npos) fail(Code::continuity);
  lease->fd_.reset(::open(lease->path_.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!lease->fd_) fail(Code::continuity);
  lease->queue_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!lease->queue_) fail(Code::continuity);
  // The watch goes on the folder that was opened, through its descriptor,
  // so a folder put at the path in between is not the one watched.
  const std::string openFolder = "/proc/self/fd/" + std::to_string(lease->fd_.get());
  if (::inotify_add_watch(lease->queue_.get(), openFolder.c_str(), kWatchedEvents) < 0) {
    fail(Code::continuity);
  }
  // A failure here destroys the lease, which closes both handles.
  lease->check();
  return lease;
}

void V2SourceDirectoryLease::check() {
  const std::lock_guard<std::mutex> guard(lock_);
  if (invalid_) fail(V2SourceIdentityErrorCode::changed);
  if (eventPending() || openFolderDiffers()) {
    invalid_ = true;
    fail(V2SourceIdentityErrorCode::changed);
  }
  const V2SourceFilesystemIdentity fresh = V2SourceFilesystemIdentity::observe(path_);
  if (!(fresh == expected_)) {
    invalid_ = true;
    fail(V2SourceIdentityErrorCode::changed);
  }
}

void V2SourceDirectoryLease::closeHandles() {
  const std::lock_guard<std::mutex> guard(lock_);
  fd_.reset();
  queue_.reset();
}

// Any event, an overflowed queue, or a queue that cannot be read is a
// change; only "nothing to read" is not.
bool V2SourceDirectoryLease::eventPending() const {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(queue_.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    return !(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

bool V2SourceDirectoryLease::openFolderDiffers() const {
  struct stat status {};
  struct statfs volume {};
  if (::fstat(fd_.get(), &status) != 0 || ::fstatfs(fd_.get(), &volume) != 0) return true;
  // Linux reports the deletion of a folder we hold open only when the last
  // descriptor goes; a held folder without links has been deleted.
  if (status.st_nlink == 0) return true;
  const auto* fsid = reinterpret_cast<const std::uint8_t*>(&volume.f_fsid);
  return sourceDeviceNumber(status.st_dev) != expected_.device ||
         status.st_ino != expected_.inode ||
         Bytes(fsid, fsid + sizeof volume.f_fsid) != expected_.fsid;
}

}  // namespace morve

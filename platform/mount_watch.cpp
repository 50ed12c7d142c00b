/*
 * Keeps the mounts of the last good read as a base and compares each new read of the table with
 * it. The constructor opens the table and takes the first base, so changes are told from that
 * moment on. Once the caller's wait reports a mark, takeChange() reads the same descriptor again
 * from offset 0, parses the text and makes the result the next base.
 */
#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"

namespace morve {

const char* name(MountWatchErrorCode code) {
  switch (code) {
    case MountWatchErrorCode::tableUnavailable:
      return "tableUnavailable";
  }
  return "tableUnavailable";
}

namespace {

MountWatchError unavailable(const std::string& step, const std::string& path, int error) {
  MountWatchError failure(MountWatchErrorCode::tableUnavailable);
  failure.setDetail(step + " " + path + ": " + errnoDescription(error));
  return failure;
}

// The whole table from its start; the same descriptor stays armed for the
// kernel's change marks.
std::optional<std::string> readWhole(int fd) {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // A read may end in the middle of a line, so only 0 bytes ends the loop and the text is parsed
    // as a whole.
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace

MountTableWatch::MountTableWatch(std::string path) : path_(std::move(path)) {
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_) throw unavailable("open", path_, errno);
  std::optional<std::set<Mount>> mounts = readMounts();
  if (!mounts) throw unavailable("read", path_, errno == 0 ? EINVAL : errno);
  mounts_ = std::move(*mounts);
}

bool MountTableWatch::changePending() const {
  pollfd waited{.fd = fd_.get(), .events = POLLPRI, .revents = 0};
  // The timeout of 0 returns at once. This poll clears the mark as well, so a caller that gets
  // true must go on to takeChange().
  return ::poll(&waited, 1, 0) > 0 && (waited.revents & (POLLPRI | POLLERR)) != 0;
}

std::optional<std::set<MountTableWatch::Mount>> MountTableWatch::readMounts() const {
  // Cleared so that an error left by an earlier call is not reported as this read's; the
  // constructor reports a 0 as EINVAL.
  errno = 0;
  const std::optional<std::string> text = readWhole(fd_.get());
  if (!text) return std::nullopt;
  const std::optional<std::vector<MountTableEntry>> entries = parseMountTable(*text);
  if (!entries) return std::nullopt;
  std::set<Mount> mounts;
  for (const MountTableEntry& entry : *entries) {
    mounts.insert({.mountID = entry.mountID, .device = entry.device, .mountPoint = entry.mountPoint});
  }
  return mounts;
}

MountTableChange MountTableWatch::takeChange() {
  MountTableChange change;
  std::optional<std::set<Mount>> now = readMounts();
  if (!now) {
    // The last good read stays the base, so the next readable table still
    // tells every mount that went meanwhile.
    change.unreadable = true;
    return change;
  }
  // Mounts are compared by ID, device and mount point together: when ID 40 moves from /a to /b, /a
  // is told as unmounted and /b as mounted.
  for (const Mount& mount : mounts_) {
    if (!now->contains(mount)) change.unmounted.push_back(mount.mountPoint);
  }
  for (const Mount& mount : *now) {
    if (!mounts_.contains(mount)) change.mounted.push_back(mount.mountPoint);
  }
  mounts_ = std::move(*now);
  return change;
}

}  // namespace morve

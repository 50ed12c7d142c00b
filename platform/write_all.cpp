/*
 * Repeats one system call until a buffer is used up or the call fails. The writers differ in the
 * step they pass in, while the loop alone judges its results and errno.
 */
#include "platform/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace morve {

namespace {

// The one loop: `step` writes from `done` on and answers like write(2).
template <typename Step>
bool writeEvery(std::size_t size, Step step) {
  std::size_t done = 0;
  // An empty buffer makes no call at all and succeeds, whatever the descriptor.
  while (done < size) {
    const ssize_t count = step(done);
    if (count < 0 && errno == EINTR) continue;
    // EAGAIN ends up here too: a full non-blocking descriptor is a failure, not a wait.
    if (count < 0) return false;
    if (count == 0) {
      errno = EIO;
      return false;
    }
    // With 10 bytes and a first count of 4, the next step starts at byte 4 and offers 6.
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, ByteView bytes) {
  return writeEvery(bytes.size(), [&](std::size_t done) {
    return ::write(fd, bytes.data() + done, bytes.size() - done);
  });
}

bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, asBytes(bytes));
}

bool sendAll(int fd, std::string_view bytes) {
  // Kept across steps, so a pipe or file meets the failing send only once.
  bool socket = true;
  return writeEvery(bytes.size(), [&](std::size_t done) {
    const char* from = bytes.data() + done;
    const std::size_t size = bytes.size() - done;
    ssize_t count = socket ? ::send(fd, from, size, MSG_NOSIGNAL) : ::write(fd, from, size);
    if (count < 0 && errno == ENOTSOCK) {
      socket = false;
      count = ::write(fd, from, size);
    }
    return count;
  });
}

bool writeAllAt(int fd, ByteView bytes, std::uint64_t offset) {
  return writeEvery(bytes.size(), [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
}

}  // namespace morve

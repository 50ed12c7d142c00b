#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace morve {

bool writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, asBytes(bytes));
}

}  // namespace morve

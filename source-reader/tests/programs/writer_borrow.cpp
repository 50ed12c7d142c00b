// The writing carrier's source borrow alone, for the source reader's tests:
//   writer_borrow <access record JSON> <operation> <profile> <manifest>
// prints "BORROWED mode=<access mode> kind=<disk|file> rdev=<n> bytes=<n>"
// or "FAILED <error>". For a request the carrier would never send:
//   writer_borrow --raw <socket> <first part> <second part>
// sends the two parts half a second apart, reads until the reader closes
// and prints "RAW bytes=<n> descriptors=<n>"; a second part "--trickle"
// sends one blank every half second instead, until the reader answers or
// closes.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "carrier/source_borrow.h"

namespace {

int raw(const std::string& path, const std::string& first, const std::string& second) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::printf("RAW no connection\n");
    return 0;
  }
  ::send(socket, first.data(), first.size(), MSG_NOSIGNAL);
  if (second == "--trickle") {
    for (;;) {
      pollfd answered{socket, POLLIN, 0};
      if (::poll(&answered, 1, 500) != 0 || ::send(socket, " ", 1, MSG_NOSIGNAL) != 1) break;
    }
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!second.empty()) ::send(socket, second.data(), second.size(), MSG_NOSIGNAL);
  }
  std::size_t bytes = 0, descriptors = 0;
  for (;;) {
    char buffer[512];
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec vector{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
      descriptors += count;
    }
  }
  std::printf("RAW bytes=%zu descriptors=%zu\n", bytes, descriptors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--raw") return raw(argv[2], argv[3], argv[4]);
  if (argc != 5) return 2;
  using namespace morve;
  CarrierOptions options;
  options.binding.operationUUID = *Uuid::parse(argv[2]);
  options.binding.profileDigest = argv[3];
  options.binding.manifestDigest = argv[4];
  try {
    const UniqueFd borrowed = SourceBorrow::receive(Json::parse(argv[1]), options);
    struct stat status {};
    ::fstat(borrowed.get(), &status);
    const bool disk = S_ISBLK(status.st_mode);
    unsigned long long bytes = static_cast<unsigned long long>(status.st_size);
    if (disk) ::ioctl(borrowed.get(), BLKGETSIZE64, &bytes);
    std::printf("BORROWED mode=%d kind=%s rdev=%llu bytes=%llu\n", ::fcntl(borrowed.get(), F_GETFL) & O_ACCMODE,
                disk ? "disk" : "file", static_cast<unsigned long long>(disk ? status.st_rdev : 0), bytes);
  } catch (const std::exception& error) {
    std::printf("FAILED %s\n", error.what());
  }
  return 0;
}

// A client of the broker's slot services for the daemon's tests, installed
// in the test bundle under the names of the programs it stands in for. It
// prints one line saying what came back:
//   call <service> <method> <record JSON>   -> "reply <JSON>" or "error <code>"
//   fd <service> <method> <record JSON>     -> the reply and "closed=yes|no":
//                                              whether the broker closed the
//                                              descriptor handed with it
//   raw <service> <frame body>              -> "frame <body>" or "closed"
//   stall <service> <body> <ready> <dropped> <stop>
//                                           one whole frame and its reply,
//                                           then half a frame; makes the file
//                                           <ready> once that is sent
//   flood <service> <count> <body> <ready> <dropped> <stop>
//                                           count frames, never reading, or
//                                           fewer if the broker stops reading
//                                           first; then makes <ready>
//                                           Both then hold the connection
//                                           until the file <stop> exists or
//                                           the broker closes it, making the
//                                           file <dropped> in the second case:
//                                           "stalled 1|flooded <frames>
//                                           dropped=yes|no"
//   register <service> <record JSON>        a carrier's registration with the
//                                           carrier's end of a new socket pair:
//                                           the reply, then "lent=none" or
//                                           "lent=rdonly|rdwr" for a descriptor
//                                           the broker sent on the channel
//   forged <service> <frame body>           the frame sent by a child process
//                                           on this process's connection:
//                                           "frame <body>" or "closed"
//   hold <service> <count> <started> <stop> keeps <count> connections open,
//                                           each with half a frame, opening a
//                                           new one for each the broker
//                                           closes; makes the file <started>
//                                           once it opened that many, ends
//                                           once the file <stop> exists:
//                                           "held <opened>"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/broker_interfaces.h"
#include "platform/paths.h"
#include "platform/xpc.h"

namespace {

using namespace morve;

std::shared_ptr<const XpcInterface> interfaceOf(const std::string& service) {
  if (service.ends_with(V2AlphaCarrierRendezvousXPC::serviceSuffix)) return V2AlphaCarrierRendezvousXPC::interface();
  if (service.ends_with(V2AlphaSourceProducerXPC::serviceSuffix)) return V2AlphaSourceProducerXPC::interface();
  return V2AlphaBrokerXPC::interface();
}

int connectRaw(const std::string& service) {
  const std::string path = systemServiceAddress(service).socketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

bool writeAll(int fd, const std::string& bytes, int flags = 0) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | flags);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

std::string frame(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                  static_cast<char>(length)};
  return out + body;
}

bool readAll(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::recv(fd, out + done, size - done, 0);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

void makeFile(const char* path) { ::close(::open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

// Holds the connection, reading nothing of what comes back, until the file
// `stop` exists or the broker closes it; in the second case makes the file
// `dropped`. Whether the broker dropped it.
bool holdUntilStopped(int fd, const char* stop, const char* dropped) {
  pollfd watch{.fd = fd, .events = POLLRDHUP, .revents = 0};
  while (::access(stop, F_OK) != 0) {
    // Looks for the stop file now and then; a close wakes it at once.
    if (::poll(&watch, 1, 10) < 0 && errno != EINTR) break;
    if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      makeFile(dropped);
      return true;
    }
  }
  return false;
}

// Waits up to ten seconds for a descriptor on the carrier's end of its
// channel and says how it is open.
std::string lentDescriptor(int channel) {
  pollfd watch{.fd = channel, .events = POLLIN, .revents = 0};
  if (::poll(&watch, 1, 10'000) <= 0) return "none";
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The binding record comes with the descriptor; only the descriptor matters here.
  char record[512];
  iovec parts[] = {{.iov_base = record, .iov_len = sizeof record}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) <= 0) return "none";
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    const int flags = ::fcntl(fd, F_GETFL);
    ::close(fd);
    return (flags & O_ACCMODE) == O_RDONLY ? "rdonly" : "rdwr";
  }
  return "none";
}

// The reply frame's body, or nothing when the connection closed first.
std::optional<std::string> readFrame(int fd) {
  char header[4];
  if (!readAll(fd, header, 4)) return std::nullopt;
  const std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                               (std::uint32_t(std::uint8_t(header[1])) << 16) |
                               (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
  std::string body(length, '\0');
  if (length > 65536 || !readAll(fd, body.data(), length)) return std::nullopt;
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  const std::string service = argv[2];
  if ((mode == "call" || mode == "fd") && argc == 5) {
    // "fd" hands the read end of a pipe over with the request; once the
    // reply is in, a write finds no reader left only if the broker closed
    // its copy.
    int ends[2] = {-1, -1};
    if (mode == "fd" && ::pipe2(ends, O_CLOEXEC) != 0) return 70;
    ::signal(SIGPIPE, SIG_IGN);
    try {
      XpcConnection connection =
          XpcConnection::connect(systemServiceAddress(service), interfaceOf(service), XpcServerOwnerCheck{0});
      // The record is given in its wire form; the call takes it decoded.
      const XpcMethod* method = interfaceOf(service)->method(argv[3]);
      if (method == nullptr) return 64;
      const Json record = decodeXpcRecord(method->request, Json::parse(argv[4])).json();
      const int handed[] = {ends[0]};
      const std::span<const int> descriptors = mode == "fd" ? std::span<const int>(handed) : std::span<const int>();
      const XpcReplyMessage reply = connection.call(argv[3], record, descriptors, std::chrono::seconds(20));
      std::string closed;
      if (mode == "fd") {
        ::close(ends[0]);
        // The broker closes its copy right after replying: give it a moment.
        closed = " closed=no";
        for (int attempt = 0; attempt < 500; ++attempt) {
          if (::write(ends[1], "x", 1) < 0 && errno == EPIPE) {
            closed = " closed=yes";
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      std::printf("reply %s%s\n", reply.record.json().dump().c_str(), closed.c_str());
    } catch (const XpcError& error) {
      std::printf("error %s\n", name(error.code()));
    }
    return 0;
  }
  if (mode == "register" && argc == 4) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 70;
    try {
      XpcConnection connection =
          XpcConnection::connect(systemServiceAddress(service), interfaceOf(service), XpcServerOwnerCheck{0});
      const XpcMethod* method = interfaceOf(service)->method(V2AlphaCarrierRendezvousXPC::registerCarrier);
      const Json record = decodeXpcRecord(method->request, Json::parse(argv[3])).json();
      const int handed[] = {ends[1]};
      const XpcReplyMessage reply =
          connection.call(V2AlphaCarrierRendezvousXPC::registerCarrier, record, handed, std::chrono::seconds(20));
      ::close(ends[1]);
      std::printf("reply %s lent=%s\n", reply.record.json().dump().c_str(), lentDescriptor(ends[0]).c_str());
    } catch (const XpcError& error) {
      std::printf("error %s\n", name(error.code()));
    }
    return 0;
  }
  if (mode == "hold" && argc == 6) {
    const std::size_t wanted = std::stoul(argv[3]);
    const std::string half = frame(std::string(100, ' ')).substr(0, 30);
    std::vector<int> open;
    std::size_t opened = 0;
    while (::access(argv[5], F_OK) != 0) {
      while (open.size() < wanted) {
        const int fd = connectRaw(service);
        if (fd < 0) break;
        (void)writeAll(fd, half, MSG_DONTWAIT);
        open.push_back(fd);
        ++opened;
      }
      if (opened >= wanted) makeFile(argv[4]);
      std::vector<pollfd> watched;
      for (const int fd : open) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
      // Looks for the stop file now and then; closed connections wake it at once.
      ::poll(watched.data(), watched.size(), 10);
      std::vector<int> still;
      for (const pollfd& entry : watched) {
        if (entry.revents == 0) {
          still.push_back(entry.fd);
        } else {
          ::close(entry.fd);
        }
      }
      open.swap(still);
    }
    for (const int fd : open) ::close(fd);
    std::printf("held %zu\n", opened);
    return 0;
  }
  const int fd = connectRaw(service);
  if (fd < 0) {
    std::printf("unreachable\n");
    return 0;
  }
  if (mode == "raw" && argc == 4) {
    writeAll(fd, frame(argv[3]));
    char header[4];
    if (!readAll(fd, header, 4)) {
      std::printf("closed\n");
      return 0;
    }
    const std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(header[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint32_t(std::uint8_t(header[3]));
    std::string body(length, '\0');
    if (length > 65536 || !readAll(fd, body.data(), length)) {
      std::printf("closed\n");
      return 0;
    }
    std::printf("frame %s\n", body.c_str());
    return 0;
  }
  if (mode == "forged" && argc == 4) {
    const pid_t child = ::fork();
    if (child == 0) _exit(writeAll(fd, frame(argv[3])) ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::optional<std::string> body = readFrame(fd);
    std::printf(body ? "frame %s\n" : "closed\n", body ? body->c_str() : "");
    return 0;
  }
  if (mode == "stall" && argc == 7) {
    // A whole frame answered first: the broker admitted this connection and
    // reads it, so the half frame is taken up as soon as it is sent.
    if (!writeAll(fd, frame(argv[3])) || !readFrame(fd)) {
      std::printf("closed\n");
      return 0;
    }
    writeAll(fd, frame(std::string(100, ' ')).substr(0, 30));
    makeFile(argv[4]);
    const bool dropped = holdUntilStopped(fd, argv[6], argv[5]);
    std::printf("stalled 1 dropped=%s\n", dropped ? "yes" : "no");
    return 0;
  }
  if (mode == "flood" && argc == 8) {
    const std::string one = frame(argv[4]);
    const int count = std::stoi(argv[3]);
    int sent = 0;
    for (; sent < count; ++sent) {
      // Until the broker stops reading: the socket fills and sending would wait.
      if (!writeAll(fd, one, MSG_DONTWAIT)) break;
    }
    makeFile(argv[5]);
    const bool dropped = holdUntilStopped(fd, argv[7], argv[6]);
    std::printf("flooded %d dropped=%s\n", sent, dropped ? "yes" : "no");
    return 0;
  }
  return 64;
}

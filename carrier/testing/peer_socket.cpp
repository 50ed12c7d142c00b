/*
 * Gives a test peer a private Unix stream socket, hands over connected clients with the process
 * and user ids the kernel recorded for them, and checks which program such a process runs.
 * Construction ends with the socket already listening, so a client may be started as soon as the
 * path is known.
 */
#include "carrier/testing/peer_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/clock.h"

namespace morve::carrier_testing {

PeerSocket::PeerSocket(const std::filesystem::path& temporaryFolder, const std::string& stem,
                       const std::string& name) {
  std::string pattern = (temporaryFolder / (stem + "XXXXXX")).string();
  // mkdtemp fills in the Xs in place, so the pattern afterwards holds the real folder name. It
  // makes the folder with mode 0700, which other users could not enter without the chmod below.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  folder_ = pattern;
  ::chmod(folder_.c_str(), 0755);
  socket_ = folder_ + "/" + name;
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.size() + 1 > sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  // The mode is widened before listen, so no connection can succeed until other users have the
  // write permission that connecting needs.
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_.c_str(), 0666) != 0 || ::listen(listener_.get(), 1) != 0) {
    throw std::runtime_error("cannot listen on " + socket_);
  }
}

PeerSocket::~PeerSocket() {
  ::unlink(socket_.c_str());
  ::rmdir(folder_.c_str());
}

std::optional<PeerSocket::Client> PeerSocket::accept(std::chrono::milliseconds wait) {
  if (!readableBefore(listener_.get(), uptimeMilliseconds() + static_cast<std::uint64_t>(wait.count()))) {
    return std::nullopt;
  }
  Client client;
  client.connection = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client.connection.valid()) return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client.connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  client.pid = peer.pid;
  client.uid = peer.uid;
  return client;
}

bool readableBefore(int fd, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    // This also keeps the unsigned subtraction below from wrapping.
    if (now >= deadline) return false;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(deadline - now));
    if (ready > 0) return true;
    // An interrupted poll goes round again with only the time left: with deadline 5000 and now
    // 4200, it waits 800 ms.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool runsSignedProgram(pid_t pid, const std::filesystem::path& installedProgram, const std::string& identifier,
                       const VerifiedCodeManifest& manifest) {
  try {
    requireLiveCodeIdentity(pid, installedProgram, manifest, {identifier, manifest.manifest().teamIdentifier});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace morve::carrier_testing

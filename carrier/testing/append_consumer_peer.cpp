#include "carrier/testing/append_consumer_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/clock.h"

namespace morve::carrier_testing {

namespace {

bool readable(int fd, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) return false;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(deadline - now));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

AppendConsumerPeer::AppendConsumerPeer(const std::filesystem::path& temporaryFolder) {
  std::string pattern = (temporaryFolder / "v2-user-carrier-append-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  folder_ = pattern;
  ::chmod(folder_.c_str(), 0755);
  socket_ = folder_ + "/c";
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_.size() + 1 > sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socket_.c_str(), 0666) != 0 || ::listen(listener_.get(), 1) != 0) {
    throw std::runtime_error("cannot listen on " + socket_);
  }
}

AppendConsumerPeer::~AppendConsumerPeer() {
  ::unlink(socket_.c_str());
  ::rmdir(folder_.c_str());
}

bool AppendConsumerPeer::acceptSignedConsumer(const std::filesystem::path& installedProgram,
                                              const std::string& identifier, const VerifiedCodeManifest& manifest,
                                              std::chrono::milliseconds wait) {
  if (!readable(listener_.get(), uptimeMilliseconds() + static_cast<std::uint64_t>(wait.count()))) return false;
  connection_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection_.valid()) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  peerPid_ = peer.pid;
  peerUid_ = peer.uid;
  try {
    requireLiveCodeIdentity(peer.pid, installedProgram, manifest, {identifier, manifest.manifest().teamIdentifier});
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

int AppendConsumerPeer::sendBorrower(const v2_user_carrier_fd_binding& binding, int fd, bool device) {
  v2_user_fd_lease* lease = nullptr;
  const int created = v2_user_fd_lease_create(&binding, peerUid_, peerPid_, &lease);
  if (created != V2_USER_FD_LEASE_CREATED) return created;
  const int sent = v2_user_fd_send_once(lease, connection_.get(), fd, device ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE);
  v2_user_fd_lease_destroy(&lease);
  return sent;
}

std::optional<std::string> AppendConsumerPeer::collectBoundedTranscript(std::chrono::milliseconds wait) {
  const std::uint64_t start = uptimeMilliseconds();
  if (!readable(connection_.get(), start + 30000)) return std::nullopt;
  char ready = 0;
  if (::recv(connection_.get(), &ready, 1, 0) != 1 || ready != 'R') return std::nullopt;
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(wait.count());
  std::string transcript;
  for (;;) {
    if (!readable(connection_.get(), deadline)) return transcript;
    char buffer[65536];
    const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return transcript;
    transcript.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace morve::carrier_testing

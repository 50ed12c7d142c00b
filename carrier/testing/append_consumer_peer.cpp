#include "carrier/testing/append_consumer_peer.h"

#include <sys/socket.h>

#include "core/native/testing/descriptor_peer.h"
#include "platform/clock.h"

namespace morve::carrier_testing {

AppendConsumerPeer::AppendConsumerPeer(const std::filesystem::path& temporaryFolder)
    : socket_(temporaryFolder, "v2-user-carrier-append-", "c") {}

bool AppendConsumerPeer::acceptSignedConsumer(const std::filesystem::path& installedProgram,
                                              const std::string& identifier, const VerifiedCodeManifest& manifest,
                                              std::chrono::milliseconds wait) {
  std::optional<PeerSocket::Client> client = socket_.accept(wait);
  if (!client) return false;
  connection_ = std::move(client->connection);
  peerPid_ = client->pid;
  peerUid_ = client->uid;
  return runsSignedProgram(peerPid_, installedProgram, identifier, manifest);
}

int AppendConsumerPeer::sendBorrower(const v2_user_carrier_fd_binding& binding, int fd, bool device) {
  v2_user_fd_lease* lease = nullptr;
  const int created = v2_user_fd_lease_create(&binding, peerUid_, peerPid_, &lease);
  if (created != V2_USER_FD_LEASE_CREATED) return created;
  const int sent = v2_user_fd_send_once(lease, connection_.get(), fd, device ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE);
  v2_user_fd_lease_destroy(&lease);
  return sent;
}

bool AppendConsumerPeer::sendUnchecked(const v2_user_carrier_fd_binding& binding, int fd) {
  return testing::sendPiece(connection_.get(), reinterpret_cast<const std::uint8_t*>(&binding), sizeof binding, {fd});
}

std::optional<std::string> AppendConsumerPeer::collectBoundedTranscript(std::chrono::milliseconds wait) {
  const std::uint64_t start = uptimeMilliseconds();
  if (!readableBefore(connection_.get(), start + 30000)) return std::nullopt;
  char ready = 0;
  if (::recv(connection_.get(), &ready, 1, 0) != 1 || ready != 'R') return std::nullopt;
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(wait.count());
  std::string transcript;
  for (;;) {
    if (!readableBefore(connection_.get(), deadline)) return transcript;
    char buffer[65536];
    const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return transcript;
    transcript.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace morve::carrier_testing

// The broker's end of one append phase's consumer socket, as far as a
// carrier meets it: listen as root in a fresh folder
// "<tmp>/v2-user-carrier-append-XXXXXX", accept the phase's carrier after
// checking it runs the signed carrier program, send it the target with its
// binding record, wait for its ready byte "R" and collect everything after
// it as the phase's transcript.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "carrier/testing/peer_socket.h"
#include "core/native/descriptor_passing.h"
#include "platform/codeid.h"
#include "platform/unique_fd.h"

namespace morve::carrier_testing {

class AppendConsumerPeer {
 public:
  // Listens below `temporaryFolder` (the carriers' "/tmp").
  explicit AppendConsumerPeer(const std::filesystem::path& temporaryFolder);

  std::string socketPath() const { return socket_.path(); }

  // Accepts one connection within `wait`; true when its process runs
  // `installedProgram`, the manifest's `identifier`. The connection stays
  // either way (a refused one is closed by the caller's end).
  bool acceptSignedConsumer(const std::filesystem::path& installedProgram, const std::string& identifier,
                            const VerifiedCodeManifest& manifest, std::chrono::milliseconds wait);
  pid_t peerPid() const { return peerPid_; }
  uid_t peerUid() const { return peerUid_; }

  // Lends `fd` (a device when `device`) with `binding`, once, to the accepted
  // peer. A V2_USER_FD_* result of the send (or of the lease).
  int sendBorrower(const v2_user_carrier_fd_binding& binding, int fd, bool device);
  // Lends `fd` with `binding` without any check of the two: a broker that
  // lends what the binding does not say. True when it went.
  bool sendUnchecked(const v2_user_carrier_fd_binding& binding, int fd);

  // Waits at most 30 s for "R", then collects everything after it until the
  // carrier closes the connection or `wait` passes. Nothing without "R".
  std::optional<std::string> collectBoundedTranscript(std::chrono::milliseconds wait);

  // The accepted connection (for a test that closes it to play a lost owner
  // or sends on it).
  UniqueFd& connection() { return connection_; }

 private:
  PeerSocket socket_;
  UniqueFd connection_;
  pid_t peerPid_ = -1;
  uid_t peerUid_ = 0;
};

}  // namespace morve::carrier_testing

// The source reader's borrow server, as far as a writer carrier meets it:
// listen on "<tmp>/morve-source-borrow-XXXXXX/s", take one client, check
// its user and that it runs the signed writer carrier, read one request
// line, and lend the read-only source descriptor with its binding record.
// On any refusal it sends nothing and closes the connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "carrier/testing/peer_socket.h"
#include "platform/codeid.h"
#include "platform/unique_fd.h"

namespace morve::carrier_testing {

struct SourceBorrowFacts {
  std::string sourceIdentity;
  std::string sourceGeneration;
  std::uint64_t rdev = 0;
  std::uint64_t capacity = 0;
  bool device = false;      // the source is a disk node, not a regular file
};

class SourceBorrowPeer {
 public:
  // Listens below `temporaryFolder`.
  explicit SourceBorrowPeer(const std::filesystem::path& temporaryFolder);

  std::string socketPath() const { return socket_.path(); }

  // Serves one client: its uid must be `clientUid` and it must run
  // `installedClient`, the manifest's `clientIdentifier` ("Falvane"). Lends
  // `source` (open read-only, or as the test opened it). Returns what it did:
  // "lent", or the refusal ("no client", "peer", "signature", "request",
  // "identity", "send").
  std::string serveOne(uid_t clientUid, const std::filesystem::path& installedClient,
                       const std::string& clientIdentifier, const VerifiedCodeManifest& manifest,
                       const SourceBorrowFacts& facts, int source);

 private:
  PeerSocket socket_;
};

}  // namespace morve::carrier_testing

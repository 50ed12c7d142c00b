/*
 * Plays the lending side of a source borrow for one client per call. The checks run from cheapest
 * knowledge to most specific: user, running program, request line, then source identity, and the
 * descriptor leaves only after all of them pass. The binding sent with it mixes the caller's facts
 * about the source with values echoed from the request.
 */
#include "carrier/testing/source_borrow_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "core/native/descriptor_passing.h"
#include "core/native/testing/descriptor_peer.h"
#include "platform/canonical_json.h"
#include "platform/clock.h"

namespace morve::carrier_testing {

namespace {

bool copyText(const std::string& text, char* field, std::size_t width) {
  // Text that does not fit with its terminating zero is refused, not cut: a 64-character digest
  // needs a field of 65 bytes.
  if (text.size() + 1 > width) return false;
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

SourceBorrowPeer::SourceBorrowPeer(const std::filesystem::path& temporaryFolder)
    : socket_(temporaryFolder, "morve-source-borrow-", "s") {}

std::string SourceBorrowPeer::serveOne(uid_t clientUid, const std::filesystem::path& installedClient,
                                       const std::string& clientIdentifier, const VerifiedCodeManifest& manifest,
                                       const SourceBorrowFacts& facts, int source) {
  std::optional<PeerSocket::Client> accepted = socket_.accept(std::chrono::seconds(30));
  if (!accepted) return "no client";
  // Owned by this scope from here on, so every return below closes the connection.
  const UniqueFd client = std::move(accepted->connection);
  if (accepted->uid != clientUid) return "peer";
  if (!runsSignedProgram(accepted->pid, installedClient, clientIdentifier, manifest)) return "signature";
  // One line, under 65536 bytes, polling every second for at most 10 s.
  std::string line;
  const std::uint64_t deadline = uptimeMilliseconds() + 10000;
  while (line.find('\n') == std::string::npos) {
    if (line.size() >= 65536 || uptimeMilliseconds() >= deadline) return "request";
    pollfd readable{client.get(), POLLIN, 0};
    // A quiet second only leads back to the deadline check, so a silent client is given up after
    // about 10 s.
    if (::poll(&readable, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return "request";
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops the newline and whatever arrived after it.
  line.resize(line.find('\n'));
  const std::optional<Json> request = parseJsonStrict(line);
  if (!request || !request->is_object()) return "request";
  auto text = [&](const char* key) -> std::string {
    const auto found = request->find(key);
    // A missing key or a value that is not a string reads as empty text, which then fails the
    // comparison below whenever the facts are not empty.
    return found != request->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text("sourceIdentity") != facts.sourceIdentity || text("sourceGeneration") != facts.sourceGeneration) {
    return "identity";
  }
  // Starts zeroed, so fields not set here go out as zero.
  v2_user_carrier_fd_binding binding{};
  binding.role = V2_USER_FD_ROLE_BORROWER;
  binding.access = V2_USER_FD_ACCESS_READ_ONLY;
  binding.logical_sector_bytes = 512;
  binding.expected_rdev = facts.rdev;
  binding.expected_bytes = facts.capacity;
  if (!copyText(text("operation"), binding.operation_uuid, sizeof binding.operation_uuid) ||
      !copyText(facts.sourceIdentity, binding.target_digest, sizeof binding.target_digest) ||
      !copyText(facts.sourceGeneration, binding.generation_digest, sizeof binding.generation_digest) ||
      !copyText(text("profile"), binding.profile_digest, sizeof binding.profile_digest) ||
      !copyText(text("manifest"), binding.manifest_digest, sizeof binding.manifest_digest) ||
      !copyText(text("nonce"), binding.nonce, sizeof binding.nonce)) {
    return "request";
  }
  // The raw send: a reader that lends what the binding does not say is one
  // the carrier must refuse.
  if (!testing::sendPiece(client.get(), reinterpret_cast<const std::uint8_t*>(&binding), sizeof binding, {source})) return "send";
  // Wait for the carrier to take it before closing.
  pollfd closed{client.get(), POLLIN, 0};
  ::poll(&closed, 1, 30000);
  // Reached whether the client answered, hung up or let the 30 s pass. The source descriptor is
  // not closed here and stays the caller's.
  return "lent";
}

}  // namespace morve::carrier_testing

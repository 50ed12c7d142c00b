#include "carrier/source_borrow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "carrier/carrier_rendezvous.h"
#include "core/protocol/carrier_xpc_records.h"
#include "platform/codeid.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/write_all.h"

namespace morve {

namespace SourceBorrow {

namespace {

[[noreturn]] void fail(CarrierErrorCode code) { throw CarrierError(code); }

// Every fault in the access record is the descriptor's refusal.
JsonFields accessFields(const Json& access) {
  return JsonFields(access, [](std::string_view) { fail(CarrierErrorCode::fd); });
}

// The reader the borrow socket must lead to: the "Hathel" beside the
// carrier's own bundle in the application's helper folder, running, its
// file the one the code manifest names.
void requireSignedReader(pid_t pid) {
  const std::optional<std::string> contents = currentBundleContentsFolder();
  if (!contents) fail(CarrierErrorCode::signature);
  try {
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    requireLiveCodeIdentity(pid, applicationHelpersOf(*contents) + "/" + std::string(kSourceReaderInHelpers), manifest,
                            {std::string(readerIdentifier), std::string(kTeamIdentifier)});
  } catch (const std::exception&) {
    fail(CarrierErrorCode::signature);
  }
}

}  // namespace

std::string requestLine(const Json& access, const CarrierOptions& options, const Uuid& nonce) {
  const Json request{{"manifest", options.binding.manifestDigest},
                     {"nonce", nonce.lowercase()},
                     {"operation", options.binding.operationUUID.lowercase()},
                     {"profile", options.binding.profileDigest},
                     {"sourceGeneration", accessFields(access).text("sourceGeneration")},
                     {"sourceIdentity", accessFields(access).text("sourceIdentity")}};
  return request.dump() + "\n";
}

UniqueFd receive(const Json& access, const CarrierOptions& options) {
  const JsonFields fields = accessFields(access);
  const std::string& socketPath = fields.text("borrowSocket");
  const std::string& identity = fields.text("sourceIdentity");
  const std::string& generation = fields.text("sourceGeneration");
  const std::int64_t readerPID = fields.signedInteger("readerPID", std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max());
  const std::uint64_t capacity = fields.unsignedInteger("capacity");
  const std::uint64_t rdev = fields.unsignedInteger("rdev");
  if (!socketPath.starts_with(temporaryFolder() + "/" + std::string(socketPrefix)) || socketPath.size() > kCarrierSocketPathMaxBytes ||
      capacity == 0) {
    fail(CarrierErrorCode::fd);
  }

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fail(CarrierErrorCode::rendezvous);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(CarrierErrorCode::rendezvous);
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != readerPID) {
    fail(CarrierErrorCode::signature);
  }
  requireSignedReader(peer.pid);

  const Uuid nonce = Uuid::random();
  const std::string line = requestLine(access, options, nonce);
  if (!sendAll(socket.get(), line)) fail(CarrierErrorCode::rendezvous);

  v2_user_carrier_fd_binding binding{};
  binding.role = V2_USER_FD_ROLE_BORROWER;
  copyBindingText(options.binding.operationUUID.lowercase(), binding.operation_uuid, sizeof binding.operation_uuid);
  copyBindingText(identity, binding.target_digest, sizeof binding.target_digest);
  copyBindingText(generation, binding.generation_digest, sizeof binding.generation_digest);
  copyBindingText(options.binding.profileDigest, binding.profile_digest, sizeof binding.profile_digest);
  copyBindingText(options.binding.manifestDigest, binding.manifest_digest, sizeof binding.manifest_digest);
  copyBindingText(nonce.lowercase(), binding.nonce, sizeof binding.nonce);
  binding.expected_rdev = rdev;
  binding.expected_bytes = capacity;
  binding.logical_sector_bytes = 512;
  binding.access = V2_USER_FD_ACCESS_READ_ONLY;

  const bool device = jsonTextIs(access, "scope", "PHYSICAL_READ_ONLY");

  pollfd readable{socket.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&readable, 1, 15000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) fail(CarrierErrorCode::fd);

  int32_t received = -1;
  if (v2_user_fd_receive_once(socket.get(), &binding, device ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE,
                              &received) != V2_USER_FD_ACCEPTED ||
      received < 0) {
    if (received >= 0) ::close(received);
    fail(CarrierErrorCode::fd);
  }
  UniqueFd borrowed(received);
  if ((::fcntl(borrowed.get(), F_GETFL) & O_ACCMODE) != O_RDONLY) fail(CarrierErrorCode::fd);
  return borrowed;
}

}  // namespace SourceBorrow

}  // namespace morve

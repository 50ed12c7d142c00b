#include "carrier/carrier_rendezvous.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/scope/handoff_log.h"
#include "core/protocol/carrier_xpc_records.h"
#include "platform/json_fields.h"
#include "platform/paths.h"

namespace morve {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(CarrierErrorCode code) { throw CarrierError(code); }

[[noreturn]] void failAt(CarrierErrorCode code, int site) {
  throw h8Reject(CarrierError(code), "V2UserCarrierMain_receive_" + std::to_string(site));
}

CarrierBrokerConnector& replacement() {
  static CarrierBrokerConnector connector;
  return connector;
}

V2CarrierOperationBinding operationBinding(const CarrierOptions& options) {
  return options.binding;
}

// A Unix stream socket connected to `path` (at most
// kCarrierSocketPathMaxBytes). Refuses a longer path with `tooLong`.
UniqueFd connectLocal(const std::string& path, CarrierErrorCode tooLong) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) fail(CarrierErrorCode::rendezvous);
  if (path.size() > kCarrierSocketPathMaxBytes) fail(tooLong);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(CarrierErrorCode::rendezvous);
  }
  return socket;
}

}  // namespace

const CarrierBrokerConnector& carrierBrokerConnector() {
  static const CarrierBrokerConnector installed = installedCarrierBroker;
  return replacement() ? replacement() : installed;
}

void setCarrierBrokerConnector(CarrierBrokerConnector connector) { replacement() = std::move(connector); }

namespace CarrierRendezvous {

std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  std::string path = executable;
  for (int level = 0; level < 4; ++level) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    path.resize(slash);
  }
  if (!path.ends_with(".app") || path.size() <= 4 || path[path.size() - 5] == '/') return std::nullopt;
  return path;
}

Json registrationRecord(const CarrierOptions& options) {
  return V2CarrierRegistrationRequest::forBinding(operationBinding(options), options.mode.value_or("")).record();
}

Json probeRecord(const CarrierOptions& options) {
  return V2CarrierProbeRequest::forBinding(operationBinding(options)).record();
}

bool registrationReplyAccepted(const Json& reply, const Json& record) {
  if (!reply.is_object()) return false;
  if (!jsonFlagIs(reply, "accepted", true) || !jsonFlagIs(reply, "physical_authority", false)) return false;
  if (!jsonTextIs(reply, "operation_uuid", record.at("operation_uuid").get<std::string>()) ||
      !jsonTextIs(reply, "broker_session_uuid", record.at("broker_session_uuid").get<std::string>()) ||
      !jsonTextIs(reply, "payload_tag", payloadTag)) {
    return false;
  }
  const std::optional<std::string> digest = jsonText(reply, "source_share_digest");
  if (!digest || digest->size() != 64) return false;
  // No roots at all is a lent source's plan: the machine shares none only
  // when its manifest copies from the lent disk.
  const auto roots = reply.find("payload_roots");
  if (roots == reply.end() || !roots->is_object() || roots->size() > 64) return false;
  for (const auto& [name, path] : roots->items()) {
    if (!path.is_string()) return false;
  }
  if (!jsonText(reply, "control_path")) return false;
  const std::optional<std::string> nonce = jsonText(reply, "rendezvous_nonce");
  return nonce && Uuid::parse(*nonce).has_value();
}

bool probeReplyAccepted(const Json& reply, const Json& record) {
  return reply.is_object() && jsonFlagIs(reply, "accepted", true) && jsonTextIs(reply, "reason", probeReason) &&
         jsonFlagIs(reply, "physical_authority", false) &&
         jsonTextIs(reply, "operation_uuid", record.at("operation_uuid").get<std::string>()) &&
         jsonTextIs(reply, "broker_session_uuid", record.at("broker_session_uuid").get<std::string>());
}

Session receive(const CarrierOptions& options) {
  if (options.testOnly) return testReceive(options);
  h8Note("H7_CARRIER_LAUNCHED", "op=" + options.binding.operationUUID.lowercase() +
                                    " target=" + options.binding.targetDigest +
                                    " generation=" + options.binding.targetGeneration);
  std::unique_ptr<CarrierBrokerLink> connection = carrierBrokerConnector()();
  h8Note("H7_IPC_CONNECTED");

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    connection->invalidate();
    failAt(CarrierErrorCode::rendezvous, 15);
  }
  UniqueFd kept(ends[0]);
  UniqueFd lent(ends[1]);
  const Json record = registrationRecord(options);
  Json reply;
  try {
    const int channel[] = {lent.get()};
    reply = connection->call(registerMethod, record, channel, 15s);
  } catch (const CarrierError&) {
    connection->invalidate();
    failAt(CarrierErrorCode::rendezvous, 17);
  }
  lent.reset();
  if (!registrationReplyAccepted(reply, record)) {
    connection->invalidate();
    failAt(CarrierErrorCode::rendezvous, 17);
  }
  const timeval receiveTimeout{30, 0};
  if (::setsockopt(kept.get(), SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout) != 0) {
    connection->invalidate();
    failAt(CarrierErrorCode::rendezvous, 18);
  }
  const Uuid nonce = *Uuid::parse(reply.at("rendezvous_nonce").get<std::string>());
  v2_user_carrier_fd_binding binding;
  try {
    binding = options.fdBinding(nonce);
  } catch (...) {
    connection->invalidate();
    throw;
  }
  h8Note("H7_RECEIVER_ADMISSION_BEGIN");
  int32_t received = -1;
  if (v2_user_fd_receive_once(kept.get(), &binding, V2_USER_FD_DEVICE, &received) != V2_USER_FD_ACCEPTED ||
      received < 3) {
    if (received >= 0) ::close(received);
    connection->invalidate();
    failAt(CarrierErrorCode::fd, 19);
  }
  UniqueFd target(received);
  h8Note("H7_RECEIVER_ADMISSION_OK", "mode=" + std::to_string(::fcntl(target.get(), F_GETFL) & O_ACCMODE) +
                                         " borrowed_fd=" + std::to_string(target.get()));
  Session session;
  session.targetFD = std::move(target);
  session.transcriptSocket = std::move(kept);
  session.brokerConnection = std::move(connection);
  session.payloadRoots = reply.at("payload_roots").get<std::map<std::string, std::string>>();
  session.controlPath = reply.at("control_path").get<std::string>();
  session.sourceShareDigest = reply.at("source_share_digest").get<std::string>();
  return session;
}

Session testReceive(const CarrierOptions& options) {
  const std::string prefix = temporaryFolder() + "/v2-user-carrier-";
  if (!options.testSocket || !options.testNonce || !options.testSocket->starts_with(prefix)) {
    fail(CarrierErrorCode::arguments);
  }
  UniqueFd socket = connectLocal(*options.testSocket, CarrierErrorCode::arguments);
  if (options.appendPhysical) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
      fail(CarrierErrorCode::signature);
    }
  }
  const v2_user_carrier_fd_binding binding = options.fdBinding(*options.testNonce);
  int32_t received = -1;
  if (v2_user_fd_receive_once(socket.get(), &binding, options.appendPhysical ? V2_USER_FD_DEVICE : V2_USER_FD_REGULAR_FILE,
                              &received) != V2_USER_FD_ACCEPTED ||
      received < 3) {
    if (received >= 0) ::close(received);
    fail(CarrierErrorCode::fd);
  }
  UniqueFd target(received);
  // A phase that only reads holds a read-only descriptor; one that writes a
  // read-write one.
  const int accessMode = ::fcntl(target.get(), F_GETFL) & O_ACCMODE;
  if (accessMode != (options.verifying() ? O_RDONLY : O_RDWR)) fail(CarrierErrorCode::fd);
  const char ready = 'R';
  if (::send(socket.get(), &ready, 1, MSG_NOSIGNAL) != 1) fail(CarrierErrorCode::rendezvous);
  if (options.testVZ && options.verifying()) {
    static constexpr std::string_view event = "TEST_EVENT HYBRID_HOST_RW_NO_WRITE_PROBE=1\n";
    if (::send(socket.get(), event.data(), event.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(event.size())) {
      fail(CarrierErrorCode::rendezvous);
    }
  }
  if (options.testDelayMS && *options.testDelayMS != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*options.testDelayMS));
  }
  Session session;
  session.targetFD = std::move(target);
  if (options.testVZ) session.transcriptSocket = std::move(socket);
  return session;
}

void probe(const CarrierOptions& options) {
  std::unique_ptr<CarrierBrokerLink> connection = carrierBrokerConnector()();
  const Json record = probeRecord(options);
  Json reply;
  try {
    reply = connection->call(probeMethod, record, {}, 10s);
  } catch (const CarrierError&) {
    connection->invalidate();
    fail(CarrierErrorCode::rendezvous);
  }
  connection->invalidate();
  if (!probeReplyAccepted(reply, record)) fail(CarrierErrorCode::rendezvous);
}

}  // namespace CarrierRendezvous

}  // namespace morve

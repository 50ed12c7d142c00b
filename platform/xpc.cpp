/*
 * Validates service names, run directories and method tables, and carries a client's calls over a
 * Unix socket. Connecting checks the address, then the listener, and only then wraps the socket in
 * the shared state. A call holds that state's mutex from before its request is written until its
 * reply is read, so frames of concurrent callers cannot mix. An error that leaves the stream
 * unusable resets the socket, and later calls find the connection closed.
 */
#include "platform/xpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <variant>

#include "platform/paths.h"
#include "platform/xpc_wire.h"

namespace morve {

using namespace xpc_wire;

namespace {

// Plain ASCII ranges: no locale has a say, and "/" is left out, so a name stays a single path
// component.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
// test. Mode 0755 passes; 0775 fails on the group's write bit. The caller picks the code, since a
// listener and a client report the same finding differently.
void requirePrivateFolder(const std::string& folder, uid_t owner, XpcErrorCode code) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) failWithErrno(code, "stat " + folder, errno);
  if (!S_ISDIR(status.st_mode)) fail(code, folder + " is not a folder");
  if (status.st_uid != owner) {
    fail(code, folder + " is owned by uid " + std::to_string(status.st_uid) + ", not " + std::to_string(owner));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) fail(code, folder + " is writable by group or others");
}

}  // namespace

bool isValidXpcName(std::string_view name) {
  // The rule on the first character also shuts out "." and "..", which pass the character test but
  // name folders.
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), isNameCharacter);
}

std::string XpcServiceAddress::socketPath() const { return runDirectory + "/" + serviceName; }

XpcServiceAddress systemServiceAddress(std::string_view serviceName) {
  return XpcServiceAddress{serviceRunDirectory(), std::string(serviceName)};
}

void prepareXpcRunDirectory(const std::string& runDirectory) {
  if (runDirectory.empty() || runDirectory.front() != '/') {
    fail(XpcErrorCode::invalidArgument, "run directory \"" + runDirectory + "\" is not absolute");
  }
  if (::mkdir(runDirectory.c_str(), 0755) == 0) {
    // The creation mode passed through the umask; peers must be able to reach their sockets.
    if (::chmod(runDirectory.c_str(), 0755) != 0) {
      failWithErrno(XpcErrorCode::ioFailure, "chmod " + runDirectory, errno);
    }
  } else if (errno != EEXIST) {
    failWithErrno(XpcErrorCode::ioFailure, "mkdir " + runDirectory, errno);
  }
  // Needed after EEXIST above all, which says only that something has this name, perhaps a file or
  // a link.
  requirePrivateFolder(runDirectory, ::geteuid(), XpcErrorCode::runDirectoryUnsafe);
}

XpcInterface::XpcInterface(std::string name, std::vector<XpcMethod> methods)
    : name_(std::move(name)), methods_(std::move(methods)) {
  if (!isValidXpcName(name_)) fail(XpcErrorCode::invalidArgument, "interface name \"" + name_ + "\"");
  for (std::size_t index = 0; index < methods_.size(); ++index) {
    const XpcMethod& method = methods_[index];
    const std::string label = "method \"" + method.name + "\" of " + name_;
    if (!isValidXpcName(method.name)) fail(XpcErrorCode::invalidArgument, label + ": invalid name");
    // Names must be unique because method() returns the first match, so a second entry could never
    // be reached.
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (methods_[earlier].name == method.name) fail(XpcErrorCode::invalidArgument, label + ": appears twice");
    }
    for (const std::size_t cap : {method.maxRequestBytes, method.maxReplyBytes}) {
      // The upper bound is inclusive: a cap of exactly 67108864 bytes passes.
      if (cap == 0 || cap > kMaxXpcFrameBytes) fail(XpcErrorCode::invalidArgument, label + ": frame cap out of range");
    }
    if (method.maxRequestDescriptors > kMaxXpcFrameDescriptors ||
        method.maxReplyDescriptors > kMaxXpcFrameDescriptors) {
      fail(XpcErrorCode::invalidArgument, label + ": too many descriptors");
    }
    requireValidSchema(method.request);
    requireValidSchema(method.reply);
    // The two maxima may come from different methods: one with 100 bytes and 4 descriptors and one
    // with 900 bytes and none give 900 and 4.
    largestRequestBytes_ = std::max(largestRequestBytes_, method.maxRequestBytes);
    largestRequestDescriptors_ = std::max(largestRequestDescriptors_, method.maxRequestDescriptors);
  }
}

// The pointer leads into methods_, so it is good only while the interface lives; during a call the
// connection's shared_ptr sees to that.
const XpcMethod* XpcInterface::method(std::string_view name) const {
  for (const XpcMethod& method : methods_) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

// Held through a pointer because a mutex cannot move while a connection can. A null state means
// moved from; an empty socket means invalidated. The mutex guards the socket and nextId, and the
// two methods here expect the caller to hold it already.
struct XpcConnection::State {
  std::mutex mutex;
  UniqueFd socket;
  std::shared_ptr<const XpcInterface> interface;
  std::uint64_t nextId = 1;

  XpcReplyMessage awaitReply(const XpcMethod& method, std::uint64_t id, DispatchTime deadline, bool& keepConnection);
  [[noreturn]] void reportClosed(const XpcError& closed);
};

namespace {

// Returns only when the listener passes. Identity errors of either kind become serverUntrusted, so
// a client of connect handles them as XpcError.
void checkServer(int socket, const XpcServiceAddress& address, const XpcServerCheck& check) {
  if (const auto* broker = std::get_if<XpcRootBrokerCheck>(&check)) {
    try {
      requireRootBroker(socket, address.runDirectory, broker->installedDaemon, broker->manifest, broker->requirement);
    } catch (const CodeIdentityError& error) {
      fail(XpcErrorCode::serverUntrusted, error.what());
    }
    return;
  }
  // The variant has just two alternatives, and the broker's has returned by now.
  const uid_t owner = std::get<XpcServerOwnerCheck>(check).ownerUid;
  PeerCredentials peer;
  try {
    peer = socketPeerCredentials(socket);
  } catch (const ProcessIdentityError& error) {
    fail(XpcErrorCode::serverUntrusted, error.what());
  }
  if (peer.uid != owner) fail(XpcErrorCode::serverUntrusted, "the listener runs as uid " + std::to_string(peer.uid));
  requirePrivateFolder(address.runDirectory, owner, XpcErrorCode::serverUntrusted);
}

}  // namespace

XpcConnection XpcConnection::connect(const XpcServiceAddress& address, std::shared_ptr<const XpcInterface> interface,
                                     const XpcServerCheck& check) {
  if (!isValidXpcName(address.serviceName)) {
    fail(XpcErrorCode::invalidArgument, "service name \"" + address.serviceName + "\"");
  }
  if (!interface) fail(XpcErrorCode::invalidArgument, "no interface");
  const std::string path = address.socketPath();
  const sockaddr_un socketName = socketAddress(path);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) failWithErrno(XpcErrorCode::ioFailure, "socket", errno);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&socketName), sizeof socketName) != 0) {
    const int error = errno;
    // On a non-blocking Unix socket EAGAIN means a full backlog, and ECONNREFUSED usually a socket
    // file nobody listens on. These count as an absent service, as do a missing path and one this
    // user may not reach.
    const bool absent = error == ENOENT || error == ECONNREFUSED || error == ENOTDIR || error == EAGAIN ||
                        error == EACCES;
    failWithErrno(absent ? XpcErrorCode::serviceUnavailable : XpcErrorCode::ioFailure, "connect " + path, error);
  }
  // The socket is still a local here, so when the check throws no XpcConnection comes into being.
  checkServer(socket.get(), address, check);
  auto state = std::make_unique<State>();
  state->socket = std::move(socket);
  state->interface = std::move(interface);
  return XpcConnection(std::move(state));
}

XpcConnection::XpcConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
XpcConnection::XpcConnection(XpcConnection&&) noexcept = default;
XpcConnection& XpcConnection::operator=(XpcConnection&&) noexcept = default;
XpcConnection::~XpcConnection() = default;

// Tells only whether this side still holds a socket; a listener that hung up shows in peerGone.
// Waits while a call is running.
bool XpcConnection::valid() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->socket.valid();
}

bool XpcConnection::peerGone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  if (!state_->socket.valid()) return true;
  pollfd watched{state_->socket.get(), POLLRDHUP, 0};
  // POLLIN is not asked for, so a waiting reply alone does not count as gone. A failed poll gives
  // -1 and answers false.
  const int ready = ::poll(&watched, 1, 0);
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void XpcConnection::invalidate() {
  if (!state_) return;
  // A running call holds this mutex to its end, so invalidating waits for it and cannot cut it
  // short.
  std::lock_guard lock(state_->mutex);
  state_->socket.reset();
}

XpcReplyMessage XpcConnection::call(std::string_view methodName, const Json& record,
                                    std::span<const int> descriptors, std::chrono::nanoseconds timeout) {
  // Taken before the lock, so queueing counts: of a 5 s timeout, 2 s spent behind another caller
  // leave 3 s for the request and its reply.
  const DispatchTime deadline = DispatchClock::now() + timeout;
  if (!state_) fail(XpcErrorCode::connectionClosed, "the connection was moved away");
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (!state.socket) fail(XpcErrorCode::connectionClosed, "the connection was invalidated");
  // From here to the write, a refusal leaves the socket untouched, and the connection stays usable
  // after an unknown method or an oversized request.
  const XpcMethod* method = state.interface->method(methodName);
  if (method == nullptr) fail(XpcErrorCode::unknownMethod, "no method \"" + std::string(methodName) + "\"");
  if (descriptors.size() > method->maxRequestDescriptors) {
    fail(XpcErrorCode::tooManyDescriptors, std::to_string(descriptors.size()) + " descriptors for \"" +
                                               method->name + "\"");
  }
  // A request refused below for its size still uses up its id. Such gaps do no harm, since a
  // reply's id is only compared for equality.
  const std::uint64_t id = state.nextId++;
  const std::string body =
      canonicalText(Json{{"id", id}, {"method", method->name}, {"record", encodeXpcRecord(method->request, record)}});
  if (body.size() > method->maxRequestBytes) {
    fail(XpcErrorCode::frameTooLarge, "a request of " + std::to_string(body.size()) + " bytes to \"" +
                                          method->name + "\"");
  }
  try {
    writeFrame(state.socket.get(), body, descriptors, deadline);
  } catch (const XpcError& error) {
    // Does not return: it resets the socket and throws the listener's error or this one.
    if (error.code() == XpcErrorCode::connectionClosed) state.reportClosed(error);
    // Part of the frame may have left already, and the next request would be taken for the rest of
    // it.
    state.socket.reset();
    throw;
  }
  bool keepConnection = false;
  try {
    return state.awaitReply(*method, id, deadline, keepConnection);
  } catch (const XpcError&) {
    // Kept after a timeout, the socket could hand the late reply to request 7 to the caller
    // waiting for 8.
    if (!keepConnection) state.socket.reset();
    throw;
  }
}

// The listener may have said why it closed before it did: a refusal, most
// often. Reports that when it is waiting, else `closed`.
void XpcConnection::State::reportClosed(const XpcError& closed) {
  try {
    // A deadline of now leaves no time to wait for bytes still to come.
    FrameReader reader(socket.get(), DispatchClock::now(), 0, nullptr);
    std::array<std::uint8_t, 4> header{};
    reader.read(header, false);
    const std::uint32_t length = frameLength(header);
    if (length > 0 && length <= kMaxErrorFrameBytes) {
      std::string body(length, '\0');
      reader.read(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), false);
      const std::optional<ReplyEnvelope> envelope = parseReplyEnvelope(body);
      if (envelope && !envelope->reply) {
        // Reset before failing, because the catch below tells its two cases apart by the socket:
        // empty means the listener's own error, which goes on; still open means the reading
        // failed, and `closed` is thrown instead.
        socket.reset();
        fail(envelope->errorCode, "listener: " + envelope->errorReason);
      }
    }
  } catch (const XpcError&) {
    if (!socket) throw;
  }
  socket.reset();
  throw closed;
}

XpcReplyMessage XpcConnection::State::awaitReply(const XpcMethod& method, std::uint64_t id, DispatchTime deadline,
                                                 bool& keepConnection) {
  FrameReader reader(socket.get(), deadline, method.maxReplyDescriptors, nullptr);
  std::array<std::uint8_t, 4> header{};
  reader.read(header, false);
  const std::uint32_t length = frameLength(header);
  if (length == 0) fail(XpcErrorCode::malformedFrame, "an empty reply frame");
  // The larger limit applies because an error must get through even where a method's reply cap is
  // tiny. An ordinary reply between the two limits is refused after parsing.
  if (length > std::max(method.maxReplyBytes, kMaxErrorFrameBytes)) {
    fail(XpcErrorCode::frameTooLarge, "a reply of " + std::to_string(length) + " bytes to \"" + method.name + "\"");
  }
  std::string body(length, '\0');
  reader.read(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), false);
  std::optional<ReplyEnvelope> envelope = parseReplyEnvelope(body);
  // A missing id passes, as errors about the whole connection have none; an id that is present
  // must be this request's.
  if (!envelope || (envelope->id && *envelope->id != id)) {
    fail(XpcErrorCode::malformedFrame, "a reply frame not in its form");
  }
  if (!envelope->reply) {
    // Set before the throw, which is what takes control back to call. The connection survives only
    // an error that names this request and has a code that does not close it.
    keepConnection = envelope->id.has_value() && !closesConnection(envelope->errorCode);
    fail(envelope->errorCode, "listener: " + envelope->errorReason);
  }
  // Comes after the error branch, so an error reply is reported by its own code even if surplus
  // descriptors came with it.
  if (reader.overflowed() || reader.descriptorCount() > method.maxReplyDescriptors) {
    fail(XpcErrorCode::tooManyDescriptors, "more descriptors than a reply to \"" + method.name + "\" may carry");
  }
  if (body.size() > method.maxReplyBytes) {
    fail(XpcErrorCode::frameTooLarge, "a reply of " + std::to_string(length) + " bytes to \"" + method.name + "\"");
  }
  // A record that does not fit the schema throws with keepConnection still false, so the
  // connection is dropped although its frame was read whole.
  XpcRecord record = decodeXpcRecord(method.reply, *envelope->reply);
  return XpcReplyMessage{std::move(record), reader.takeDescriptors()};
}

}  // namespace morve

// The product's privileged services, in place of Mach services and XPC: one
// Unix stream socket per service name in the root-owned run directory. A
// client sends requests, each naming a method of the service's interface;
// every request gets exactly one reply. Both sides check everything that
// arrives: frame sizes before the body is read, records against their
// schemas (platform/xpc_record.h), descriptor counts, and, on the listener's
// side, that every frame comes from the very process the connection was
// accepted for.
//
// Frame: a 4-byte big-endian length, then that many bytes of one JSON
// record in canonical form (sorted keys), with any descriptors attached as
// SCM_RIGHTS:
//   request  {"id":<1..2^53-1>,"method":"<name>","record":{...}}
//   reply    {"id":<id>,"reply":{...}}
//   error    {"error":{"code":"<XpcErrorCode name>","reason":"..."},"id":<id>}
// An error without "id" concerns the whole connection, which the listener
// then closes. Because keys are sorted, a request always begins
// {"id":N,"method":"name", so the listener knows the method, and checks the
// frame against the method's cap, before it reads the rest of the body.
//
// Listener sockets pass credentials (SO_PASSCRED) on every frame. The
// isolated descriptor relay treats credentials as a protocol violation, so a
// descriptor meant for the relay never travels on a service connection: it
// goes to the relay on a socket of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/codeid.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve {

// The JSON of one frame may not be larger, whatever a method allows.
inline constexpr std::size_t kMaxXpcFrameBytes = 64 * 1024 * 1024;
// Descriptors one frame may carry, whatever a method allows.
inline constexpr std::size_t kMaxXpcFrameDescriptors = 16;

// 1 to 64 letters, digits, ".", "_" and "-", not beginning with ".":
// "Quenlow.Slot0.SourceXPC". Method names follow the same rule.
bool isValidXpcName(std::string_view name);

// Where a service listens: the socket named after the service in a run
// directory (an absolute path).
struct XpcServiceAddress {
  std::string runDirectory;
  std::string serviceName;

  // runDirectory + "/" + serviceName.
  std::string socketPath() const;

  bool operator==(const XpcServiceAddress&) const = default;
};

// The service in the system's run directory, serviceRunDirectory().
XpcServiceAddress systemServiceAddress(std::string_view serviceName);

// The listener's side of the run directory: creates it when missing (mode
// 0755, the parent must exist), then requires a real folder (not a link)
// owned by the effective user, root for the broker, and not writable by
// group or others; runDirectoryUnsafe otherwise. An existing folder is
// checked, never changed.
void prepareXpcRunDirectory(const std::string& runDirectory);

// One method of an interface: its request and reply schemas and the caps on
// its frames (JSON bytes, without the 4-byte length) and descriptors.
struct XpcMethod {
  std::string name;
  XpcRecordSchema request;
  XpcRecordSchema reply;
  std::size_t maxRequestBytes = 0;
  std::size_t maxReplyBytes = 0;
  std::size_t maxRequestDescriptors = 0;
  std::size_t maxReplyDescriptors = 0;
};

// The methods of one service, shared by its listener and its clients.
class XpcInterface {
 public:
  // Throws XpcError(invalidArgument) for an invalid or repeated method name,
  // an unusable schema, a cap of 0 or above kMaxXpcFrameBytes, or more
  // descriptors than kMaxXpcFrameDescriptors.
  XpcInterface(std::string name, std::vector<XpcMethod> methods);

  const std::string& name() const { return name_; }
  const std::vector<XpcMethod>& methods() const { return methods_; }
  // Nothing for a method the interface does not have.
  const XpcMethod* method(std::string_view name) const;

  // The largest request and descriptor count of any method: what a listener
  // may read before it knows the method.
  std::size_t largestRequestBytes() const { return largestRequestBytes_; }
  std::size_t largestRequestDescriptors() const { return largestRequestDescriptors_; }

 private:
  std::string name_;
  std::vector<XpcMethod> methods_;
  std::size_t largestRequestBytes_ = 0;
  std::size_t largestRequestDescriptors_ = 0;
};

// What the listener knows of a connected process. The process is pinned by
// its start time and a pidfd when it connects (and, where the kernel offers
// SO_PEERPIDFD, proven to be the process that connected); every frame must
// carry its pid and real uid in SCM_CREDENTIALS.
struct XpcPeer {
  Uuid connectionID;  // fresh and random for each accepted connection
  pid_t pid = 0;
  std::uint64_t startTicks = 0;
  uid_t effectiveUid = 0;  // SO_PEERCRED: the effective ids when it connected
  gid_t effectiveGid = 0;
  uid_t realUid = 0;       // /proc/<pid>/status when it was accepted
  gid_t realGid = 0;
  std::optional<std::uint32_t> auditSession;  // nothing for "no session" (4294967295)
};

struct XpcAcceptance {
  bool accepted = false;
  std::string reason;  // why a connection was refused; for the listener's own use

  static XpcAcceptance accept() { return {true, {}}; }
  static XpcAcceptance refuse(std::string reason) { return {false, std::move(reason)}; }
};

// Decides whether a listener takes a connection. Runs once per connection,
// before any of its requests is read, off the listener's accepting thread.
// An exception counts as a refusal. The listener itself refuses pids 0 and 1
// (a peer in another pid namespace, or init) before asking.
using XpcAcceptancePolicy = std::function<XpcAcceptance(const XpcPeer&, const PinnedProcess&)>;

// A peer must run this installed program, checked live through codeid.
struct XpcCodeRequirement {
  std::string installedProgram;
  VerifiedCodeManifest manifest;
  CodeRequirement requirement;
};

// The usual rules, checked in this order, the cheap ones first: only a peer
// that passes its user and session checks costs the hashing of a program.
// The broker's services keep the defaults and name the expected program.
struct XpcPeerRules {
  bool refuseRootEffectiveUser = true;
  bool requireAuditSession = true;  // a session id greater than 0
  std::optional<uid_t> requiredEffectiveUid;
  // Also refuses a process that runs code of someone else's choosing inside
  // the expected program: one started with LD_PRELOAD or LD_AUDIT, or one
  // that mapped code from a file someone other than root could write.
  std::optional<XpcCodeRequirement> code;
};

XpcAcceptance checkXpcPeer(const XpcPeerRules& rules, const XpcPeer& peer, const PinnedProcess& process);
// The rules without `code`: what the peer's facts alone decide.
XpcAcceptance checkXpcPeerFacts(const XpcPeerRules& rules, const XpcPeer& peer);
XpcAcceptancePolicy xpcPeerRulesPolicy(XpcPeerRules rules);

// One request as its handler receives it.
struct XpcRequest {
  std::string method;
  XpcRecord record;
  std::vector<UniqueFd> descriptors;  // close-on-exec, at most the method's cap
  std::shared_ptr<const XpcPeer> peer;
};

// The one reply a request gets. Copies share the reply: whichever sends
// first answers, any later send is refused. When the last copy goes without
// a reply, the client gets the error replyDropped (handlerFailed when the
// handler threw), so no request waits for ever. Safe to use from any thread;
// the frame is written on the connection's queue, so a slow client never
// holds up the caller.
class XpcReply {
 public:
  // Checks the record against the method's reply schema, the frame against
  // its cap and the descriptors against their count, then sends. Throws
  // replyAlreadySent, malformedRecord, frameTooLarge or tooManyDescriptors;
  // after a refusal other than replyAlreadySent the reply is still owed.
  void send(const Json& record, std::vector<UniqueFd> descriptors = {});
  bool sent() const;

 private:
  friend class XpcListener;
  struct State;
  explicit XpcReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Runs on the connection's serial queue, one request at a time in the order
// they came. A handler that needs the slot's state queue hands the request
// and its reply over to it.
using XpcHandler = std::function<void(XpcRequest request, XpcReply reply)>;

struct XpcListenerConfiguration {
  XpcServiceAddress address;
  std::shared_ptr<const XpcInterface> interface;
  // One handler for every method of the interface, and no other.
  std::map<std::string, XpcHandler> handlers;
  XpcAcceptancePolicy acceptance;
  // Called on the connection's queue once an accepted connection has ended,
  // unless the listener has stopped by then.
  std::function<void(const XpcPeer&)> connectionClosed;
  // Connections at once, in all and per user (the peer's effective uid),
  // counted from accept, before the acceptance policy runs.
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerUser = 8;
  // How long a request frame may take from its first byte to its last; a
  // peer that stalls in the middle of one loses its connection. Between
  // frames a connection may stay silent as long as it likes.
  std::chrono::milliseconds frameWithin{30'000};
  // Requests of one connection waiting for their replies; reading pauses
  // beyond it.
  std::size_t maxOutstandingRequests = 16;
  // How long a reply frame may take to leave before its connection is given up.
  std::chrono::milliseconds replyWriteTimeout{10'000};
};

// A live service on the platform's socket server (socket_listener.h). Each
// connection gets a reading thread and a serial queue for its handlers and
// frames.
class XpcListener {
 public:
  // Prepares the run directory, binds the service's socket (mode 0666: who
  // may talk is the acceptance policy's decision) replacing only a stale
  // socket, and starts accepting. Throws serviceInUse when another listener
  // answers there.
  static std::unique_ptr<XpcListener> start(XpcListenerConfiguration configuration);

  // Stops: see stop().
  ~XpcListener();
  XpcListener(const XpcListener&) = delete;
  XpcListener& operator=(const XpcListener&) = delete;

  // Stops accepting, waits for the handlers already running, stops reading
  // every connection, waits for the reading threads, closes the connections
  // once the replies already sent have left, and removes the socket. After it
  // no handler and no connectionClosed runs, and replies still owed go
  // nowhere. A handler may stop its own listener.
  void stop();

  const XpcServiceAddress& address() const;

 private:
  struct Shared;
  explicit XpcListener(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// How a client checks the listener before it sends anything.
//
// The root broker: the peer runs as uid 0, the run directory is a root-owned
// folder closed to others' writes, and the installed daemon file passes its
// static code check (codeid's requireRootBroker).
struct XpcRootBrokerCheck {
  std::string installedDaemon;
  VerifiedCodeManifest manifest;
  CodeRequirement requirement;
};

// A listener of a named user, for services that are not the root broker and
// for tests: the peer runs as `ownerUid`, and the run directory is a real
// folder owned by `ownerUid`, not writable by group or others.
struct XpcServerOwnerCheck {
  uid_t ownerUid = 0;
};

using XpcServerCheck = std::variant<XpcRootBrokerCheck, XpcServerOwnerCheck>;

struct XpcReplyMessage {
  XpcRecord record;
  std::vector<UniqueFd> descriptors;  // close-on-exec
};

// A client's connection to one service. Calls are made one at a time
// (concurrent callers wait for each other). A call whose deadline passes, or
// that meets an error after which the listener closes the connection,
// invalidates the connection: a late reply has no one left to take it.
class XpcConnection {
 public:
  // Connects and checks the listener. serviceUnavailable when nothing
  // listens, serverUntrusted when the check fails.
  static XpcConnection connect(const XpcServiceAddress& address, std::shared_ptr<const XpcInterface> interface,
                               const XpcServerCheck& check);

  XpcConnection(XpcConnection&&) noexcept;
  XpcConnection& operator=(XpcConnection&&) noexcept;
  ~XpcConnection();

  // Sends one request with copies of `descriptors` and waits for its reply
  // until `timeout` has passed from the call's start (CLOCK_MONOTONIC).
  // Throws XpcError: the listener's error replies by their codes, timeout,
  // connectionClosed, and malformedRecord, frameTooLarge or
  // tooManyDescriptors for a request or reply out of bounds.
  XpcReplyMessage call(std::string_view method, const Json& record, std::span<const int> descriptors,
                       std::chrono::nanoseconds timeout);

  // Closes the connection; later calls throw connectionClosed.
  void invalidate();
  bool valid() const;
  // True once the listener has closed its end (or the connection is no
  // longer valid), without waiting and without reading anything.
  bool peerGone() const;

 private:
  struct State;
  explicit XpcConnection(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace morve

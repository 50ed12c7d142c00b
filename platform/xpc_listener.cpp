/*
 * Serves requests over a local stream socket: it admits a connecting process, reads its framed
 * requests, runs their handlers and writes the replies. The listener's thread for a connection
 * goes through Shared::serve, which checks the peer and then loops over serveOneRequest, while
 * dispatch moves the decoded requests to the connection's serial queue. Handlers and frame writes
 * share that queue, so they take turns. A request holds one of the connection's limited places
 * until it is answered, which holds back a client that sends faster than it is served.
 * Shared::stop relies on HandlerGate and the queues to end handlers first, then reading, then the
 * sockets.
 */
#include "platform/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/process_code.h"
#include "platform/socket_listener.h"
#include "platform/xpc_wire.h"

// Linux 6.5 and later: a pidfd of the process that connected, bound to it
// and not to its pid.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace morve {

using namespace xpc_wire;

namespace {

const Logger& xpcLog() {
  static const Logger log{"morve.platform", "xpc"};
  return log;
}

// The pid a pidfd stands for, from its fdinfo; -1 once the process has ended.
std::optional<pid_t> pidOfPidfd(int pidfd) {
  // The kernel describes a pidfd as lines of name and value, so "Pid:\t1234" yields 1234. An
  // fdinfo that cannot be read or has no such line yields nothing, which compares unequal to every
  // pid in the caller.
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[4096];
  ssize_t count;
  do {
    count = ::read(file.get(), buffer, sizeof buffer - 1);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(count));
  const std::size_t line = text.starts_with("Pid:") ? 0 : text.find("\nPid:");
  if (line == std::string_view::npos) return std::nullopt;
  // The label takes 4 characters at the very start of the text and 5 where the match includes the
  // newline before it.
  std::string_view value = text.substr(line + (line == 0 ? 4 : 5));
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
  // The number must run to a newline or to the end of the text, so "12x" is refused instead of
  // being read as 12.
  if (error != std::errc() || (end != value.data() + value.size() && *end != '\n')) return std::nullopt;
  return pid;
}

// Where the kernel offers SO_PEERPIDFD, proves that the pinned process is the
// one that connected, not a later owner of its pid.
void requireConnectingProcess(int socket, const PinnedProcess& process) {
  // A pid can pass to a new process between the connect and the pin. The pidfd still stands for
  // the one that connected and reports -1 once that has ended, so the comparison below fails in
  // that case.
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
    if (errno == ENOPROTOOPT) return;  // older kernel: the pin by start time stands alone
    failWithErrno(XpcErrorCode::peerRefused, "getsockopt SO_PEERPIDFD", errno);
  }
  // The kernel opened this descriptor for the caller, so it is owned from here on and closed on
  // the refusing path too.
  const UniqueFd connecting(pidfd);
  if (pidOfPidfd(connecting.get()) != process.pid()) {
    fail(XpcErrorCode::peerRefused, "the process that connected is gone");
  }
}

struct AcceptedPeer {
  PinnedProcess process;
  std::shared_ptr<const XpcPeer> peer;
};

// The order matters. The pid is pinned first, the pin is tied to the connection next, and only
// then are facts read by pid. Each requireRunning after such reads shows that the pid had not
// changed hands while they were made. Every refusal leaves as an exception.
AcceptedPeer acceptPeer(int socket, const XpcAcceptancePolicy& acceptance) {
  const PeerCredentials credentials = socketPeerCredentials(socket);
  // Pid 0 is what the kernel reports for a peer whose pid has no meaning in this pid namespace,
  // and 1 is the init process; neither is taken as a client.
  if (credentials.pid <= 1) fail(XpcErrorCode::peerRefused, "pid " + std::to_string(credentials.pid));
  PinnedProcess process = PinnedProcess::pin(credentials.pid);
  requireConnectingProcess(socket, process);
  const ProcessUsers users = processUsers(process.pid());
  const std::optional<std::uint32_t> session = auditSession(process.pid());
  process.requireRunning();
  auto peer = std::make_shared<const XpcPeer>(XpcPeer{.connectionID = Uuid::random(),
                                                      .pid = process.pid(),
                                                      .startTicks = process.startTicks(),
                                                      .effectiveUid = credentials.uid,
                                                      .effectiveGid = credentials.gid,
                                                      .realUid = users.realUid,
                                                      .realGid = users.realGid,
                                                      .auditSession = session});
  // The policy may look at the process by its pid as well, so the pin is checked again once it has
  // decided.
  const XpcAcceptance decision = acceptance(*peer, process);
  if (!decision.accepted) fail(XpcErrorCode::peerRefused, decision.reason);
  process.requireRunning();
  return AcceptedPeer{std::move(process), std::move(peer)};
}

// The kernel stamps every chunk with the sender's pid and real ids; all of
// them must be those of the accepted process.
FrameReader::ChunkCheck credentialsCheck(const XpcPeer& peer) {
  // The lambda keeps a reference, so the peer must outlive the reader that holds this check. The
  // comparison uses the real ids, since the effective ids taken at connect time differ for a
  // set-user-ID program: with real uid 1000 and effective uid 0, its chunks are stamped 1000.
  return [&peer](const ReceivedMessage& message) {
    const std::optional<PeerCredentials>& sender = message.credentials;
    if (!sender) fail(XpcErrorCode::credentialsMismatch, "a frame came without credentials");
    if (sender->pid != peer.pid || sender->uid != peer.realUid || sender->gid != peer.realGid) {
      fail(XpcErrorCode::credentialsMismatch, "a frame came from pid " + std::to_string(sender->pid) + " uid " +
                                                  std::to_string(sender->uid) + ", not from the accepted process");
    }
  };
}

// Handlers and the end-of-connection callback pass through the gate, so
// that none of them runs once the listener has stopped.
class HandlerGate {
 public:
  // Runs `work` unless the gate is closed.
  template <typename Work>
  void run(Work&& work) {
    {
      // The check and the count share one lock, so close() sees this work either as counted or as
      // turned away, never in between.
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ++running_;
    }
    // The thread remembers which gate it is inside, and the earlier value is put back on leaving,
    // so work of one listener may run inside that of another.
    const HandlerGate* const outer = std::exchange(tRunningGate, this);
    struct Leave {
      HandlerGate& gate;
      const HandlerGate* outer;
      // A destructor does the leaving, so work that throws is counted out as well; otherwise
      // close() would wait for it forever.
      ~Leave() {
        tRunningGate = outer;
        std::lock_guard lock(gate.mutex_);
        --gate.running_;
        gate.idle_.notify_all();
      }
    } leave{*this, outer};
    work();
  }

  // Closes the gate and waits for the work already inside, except the
  // caller's own when a handler stops its listener.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // With two handlers running and one of them calling close(), running_ is 2 and own is 1, so
    // the wait ends when the other handler leaves. A thread outside the gate waits for 0.
    const std::size_t own = tRunningGate == this ? 1 : 0;
    idle_.wait(lock, [&] { return running_ == own; });
  }

 private:
  static thread_local const HandlerGate* tRunningGate;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

thread_local const HandlerGate* HandlerGate::tRunningGate = nullptr;

// Built once by XpcListener::start and const from then on, so reading threads and queues share it
// without a lock. Every connection keeps it alive, and with it the interface whose methods are
// held by reference elsewhere.
struct ServiceSetup {
  std::shared_ptr<HandlerGate> gate;
  std::shared_ptr<const XpcInterface> interface;
  std::map<std::string, XpcHandler> handlers;
  XpcAcceptancePolicy acceptance;
  std::function<void(const XpcPeer&)> connectionClosed;
  std::size_t maxOutstandingRequests = 0;
  std::chrono::milliseconds replyWriteTimeout{};
  std::chrono::milliseconds frameWithin{};
  std::string serviceName;
};

// A socket of its own for the connection, which may outlive the listener's
// serving of it while the replies already owed leave.
UniqueFd ownSocket(int socket) {
  UniqueFd own(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  if (!own) failWithErrno(XpcErrorCode::ioFailure, "dup", errno);
  return own;
}

// One accepted socket. Its frames are written only on its queue; its
// reading thread lives in the listener.
struct Connection : std::enable_shared_from_this<Connection> {
  // Members are initialised in the order they are declared, so setup is already filled when the
  // queue takes its name from it. The parameter has been moved from by then.
  Connection(std::shared_ptr<const ServiceSetup> service, int connected)
      : setup(std::move(service)),
        socket(ownSocket(connected)),
        queue(SerialQueue::create("xpc." + setup->serviceName)) {}

  const std::shared_ptr<const ServiceSetup> setup;
  const UniqueFd socket;
  const std::shared_ptr<SerialQueue> queue;

  std::mutex mutex;
  std::condition_variable changed;
  // A place is taken before the frame is read, so the request being read counts too. With a limit
  // of 2, one request may wait for its reply while another is read; reading then pauses until a
  // place is given back.
  std::size_t outstanding = 0;  // requests handed to handlers and not yet answered
  bool readingStopped = false;
  bool closing = false;

  bool isClosing() {
    std::lock_guard lock(mutex);
    return closing;
  }

  // Wakes the reading thread (its recvmsg returns the end); frames already
  // queued still leave.
  void stopReading() {
    std::lock_guard lock(mutex);
    // The flag and the shutdown cover two different waits: the flag ends a wait in reserveRequest,
    // the shutdown ends a blocked read.
    readingStopped = true;
    ::shutdown(socket.get(), SHUT_RD);
    changed.notify_all();
  }

  // Stops reading and fails every later write.
  void close() {
    std::lock_guard lock(mutex);
    readingStopped = true;
    closing = true;
    ::shutdown(socket.get(), SHUT_RDWR);
    changed.notify_all();
  }

  // Waits for a free place among the outstanding requests and takes it;
  // false once reading has stopped.
  bool reserveRequest() {
    std::unique_lock lock(mutex);
    // While no place is free the thread does not read, so further requests stay in the socket
    // buffer and the client is slowed down. The wait also ends when reading stops, and that is
    // tested first, so no place is taken then.
    changed.wait(lock, [&] { return readingStopped || outstanding < setup->maxOutstandingRequests; });
    if (readingStopped) return false;
    ++outstanding;
    return true;
  }

  void requestAnswered() {
    std::lock_guard lock(mutex);
    --outstanding;
    changed.notify_all();
  }

  // Queues one frame behind whatever the queue already holds. The block keeps both the connection
  // and the frame's descriptors alive until it has run. answersRequest tells whether this frame
  // gives back a request's place, which happens even when the write is skipped or fails with an
  // XpcError, as reserveRequest could otherwise wait for good.
  void postFrame(std::string body, std::vector<UniqueFd> descriptors, bool answersRequest) {
    struct Frame {
      std::string body;
      std::vector<UniqueFd> descriptors;
    };
    auto frame = std::make_shared<Frame>(Frame{std::move(body), std::move(descriptors)});
    queue->async([self = shared_from_this(), frame, answersRequest] {
      // isClosing drops the lock before the write begins, so stopReading and close can still act
      // while a write is blocked.
      if (!self->isClosing()) {
        std::vector<int> raw;
        for (const UniqueFd& descriptor : frame->descriptors) raw.push_back(descriptor.get());
        try {
          // The deadline starts when the block runs, not when the frame was posted, so a reply
          // does not lose its time waiting behind others.
          writeFrame(self->socket.get(), frame->body, raw, DispatchClock::now() + self->setup->replyWriteTimeout);
        } catch (const XpcError& error) {
          // A client that does not take its replies loses its connection.
          xpcLog().write(error.code() == XpcErrorCode::timeout ? LogLevel::notice : LogLevel::debug,
                         std::string("closing a connection of ") + self->setup->serviceName + ": " + error.what());
          self->close();
        }
      }
      if (answersRequest) self->requestAnswered();
    });
  }

  void postError(std::optional<std::uint64_t> id, XpcErrorCode code, std::string_view reason) {
    postFrame(errorBody(id, code, reason), {}, false);
  }

  // Sends the error, then closes once it has left.
  void postFatalError(std::optional<std::uint64_t> id, XpcErrorCode code, std::string_view reason) {
    postError(id, code, reason);
    // This block is queued behind the error's own, so the socket is shut down only after that
    // write has been tried.
    queue->async([self = shared_from_this()] { self->close(); });
  }
};

// One of the connection's places for a request awaiting its reply, taken
// before the request is read and given back unless handed over to the
// request's reply (or error reply).
class RequestSlot {
 public:
  explicit RequestSlot(Connection& connection) : connection_(connection), reserved_(connection.reserveRequest()) {}
  ~RequestSlot() {
    if (reserved_) connection_.requestAnswered();
  }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

  bool reserved() const { return reserved_; }
  // After this call the reply, or the error frame sent in its place, gives the place back. Leaving
  // it out would count the same request down twice.
  void handOver() { reserved_ = false; }

 private:
  Connection& connection_;
  bool reserved_;
};

// The frame's chunks named the pinned pid; the pinned process still running
// now, it is the one that sent them.
void requireSender(const PinnedProcess& process) {
  // The identity error is turned into an XpcError because serveOneRequest catches that type there,
  // reports it to the client and ends the connection.
  try {
    process.requireRunning();
  } catch (const ProcessIdentityError& error) {
    fail(XpcErrorCode::credentialsMismatch, error.what());
  }
}

// The request of a whole frame, or the XpcError its sender gets instead.
XpcRequest decodeRequest(RequestFrame& frame, FrameReader& reader, const std::shared_ptr<const XpcPeer>& peer) {
  const XpcMethod& method = *frame.method;
  // The reader was opened with the largest limit of the whole interface, since the method is not
  // known until the head is read. The method's own, possibly smaller limit is applied here, before
  // the body is decoded.
  if (reader.overflowed() || reader.descriptorCount() > method.maxRequestDescriptors) {
    fail(XpcErrorCode::tooManyDescriptors,
         "\"" + method.name + "\" takes at most " + std::to_string(method.maxRequestDescriptors) + " descriptors");
  }
  const std::optional<Json> wire = requestRecord(frame.body, frame.head);
  if (!wire) fail(XpcErrorCode::malformedFrame, "the request's envelope is not in its form");
  XpcRecord record = decodeXpcRecord(method.request, *wire);
  return XpcRequest{method.name, std::move(record), reader.takeDescriptors(), peer};
}

}  // namespace

// The shared core of an XpcReply. It sees to it that a request gets at most one answer: send, a
// failing handler and the destructor all go through the same flag under the same mutex. When the
// last holder lets go without an answer, the destructor sends replyDropped.
struct XpcReply::State {
  // The parameter named answered is the method being answered; it has nothing to do with the flag
  // of that name below.
  State(std::shared_ptr<Connection> owner, const XpcMethod& answered, std::uint64_t request)
      : connection(std::move(owner)), method(answered), id(request) {}

  ~State() {
    // An exception that leaves a destructor ends the program, so everything is swallowed here.
    try {
      answerWithError(XpcErrorCode::replyDropped, "the handler ended without a reply");
    } catch (...) {
      // Nothing can be reported from here; the client's deadline ends its wait.
    }
  }

  // False when a reply had been sent already.
  bool answerWithError(XpcErrorCode code, std::string_view reason) {
    std::lock_guard lock(mutex);
    if (answered) return false;
    answered = true;
    connection->postError(id, code, reason);
    // The place is given back as soon as the error is queued, whereas send leaves that to the
    // queued frame, after its write.
    connection->requestAnswered();
    return true;
  }

  const std::shared_ptr<Connection> connection;
  const XpcMethod& method;  // of the interface the connection keeps alive
  const std::uint64_t id;
  std::mutex mutex;
  bool answered = false;
};

// Everything that can be refused is checked before the flag is set. A reply with too many
// descriptors or too large a body therefore throws and leaves the request open, so the handler may
// send another one, or let the exception out and have dispatch answer handlerFailed.
void XpcReply::send(const Json& record, std::vector<UniqueFd> descriptors) {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.answered) fail(XpcErrorCode::replyAlreadySent, "request " + std::to_string(state.id) + " has its reply");
  if (descriptors.size() > state.method.maxReplyDescriptors) {
    fail(XpcErrorCode::tooManyDescriptors, std::to_string(descriptors.size()) + " descriptors for a reply to \"" +
                                               state.method.name + "\"");
  }
  // The size limit applies to the whole envelope, id included, and not to the record alone.
  std::string body = canonicalText(Json{{"id", state.id}, {"reply", encodeXpcRecord(state.method.reply, record)}});
  if (body.size() > state.method.maxReplyBytes) {
    fail(XpcErrorCode::frameTooLarge, "a reply of " + std::to_string(body.size()) + " bytes to \"" +
                                          state.method.name + "\"");
  }
  state.answered = true;
  state.connection->postFrame(std::move(body), std::move(descriptors), true);
}

bool XpcReply::sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// The state behind an XpcListener. The mutex guards only the connection list and the stopped flag;
// it is not held while a connection is served or while stop() waits, since the threads waited for
// need it to leave serve.
struct XpcListener::Shared {
  std::shared_ptr<const ServiceSetup> setup;
  XpcServiceAddress address;
  std::unique_ptr<SocketListener> listener;

  std::mutex mutex;
  // The connections being read, so that stop() can end their reading.
  std::list<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  void serve(const SocketConnection& accepted);
  void serve(const std::shared_ptr<Connection>& connection);
  bool serveOneRequest(const std::shared_ptr<Connection>& connection, const AcceptedPeer& accepted);
  void dispatch(const std::shared_ptr<Connection>& connection, const XpcMethod& method, std::uint64_t id,
                XpcRequest request);
  void stop();
};

void XpcListener::Shared::serve(const SocketConnection& accepted) {
  auto connection = std::make_shared<Connection>(setup, accepted.socket);
  std::list<std::shared_ptr<Connection>>::iterator entry;
  {
    std::lock_guard lock(mutex);
    // stop() sets the flag before it takes the list, so a connection arriving late is either in
    // the list it takes or turned away here.
    if (stopped) return;
    entry = connections.insert(connections.end(), connection);
  }
  serve(connection);
  std::lock_guard lock(mutex);
  // Once stopped, stop() may have moved the nodes into its own list and be walking it, so the
  // entry is left alone.
  if (!stopped) connections.erase(entry);
}

void XpcListener::Shared::serve(const std::shared_ptr<Connection>& connection) {
  std::optional<AcceptedPeer> accepted;
  try {
    // Whatever goes wrong here counts as a refusal, an exception from the policy included. The
    // connectionClosed callback is not called for such a peer, since it was never accepted.
    accepted.emplace(acceptPeer(connection->socket.get(), setup->acceptance));
  } catch (const std::exception&) {
    // A refused peer learns only that it was refused.
    connection->postFatalError(std::nullopt, XpcErrorCode::peerRefused, "the service refused this connection");
    return;
  }
  try {
    while (serveOneRequest(connection, *accepted)) {
    }
  } catch (const std::exception& error) {
    xpcLog().error("reading a connection to " + setup->serviceName + ": " + error.what());
    connection->close();
  }
  if (setup->connectionClosed) {
    // Going through the queue places the callback behind the handlers of requests already
    // dispatched. The gate drops it if the listener has stopped by then.
    connection->queue->async([setup = setup, peer = accepted->peer] {
      setup->gate->run([&] { setup->connectionClosed(*peer); });
    });
  }
}

// Reads and answers or hands over one request; false when the connection has ended.
bool XpcListener::Shared::serveOneRequest(const std::shared_ptr<Connection>& connection,
                                          const AcceptedPeer& accepted) {
  RequestSlot slot(*connection);
  if (!slot.reserved()) return false;
  FrameReader reader(connection->socket.get(), std::nullopt, setup->interface->largestRequestDescriptors(),
                     credentialsCheck(*accepted.peer));
  // Declared outside the try, so that the error frame can name the request if the read got as far
  // as its id.
  std::optional<std::uint64_t> id;
  std::optional<RequestFrame> frame;
  try {
    frame = readRequestFrame(reader, *setup->interface, setup->frameWithin, id);
    if (frame) requireSender(accepted.process);
  } catch (const XpcError& error) {
    if (error.code() == XpcErrorCode::timeout) {
      xpcLog().notice("closing a connection of " + setup->serviceName + " from pid " +
                      std::to_string(accepted.peer->pid) + ": " + error.what());
    }
    // Failures while a frame is being read end the connection. No error is posted when the other
    // side has closed, as nobody is left to read it.
    if (error.code() != XpcErrorCode::connectionClosed) connection->postFatalError(id, error.code(), error.what());
    return false;
  }
  if (!frame) return false;
  std::optional<XpcRequest> request;
  try {
    request = decodeRequest(*frame, reader, accepted.peer);
  } catch (const XpcError& error) {
    // This frame was read whole, so the next request can still be read and only this one is
    // refused. The error frame carries the place with it.
    connection->postFrame(errorBody(frame->head.id, error.code(), error.what()), {}, true);
    slot.handOver();
    return true;
  }
  dispatch(connection, *frame->method, frame->head.id, std::move(*request));
  slot.handOver();
  return true;
}

void XpcListener::Shared::dispatch(const std::shared_ptr<Connection>& connection, const XpcMethod& method,
                                   std::uint64_t id, XpcRequest request) {
  struct Pending {
    XpcRequest request;
    XpcReply reply;
  };
  auto pending = std::make_shared<Pending>(
      Pending{std::move(request), XpcReply(std::make_shared<XpcReply::State>(connection, method, id))});
  connection->queue->async([setup = setup, connection, pending] {
    // The reply is moved into the block so that it goes away when the block ends, unless the
    // handler kept a copy to answer later. A closed gate skips the handler, and the reply's
    // destructor then answers replyDropped.
    XpcReply reply = std::move(pending->reply);
    if (connection->isClosing()) return;  // the reply goes unsent with the connection
    setup->gate->run([&] {
      try {
        // The handler is looked up before the request is moved into the call, as the language
        // evaluates the called expression before its arguments. The method name may be gone from
        // the request afterwards, so the log line below takes it from the reply.
        setup->handlers.at(pending->request.method)(std::move(pending->request), reply);
      } catch (const std::exception& error) {
        xpcLog().error("handler of \"" + reply.state_->method.name + "\" on " + setup->serviceName +
                       " failed: " + error.what());
        // The client gets a fixed text while the details stay in the log. Nothing is sent if the
        // handler had already replied before it failed.
        reply.state_->answerWithError(XpcErrorCode::handlerFailed, "the handler failed");
      }
    });
  });
}

// The steps depend on their order: no new connections, no new handlers, no more reading, and only
// then the closing of sockets. It may be called from a handler, whose own run the gate does not
// wait for. Later calls return at once, without waiting for the first.
void XpcListener::Shared::stop() {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
  }
  listener->stopAccepting();
  setup->gate->close();
  std::list<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex);
    all.swap(connections);
  }
  for (const std::shared_ptr<Connection>& connection : all) connection->stopReading();
  // Reading was stopped above, so threads blocked on a quiet client or on a free place have been
  // woken before the listener is stopped.
  listener->stop();
  for (const std::shared_ptr<Connection>& connection : all) {
    // Replies sent before the stop leave first.
    connection->queue->async([connection] { connection->close(); });
  }
  listener->removeSocketFile();
}

// Judges only the facts recorded at accept time and touches no process, so the same input gives
// the same answer. Rules that are switched off are skipped; the first one broken gives the reason.
XpcAcceptance checkXpcPeerFacts(const XpcPeerRules& rules, const XpcPeer& peer) {
  if (rules.refuseRootEffectiveUser && peer.effectiveUid == 0) return XpcAcceptance::refuse("the peer runs as root");
  if (rules.requiredEffectiveUid && peer.effectiveUid != *rules.requiredEffectiveUid) {
    return XpcAcceptance::refuse("the peer runs as uid " + std::to_string(peer.effectiveUid));
  }
  // A session id of 0 is treated like a missing one.
  if (rules.requireAuditSession && (!peer.auditSession || *peer.auditSession == 0)) {
    return XpcAcceptance::refuse("the peer has no audit session");
  }
  return XpcAcceptance::accept();
}

XpcAcceptance checkXpcPeer(const XpcPeerRules& rules, const XpcPeer& peer, const PinnedProcess& process) {
  if (XpcAcceptance facts = checkXpcPeerFacts(rules, peer); !facts.accepted) return facts;
  if (rules.code) {
    try {
      if (const std::optional<std::string> variable = injectedLoaderVariable(process.pid())) {
        return XpcAcceptance::refuse("the peer was started with " + *variable);
      }
      if (const std::optional<std::string> foreign = codeOutsideRootsFiles(process.pid())) {
        return XpcAcceptance::refuse("the peer runs code others could change: " + *foreign);
      }
      // The two checks above went by pid, so the pin is tested once more before their results and
      // the code identity count for this process.
      process.requireRunning();
      requireLiveCodeIdentity(process, rules.code->installedProgram, rules.code->manifest, rules.code->requirement);
    } catch (const CodeIdentityError& error) {
      return XpcAcceptance::refuse(error.what());
    } catch (const ProcessIdentityError& error) {
      return XpcAcceptance::refuse(error.what());
    }
  }
  return XpcAcceptance::accept();
}

XpcAcceptancePolicy xpcPeerRulesPolicy(XpcPeerRules rules) {
  return [rules = std::move(rules)](const XpcPeer& peer, const PinnedProcess& process) {
    return checkXpcPeer(rules, peer, process);
  };
}
std::unique_ptr<XpcListener> XpcListener::start(XpcListenerConfiguration configuration) {
  const XpcServiceAddress& address = configuration.address;
  if (!isValidXpcName(address.serviceName)) {
    fail(XpcErrorCode::invalidArgument, "service name \"" + address.serviceName + "\"");
  }
  // An empty function or a zero limit is refused here, before anything is created on disk. A limit
  // of 0 outstanding requests, for example, would leave reserveRequest waiting without end.
  if (!configuration.interface || !configuration.acceptance || configuration.maxConnections == 0 ||
      configuration.maxConnectionsPerUser == 0 || configuration.maxOutstandingRequests == 0 ||
      configuration.frameWithin <= std::chrono::milliseconds::zero()) {
    fail(XpcErrorCode::invalidArgument, "listener of " + address.serviceName + " is not fully configured");
  }
  for (const XpcMethod& method : configuration.interface->methods()) {
    const auto handler = configuration.handlers.find(method.name);
    if (handler == configuration.handlers.end() || !handler->second) {
      fail(XpcErrorCode::invalidArgument, "no handler for \"" + method.name + "\"");
    }
  }
  // Each method has its handler by now, so a different count means a surplus: methods a and b with
  // handlers a, b and c give 2 against 3.
  if (configuration.handlers.size() != configuration.interface->methods().size()) {
    fail(XpcErrorCode::invalidArgument, "a handler for a method the interface does not have");
  }
  const std::string path = address.socketPath();
  (void)socketAddress(path);  // refuses a path too long for a socket address
  prepareXpcRunDirectory(address.runDirectory);

  // Shared is filled before the socket listener starts, because a connection may be served before
  // start returns.
  auto shared = std::make_shared<Shared>();
  shared->setup = std::make_shared<const ServiceSetup>(ServiceSetup{
      .gate = std::make_shared<HandlerGate>(),
      .interface = std::move(configuration.interface),
      .handlers = std::move(configuration.handlers),
      .acceptance = std::move(configuration.acceptance),
      .connectionClosed = std::move(configuration.connectionClosed),
      .maxOutstandingRequests = configuration.maxOutstandingRequests,
      .replyWriteTimeout = configuration.replyWriteTimeout,
      .frameWithin = configuration.frameWithin,
      .serviceName = address.serviceName});
  shared->address = address;
  try {
    // Accepted sockets inherit credential passing, so no frame ever arrives
    // without credentials.
    shared->listener = SocketListener::start(
        path,
        {.name = address.serviceName,
         .mode = 0666,
         .backlog = SOMAXCONN,
         .passCredentials = true,
         .maxConnections = configuration.maxConnections,
         .maxConnectionsPerUser = configuration.maxConnectionsPerUser},
        [raw = shared.get()](const SocketConnection& accepted) { raw->serve(accepted); });
  } catch (const SocketListenerError& error) {
    fail(error.code() == SocketListenerErrorCode::inUse ? XpcErrorCode::serviceInUse : XpcErrorCode::ioFailure,
         error.what());
  }
  return std::unique_ptr<XpcListener>(new XpcListener(std::move(shared)));
}

// The accept callback holds a bare pointer to Shared, so the listener has to be stopped before
// that is released.
XpcListener::~XpcListener() { stop(); }

void XpcListener::stop() { shared_->stop(); }

const XpcServiceAddress& XpcListener::address() const { return shared_->address; }

}  // namespace morve

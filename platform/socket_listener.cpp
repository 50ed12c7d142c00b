/*
 * Serves connections on a Unix socket with one accepting thread and a further thread for each
 * admitted connection. start prepares the socket file and launches acceptLoop, which hands
 * accepted sockets to admit; admit checks the limits and runs serve, and serve reports its end
 * through the reap eventfd so that the accepting thread joins it. servedMutex guards the list of
 * connections, the counts per user and the closed flag. Shutting down has a fixed order: the
 * accepting thread ends first, then the connections' threads are joined, and only then may State
 * go, since those threads use it through plain pointers.
 */
#include "platform/socket_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/errno_text.h"
#include "platform/log.h"
#include "platform/notice_tally.h"

namespace morve {
namespace {

const Logger& listenerLog() {
  static const Logger log{"morve.platform", "listener"};
  return log;
}

[[noreturn]] void fail(SocketListenerErrorCode code, const std::string& step, int error) {
  throw SocketListenerError(code, step + ": " + errnoDescription(error));
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The longest path is one byte short of sun_path, which leaves a zero from the initialiser as
  // terminator: with 108 bytes, 107 characters fit.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw SocketListenerError(SocketListenerErrorCode::ioFailure, "socket path too long or empty: " + path);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Failures after which accepting again at once would fail again: wait.
bool transient(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED;
}

}  // namespace

const char* name(SocketListenerErrorCode code) {
  switch (code) {
    case SocketListenerErrorCode::inUse:
      return "inUse";
    case SocketListenerErrorCode::ioFailure:
      return "ioFailure";
  }
  return "ioFailure";
}

struct SocketListener::State {
  // One connection being served: its socket stays open, and counts against
  // its user's share, until its handler has returned.
  struct Served {
    UniqueFd socket;
    uid_t user = 0;
    std::thread thread;
    bool finished = false;
  };

  std::string path;
  SocketListenerOptions options;
  ConnectionHandler handler;
  UniqueFd listening;
  UniqueFd wake;  // eventfd that ends the accepting thread
  UniqueFd reap;  // eventfd by which a finished connection asks to be joined
  FileIdentity socketFile;
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::thread acceptor;
  // Set while accepting fails, so that a lasting failure is logged once.
  bool troubled = false;

  std::mutex servedMutex;
  // A list because serve keeps an iterator to its entry while others are inserted, spliced or
  // swapped away; list iterators survive all of that.
  std::list<Served> served;
  std::map<uid_t, std::size_t> perUser;
  bool closed = false;  // stop() began: no connection is served any more
  // Connections closed for want of room, told once a minute per user: said
  // once per connection, a flood would fill the log.
  NoticeTally refusals{listenerLog(), std::chrono::minutes(1)};

  void acceptLoop();
  // Logs the first failure of a run of them.
  void noteFailure(const char* step, int error);
  // Waits out the back-off; true when asked to stop meanwhile.
  bool backOff();
  // Serves the connection on a thread of its own, or closes it when the
  // server or its user has no room left.
  void admit(UniqueFd socket);
  void serve(std::list<Served>::iterator entry, PeerCredentials peer);
  // Joins the threads of connections that have ended.
  void joinFinished();
};

namespace {

// Waits for the peer's first byte (or its end); false when the deadline
// passed first.
bool firstByteArrives(int socket, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0 and give up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{.fd = socket, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the handler's own read meets the failure
  }
}

}  // namespace

void SocketListener::State::noteFailure(const char* step, int error) {
  if (troubled) return;
  troubled = true;
  listenerLog().error(std::string(step) + " on " + options.name + ": " + errnoDescription(error) +
                      "; trying again every " + std::to_string(options.backOff.count()) + " ms");
}

bool SocketListener::State::backOff() {
  // Waits on wake alone, which is never read: once stopAccepting has written to it, this and later
  // waits return at once.
  pollfd wakeOnly{.fd = wake.get(), .events = POLLIN, .revents = 0};
  const int waited = ::poll(&wakeOnly, 1, static_cast<int>(options.backOff.count()));
  if (waited < 0 && errno != EINTR) {
    // Not even this wait works (no descriptors at all): sleep instead.
    std::this_thread::sleep_for(options.backOff);
  }
  return stopping.load();
}

void SocketListener::State::acceptLoop() {
  while (!stopping.load()) {
    pollfd sources[3] = {{.fd = listening.get(), .events = POLLIN, .revents = 0},
                         {.fd = wake.get(), .events = POLLIN, .revents = 0},
                         {.fd = reap.get(), .events = POLLIN, .revents = 0}};
    if (::poll(sources, 3, -1) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      noteFailure("waiting for connections", error);
      if (backOff()) return;
      continue;
    }
    // Looked at before the listening socket, so that a connection already waiting is left
    // unaccepted once a stop is seen.
    if (sources[1].revents != 0 || stopping.load()) return;
    if (sources[2].revents != 0) {
      // The counter is emptied before the sweep. A connection that ends in between raises it again
      // and costs at most one idle sweep; the other way round its notice would be lost and its
      // thread left unjoined. Three ends may be read as one count of 3, as joinFinished takes all
      // that are finished.
      std::uint64_t count = 0;
      (void)::read(reap.get(), &count, sizeof count);
      joinFinished();
    }
    if (sources[0].revents == 0) continue;
    const int accepted = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      if (transient(error)) continue;
      // Out of descriptors or memory: give the system a moment rather than spin.
      noteFailure("accept", error);
      if (backOff()) return;
      continue;
    }
    if (troubled) {
      troubled = false;
      listenerLog().notice("accepting on " + options.name + " again");
    }
    admit(UniqueFd(accepted));
  }
}

void SocketListener::State::admit(UniqueFd socket) {
  PeerCredentials peer;
  try {
    peer = socketPeerCredentials(socket.get());
  } catch (const std::exception& error) {
    listenerLog().debug("a connection to " + options.name + " without credentials was closed: " + error.what());
    return;
  }
  std::unique_lock lock(servedMutex);
  // Makes a zero count for a new user, which the paths that serve nothing must erase again. The
  // reference stays valid while other users come and go.
  std::size_t& mine = perUser[peer.uid];
  // Compared before counting this one: with a share of 8, the eighth finds 7 and enters, the ninth
  // finds 8 and is closed.
  if (closed || served.size() >= options.maxConnections || mine >= options.maxConnectionsPerUser) {
    const bool full = served.size() >= options.maxConnections;
    if (mine == 0) perUser.erase(peer.uid);
    const bool stopping = closed;
    lock.unlock();
    if (!stopping) {
      refusals.notice(peer.uid, "a connection to " + options.name + " was closed unserved: " +
                                    (full ? "no connection is free" : "its user's share is taken"));
    }
    return;
  }
  // The entry goes in before its thread starts, as the thread needs the iterator. The lock is held
  // until the count is raised: a handler that returns at once then waits in serve, where lowering
  // a count of 0 would wrap to the largest size_t.
  const auto entry = served.insert(served.end(), Served{.socket = std::move(socket), .user = peer.uid});
  try {
    entry->thread = std::thread([this, entry, peer] { serve(entry, peer); });
  } catch (const std::exception& error) {
    listenerLog().error("no thread for a connection to " + options.name + ": " + error.what());
    if (mine == 0) perUser.erase(peer.uid);
    served.erase(entry);
    return;
  }
  ++mine;
}

void SocketListener::State::serve(std::list<Served>::iterator entry, PeerCredentials peer) {
  const int socket = entry->socket.get();
  if (!options.firstByteWithin || firstByteArrives(socket, *options.firstByteWithin)) {
    // An exception leaving a thread's function would end the whole process, so all are caught
    // here, and the steps below run either way.
    try {
      handler(SocketConnection{.socket = socket, .peer = peer});
    } catch (const std::exception& error) {
      listenerLog().error("a connection to " + options.name + " was dropped: " + error.what());
    } catch (...) {
      listenerLog().error("a connection to " + options.name + " was dropped");
    }
  }
  const std::lock_guard lock(servedMutex);
  // Closed under the lock, so that stop, which shuts sockets down under the same lock, cannot
  // reach a descriptor number that has been reused.
  entry->socket.reset();
  if (--perUser[entry->user] == 0) perUser.erase(entry->user);
  entry->finished = true;
  const std::uint64_t one = 1;
  if (::write(reap.get(), &one, sizeof one) != sizeof one) {
    // The thread is joined with the next connection, or when the server stops.
  }
}

// Moves finished entries to a list of its own and joins them after the lock is released, so that
// other connections can be ending meanwhile. A joinable thread must be joined before its entry is
// destroyed, or the process terminates.
void SocketListener::State::joinFinished() {
  std::list<Served> done;
  {
    const std::lock_guard lock(servedMutex);
    for (auto entry = served.begin(); entry != served.end();) {
      // Taken first, because after the splice entry belongs to done and stepping on from it would
      // leave served.
      const auto next = std::next(entry);
      if (entry->finished) done.splice(done.end(), served, entry);
      entry = next;
    }
  }
  for (Served& entry : done) entry.thread.join();
}

std::unique_ptr<SocketListener> SocketListener::start(std::string path, SocketListenerOptions options,
                                                      ConnectionHandler handler) {
  const sockaddr_un address = addressOf(path);
  if (!handler || options.maxConnections == 0 || options.maxConnectionsPerUser == 0) {
    throw SocketListenerError(SocketListenerErrorCode::ioFailure, "listener of " + options.name + " not configured");
  }
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) fail(SocketListenerErrorCode::ioFailure, "socket", errno);
  if (options.passCredentials) {
    const int on = 1;
    if (::setsockopt(listening.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      fail(SocketListenerErrorCode::ioFailure, "setsockopt SO_PASSCRED", errno);
    }
  }

  struct stat existing {};
  // lstat does not follow a symbolic link, so a link at the path counts as not a socket, wherever
  // it leads.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw SocketListenerError(SocketListenerErrorCode::inUse, path + " is not a socket");
    }
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) fail(SocketListenerErrorCode::ioFailure, "socket", errno);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      throw SocketListenerError(SocketListenerErrorCode::inUse, "a listener answers on " + path);
    }
    // ECONNREFUSED is what a socket file without a listener gives, and only then is the file
    // removed; another failure, such as missing permission, leaves it in place.
    if (errno != ECONNREFUSED) fail(SocketListenerErrorCode::inUse, "connect " + path, errno);
    if (::unlink(path.c_str()) != 0) fail(SocketListenerErrorCode::ioFailure, "unlink stale " + path, errno);
  }
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    fail(error == EADDRINUSE ? SocketListenerErrorCode::inUse : SocketListenerErrorCode::ioFailure, "bind " + path,
         error);
  }
  struct stat bound {};
  // Done before listen: until then no client can connect, so none gets in under the mode bind gave
  // the file. The lstat notes which file this is, for removeSocketFile.
  if (::chmod(path.c_str(), options.mode) != 0 || ::lstat(path.c_str(), &bound) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(SocketListenerErrorCode::ioFailure, "chmod " + path, error);
  }
  if (::listen(listening.get(), options.backlog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(SocketListenerErrorCode::ioFailure, "listen " + path, error);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  UniqueFd reap(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake || !reap) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(SocketListenerErrorCode::ioFailure, "eventfd", error);
  }

  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->options = std::move(options);
  state->handler = std::move(handler);
  state->listening = std::move(listening);
  state->wake = std::move(wake);
  state->reap = std::move(reap);
  state->socketFile = FileIdentity{.device = bound.st_dev, .inode = bound.st_ino};
  State* running = state.get();
  try {
    running->acceptor = std::thread([running] { running->acceptLoop(); });
  } catch (...) {
    ::unlink(running->path.c_str());
    throw;
  }
  return std::make_unique<SocketListener>(std::move(state));
}

SocketListener::SocketListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

SocketListener::~SocketListener() {
  stop();
  removeSocketFile();
}

void SocketListener::stopAccepting() {
  const std::lock_guard lock(state_->stopMutex);
  state_->stopping.store(true);
  const std::uint64_t one = 1;
  if (::write(state_->wake.get(), &one, sizeof one) != sizeof one) {
    // The thread still sees `stopping` after its current wait or back-off.
    listenerLog().error("waking the listener of " + state_->options.name + ": " + errnoDescription(errno));
  }
  // A second call finds nothing to join; stopMutex keeps two callers from joining at once.
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

void SocketListener::stop() {
  stopAccepting();
  std::list<State::Served> all;
  {
    const std::lock_guard lock(state_->servedMutex);
    state_->closed = true;
    for (State::Served& entry : state_->served) {
      // Only reading ends, so a handler can still write its answer. Connections already finished
      // have no socket left.
      if (entry.socket) ::shutdown(entry.socket.get(), SHUT_RD);
    }
    all.swap(state_->served);
  }
  // Joined without servedMutex, which each serve takes on its way out; holding it here would
  // deadlock.
  for (State::Served& entry : all) entry.thread.join();
}

void SocketListener::removeSocketFile() {
  struct stat status {};
  // Device and inode must both match, as another listener may have put its own socket at the path
  // since.
  if (::lstat(state_->path.c_str(), &status) == 0 && status.st_dev == state_->socketFile.device &&
      status.st_ino == state_->socketFile.inode) {
    ::unlink(state_->path.c_str());
  }
}

const std::string& SocketListener::path() const { return state_->path; }

FileIdentity SocketListener::socketFile() const { return state_->socketFile; }

}  // namespace morve

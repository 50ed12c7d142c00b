#include "platform/socket_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/errno_text.h"
#include "platform/log.h"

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
  std::string path;
  SocketListenerOptions options;
  AcceptHandler onAccepted;
  UniqueFd listening;
  UniqueFd wake;  // eventfd that ends the accepting thread
  FileIdentity socketFile;
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::thread acceptor;
  // Set while accepting fails, so that a lasting failure is logged once.
  bool troubled = false;

  void acceptLoop();
  // Logs the first failure of a run of them.
  void noteFailure(const char* step, int error);
  // Waits out the back-off; true when asked to stop meanwhile.
  bool backOff();
};

void SocketListener::State::noteFailure(const char* step, int error) {
  if (troubled) return;
  troubled = true;
  listenerLog().error(std::string(step) + " on " + options.name + ": " + errnoDescription(error) +
                      "; trying again every " + std::to_string(options.backOff.count()) + " ms");
}

bool SocketListener::State::backOff() {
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
    pollfd sources[2] = {{.fd = listening.get(), .events = POLLIN, .revents = 0},
                         {.fd = wake.get(), .events = POLLIN, .revents = 0}};
    if (::poll(sources, 2, -1) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      noteFailure("waiting for connections", error);
      if (backOff()) return;
      continue;
    }
    if (sources[1].revents != 0 || stopping.load()) return;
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
    try {
      onAccepted(UniqueFd(accepted));
    } catch (const std::exception& error) {
      listenerLog().error("a connection to " + options.name + " was dropped: " + error.what());
    } catch (...) {
      listenerLog().error("a connection to " + options.name + " was dropped");
    }
  }
}

std::unique_ptr<SocketListener> SocketListener::start(std::string path, SocketListenerOptions options,
                                                      AcceptHandler onAccepted) {
  const sockaddr_un address = addressOf(path);
  if (!onAccepted) throw SocketListenerError(SocketListenerErrorCode::ioFailure, "no accept handler");
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) fail(SocketListenerErrorCode::ioFailure, "socket", errno);
  if (options.passCredentials) {
    const int on = 1;
    if (::setsockopt(listening.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      fail(SocketListenerErrorCode::ioFailure, "setsockopt SO_PASSCRED", errno);
    }
  }

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw SocketListenerError(SocketListenerErrorCode::inUse, path + " is not a socket");
    }
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) fail(SocketListenerErrorCode::ioFailure, "socket", errno);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      throw SocketListenerError(SocketListenerErrorCode::inUse, "a listener answers on " + path);
    }
    if (errno != ECONNREFUSED) fail(SocketListenerErrorCode::inUse, "connect " + path, errno);
    if (::unlink(path.c_str()) != 0) fail(SocketListenerErrorCode::ioFailure, "unlink stale " + path, errno);
  }
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    fail(error == EADDRINUSE ? SocketListenerErrorCode::inUse : SocketListenerErrorCode::ioFailure, "bind " + path,
         error);
  }
  struct stat bound {};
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
  if (!wake) {
    const int error = errno;
    ::unlink(path.c_str());
    fail(SocketListenerErrorCode::ioFailure, "eventfd", error);
  }

  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->options = std::move(options);
  state->onAccepted = std::move(onAccepted);
  state->listening = std::move(listening);
  state->wake = std::move(wake);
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
  stopAccepting();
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
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

void SocketListener::removeSocketFile() {
  struct stat status {};
  if (::lstat(state_->path.c_str(), &status) == 0 && status.st_dev == state_->socketFile.device &&
      status.st_ino == state_->socketFile.inode) {
    ::unlink(state_->path.c_str());
  }
}

const std::string& SocketListener::path() const { return state_->path; }

FileIdentity SocketListener::socketFile() const { return state_->socketFile; }

}  // namespace morve

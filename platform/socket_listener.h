// The one Unix-socket server: a listening stream socket at a path in the
// file system and a thread that accepts its connections and hands each to
// the owner. Services over Unix sockets (xpc.h) and the authorization
// service (authz_service.h) run on it.
//
// When accepting fails for want of descriptors or memory, or the wait for
// connections itself fails, the thread logs it once, backs off (100 ms by
// default) and tries again: it neither spins nor ends until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace morve {

enum class SocketListenerErrorCode {
  inUse,      // another listener answers at the path, or something else stands there
  ioFailure,  // a failing system call
};

const char* name(SocketListenerErrorCode code);

using SocketListenerError = FamilyError<SocketListenerErrorCode>;

struct SocketListenerOptions {
  // Named in log lines.
  std::string name;
  // Mode of the socket file.
  mode_t mode = 0666;
  int backlog = 128;
  // Every accepted socket passes its sender's credentials with each message
  // (SO_PASSCRED, set on the listening socket so that no message arrives
  // without them).
  bool passCredentials = false;
  // How long the thread waits after a failed accept or wait.
  std::chrono::milliseconds backOff{100};
};

class SocketListener {
 public:
  // Called on the accepting thread with each accepted socket (close-on-exec).
  // An exception it throws is logged and the socket closed.
  using AcceptHandler = std::function<void(UniqueFd)>;

  // Binds `path` (its folder must exist), replacing only a stale socket
  // there (one nobody listens on), and starts accepting. Throws
  // SocketListenerError: inUse when a listener answers at `path` or
  // something other than a socket stands there, ioFailure otherwise.
  static std::unique_ptr<SocketListener> start(std::string path, SocketListenerOptions options,
                                               AcceptHandler onAccepted);

  // Stops accepting and removes the socket file.
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Ends the accepting thread and waits for it; no handler runs afterwards.
  // Repeatable; never call it from the handler.
  void stopAccepting();
  // Removes the socket file if it is still the one this listener bound.
  void removeSocketFile();

  const std::string& path() const;
  // The socket file as bound.
  FileIdentity socketFile() const;

  struct State;
  explicit SocketListener(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace morve

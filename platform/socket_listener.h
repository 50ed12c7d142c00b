// The one Unix-socket server: a listening stream socket at a path in the
// file system, a thread that accepts its connections, and one thread per
// connection that runs the owner's handler. Services over Unix sockets
// (xpc.h) and the authorization service (authz_service.h) run on it.
//
// No peer and no user can take the server up: a connection beyond the
// server's total, or beyond its user's share (the peer's effective uid when
// it connected), is closed unread at once; a connection that stays silent
// past the first-byte deadline is closed before its handler runs; and a
// connection is closed, and its thread ends, as soon as its handler returns.
//
// When accepting fails for want of descriptors or memory, or the wait for
// connections itself fails, the thread logs it once, backs off (100 ms by
// default) and tries again: it neither spins nor ends until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  // Connections served at once, in all and per user.
  std::size_t maxConnections = 64;
  std::size_t maxConnectionsPerUser = 8;
  // How long a new connection may stay silent before its first byte;
  // nothing for services whose peers may connect ahead of their first word.
  std::optional<std::chrono::milliseconds> firstByteWithin;
};

// What the handler of one connection gets.
struct SocketConnection {
  int socket = -1;       // owned by the listener, closed once the handler returns
  PeerCredentials peer;  // SO_PEERCRED at accept
};

class SocketListener {
 public:
  // Runs on the connection's own thread with each admitted connection
  // (close-on-exec socket). An exception it throws is logged; the socket is
  // closed when it returns either way.
  using ConnectionHandler = std::function<void(const SocketConnection&)>;

  // Binds `path` (its folder must exist), replacing only a stale socket
  // there (one nobody listens on), and starts accepting. Throws
  // SocketListenerError: inUse when a listener answers at `path` or
  // something other than a socket stands there, ioFailure otherwise.
  static std::unique_ptr<SocketListener> start(std::string path, SocketListenerOptions options,
                                               ConnectionHandler handler);

  // Stops (see stop()) and removes the socket file.
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  // Ends the accepting thread and waits for it; no handler starts
  // afterwards. Repeatable; never call it from a handler.
  void stopAccepting();
  // Stops accepting, ends reading on every connection still served (their
  // handlers see the end of the stream) and waits for their handlers.
  // Owners whose handlers wait on something else wake them first.
  // Repeatable; never call it from a handler.
  void stop();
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

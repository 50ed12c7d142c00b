// A live process to stand for a carrier, and the channel ends a carrier
// registers with.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "core/protocol/carrier_operation_binding.h"
#include "core/model/effect_anchor.h"
#include "platform/unique_fd.h"

namespace morve::carrier_test {

// A child process that waits until it is killed; killed and reaped on
// destruction.
class WaitingChild {
 public:
  WaitingChild() : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~WaitingChild() { end(); }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t pid() const { return pid_; }

  // Kills and reaps the child; a second call does nothing.
  void end() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The broker's end of a fresh socket pair; the carrier's end is closed.
inline UniqueFd socketChannel() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

inline UniqueFd pipeChannel() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

// The carrier binding the core builds from an anchor.
inline V2CarrierOperationBinding carrierBindingOf(const V2BrokerEffectAnchor& anchor) {
  const V2BrokerBinding& binding = anchor.binding();
  return {binding.operationUUID, anchor.sessionID(), binding.targetTokenDigest,
          binding.targetGeneration, binding.profileDigest, binding.manifestDigest};
}

}  // namespace morve::carrier_test

// A child process that runs a test's body as another user. It is forked
// when made, so make it while the test is still single-threaded (before any
// service thread starts): a child forked beside a running thread may find
// the heap's lock held for ever. The child waits until `finish` releases
// it, so the test can start its services in between. Header-only, for any
// test program.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace morve::testing {

class PendingUserChild {
 public:
  struct Ended {
    int status = -1;  // the body's exit status; 128 when the child did not exit normally
    std::string err;  // what the child wrote on standard error
  };

  // `body` runs in the child once released, as `uid` and `gid` with no
  // supplementary groups; its return value is the child's exit status.
  // 125: the user could not be taken; 126: the body threw.
  PendingUserChild(uid_t uid, gid_t gid, std::function<int()> body) {
    int go[2], err[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      throw std::runtime_error("pipe failed");
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(go[1]);
      ::close(err[0]);
      char byte = 0;
      ssize_t got;
      while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) ::_exit(124);  // never released: the test gave up
      int status = 125;
      if (::dup2(err[1], STDERR_FILENO) >= 0 && ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
          ::setresuid(uid, uid, uid) == 0) {
        try {
          status = body();
        } catch (...) {
          status = 126;
        }
      }
      ::_exit(status);
    }
    ::close(go[0]);
    ::close(err[1]);
    go_ = go[1];
    err_ = err[0];
    if (child_ < 0) {
      ::close(go_);
      ::close(err_);
      throw std::runtime_error("fork failed");
    }
  }
  PendingUserChild(const PendingUserChild&) = delete;
  PendingUserChild& operator=(const PendingUserChild&) = delete;
  ~PendingUserChild() {
    if (child_ > 0) (void)finishWith(false);
  }

  // Releases the body and waits for the child's end.
  Ended finish() { return finishWith(true); }

 private:
  Ended finishWith(bool release) {
    const char byte = 'g';
    if (release) (void)::write(go_, &byte, 1);
    ::close(go_);
    Ended ended;
    char buffer[256];
    for (ssize_t got; (got = ::read(err_, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      ended.err.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(err_);
    int raw = 0;
    while (::waitpid(child_, &raw, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    ended.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    return ended;
  }

  pid_t child_ = -1;
  int go_ = -1;
  int err_ = -1;
};

}  // namespace morve::testing

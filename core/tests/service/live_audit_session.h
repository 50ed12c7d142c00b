// An audit session that lasts while the test program runs, for tests of the
// rules that let an owner of an ended session go.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>

#include "platform/process_identity.h"

namespace morve::provider_test {

// An audit session that is still going on: that of a process this test
// program logged in afresh and keeps running to its end. Nothing without
// root or audit support (a login uid cannot be set then).
inline std::optional<std::uint32_t> liveAuditSession() {
  static const std::optional<std::uint32_t> session = []() -> std::optional<std::uint32_t> {
    if (::geteuid() != 0) return std::nullopt;
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const int login = ::open("/proc/self/loginuid", O_WRONLY);
      const bool entered = login >= 0 && ::write(login, "4246", 4) == 4;
      if (::write(ready[1], entered ? "y" : "n", 1) != 1 || !entered) ::_exit(1);
      // Lives as long as the test program does.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 'n';
    const bool read = child > 0 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!read || answer != 'y') {
      if (child > 0) ::waitpid(child, nullptr, 0);
      return std::nullopt;
    }
    return auditSession(child);
  }();
  return session;
}

}  // namespace morve::provider_test

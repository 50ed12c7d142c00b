// What the application does for one job before its runtime client runs, as
// a test program: started by root, it logs into a fresh login session,
// becomes the ordinary user (with the disk group), asks the broker's
// authorization service for a form granting the rights named on its command
// line, writes the form's 32 bytes to descriptor 4 (the batch coordinator's
// copy, which it hands to the slot when asked), and then runs the program
// named after "--" with a control socket of its own as descriptor 3, whose
// bytes it relays to and from its own descriptor 3: the client's control
// peer must be a process of its own user, which the test (root) is not.
// Ends with the program's exit status (128 + the signal of a killed one).
// An argument "@SESSION@" of the program becomes the new login session's
// audit session number.
//
//   session_client <uid> <gid> <disk gid> <login uid> <right>... -- <program> <argument>...
//
// Exit statuses before the program runs: 125 no login session, 126 no user
// switch, 124 no form, 127 no program.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/authz_service.h"

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  const gid_t disk = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string login = argv[4];
  std::vector<std::string> rights;
  int index = 5;
  for (; index < argc && std::string(argv[index]) != "--"; ++index) rights.push_back(argv[index]);
  if (index + 1 >= argc) return 2;

  const int loginFd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (loginFd < 0 || ::write(loginFd, login.data(), login.size()) < 0) return 125;
  ::close(loginFd);
  std::string session;
  std::ifstream("/proc/self/sessionid") >> session;
  for (int at = index + 1; at < argc; ++at) {
    if (std::string(argv[at]) == "@SESSION@") argv[at] = session.data();
  }
  const gid_t groups[] = {disk};
  if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 126;

  try {
    morve::AuthorizationGrant grant = morve::AuthorizationClient().requestForm(rights);
    if (grant.verdict != morve::AuthorizationVerdict::granted) {
      std::cerr << "session_client: no form: " << morve::name(grant.verdict) << '\n';
      return 124;
    }
    if (::write(4, grant.form.data(), grant.form.size()) != static_cast<ssize_t>(grant.form.size())) return 124;
    std::memset(grant.form.data(), 0, grant.form.size());
  } catch (const std::exception& error) {
    std::cerr << "session_client: " << error.what() << '\n';
    return 124;
  }
  ::close(4);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 127;
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::dup2(pair[1], 3);
    ::execv(argv[index + 1], argv + index + 1);
    ::_exit(127);
  }
  ::close(pair[1]);
  // Relays until either side has closed.
  pollfd ends[2] = {{3, POLLIN, 0}, {pair[0], POLLIN, 0}};
  char buffer[8192];
  for (bool open = true; open;) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int side = 0; side < 2 && open; ++side) {
      if (ends[side].revents == 0) continue;
      const ssize_t got = ::read(ends[side].fd, buffer, sizeof buffer);
      if (got <= 0) {
        open = false;
        break;
      }
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::write(ends[1 - side].fd, buffer + sent, static_cast<std::size_t>(got - sent));
        if (n <= 0) {
          open = false;
          break;
        }
        sent += n;
      }
    }
  }
  ::shutdown(pair[0], SHUT_RDWR);
  ::shutdown(3, SHUT_RDWR);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

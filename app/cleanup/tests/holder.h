// A holder program started for a test: it holds the files its arguments
// name open until the test ends. Root tests run it as nobody, because the
// cleanup never acts as root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace morve::app {

inline constexpr uid_t kNobody = 65534;

// Root tests run the holders as nobody: the engine never acts as root.
inline uid_t holderUser() { return ::geteuid() == 0 ? kNobody : ::getuid(); }

// One holder program, held until the test ends; "ready" is awaited, so it
// holds everything before the test looks.
class Holder {
 public:
  Holder(const std::string& program, std::vector<std::string> arguments) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all = {program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const uid_t user = holderUser();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      // Only what the holder opens itself is counted: nothing the test
      // runner left open may reach it.
      ::close_range(3, ~0u, 0);
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                               ::setresuid(user, user, user) != 0)) {
        ::_exit(120);
      }
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    char line[6] = {};
    std::size_t got = 0;
    while (got < sizeof line) {
      const ssize_t n = ::read(output[0], line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(output[0]);
    ready_ = got == sizeof line;
  }
  ~Holder() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Waits for it to end; its exit status or signal.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
};

}  // namespace morve::app

// A running source reader for the tests: started with its standard input,
// output and error on pipes (as another user through setpriv when asked),
// spoken to a line at a time, and waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/clock.h"

namespace morve::hathel::testing {

class HathelProcess {
 public:
  // `prefix` comes before the program (setpriv and its options, or nothing).
  HathelProcess(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<std::string> all = prefix;
    all.insert(all.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env = environment;
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ~HathelProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    closeInput();
    ::close(out_);
    ::close(err_);
  }

  HathelProcess(const HathelProcess&) = delete;
  HathelProcess& operator=(const HathelProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;  // the reader stopped reading: what it said tells why
      done += static_cast<std::size_t>(n);
    }
  }

  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next output line without its line feed; nothing at the end of
  // output. Waits as long as the reader takes: the test's own time-out
  // bounds a reader that hangs.
  std::optional<std::string> line() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The next line as JSON (null for no line or no JSON).
  Json json() {
    const std::optional<std::string> text = line();
    if (!text) return Json();
    const std::optional<Json> parsed = parseJsonStrict(*text);
    return parsed ? *parsed : Json(*text);
  }

  // The exit status (-1 for a signal).
  int wait() {
    if (reaped_) return status_;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

  // Everything it wrote on standard error to its end (with what
  // errorsUntil read before).
  std::string errorText() {
    std::string text = std::move(errors_);
    errors_.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // Reads standard error until it holds `text`; false at its end without
  // it, or when a reader that never says it has run past `safetyLimit`.
  bool errorsUntil(std::string_view text, std::chrono::milliseconds safetyLimit = std::chrono::minutes(2)) {
    const auto giveUp = std::chrono::steady_clock::now() + safetyLimit;
    char buffer[4096];
    while (errors_.find(text) == std::string::npos) {
      pollfd readable{.fd = err_, .events = POLLIN, .revents = 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (::poll(&readable, 1, static_cast<int>(left.count())) == 0) return false;
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) return false;
      errors_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
  std::string errors_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace morve::hathel::testing

// This test program started again as a fresh process, for tests of what a
// later process finds: the test asks with runTestProgramAgain and some
// variables; a global test environment of the program notices them, does
// its work, hands its report back with reportToFirstRun and ends before any
// test runs. Header-only, so any test program can use it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

extern char** environ;

namespace morve::testing {

struct FreshRun {
  // The fresh process's exit status; -1 when it could not be started or
  // did not exit.
  int exitStatus = -1;
  // What the fresh process wrote on the report descriptor.
  std::string report;
};

// Runs this test program again with `variables` ("NAME=value") added to its
// environment and collects what it writes on descriptor `reportFd`; its own
// standard output and error go to /dev/null.
inline FreshRun runTestProgramAgain(const std::vector<std::string>& variables, int reportFd) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  // Everything the child needs is made before fork.
  std::vector<std::string> entries = variables;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* arguments[] = {program.data(), nullptr};
  const UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  const pid_t child = ::fork();
  if (child == 0) {
    // The child's own test banner and log lines would only clutter the run.
    ::dup2(devNull.get(), STDOUT_FILENO);
    ::dup2(devNull.get(), STDERR_FILENO);
    if (writeEnd.get() == reportFd) {
      ::fcntl(reportFd, F_SETFD, 0);
    } else {
      ::dup2(writeEnd.get(), reportFd);
    }
    ::execve(program.c_str(), arguments, environment.data());
    ::_exit(127);
  }
  writeEnd.reset();
  FreshRun result;
  char buffer[4096];
  for (ssize_t count; (count = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    result.report.append(buffer, static_cast<std::size_t>(count));
  }
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

// The fresh process's end: writes `report` on `reportFd` and exits with
// `status`, or with 2 when the report could not be written whole.
[[noreturn]] inline void reportToFirstRun(int reportFd, std::string_view report, int status) {
  const ssize_t written = ::write(reportFd, report.data(), report.size());
  ::_exit(written == static_cast<ssize_t>(report.size()) ? status : 2);
}

}  // namespace morve::testing

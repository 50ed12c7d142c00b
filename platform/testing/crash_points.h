// Crash points for durability tests: this test program is started again
// (through /proc/self/exe) with one environment entry set, traced, and killed
// with SIGKILL as it enters its n-th step call on the folder under test (a
// write, flush, link, rename, unlink or truncation on the folder or a file
// directly in it). The started copy finds the entry in a test Environment's
// SetUp, does its work and _exits; what it confirms it writes, one line
// each, on descriptor 3 (kCrashReportDescriptor), which the parent reads
// back. Header only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

extern char** environ;

namespace morve::testing {

inline constexpr int kCrashReportDescriptor = 3;

struct KilledRun {
  std::string reported;     // what the copy wrote on descriptor 3
  std::size_t steps = 0;    // step calls seen (the last one not made when killed)
  bool killed = false;
  bool exitedCleanly = false;
  bool traced = false;      // the copy stopped for its tracer at its exec
};

// The calls that change a folder or make a change durable.
inline bool isCrashStepCall(unsigned long long number) {
  static const std::set<unsigned long long> calls = {
      SYS_write,    SYS_pwrite64, SYS_writev,   SYS_fsync,     SYS_fdatasync, SYS_linkat, SYS_link,
      SYS_unlinkat, SYS_unlink,   SYS_renameat, SYS_renameat2, SYS_rename,    SYS_ftruncate,
  };
  return calls.contains(number);
}

// Whether descriptor `fd` of `pid` is `folder` or a file directly in it.
inline bool descriptorInFolder(pid_t pid, unsigned long long fd, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return !error && (target == folder || target.parent_path() == folder);
}

// Runs the copy with `environmentEntry` ("NAME=value") added and kills it as
// it enters its `killAt`-th step call on `folder` (0: never).
inline KilledRun runKilledAt(const std::filesystem::path& folder, const std::string& environmentEntry,
                             std::size_t killAt) {
  KilledRun run;
  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) return run;
  UniqueFd readEnd(reportFds[0]);
  UniqueFd writeEnd(reportFds[1]);
  std::vector<std::string> entries = {environmentEntry};
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* arguments[] = {program.data(), nullptr};
  const UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    ::dup2(devNull.get(), STDOUT_FILENO);
    ::dup2(devNull.get(), STDERR_FILENO);
    if (writeEnd.get() == kCrashReportDescriptor) {
      ::fcntl(kCrashReportDescriptor, F_SETFD, 0);
    } else {
      ::dup2(writeEnd.get(), kCrashReportDescriptor);
    }
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(program.c_str(), arguments, environment.data());
    ::_exit(127);
  }
  writeEnd.reset();

  int status = 0;
  // The first stop is the exec.
  if (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    run.traced = true;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int deliver = 0;
    for (;;) {
      if (::ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0) break;
      deliver = 0;
      if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
      if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !isCrashStepCall(info.entry.nr)) continue;
      if (!descriptorInFolder(child, info.entry.args[0], folder)) continue;
      ++run.steps;
      if (run.steps == killAt) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        run.killed = true;
        break;
      }
    }
  }
  run.exitedCleanly = !run.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  char buffer[1024];
  for (ssize_t count; (count = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
    run.reported.append(buffer, static_cast<std::size_t>(count));
  }
  return run;
}

}  // namespace morve::testing

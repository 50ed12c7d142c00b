// Child processes: started with an explicit descriptor map and a fixed
// environment, signalled through a pidfd, and always reaped. A child sees
// standard input, output and error (from the map, or /dev/null) and exactly
// the mapped descriptors; nothing else of the parent leaks into it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errno_text.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace morve {

enum class ProcessErrorCode {
  invalidRequest,  // empty argument list, bad descriptor map, relative path
  spawnFailed,     // the child could not be started or its program not run
  signalFailed,    // a signal could not be sent through the pidfd
  waitFailed,      // the child's end could not be waited for or collected
};

const char* name(ProcessErrorCode code);

// The text names the failing step and the errno name with its description,
// such as "execveat descriptor 7: EACCES (Permission denied)".
using ProcessError = FamilyError<ProcessErrorCode>;

// Child descriptor `childFd` becomes a copy of the parent's `parentFd`.
struct DescriptorMapping {
  int childFd = -1;
  int parentFd = -1;

  bool operator==(const DescriptorMapping&) const = default;
};

// The highest descriptor number a child may be given.
inline constexpr int kHighestChildDescriptor = 1023;

// A private user and mount namespace the child enters before it runs its
// program, so that it sees several host folders under one folder of its own
// and nothing it could write: a tmpfs mounted on `stagingFolder` (an existing
// absolute folder, left untouched outside the child), below it one folder per
// entry with the host folder bound onto it read-only, then the tmpfs itself
// made read-only. The child keeps its user and group ids (each mapped onto
// itself), drops its supplementary groups, and gains no privilege outside the
// namespace. Needs unprivileged user namespaces.
struct PrivateFolderView {
  std::string stagingFolder;
  // Relative path below the staging folder ("a/b": "a" is made too) to the
  // absolute host folder bound onto it.
  std::vector<std::pair<std::string, std::string>> readOnlyFolders{};
};

// The user a child runs as. The starting process must be root.
struct ChildUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct SpawnRequest {
  // argv, program name first; never empty.
  std::vector<std::string> arguments{};
  // "NAME=value" entries; every LD_* entry is removed before the start, so
  // that no loader setting of ours or of a caller reaches a checked program.
  std::vector<std::string> environment{};
  // Child numbers 0 to kHighestChildDescriptor, each at most once. Standard
  // descriptors left out of the map are /dev/null in the child.
  std::vector<DescriptorMapping> descriptors{};
  // Children holding a disk or a VM die with us: SIGKILL when the starting
  // thread ends (the kernel ties the signal to that thread, so start such
  // children from a thread that lives as long as the process). A child whose
  // parent died before the request took effect ends at once.
  bool killWhenParentDies = false;
  // The child leads a process group of its own: a terminal's interrupt,
  // sent to the foreground group, then reaches only the parent, which
  // decides what its children do about it.
  bool ownProcessGroup = false;
  // Runs the child in a private folder view (see PrivateFolderView).
  std::optional<PrivateFolderView> privateFolders{};
  // Runs the child as this user, in a login session of that user's own, as
  // a program started in the user's desktop session is (the broker admits
  // signed clients only from a real session): its login uid is set first
  // (best effort: a kernel without audit support, or a login uid that may
  // not change, leaves the session as it is), then its supplementary groups
  // are dropped and its group and user ids set. A failure of the latter is
  // spawnFailed with its errno.
  std::optional<ChildUser> runAs{};
};

// {"PATH=/usr/bin:/bin"}: the environment of the system's helper programs.
std::vector<std::string> minimalEnvironment();

// True for "LD_..." entries, the variables the dynamic loader obeys.
bool isLoaderVariable(std::string_view entry);

std::vector<std::string> withoutLoaderVariables(std::span<const std::string> environment);

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signaled };

  Kind kind = Kind::exited;
  // The exit status for `exited`, the signal number for `signaled`.
  int value = 0;

  static ExitStatus exited(int status) { return {Kind::exited, status}; }
  static ExitStatus signaled(int signal) { return {Kind::signaled, signal}; }

  bool succeeded() const { return kind == Kind::exited && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit status 3" or "signal SIGKILL".
std::string describe(const ExitStatus& status);

// Owner of one started child: its pid and a pidfd. The child is reaped
// exactly once; a child still running when its owner goes away is killed
// with SIGKILL and reaped, so no zombie is ever left behind.
class ChildProcess {
 public:
  // Starts the program at the absolute `programPath` with posix_spawn (or
  // fork and exec when the parent-death signal is asked for).
  static ChildProcess spawn(const std::string& programPath, const SpawnRequest& request);

  // Starts the program held open by `executableFd`: the very file that
  // descriptor names is executed (execveat with AT_EMPTY_PATH), never a path
  // looked up again. The caller keeps its descriptor; the child does not
  // inherit it.
  static ChildProcess spawnExecutable(int executableFd, const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; usable in poll or epoll by the caller.
  int pidfd() const { return pidfd_.get(); }

  // The status once the child has been reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Reaps the child if it has ended, without blocking.
  std::optional<ExitStatus> poll();

  // Waits for the child's end until `deadlineMilliseconds` on the monotonic
  // clock (uptimeMilliseconds()); nothing when it is still running then.
  std::optional<ExitStatus> waitUntil(std::uint64_t deadlineMilliseconds);
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);

  // Waits as long as it takes.
  ExitStatus wait();

  // Sends `signal` through the pidfd. False when the child has already ended
  // (reaped, or gone so far the kernel refuses the signal).
  bool signal(int signal);

  // Ends the child on a bounded schedule: waits up to `exitWithin` for it to
  // end by itself, then sends SIGTERM and waits up to `terminateWithin`, then
  // sends SIGKILL and reaps it.
  ExitStatus stop(std::chrono::milliseconds exitWithin, std::chrono::milliseconds terminateWithin);

  // Sends SIGKILL and waits up to `reapWithin` for the end; nothing when the
  // child is still not reaped then (stuck in an uninterruptible wait).
  std::optional<ExitStatus> killWithin(std::chrono::milliseconds reapWithin);

  // Hands the child over to a caller that waits for it by pid itself (a C
  // interface that returns only the pid): this owner neither kills nor reaps
  // it any more. The pid; -1 when the child was already reaped.
  pid_t release();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Takes ownership of a just-started child by opening its pidfd.
  static ChildProcess adopt(pid_t pid);

  std::optional<ExitStatus> collect(bool block);
  void killAndReap() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace morve

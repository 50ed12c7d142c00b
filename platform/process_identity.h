// Who a process is, as the kernel tells it: start time, users, audit
// session, running file, and the credentials of a socket peer. A pid alone
// proves nothing, since the kernel reuses them; PinnedProcess ties one to a
// start time and a pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace morve {

enum class ProcessIdentityErrorCode {
  invalidArgument,   // a pid of 0 or below, a negative descriptor
  processNotFound,   // no process has the pid (or it cannot be seen)
  processEnded,      // the pinned process has exited
  processReplaced,   // the pid now names another process than the pinned one
  malformedProcessFile,  // a /proc file not in the form the kernel writes
  ioFailure,         // any other failing system call
};

const char* name(ProcessIdentityErrorCode code);

// The text names the failing step and the errno name with its description,
// such as "read /proc/4242/stat: ESRCH (No such process)".
using ProcessIdentityError = FamilyError<ProcessIdentityErrorCode>;

// Process start in clock ticks since boot: field 22 of /proc/<pid>/stat.
// Two processes that held the same pid differ in it.
std::uint64_t processStartTicks(pid_t pid);

// Field 22 of a /proc/<pid>/stat text; the command name in parentheses may
// hold blanks and parentheses of its own.
std::uint64_t parseStartTicks(std::string_view statText);

// A process's parent and start ticks, fields 4 and 22 of one read of
// /proc/<pid>/stat: a link of its parent chain, pinned by when it started.
struct ProcessLineage {
  pid_t parent = 0;
  std::uint64_t startTicks = 0;

  bool operator==(const ProcessLineage&) const = default;
};

ProcessLineage processLineage(pid_t pid);
ProcessLineage parseProcessLineage(std::string_view statText);

// Seconds since the epoch at boot: "btime" of /proc/stat.
std::uint64_t bootTimeSeconds();

// When a process started, on the wall clock.
struct ProcessStartTime {
  std::uint64_t seconds = 0;       // since the epoch
  std::uint64_t microseconds = 0;  // 0 to 999999

  bool operator==(const ProcessStartTime&) const = default;
};

// Boot time plus the start ticks. Good for records; to tell processes apart
// compare start ticks, which a change of the wall clock cannot move.
ProcessStartTime processStartTime(pid_t pid);

enum class PinnedProcessState {
  running,   // the pinned process is alive under its pid
  exited,    // it has ended (its pid may already name another process)
  replaced,  // the pid names another process; the pinned one must have ended
};

// One process, held by pid, start ticks and a pidfd. The pidfd stays bound
// to the pinned process whatever happens to the pid, so its end is never
// missed; the start ticks show whether the pid still names it.
class PinnedProcess {
 public:
  // Pins the process that has `pid` now. The start ticks are read before
  // and after the pidfd is opened and must agree, and the process must still
  // be alive after the second read: then pidfd and start time are proven to
  // belong to the same process.
  static PinnedProcess pin(pid_t pid);

  // As pin(pid), and the process must have started at `expectedStartTicks`
  // (a start time learned earlier): otherwise processReplaced.
  static PinnedProcess pin(pid_t pid, std::uint64_t expectedStartTicks);

  pid_t pid() const { return pid_; }
  std::uint64_t startTicks() const { return startTicks_; }
  int pidfd() const { return pidfd_.get(); }

  // Never blocks. Once exited, stays exited.
  bool hasExited() const;

  // Never blocks.
  PinnedProcessState state() const;

  // Throws processEnded or processReplaced unless the state is running. Use
  // it after reading anything about the process by pid (/proc/<pid>/...):
  // the read described the pinned process only if it still runs afterwards.
  void requireRunning() const;

  // Waits up to `timeout` for the process to end; true when it has.
  bool waitForExit(std::chrono::milliseconds timeout) const;

 private:
  PinnedProcess(pid_t pid, std::uint64_t startTicks, UniqueFd pidfd)
      : pid_(pid), startTicks_(startTicks), pidfd_(std::move(pidfd)) {}

  pid_t pid_;
  std::uint64_t startTicks_;
  UniqueFd pidfd_;
};

// The users of a process, from the "Uid:" and "Gid:" lines of
// /proc/<pid>/status.
struct ProcessUsers {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  gid_t realGid = 0;
  gid_t effectiveGid = 0;

  bool operator==(const ProcessUsers&) const = default;
};

ProcessUsers processUsers(pid_t pid);
ProcessUsers parseProcessUsers(std::string_view statusText);

// The kernel's "unset" value of the audit session and login uid.
inline constexpr std::uint32_t kNoAuditSession = 4294967295u;

// The audit session of /proc/<pid>/sessionid; nothing when the process is in
// no session (the value 4294967295, or a kernel without audit support).
std::optional<std::uint32_t> auditSession(pid_t pid);

// Whether audit session `session` has ended: no process of the system is in
// it any more (a process that goes while it is looked at counts as gone).
// False when the process table cannot be read, or for the unset value.
bool auditSessionEnded(std::uint32_t session);

// Parses the text of a sessionid or loginuid file: decimal, at most one
// trailing newline; 4294967295 is nothing. Malformed text throws.
std::optional<std::uint32_t> parseAuditValue(std::string_view text);

// The login uid of /proc/<pid>/loginuid; nothing when unset.
std::optional<uid_t> loginUid(pid_t pid);

// A file as the kernel identifies it: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity fileIdentity(int fd);

// The file the process runs: stat of /proc/<pid>/exe, which follows the
// kernel's link to the executed file even when its name was removed or
// replaced since. Needs the right to inspect the process (same user or root).
FileIdentity executableIdentity(pid_t pid);

// The first of the dynamic loader's variables that make a process load
// code of someone else's choosing (LD_PRELOAD, LD_AUDIT), set and not empty
// in the environment the process was started with (/proc/<pid>/environ,
// readable by its own user and root); nothing when neither is.
std::optional<std::string> injectedLoaderVariable(pid_t pid);
// The same for the text of an environ file.
std::optional<std::string> injectedLoaderVariable(std::string_view environText);

// Credentials of a socket peer, as the kernel recorded them.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  bool operator==(const PeerCredentials&) const = default;
};

// SO_PEERCRED of a connected Unix socket: the peer as it was when it
// connected (or made the socket pair).
PeerCredentials socketPeerCredentials(int socket);

// Turns on SO_PASSCRED: from then on the kernel attaches the sender's
// credentials to every message received on `socket`, and never merges
// messages of different senders into one read.
void enableCredentialPassing(int socket);

// One recvmsg on a Unix socket with its control data taken apart.
struct ReceivedMessage {
  std::size_t byteCount = 0;  // 0 on a stream socket: the peer closed
  std::optional<PeerCredentials> credentials;  // SCM_CREDENTIALS, when sent
  std::vector<UniqueFd> descriptors;  // SCM_RIGHTS, close-on-exec, at most the maximum
  bool truncated = false;  // MSG_TRUNC or MSG_CTRUNC: data or control data was cut
  bool tooManyDescriptors = false;  // more came than allowed; the extra ones are closed
  bool unexpectedControl = false;  // another or a malformed control message came
};

// The one receiver of passed descriptors, below receiveMessage and the
// native layer's descriptor frames: one recvmsg into `buffer` (flags plus
// MSG_CMSG_CLOEXEC, so that no program started meanwhile inherits a
// descriptor), with room for the sender's credentials and one descriptor
// more than `descriptors` holds. Every descriptor that arrives is taken,
// whatever else is wrong, so none leaks: kept in `descriptors` while there
// is room, closed after that. Allocates nothing and never throws, so that
// the descriptor relay can run it with nothing but its stack.
struct DescriptorReceipt {
  // Bytes received; -1 when recvmsg failed, with its errno in `error`.
  ssize_t byteCount = 0;
  int error = 0;
  // How many descriptors were kept, from the first entry of `descriptors` on.
  std::size_t descriptorCount = 0;
  bool tooManyDescriptors = false;  // more came than `descriptors` holds; those were closed
  bool unexpectedControl = false;   // another or a malformed control message, or credentials twice
  bool truncated = false;           // MSG_TRUNC or MSG_CTRUNC
  std::optional<PeerCredentials> credentials;  // SCM_CREDENTIALS, when sent
};

inline constexpr std::size_t kMaxDescriptorsPerMessage = 253;

// `descriptors` may hold at most kMaxDescriptorsPerMessage entries; more are
// never filled.
DescriptorReceipt receivePassedDescriptors(int socket, std::span<std::uint8_t> buffer,
                                           std::span<UniqueFd> descriptors, int flags) noexcept;

// Receives one message into `buffer`, taking up to `maxDescriptors`
// descriptors. Interrupted calls are repeated. Nothing when `flags` holds
// MSG_DONTWAIT and no message is waiting. Callers decide what the flags of
// the result mean for their protocol.
std::optional<ReceivedMessage> receiveMessage(int socket, std::span<std::uint8_t> buffer,
                                              std::size_t maxDescriptors, int flags = 0);

}  // namespace morve

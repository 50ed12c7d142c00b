/*
 * Turns what the kernel reports about processes and Unix socket peers into small value types, and
 * each failure into a ProcessIdentityError whose code tells a vanished process from a malformed
 * file or a failing call. The functions that take a pid check it, read one /proc file whole and
 * hand the text to a parser that works on text alone. Pinning rests on the start ticks: they are
 * read on both sides of opening a pidfd, and later checks read by pid first and ask the pidfd
 * second, an order that must stay. On the socket side a noexcept receiver reports through a
 * receipt, and receiveMessage wraps it with retries and exceptions. No state is shared between
 * calls.
 */
#include "platform/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
// glibc 2.36 declares the pidfd functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <cstring>
#include <string>

#include "platform/canonical_json.h"
#include "platform/clock.h"
#include "platform/errno_text.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/process_code.h"

namespace morve {
namespace {

// Larger than any /proc file read here, even /proc/stat on a machine with
// thousands of processors.
constexpr std::size_t kMaxProcFileBytes = 4 * 1024 * 1024;

[[noreturn]] void fail(ProcessIdentityErrorCode code, std::string_view step, std::string_view detail) {
  throw ProcessIdentityError(code, std::string(step) + ": " + std::string(detail));
}

// Both numbers mean a process that is gone: opening a file below /proc/<pid> gives ENOENT once the
// pid is free, while reading one that was opened earlier gives ESRCH.
[[noreturn]] void failWithErrno(std::string_view step, int error) {
  const ProcessIdentityErrorCode code = error == ENOENT || error == ESRCH
                                            ? ProcessIdentityErrorCode::processNotFound
                                            : ProcessIdentityErrorCode::ioFailure;
  fail(code, step, errnoDescription(error));
}

[[noreturn]] void failMalformed(std::string_view file, std::string_view why) {
  fail(ProcessIdentityErrorCode::malformedProcessFile, "parse " + std::string(file), why);
}

// Called before a path is built, so that a pid of -1 is reported as the caller's mistake and not
// as processNotFound from a failed open of /proc/-1/stat.
void requirePid(pid_t pid) {
  if (pid <= 0) {
    fail(ProcessIdentityErrorCode::invalidArgument, "check pid", std::to_string(pid) + " is not a process");
  }
}

std::string procPath(pid_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// /proc files report a size of 0, so they are read until the end.
std::string readProcFile(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) failWithErrno("open " + path, errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      failWithErrno("read " + path, errno);
    }
    // Only a count of 0 ends the file; a count below the chunk size does not, so the loop goes on
    // after short reads.
    if (count == 0) return text;
    text.append(chunk, static_cast<std::size_t>(count));
    // Checked after the append, so the text can pass the limit by at most one chunk before this
    // throws.
    if (text.size() > kMaxProcFileBytes) failMalformed(path, "larger than expected");
  }
}

// A caller that casts the result to a narrower type passes that type's largest value as `maximum`,
// so that the cast loses nothing.
std::uint64_t readDecimal(std::string_view text, std::string_view file, std::string_view field,
                          std::uint64_t maximum = UINT64_MAX) {
  const std::optional<std::uint64_t> value = parseStrictDecimal(text, maximum);
  if (!value) failMalformed(file, std::string(field) + " \"" + std::string(text) + "\" is not a number");
  return *value;
}

// The rest of the line after `label` in a /proc text of "label value" lines.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view label) {
  // The first matching line wins. The result points into `text`, so the caller must keep that
  // string alive while using it. Labels carry their separator, as in "btime ", so the value starts
  // right after them.
  for (const std::string_view line : splitLines(text)) {
    if (line.starts_with(label)) return line.substr(label.size());
  }
  return std::nullopt;
}

// The first two tab-separated numbers of a "Uid:" or "Gid:" line: real and
// effective.
std::pair<std::uint32_t, std::uint32_t> realAndEffective(std::string_view text, std::string_view label) {
  const std::optional<std::string_view> value = lineValue(text, label);
  if (!value) failMalformed("status", "no \"" + std::string(label) + "\" line");
  std::vector<std::string_view> numbers;
  std::size_t start = 0;
  // For "1000\t0\t0\t0" the pieces are cut at 4, 6 and 8; the last find gives npos, which min
  // turns into the size 10, so the last id is kept and start becomes 11, ending the loop. Empty
  // pieces are dropped.
  while (start <= value->size()) {
    const std::size_t end = std::min(value->find('\t', start), value->size());
    if (end > start) numbers.push_back(value->substr(start, end - start));
    start = end + 1;
  }
  // The kernel writes real, effective, saved and filesystem id. All four must be there even though
  // only the first two are used, so a cut line is refused.
  if (numbers.size() != 4) failMalformed("status", "\"" + std::string(label) + "\" has no four ids");
  return {static_cast<std::uint32_t>(readDecimal(numbers[0], "status", label, UINT32_MAX)),
          static_cast<std::uint32_t>(readDecimal(numbers[1], "status", label, UINT32_MAX))};
}

std::optional<std::uint32_t> readAuditFile(pid_t pid, std::string_view entry) {
  requirePid(pid);
  const std::string path = procPath(pid, entry);
  try {
    return parseAuditValue(readProcFile(path));
  } catch (const ProcessIdentityError& error) {
    // A kernel built without audit support has no such file: no session.
    struct stat status {};
    // A missing file and a missing process both arrive here as processNotFound. The process's own
    // directory tells them apart: while it exists only the file is absent, otherwise the error
    // goes on to the caller.
    if (error.code() == ProcessIdentityErrorCode::processNotFound &&
        ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0) {
      return std::nullopt;
    }
    throw;
  }
}

PeerCredentials fromUcred(const ucred& credentials) {
  return PeerCredentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
}

}  // namespace

const char* name(ProcessIdentityErrorCode code) {
  switch (code) {
    case ProcessIdentityErrorCode::invalidArgument:
      return "invalidArgument";
    case ProcessIdentityErrorCode::processNotFound:
      return "processNotFound";
    case ProcessIdentityErrorCode::processEnded:
      return "processEnded";
    case ProcessIdentityErrorCode::processReplaced:
      return "processReplaced";
    case ProcessIdentityErrorCode::malformedProcessFile:
      return "malformedProcessFile";
    case ProcessIdentityErrorCode::ioFailure:
      return "ioFailure";
  }
  // Reached only with a value outside the enumeration. The switch has no default label, so a
  // compiler can warn when a new code is not handled.
  return "ioFailure";
}

namespace {

// The fields of a stat text from field 3 (state) on: they follow the
// command name, which may hold blanks and parentheses of its own.
std::vector<std::string_view> fieldsAfterCommand(std::string_view statText) {
  // The last parenthesis is the one that closes the name, since only the state letter and numbers
  // follow it. In "7 (a) b) S 1" the name is "a) b" and the fields start at "S"; a search from the
  // front would stop inside the name.
  const std::size_t commandEnd = statText.rfind(')');
  // The length test comes first: it keeps both the index commandEnd + 1 and the later substr at
  // commandEnd + 2 within the text.
  if (commandEnd == std::string_view::npos || commandEnd + 2 > statText.size() ||
      statText[commandEnd + 1] != ' ') {
    failMalformed("stat", "no command name in parentheses");
  }
  return splitTerminated(statText.substr(commandEnd + 2), ' ');
}

// Fields are counted from 1 and the vector begins with field 3, so field 4 sits at index 1 and
// field 22 at index 19.
constexpr std::size_t kParentIndex = 4 - 3;
constexpr std::size_t kStartTimeIndex = 22 - 3;

}  // namespace

std::uint64_t parseStartTicks(std::string_view statText) {
  const std::vector<std::string_view> fields = fieldsAfterCommand(statText);
  if (fields.size() <= kStartTimeIndex) failMalformed("stat", "fewer than 22 fields");
  return readDecimal(fields[kStartTimeIndex], "stat", "starttime");
}

ProcessLineage parseProcessLineage(std::string_view statText) {
  const std::vector<std::string_view> fields = fieldsAfterCommand(statText);
  if (fields.size() <= kStartTimeIndex) failMalformed("stat", "fewer than 22 fields");
  // The bound makes the cast to pid_t below lossless. A parent of 0 is accepted, as the first
  // process has no parent.
  const std::uint64_t parent =
      readDecimal(fields[kParentIndex], "stat", "ppid", static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()));
  return ProcessLineage{static_cast<pid_t>(parent), readDecimal(fields[kStartTimeIndex], "stat", "starttime")};
}

ProcessLineage processLineage(pid_t pid) {
  requirePid(pid);
  // The text is a temporary that lives until the parser returns; that is enough because the result
  // holds numbers and no views into it.
  return parseProcessLineage(readProcFile(procPath(pid, "stat")));
}

std::uint64_t processStartTicks(pid_t pid) {
  requirePid(pid);
  return parseStartTicks(readProcFile(procPath(pid, "stat")));
}

std::uint64_t bootTimeSeconds() {
  // Kept in a named string because lineValue returns a view into it.
  const std::string text = readProcFile("/proc/stat");
  const std::optional<std::string_view> value = lineValue(text, "btime ");
  if (!value) failMalformed("/proc/stat", "no btime line");
  return readDecimal(*value, "/proc/stat", "btime");
}

ProcessStartTime processStartTime(pid_t pid) {
  const std::uint64_t ticks = processStartTicks(pid);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // sysconf returns -1 when it has no value, and a 0 would be divided by below.
  if (ticksPerSecond <= 0) fail(ProcessIdentityErrorCode::ioFailure, "sysconf _SC_CLK_TCK", "no value");
  const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
  // With 100 ticks per second, a boot time of 1000 and 12345 ticks, the seconds are 1000 + 123 =
  // 1123 and the microseconds 45 * 1000000 / 100 = 450000. Taking the remainder before multiplying
  // keeps the product small and the result below one million.
  return ProcessStartTime{.seconds = bootTimeSeconds() + ticks / perSecond,
                          .microseconds = (ticks % perSecond) * 1'000'000 / perSecond};
}

PinnedProcess PinnedProcess::pin(pid_t pid) {
  const std::uint64_t before = processStartTicks(pid);
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) failWithErrno("pidfd_open " + std::to_string(pid), errno);
  // Owned from here on, so every throw below closes the pidfd.
  UniqueFd owned(pidfd);
  std::uint64_t after;
  try {
    after = processStartTicks(pid);
  } catch (const ProcessIdentityError& error) {
    // The first read found the process, so not finding it now means that it ended in between; the
    // error is changed to say so. Other failures pass through unchanged.
    if (error.code() != ProcessIdentityErrorCode::processNotFound) throw;
    fail(ProcessIdentityErrorCode::processEnded, "pin " + std::to_string(pid), "ended while pinned");
  }
  if (before != after) {
    fail(ProcessIdentityErrorCode::processReplaced, "pin " + std::to_string(pid),
         "the pid was reused while it was pinned");
  }
  PinnedProcess pinned(pid, after, std::move(owned));
  // Equal ticks are not enough: a process that has exited but was not yet reaped by its parent
  // keeps its stat file and its ticks. Only the pidfd shows that it has ended.
  if (pinned.hasExited()) {
    fail(ProcessIdentityErrorCode::processEnded, "pin " + std::to_string(pid), "ended while pinned");
  }
  return pinned;
}

PinnedProcess PinnedProcess::pin(pid_t pid, std::uint64_t expectedStartTicks) {
  // Pinned first and compared second, so the ticks compared are those already tied to the pidfd.
  // Comparing before pinning would leave a gap in which the pid could change hands.
  PinnedProcess pinned = pin(pid);
  if (pinned.startTicks() != expectedStartTicks) {
    fail(ProcessIdentityErrorCode::processReplaced, "pin " + std::to_string(pid),
         "started at tick " + std::to_string(pinned.startTicks()) + ", expected " +
             std::to_string(expectedStartTicks));
  }
  return pinned;
}

bool PinnedProcess::hasExited() const {
  pollfd readiness{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
  int ready;
  do {
    // A pidfd becomes readable when its process ends, and a timeout of 0 makes poll answer at
    // once. While the process runs revents stays 0, which gives false below.
    ready = ::poll(&readiness, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) failWithErrno("poll pidfd " + std::to_string(pid_), errno);
  return (readiness.revents & POLLIN) != 0;
}

PinnedProcessState PinnedProcess::state() const {
  std::optional<std::uint64_t> ticks;
  try {
    ticks = processStartTicks(pid_);
  } catch (const ProcessIdentityError& error) {
    // A missing stat file is no answer yet: `ticks` stays empty and the pidfd decides below
    // whether the process has ended.
    if (error.code() != ProcessIdentityErrorCode::processNotFound) throw;
  }
  // Asked after the read: while the pinned process lives its pid cannot
  // name another, so a read followed by "still running" described it.
  if (hasExited()) return PinnedProcessState::exited;
  // The pidfd says the process lives but its stat file was not found, for example because /proc
  // hides it from this user. Neither running nor replaced is shown by that, so it is thrown as
  // processNotFound.
  if (!ticks) failWithErrno("read " + procPath(pid_, "stat"), ENOENT);
  return *ticks == startTicks_ ? PinnedProcessState::running : PinnedProcessState::replaced;
}

void PinnedProcess::requireRunning() const {
  // The two failing cases end in a call that never returns, so they need no break.
  switch (state()) {
    case PinnedProcessState::running:
      return;
    case PinnedProcessState::exited:
      fail(ProcessIdentityErrorCode::processEnded, "check " + std::to_string(pid_), "the process has exited");
    case PinnedProcessState::replaced:
      fail(ProcessIdentityErrorCode::processReplaced, "check " + std::to_string(pid_),
           "the pid names another process");
  }
}

bool PinnedProcess::waitForExit(std::chrono::milliseconds timeout) const {
  // A negative timeout counts as 0; cast as it is, it would become a huge unsigned wait.
  const std::uint64_t deadline =
      uptimeMilliseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  for (;;) {
    // Asked before the deadline is looked at, so a timeout of 0 still makes one check, and an exit
    // just at the end of the wait is reported as true.
    if (hasExited()) return true;
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadline) return false;
    pollfd readiness{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    // poll takes an int, so a longer wait is cut to INT_MAX milliseconds, about 24 days, and the
    // loop then waits for the rest.
    const auto remaining = static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
    // An event, a timeout and an interruption all lead back to the top, where hasExited decides.
    // The remaining time is worked out anew from the fixed deadline, so interruptions do not
    // lengthen the wait.
    if (::poll(&readiness, 1, remaining) < 0 && errno != EINTR) {
      failWithErrno("poll pidfd " + std::to_string(pid_), errno);
    }
  }
}

ProcessUsers parseProcessUsers(std::string_view statusText) {
  // The tab belongs to the label, so the value begins with the real id.
  const auto [realUid, effectiveUid] = realAndEffective(statusText, "Uid:\t");
  const auto [realGid, effectiveGid] = realAndEffective(statusText, "Gid:\t");
  return ProcessUsers{.realUid = realUid,
                      .effectiveUid = effectiveUid,
                      .realGid = realGid,
                      .effectiveGid = effectiveGid};
}

ProcessUsers processUsers(pid_t pid) {
  requirePid(pid);
  return parseProcessUsers(readProcFile(procPath(pid, "status")));
}

std::optional<std::uint32_t> parseAuditValue(std::string_view text) {
  // Removes one newline only; a second one stays in the text for the strict parser to judge.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::optional<std::uint64_t> value = parseStrictDecimal(text, UINT32_MAX);
  if (!value) failMalformed("audit value", "\"" + std::string(text) + "\" is not a 32-bit number");
  // The unset value is also the largest 32-bit number, so it passes the bound above and must be
  // sorted out here before it can look like a real id.
  if (*value == kNoAuditSession) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> auditSession(pid_t pid) { return readAuditFile(pid, "sessionid"); }

// Shares its reader with auditSession because both files hold one number with the same unset
// value.
std::optional<uid_t> loginUid(pid_t pid) { return readAuditFile(pid, "loginuid"); }

std::optional<std::string> injectedLoaderVariable(std::string_view environText) {
  static constexpr std::string_view kInjecting[] = {"LD_PRELOAD=", "LD_AUDIT="};
  while (!environText.empty()) {
    const std::size_t end = environText.find('\0');
    // Without a terminator `end` is npos and substr takes all that is left, so a last entry cut
    // short of its zero byte is still looked at.
    const std::string_view entry = environText.substr(0, end);
    for (const std::string_view variable : kInjecting) {
      // The size test skips a variable that is set but empty. For "LD_PRELOAD=" followed by
      // "LD_AUDIT=/x.so" the result is "LD_AUDIT". With both filled, the order in the environment
      // decides, not the order of the list.
      if (entry.starts_with(variable) && entry.size() > variable.size()) {
        return std::string(variable.substr(0, variable.size() - 1));
      }
    }
    // Needed before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (end == std::string_view::npos) break;
    environText.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> injectedLoaderVariable(pid_t pid) {
  requirePid(pid);
  return injectedLoaderVariable(readProcFile(procPath(pid, "environ")));
}

namespace {

// One executable file mapping of a maps line: "start-end perms offset
// major:minor inode path"; nothing for any other line.
struct CodeMapping {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

std::optional<CodeMapping> codeMappingOf(std::string_view line) {
  const std::vector<std::string_view> fields = splitTerminated(line, ' ');
  // Permissions look like "r-xp", with the execute flag third. The size tests come first so that
  // the indexing stays in range.
  if (fields.size() < 6 || fields[1].size() != 4 || fields[1][2] != 'x') return std::nullopt;
  // The path is cut from the line itself, not taken from the fields, because it may hold blanks.
  // The columns before it contain no slash, so the first one starts the path.
  const std::size_t pathStart = line.find('/');
  if (pathStart == std::string_view::npos) return std::nullopt;  // anonymous, [vdso] and the like
  const std::string_view device = fields[3];
  const std::size_t colon = device.find(':');
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  // from_chars accepts a valid beginning and stops, so the end must be compared as well: "1g"
  // would otherwise pass as 1.
  const auto hex = [](std::string_view text, unsigned& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return error == std::errc() && end == text.data() + text.size();
  };
  // The inode is decimal while the device numbers are hexadecimal: "08:10 131" means major 8,
  // minor 16 and inode 131.
  const auto [inodeEnd, inodeError] = std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode);
  if (colon == std::string_view::npos || !hex(device.substr(0, colon), major) || !hex(device.substr(colon + 1), minor) ||
      inodeError != std::errc() || inodeEnd != fields[4].data() + fields[4].size()) {
    return std::nullopt;
  }
  // Packed with makedev so that it can be compared directly with st_dev from stat.
  return CodeMapping{.device = ::makedev(major, minor), .inode = static_cast<ino_t>(inode),
                     .path = std::string(line.substr(pathStart))};
}

}  // namespace

std::optional<std::string> codeOutsideRootsFiles(pid_t pid) {
  requirePid(pid);
  const FileIdentity program = executableIdentity(pid);
  const std::string maps = readProcFile(procPath(pid, "maps"));
  for (const std::string_view line : splitLines(maps)) {
    const std::optional<CodeMapping> code = codeMappingOf(line);
    // The program's own file is left out by device and inode, not by name, so what remains to be
    // checked is other mapped code such as shared libraries.
    if (!code || (code->device == program.device && code->inode == program.inode)) continue;
    struct stat file {};
    // The name alone does not show which file is mapped, so it must still lead to the same device
    // and inode. For a removed file the kernel adds " (deleted)" to the path, so stat normally
    // fails and the mapping is reported here.
    if (::stat(code->path.c_str(), &file) != 0 || file.st_dev != code->device || file.st_ino != code->inode) {
      return code->path + " is no longer the file it runs";
    }
    // A file of user 0 with mode 0755 passes; with 0775 the group write bit is set and it is
    // reported, as is any file of another owner.
    if (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return code->path + " is not root's alone";
  }
  return std::nullopt;
}

bool auditSessionEnded(std::uint32_t session) {
  if (session == kNoAuditSession) return false;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  // Holds until one member is found; a single match settles the answer and stops the scan.
  bool ended = true;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string_view name = entry->d_name;
    // Processes are the entries made of digits only; this passes over names such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string path = "/proc/" + std::string(name) + "/sessionid";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile, or no audit support
    // A 32-bit number has at most ten digits and a newline, so one read into this buffer takes the
    // whole value.
    char text[32];
    const ssize_t count = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (count <= 0) continue;
    std::optional<std::uint32_t> value;
    // The parser throws on malformed text; caught here so that the exception does not skip
    // closedir.
    try {
      value = parseAuditValue(std::string_view(text, static_cast<std::size_t>(count)));
    } catch (const std::exception&) {
      continue;
    }
    // An empty optional never equals a number, so processes without a session do not match.
    if (value == session) {
      ended = false;
      // Leaves the loop instead of returning, so that the directory is still closed.
      break;
    }
  }
  ::closedir(processes);
  return ended;
}

FileIdentity fileIdentity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, because building the message strings below may change errno.
    const int error = errno;
    // Not left to failWithErrno, since a bad descriptor is the caller's mistake and says nothing
    // about a process.
    fail(error == EBADF ? ProcessIdentityErrorCode::invalidArgument : ProcessIdentityErrorCode::ioFailure,
         "fstat descriptor " + std::to_string(fd), errnoDescription(error));
  }
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

FileIdentity executableIdentity(pid_t pid) {
  requirePid(pid);
  const std::string path = procPath(pid, "exe");
  struct stat status {};
  // A kernel thread runs no file, so its link cannot be followed and it is reported as
  // processNotFound although the pid exists.
  if (::stat(path.c_str(), &status) != 0) failWithErrno("stat " + path, errno);
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino};
}

PeerCredentials socketPeerCredentials(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    failWithErrno("getsockopt SO_PEERCRED", errno);
  }
  // The kernel writes back how much it filled in; a shorter answer would leave some fields at
  // their initial 0, which reads as root.
  if (length != sizeof credentials) {
    fail(ProcessIdentityErrorCode::ioFailure, "getsockopt SO_PEERCRED",
         "returned " + std::to_string(length) + " bytes");
  }
  return fromUcred(credentials);
}

void enableCredentialPassing(int socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    failWithErrno("setsockopt SO_PASSCRED", errno);
  }
}

DescriptorReceipt receivePassedDescriptors(int socket, std::span<std::uint8_t> buffer,
                                           std::span<UniqueFd> descriptors, int flags) noexcept {
  // Must come before the sizes are worked out: `control` has a fixed capacity, and controlBytes
  // fits it only for a span of at most this many entries.
  if (descriptors.size() > kMaxDescriptorsPerMessage) descriptors = descriptors.first(kMaxDescriptorsPerMessage);
  // Room for the credentials and the allowed descriptors; one descriptor
  // more fits so that an excess is seen rather than silently cut.
  constexpr std::size_t kControlCapacity =
      CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * (kMaxDescriptorsPerMessage + 1));
  alignas(cmsghdr) unsigned char control[kControlCapacity];
  std::memset(control, 0, sizeof control);
  const std::size_t controlBytes = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * (descriptors.size() + 1));
  iovec data{.iov_base = buffer.data(), .iov_len = buffer.size()};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = controlBytes;
  DescriptorReceipt receipt;
  // An interrupted call is not repeated here; its errno goes into the receipt and receiveMessage
  // does the repeating.
  receipt.byteCount = ::recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
  if (receipt.byteCount < 0) {
    receipt.error = errno;
    return receipt;
  }
  receipt.truncated = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  // The control data is walked by hand, each header copied out and every
  // length checked, so that even malformed data gives up its descriptors.
  const std::size_t controlLength = std::min<std::size_t>(header.msg_controllen, controlBytes);
  constexpr std::size_t headerBytes = CMSG_LEN(0);
  std::size_t offset = 0;
  while (offset < controlLength) {
    const std::size_t left = controlLength - offset;
    cmsghdr part;
    if (left < headerBytes) {
      receipt.unexpectedControl = true;
      break;
    }
    // Copied out rather than read through a pointer, so no alignment is assumed at `offset`.
    std::memcpy(&part, control + offset, sizeof part);
    if (part.cmsg_len < headerBytes) {
      receipt.unexpectedControl = true;
      break;
    }
    // Limited to the bytes that are there, so a header that claims more cannot lead the reads past
    // the buffer, while the descriptors that did arrive are still collected.
    const std::size_t length = std::min<std::size_t>(part.cmsg_len, left);
    const unsigned char* payload = control + offset + headerBytes;
    const std::size_t payloadBytes = length - headerBytes;
    if (part.cmsg_level == SOL_SOCKET && part.cmsg_type == SCM_RIGHTS) {
      for (std::size_t at = 0; at + sizeof(int) <= payloadBytes; at += sizeof(int)) {
        int fd;
        std::memcpy(&fd, payload + at, sizeof fd);
        // More than one may be in excess, because alignment padding and the unused room for
        // credentials can hold descriptors too. Each is either handed to its UniqueFd or closed in
        // this loop.
        if (receipt.descriptorCount < descriptors.size()) {
          descriptors[receipt.descriptorCount++].reset(fd);
        } else {
          ::close(fd);
          receipt.tooManyDescriptors = true;
        }
      }
      if (payloadBytes % sizeof(int) != 0) receipt.unexpectedControl = true;
    } else if (part.cmsg_level == SOL_SOCKET && part.cmsg_type == SCM_CREDENTIALS &&
               part.cmsg_len == CMSG_LEN(sizeof(ucred)) && !receipt.credentials) {
      ucred credentials;
      std::memcpy(&credentials, payload, sizeof credentials);
      receipt.credentials = fromUcred(credentials);
    } else {
      receipt.unexpectedControl = true;
    }
    // Checked only after the payload was taken; stopping earlier would leak the descriptors in a
    // message that claims too much.
    if (part.cmsg_len > left) {
      receipt.unexpectedControl = true;
      break;
    }
    // The next header starts at an aligned offset: with 8-byte alignment a length of 20 moves on
    // by 24. A result smaller than the length means that the rounding overflowed.
    const std::size_t aligned = CMSG_ALIGN(part.cmsg_len);
    // The last message may come without its padding: with 20 bytes left and a length of 20, the
    // aligned 24 is accepted and the step below is cut to 20, which ends the walk.
    if (aligned < part.cmsg_len || (aligned > left && part.cmsg_len != left)) {
      receipt.unexpectedControl = true;
      break;
    }
    offset += std::min(aligned, left);
  }
  return receipt;
}

std::optional<ReceivedMessage> receiveMessage(int socket, std::span<std::uint8_t> buffer,
                                              std::size_t maxDescriptors, int flags) {
  // Refused here because the receiver below would quietly use fewer entries than were asked for.
  if (maxDescriptors > kMaxDescriptorsPerMessage) {
    fail(ProcessIdentityErrorCode::invalidArgument, "receive",
         "more than " + std::to_string(kMaxDescriptorsPerMessage) + " descriptors asked for");
  }
  // Allocated before the call, so that running out of memory here throws before a message has been
  // taken off the socket.
  std::vector<UniqueFd> descriptors(maxDescriptors);
  DescriptorReceipt receipt;
  do {
    // The same vector can be used again, since a failed call returns before storing a descriptor.
    receipt = receivePassedDescriptors(socket, buffer, descriptors, flags);
  } while (receipt.byteCount < 0 && receipt.error == EINTR);
  if (receipt.byteCount < 0) {
    // Without MSG_DONTWAIT in `flags` the same errno, as from a socket that is itself
    // non-blocking, is thrown as ioFailure.
    if ((flags & MSG_DONTWAIT) != 0 && (receipt.error == EAGAIN || receipt.error == EWOULDBLOCK)) {
      return std::nullopt;
    }
    failWithErrno("recvmsg", receipt.error);
  }
  // The kept descriptors fill the front, so this drops just the empty entries behind them.
  descriptors.resize(receipt.descriptorCount);
  ReceivedMessage message;
  message.byteCount = static_cast<std::size_t>(receipt.byteCount);
  message.credentials = receipt.credentials;
  message.descriptors = std::move(descriptors);
  message.truncated = receipt.truncated;
  message.tooManyDescriptors = receipt.tooManyDescriptors;
  message.unexpectedControl = receipt.unexpectedControl;
  return message;
}

}  // namespace morve

/*
 * Starts child programs with a fully stated descriptor table, environment and signal state, then
 * follows each one through a pidfd. A request is checked and turned into plans before any process
 * exists, so a bad one fails with nothing to undo. Plain requests go through posix_spawn; those
 * that need work inside the child go through fork, where the child reports a failed step over a
 * pipe that closes by itself on exec. Both ways end in adopt(), whose ChildProcess owns the child:
 * it caches the exit status once collected, and kills and reaps a child still owned when it goes
 * away.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares the pidfd functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "platform/clock.h"

namespace morve {
namespace {

// The error number is a parameter because posix_spawn's functions return theirs, while the system
// calls leave it in errno.
[[noreturn]] void fail(ProcessErrorCode code, std::string_view step, int error) {
  throw ProcessError(code, std::string(step) + ": " + errnoDescription(error));
}

[[noreturn]] void refuse(std::string_view why) {
  throw ProcessError(ProcessErrorCode::invalidRequest, "check spawn request: " + std::string(why));
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL would silently cut the text in the child, since argv and envp are passed as C strings.
void requireValidTexts(const SpawnRequest& request) {
  if (request.arguments.empty()) refuse("no arguments (argv[0] is required)");
  for (const std::string& argument : request.arguments) {
    if (holdsNul(argument)) refuse("an argument holds a NUL byte");
  }
  for (const std::string& entry : request.environment) {
    if (holdsNul(entry)) refuse("an environment entry holds a NUL byte");
    // An empty entry holds no "=", so the first test catches it before front() is called on it.
    if (entry.find('=') == std::string::npos || entry.front() == '=') {
      refuse("environment entry \"" + entry + "\" is not NAME=value");
    }
  }
}

// The argv or envp form of a list of texts; the texts must outlive it.
class CStringArray {
 public:
  explicit CStringArray(std::span<const std::string> texts) {
    // One more than the texts, for the null pointer that ends the array for the kernel.
    pointers_.reserve(texts.size() + 1);
    for (const std::string& text : texts) pointers_.push_back(const_cast<char*>(text.c_str()));
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// A close-on-exec copy of `fd` numbered `minimum` or above, so that no
// child number of the map can overwrite it before it is used.
UniqueFd duplicateAtOrAbove(int fd, int minimum, std::string_view what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
  if (copy < 0) {
    // Saved before the message is built, since the string work could change errno.
    const int error = errno;
    // EBADF means the caller named a descriptor that is not open, which is a fault of the request;
    // another error, such as no free number, is one of the system.
    fail(error == EBADF ? ProcessErrorCode::invalidRequest : ProcessErrorCode::spawnFailed,
         "duplicate " + std::string(what) + " " + std::to_string(fd), error);
  }
  return UniqueFd(copy);
}

// How the child's descriptor table is built. The parent's descriptors are
// first copied above every child number, so the map may move descriptors in
// any order (even swap 3 and 4) without one copy overwriting another.
struct DescriptorPlan {
  std::vector<UniqueFd> sources;   // parent-side copies, close-on-exec
  std::vector<int> targets;        // the child number of each source
  std::vector<int> standardToNull; // 0, 1, 2 when the map leaves them out
  std::vector<int> toClose;        // unmapped numbers from 3 below firstUnmapped
  int firstUnmapped = 3;           // this number and every one above is closed
};

DescriptorPlan planDescriptors(const std::vector<DescriptorMapping>& mappings) {
  DescriptorPlan plan;
  std::set<int> mapped;
  for (const DescriptorMapping& mapping : mappings) {
    // All mappings are checked before the first descriptor is copied, and firstUnmapped has to be
    // known before a copy can be placed above it.
    if (mapping.childFd < 0 || mapping.childFd > kHighestChildDescriptor) {
      refuse("child descriptor " + std::to_string(mapping.childFd) + " out of range");
    }
    if (mapping.parentFd < 0) refuse("negative parent descriptor");
    if (!mapped.insert(mapping.childFd).second) {
      refuse("child descriptor " + std::to_string(mapping.childFd) + " mapped twice");
    }
  }
  // Mapping the child numbers 1 and 5 gives 6: the copies are placed at 6 or above, 0 and 2 go to
  // /dev/null, and 3 and 4 are closed. With no mappings it is 3, and 0, 1 and 2 all go to
  // /dev/null.
  plan.firstUnmapped = std::max(3, mapped.empty() ? 0 : *mapped.rbegin() + 1);
  for (const DescriptorMapping& mapping : mappings) {
    plan.sources.push_back(duplicateAtOrAbove(mapping.parentFd, plan.firstUnmapped, "descriptor"));
    plan.targets.push_back(mapping.childFd);
  }
  for (int number = 0; number < plan.firstUnmapped; ++number) {
    if (mapped.contains(number)) continue;
    (number < 3 ? plan.standardToNull : plan.toClose).push_back(number);
  }
  return plan;
}

int nullOpenFlags(int number) { return number == 0 ? O_RDONLY : O_WRONLY; }

// posix_spawn's file actions and attributes, released on every path.
class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// These functions return the error number instead of setting errno, so the result itself is
// reported.
void check(int result, std::string_view step) {
  if (result != 0) fail(ProcessErrorCode::spawnFailed, step, result);
}

// The child carries the actions out in the order they are added. The copies must come first and
// the closefrom last, because the sources are numbered firstUnmapped or above and the closefrom
// takes them away.
void addDescriptorActions(posix_spawn_file_actions_t* actions, const DescriptorPlan& plan) {
  for (std::size_t index = 0; index < plan.sources.size(); ++index) {
    check(::posix_spawn_file_actions_adddup2(actions, plan.sources[index].get(), plan.targets[index]),
          "posix_spawn_file_actions_adddup2");
  }
  for (const int number : plan.standardToNull) {
    check(::posix_spawn_file_actions_addopen(actions, number, "/dev/null", nullOpenFlags(number), 0),
          "posix_spawn_file_actions_addopen /dev/null");
  }
  for (const int number : plan.toClose) {
    check(::posix_spawn_file_actions_addclose(actions, number), "posix_spawn_file_actions_addclose");
  }
  check(::posix_spawn_file_actions_addclosefrom_np(actions, plan.firstUnmapped),
        "posix_spawn_file_actions_addclosefrom_np");
}

// Children start with no blocked signals and every disposition at its
// default: an ignored SIGPIPE or SIGCHLD of ours must not carry over.
void setCleanSignalState(posix_spawnattr_t* attributes, bool ownProcessGroup) {
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(::posix_spawnattr_setsigmask(attributes, &empty), "posix_spawnattr_setsigmask");
  check(::posix_spawnattr_setsigdefault(attributes, &all), "posix_spawnattr_setsigdefault");
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownProcessGroup) {
    // Group 0 stands for the child's own pid, which makes it the leader of a new group.
    check(::posix_spawnattr_setpgroup(attributes, 0), "posix_spawnattr_setpgroup");
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // posix_spawn ignores an attribute whose flag is not set, so each value set above needs its flag
  // here.
  check(::posix_spawnattr_setflags(attributes, flags), "posix_spawnattr_setflags");
}

// What the forked child reports through its error pipe when a step fails.
enum class ChildStep : int { prctl, dup2, openDevNull, closeRange, exec, privateFolders, processGroup, user };

// Sent through the pipe as raw bytes. Both ends are the same program image, so the layout agrees,
// and the type must stay free of pointers and owned memory.
struct ChildFailure {
  ChildStep step = ChildStep::exec;
  int error = 0;
};

std::string_view stepName(ChildStep step, bool byDescriptor) {
  switch (step) {
    case ChildStep::prctl:
      return "prctl PR_SET_PDEATHSIG";
    case ChildStep::dup2:
      return "dup2";
    case ChildStep::openDevNull:
      return "open /dev/null";
    case ChildStep::closeRange:
      return "close_range";
    case ChildStep::privateFolders:
      return "private folder view";
    case ChildStep::processGroup:
      return "setpgid";
    case ChildStep::user:
      return "setgroups, setresgid, setresuid";
    case ChildStep::exec:
      break;
  }
  return byDescriptor ? "execveat" : "execve";
}

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child may only make async-signal-safe calls.
// The private folder view in the form the child uses: every text made before
// the fork.
struct FolderViewPlan {
  std::string uidMap;
  std::string gidMap;
  std::string staging;
  std::vector<std::string> folders;                          // to make, parents first
  std::vector<std::pair<std::string, std::string>> binds;    // target, host folder
};

// Checks the view and makes every text the child needs, because building strings after the fork
// could wait for ever on a heap lock that another thread held.
FolderViewPlan planFolderView(const PrivateFolderView& view) {
  auto plain = [](const std::string& path) { return !path.empty() && !holdsNul(path); };
  if (!plain(view.stagingFolder) || view.stagingFolder.front() != '/') refuse("staging folder is not absolute");
  FolderViewPlan plan;
  // Maps the one effective ID to itself, as in "1000 1000 1": first ID inside, first ID outside,
  // count.
  plan.uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  plan.gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  plan.staging = view.stagingFolder;
  std::set<std::string> made;
  for (const auto& [relative, host] : view.readOnlyFolders) {
    if (!plain(relative) || relative.front() == '/' || !plain(host) || host.front() != '/') {
      refuse("a private folder entry is not a relative name onto an absolute host folder");
    }
    std::size_t start = 0;
    for (;;) {
      // Walks the entry part by part. With staging "/s", "a/b" adds the folders "/s/a" and
      // "/s/a/b"; a following "a/c" adds only "/s/a/c".
      const std::size_t slash = relative.find('/', start);
      const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A ".." would lead out of the staging folder. A trailing slash leaves an empty last part
      // and is refused as well.
      if (part.empty() || part == "." || part == "..") refuse("a private folder entry has an empty, . or .. part");
      const std::string folder = plan.staging + "/" + relative.substr(0, slash);
      // Each folder is listed once, as a second mkdir of the same name would fail with EEXIST and
      // end the start.
      if (made.insert(folder).second) plan.folders.push_back(folder);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    plan.binds.emplace_back(plan.staging + "/" + relative, host);
  }
  return plan;
}

bool writeWhole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text must go out in a single write: the kernel accepts an ID map only once, so the rest of
  // a short write could not follow.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// The mount flags a remount in a user namespace must keep: those the
// kernel locked when the namespace was made.
unsigned long lockedFlags(const char* path) {
  struct statvfs facts {};
  // On failure no flags are kept, and the remount that follows decides by itself whether that is
  // allowed.
  if (::statvfs(path, &facts) != 0) return 0;
  unsigned long flags = 0;
  if (facts.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (facts.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (facts.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (facts.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (facts.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (facts.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

// In the child: enters the view, or returns the errno of the step that failed.
int enterFolderView(const FolderViewPlan& plan) {
  // A new user namespace gives the child the right to mount inside its own mount namespace without
  // being root outside. The kernel demands a single-threaded caller for this, which a freshly
  // forked child is.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  // The order matters: without privileges outside, the kernel accepts a group map only after
  // setgroups has been denied.
  if (!writeWhole("/proc/self/setgroups", "deny") || !writeWhole("/proc/self/uid_map", plan.uidMap) ||
      !writeWhole("/proc/self/gid_map", plan.gidMap)) {
    return errno != 0 ? errno : EIO;
  }
  // Makes every mount of the new namespace private, so that what is mounted below does not spread
  // back to the parent's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  const unsigned long tmpfsFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  // The filesystem holds nothing but the empty folders used as mount targets, so 64 KiB is its
  // limit.
  if (::mount("morve-view", plan.staging.c_str(), "tmpfs", tmpfsFlags, "mode=0755,size=64k") != 0) return errno;
  for (const std::string& folder : plan.folders) {
    if (::mkdir(folder.c_str(), 0755) != 0) return errno;
  }
  for (const auto& [target, host] : plan.binds) {
    if (::mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno;
    // A first bind ignores the read-only flag, so it takes a second call to set it. A remount
    // replaces the mount's flags, and dropping a locked one would be refused, hence lockedFlags().
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(target.c_str()),
                nullptr) != 0) {
      return errno;
    }
  }
  // Comes last: on a read-only staging folder the mkdir calls above would fail. The other tmpfs
  // flags are given again because the remount would otherwise drop them.
  if (::mount(nullptr, plan.staging.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | tmpfsFlags, "mode=0755") != 0) {
    return errno;
  }
  return 0;
}

// What the child works from. The pointers borrow from the spawning function's frame, which stays
// alive until the parent has read the child's report. forkAndExec() fills in errorPipe and
// parentPid in its own copy.
struct ForkedStart {
  const DescriptorPlan* plan = nullptr;
  const FolderViewPlan* folderView = nullptr;
  int errorPipe = -1;
  int executableFd = -1;          // used when not negative
  const char* programPath = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool killWhenParentDies = false;
  bool ownProcessGroup = false;
  pid_t parentPid = -1;
  const ChildUser* user = nullptr;
  const std::string* loginUid = nullptr;  // the user's uid in decimal
};

// The report is far smaller than a pipe's atomic write size, so it arrives whole or not at all.
// The child leaves through _exit because exit would run the parent's exit handlers and flush its
// copied stdio buffers a second time.
[[noreturn]] void childFails(int errorPipe, ChildStep step, int error) {
  const ChildFailure failure{step, error};
  ssize_t written;
  do {
    written = ::write(errorPipe, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// Exec itself resets handlers but keeps ignored signals ignored, so these have to be set back by
// hand.
void resetSignalDispositions() {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    ::sigaction(number, &defaultAction, nullptr);  // glibc's own signals refuse; that is fine
  }
}

// Best effort, see SpawnRequest::runAs. Async-signal-safe.
void enterLoginSession(const std::string& loginUid) {
  const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  // Without the file there is no login session to enter, and the start goes on.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, loginUid.data(), loginUid.size());
  ::close(fd);
}

bool becomeUser(const ChildUser& user) {
  // The user ID goes last: once root is given up, changing the groups would be refused. Real,
  // effective and saved IDs are all set, so that the program cannot switch back.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
         ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Runs in the child between fork and exec and never returns. It must not allocate, throw or take
// locks; a failed step goes to the parent through childFails().
[[noreturn]] void runForkedChild(const ForkedStart& start) {
  if (start.killWhenParentDies) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFails(start.errorPipe, ChildStep::prctl, errno);
    // The parent may have died before the request took effect: then no
    // signal will ever come, and the child must not live on without it.
    if (::getppid() != start.parentPid) ::_exit(127);
  }
  if (start.folderView != nullptr) {
    if (const int error = enterFolderView(*start.folderView); error != 0) {
      childFails(start.errorPipe, ChildStep::privateFolders, error);
    }
  }
  // Done before exec, and the parent goes on only after exec, so the group exists by the time the
  // spawn call returns.
  if (start.ownProcessGroup && ::setpgid(0, 0) != 0) childFails(start.errorPipe, ChildStep::processGroup, errno);
  if (start.user != nullptr) {
    // Before the change of user, since the write may need rights that the user does not have.
    enterLoginSession(*start.loginUid);
    if (!becomeUser(*start.user)) childFails(start.errorPipe, ChildStep::user, errno);
  }
  // Must come before the signals are unblocked further down, or a pending one could run a handler
  // of the parent's program in the child.
  resetSignalDispositions();
  const DescriptorPlan& plan = *start.plan;
  for (std::size_t index = 0; index < plan.sources.size(); ++index) {
    // Source and target are never the same number, as the sources lie above every target. That
    // matters because dup2 clears close-on-exec only on a real copy.
    if (::dup2(plan.sources[index].get(), plan.targets[index]) < 0) {
      childFails(start.errorPipe, ChildStep::dup2, errno);
    }
  }
  // Runs after the copies, when the mapped numbers are taken, so open cannot land on one of them.
  for (const int number : plan.standardToNull) {
    const int fd = ::open("/dev/null", nullOpenFlags(number) | O_CLOEXEC);
    if (fd < 0) childFails(start.errorPipe, ChildStep::openDevNull, errno);
    // If the standard number was free, open returns that very number. Then there is nothing to
    // copy, and only the close-on-exec flag has to go.
    if (fd != number) {
      if (::dup2(fd, number) < 0) childFails(start.errorPipe, ChildStep::dup2, errno);
      ::close(fd);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
  // Errors are ignored, because a number in the gap may well not be open.
  for (const int number : plan.toClose) ::close(number);
  // Close-on-exec rather than close: the error pipe and the executable
  // descriptor live above firstUnmapped and are still needed until exec.
  if (::close_range(static_cast<unsigned>(plan.firstUnmapped), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    childFails(start.errorPipe, ChildStep::closeRange, errno);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // With an empty path and AT_EMPTY_PATH the descriptor itself is executed, so the program run is
  // the opened file, whatever its name leads to by now.
  if (start.executableFd >= 0) {
    ::execveat(start.executableFd, "", start.argv, start.envp, AT_EMPTY_PATH);
  } else {
    ::execve(start.programPath, start.argv, start.envp);
  }
  childFails(start.errorPipe, ChildStep::exec, errno);
}

// Blocks every signal of this thread for its lifetime, so the forked child
// runs no handler of ours before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

// Collects a child that has ended or is about to, so that it does not stay behind as a zombie.
void reapStartedChild(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child's report: nothing when exec succeeded (the pipe closed on exec).
std::optional<ChildFailure> readChildFailure(int readEnd) {
  ChildFailure failure;
  ssize_t count;
  do {
    count = ::read(readEnd, &failure, sizeof failure);
  } while (count < 0 && errno == EINTR);
  if (count == static_cast<ssize_t>(sizeof failure)) return failure;
  // End of file: the last write end closed without a report, as close-on-exec does when the
  // program starts.
  if (count == 0) return std::nullopt;
  // A failed read or a partial report says nothing about the step, so it is counted as a failed
  // exec, with EIO when there is no errno.
  return ChildFailure{ChildStep::exec, count < 0 ? errno : EIO};
}

pid_t forkAndExec(ForkedStart start, std::string_view subject) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) fail(ProcessErrorCode::spawnFailed, "pipe2", errno);
  const UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  // The child writes to this copy, which lies above every number of the map; the pipe's first
  // write end could be overwritten by a dup2.
  UniqueFd errorPipe = duplicateAtOrAbove(writeEnd.get(), start.plan->firstUnmapped, "pipe");
  writeEnd.reset();
  start.errorPipe = errorPipe.get();
  start.parentPid = ::getpid();

  pid_t pid;
  {
    // The parent gets its signal mask back at the end of this block. The child does not leave
    // runForkedChild(), so there the signals stay blocked until it unblocks them itself.
    const AllSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) runForkedChild(start);
  }
  if (pid < 0) fail(ProcessErrorCode::spawnFailed, "fork", errno);
  // The parent's own write end has to be closed before reading, or the end of file would never
  // come and the read would hang after a successful exec.
  errorPipe.reset();
  if (const std::optional<ChildFailure> failure = readChildFailure(readEnd.get())) {
    // A child that reported a failure exits right after, so this wait is short.
    reapStartedChild(pid);
    fail(ProcessErrorCode::spawnFailed,
         std::string(stepName(failure->step, start.executableFd >= 0)) + " " + std::string(subject),
         failure->error);
  }
  return pid;
}

pid_t posixSpawn(const std::string& programPath, const DescriptorPlan& plan, char* const* argv,
                 char* const* envp, bool ownProcessGroup) {
  SpawnFileActions actions;
  addDescriptorActions(actions.get(), plan);
  SpawnAttributes attributes;
  setCleanSignalState(attributes.get(), ownProcessGroup);
  pid_t pid = -1;
  // A failed exec comes back as the result as well, and then there is no child to reap.
  const int result = ::posix_spawn(&pid, programPath.c_str(), actions.get(), attributes.get(), argv, envp);
  if (result != 0) fail(ProcessErrorCode::spawnFailed, "posix_spawn " + programPath, result);
  return pid;
}

}  // namespace

const char* name(ProcessErrorCode code) {
  switch (code) {
    case ProcessErrorCode::invalidRequest:
      return "invalidRequest";
    case ProcessErrorCode::spawnFailed:
      return "spawnFailed";
    case ProcessErrorCode::signalFailed:
      return "signalFailed";
    case ProcessErrorCode::waitFailed:
      return "waitFailed";
  }
  return "invalidRequest";
}

std::vector<std::string> minimalEnvironment() { return {"PATH=/usr/bin:/bin"}; }

// Entries have the form NAME=value, so the test covers every name starting with "LD_", such as
// LD_PRELOAD and LD_LIBRARY_PATH.
bool isLoaderVariable(std::string_view entry) { return entry.starts_with("LD_"); }

std::vector<std::string> withoutLoaderVariables(std::span<const std::string> environment) {
  std::vector<std::string> kept;
  for (const std::string& entry : environment) {
    if (!isLoaderVariable(entry)) kept.push_back(entry);
  }
  return kept;
}

std::string describe(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::exited) return "exit status " + std::to_string(status.value);
  // Signal 9 gives "KILL" and so "signal SIGKILL"; a number without an abbreviation, such as a
  // real-time signal, is told as a number.
  const char* abbreviation = ::sigabbrev_np(status.value);
  return abbreviation != nullptr ? "signal SIG" + std::string(abbreviation)
                                 : "signal " + std::to_string(status.value);
}

ChildProcess ChildProcess::spawn(const std::string& programPath, const SpawnRequest& request) {
  if (!programPath.starts_with('/') || holdsNul(programPath)) {
    refuse("program path \"" + programPath + "\" is not absolute");
  }
  requireValidTexts(request);
  const DescriptorPlan plan = planDescriptors(request.descriptors);
  // A named local, because envp only points into its strings and they must live until the child
  // has started.
  const std::vector<std::string> environment = withoutLoaderVariables(request.environment);
  const CStringArray argv(request.arguments);
  const CStringArray envp(environment);
  std::optional<FolderViewPlan> folderView;
  if (request.privateFolders) folderView = planFolderView(*request.privateFolders);
  const std::string loginUid = request.runAs ? std::to_string(request.runAs->uid) : std::string();
  pid_t pid;
  // posix_spawn has no attribute for the parent-death signal, the folder view or a change of user,
  // so each of these takes the fork.
  if (request.killWhenParentDies || folderView || request.runAs) {
    pid = forkAndExec({.plan = &plan,
                       .folderView = folderView ? &*folderView : nullptr,
                       .programPath = programPath.c_str(),
                       .argv = argv.get(),
                       .envp = envp.get(),
                       .killWhenParentDies = request.killWhenParentDies,
                       .ownProcessGroup = request.ownProcessGroup,
                       .user = request.runAs ? &*request.runAs : nullptr,
                       .loginUid = &loginUid},
                      programPath);
  } else {
    pid = posixSpawn(programPath, plan, argv.get(), envp.get(), request.ownProcessGroup);
  }
  return adopt(pid);
}

// Always forks, since posix_spawn wants a path. The program's descriptor is copied above the map
// like the sources, and the copy closes on exec.
ChildProcess ChildProcess::spawnExecutable(int executableFd, const SpawnRequest& request) {
  if (executableFd < 0) refuse("negative executable descriptor");
  requireValidTexts(request);
  const DescriptorPlan plan = planDescriptors(request.descriptors);
  const UniqueFd executable = duplicateAtOrAbove(executableFd, plan.firstUnmapped, "executable");
  const std::vector<std::string> environment = withoutLoaderVariables(request.environment);
  const CStringArray argv(request.arguments);
  const CStringArray envp(environment);
  std::optional<FolderViewPlan> folderView;
  if (request.privateFolders) folderView = planFolderView(*request.privateFolders);
  const std::string loginUid = request.runAs ? std::to_string(request.runAs->uid) : std::string();
  const pid_t pid = forkAndExec({.plan = &plan,
                                 .folderView = folderView ? &*folderView : nullptr,
                                 .executableFd = executable.get(),
                                 .argv = argv.get(),
                                 .envp = envp.get(),
                                 .killWhenParentDies = request.killWhenParentDies,
                                 .ownProcessGroup = request.ownProcessGroup,
                                 .user = request.runAs ? &*request.runAs : nullptr,
                                 .loginUid = &loginUid},
                                "descriptor " + std::to_string(executableFd));
  return adopt(pid);
}

// Takes over a child just started. Until it is reaped its pid is not given to another process, so
// the pidfd opened here refers to that child.
ChildProcess ChildProcess::adopt(pid_t pid) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Without a pidfd no object would own the child, so it is killed and reaped here. The errno is
    // saved first, since both calls may change it.
    const int error = errno;
    ::kill(pid, SIGKILL);
    reapStartedChild(pid);
    fail(ProcessErrorCode::spawnFailed, "pidfd_open " + std::to_string(pid), error);
  }
  return ChildProcess(pid, UniqueFd(pidfd));
}

// The source is left with pid -1, which makes its destructor do nothing; otherwise it would kill
// the child that has just moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child owned so far is ended first. This waits until it is gone.
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() noexcept {
  // Nothing is left to do for a moved-from or released object, or for a child whose status has
  // been collected.
  if (pid_ <= 0 || status_) return;
  try {
    signal(SIGKILL);
    wait();
  } catch (const ProcessError&) {
    // Nothing more can be done for a child someone else already reaped.
  }
}

std::optional<ExitStatus> ChildProcess::collect(bool block) {
  // A child can be reaped only once, so the first result is kept and later calls return it without
  // asking the kernel.
  if (status_) return status_;
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | (block ? 0 : WNOHANG)) != 0) {
      if (errno == EINTR) continue;
      fail(ProcessErrorCode::waitFailed, "waitid " + std::to_string(pid_), errno);
    }
    // With WNOHANG a child still running also counts as success, and only the zeroed si_pid tells
    // the difference. Without WNOHANG this does not happen, which is what lets wait() dereference
    // the result.
    if (info.si_pid == 0) return std::nullopt;
    // si_status holds the exit code after a normal exit and otherwise the number of the signal,
    // with or without a core dump.
    status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                         : ExitStatus::signaled(info.si_status);
    return status_;
  }
}

std::optional<ExitStatus> ChildProcess::poll() { return collect(false); }

std::optional<ExitStatus> ChildProcess::waitUntil(std::uint64_t deadlineMilliseconds) {
  for (;;) {
    // Asked before the clock, so a child that has already ended is reported even when the deadline
    // has passed.
    if (std::optional<ExitStatus> status = collect(false)) return status;
    const std::uint64_t now = uptimeMilliseconds();
    if (now >= deadlineMilliseconds) return std::nullopt;
    // poll takes an int, so a longer wait is cut to INT_MAX milliseconds and the loop goes round
    // again for the rest.
    const std::uint64_t remaining = std::min<std::uint64_t>(deadlineMilliseconds - now, INT_MAX);
    pollfd readiness{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    // The pidfd becomes readable when the child ends. After a timeout or EINTR the loop collects
    // again and works out the remaining time afresh.
    if (::poll(&readiness, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) {
      fail(ProcessErrorCode::waitFailed, "poll pidfd " + std::to_string(pid_), errno);
    }
  }
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // A negative timeout counts as 0, which makes this a single check without waiting.
  const auto milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  return waitUntil(uptimeMilliseconds() + milliseconds);
}

ExitStatus ChildProcess::wait() { return *collect(true); }

bool ChildProcess::signal(int signal) {
  if (status_ || pid_ <= 0) return false;
  // Sending through the pidfd cannot hit a stranger that got the same pid later. True means only
  // that the signal was accepted, not that the child has ended.
  if (::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == 0) return true;
  if (errno == ESRCH) return false;
  fail(ProcessErrorCode::signalFailed,
       "pidfd_send_signal " + std::to_string(signal) + " to " + std::to_string(pid_), errno);
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds exitWithin,
                              std::chrono::milliseconds terminateWithin) {
  // With 2 s and 3 s, a child that ignores everything gets SIGTERM after 2 s and SIGKILL after 5
  // s. The results of signal() are not needed, since the wait that follows each one finds a child
  // that has ended.
  if (std::optional<ExitStatus> status = waitFor(exitWithin)) return *status;
  signal(SIGTERM);
  if (std::optional<ExitStatus> status = waitFor(terminateWithin)) return *status;
  signal(SIGKILL);
  return wait();
}

std::optional<ExitStatus> ChildProcess::killWithin(std::chrono::milliseconds reapWithin) {
  if (status_) return status_;
  signal(SIGKILL);
  // Unlike stop() this wait has a limit. When it runs out the result is empty and the object still
  // owns the child, so its destructor will wait again.
  return waitFor(reapWithin);
}

pid_t ChildProcess::release() {
  if (status_) return -1;
  // Only the pidfd is closed; the child runs on. The caller takes over reaping it by pid, and with
  // pid -1 the destructor leaves it alone.
  pidfd_.reset();
  return std::exchange(pid_, -1);
}

}  // namespace morve

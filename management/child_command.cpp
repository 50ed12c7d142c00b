#include "management/child_command.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "management/management_error.h"
#include "platform/clock.h"
#include "platform/codeid.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

constexpr std::size_t kOutputBound = 4194304;

bool productIdentifier(const std::string& identifier) {
  return identifier == kApplicationIdentifier || identifier == kUninstallerIdentifier ||
         identifier == kVindleIdentifier || identifier == kGorrinIdentifier;
}

VerifiedCodeManifest loadManifest(const std::string& codeManifest) {
  try {
    return VerifiedCodeManifest::load(codeManifest, loadCodeVerifyingKey(codeVerifyingKeyPath()));
  } catch (const std::exception&) {
    throw ManagementError("CODE_REQUIREMENT");
  }
}

std::vector<std::string> childEnvironment(const std::optional<ChildIdentity>& user) {
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8"};
  if (user) environment.push_back("HOME=" + user->home);
  // A test tree's product runs inside its tree; production has no root.
  if (!systemRoot().empty()) environment.push_back("MORVE_SYSROOT=" + systemRoot());
  return environment;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// The user's program runs in a login session of that user's own, as a
// program started in the user's desktop session does (the broker admits
// signed clients only from a real session). Best effort: a kernel without
// audit support, or a login uid that may not change, leaves the session as
// it is, and the broker judges what it gets. Async-signal-safe.
void enterLoginSession(uid_t uid) {
  char digits[16];
  int length = 0;
  do {
    digits[sizeof digits - 1 - length++] = static_cast<char>('0' + uid % 10);
    uid /= 10;
  } while (uid != 0 && length < static_cast<int>(sizeof digits));
  const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t ignored = ::write(fd, digits + sizeof digits - length, static_cast<std::size_t>(length));
  (void)ignored;
  ::close(fd);
}

// Between fork and exec only async-signal-safe calls: the argument and
// environment arrays are made before the fork.
[[noreturn]] void runChild(const char* path, char* const* args, char* const* env, int executableFd,
                           const std::optional<ChildIdentity>& user, int out, int err) {
  const int nullFd = ::open("/dev/null", O_RDONLY);
  if (nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  int program = executableFd;
  if (program >= 0) {
    // Closed by the exec itself: the program is not handed its own file.
    if (::dup2(program, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) ::_exit(127);
    program = 3;
    ::close_range(4, ~0U, 0);
  } else {
    ::close_range(3, ~0U, 0);
  }
  ::setpgid(0, 0);
  if (user) {
    enterLoginSession(user->uid);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
        ::setresuid(user->uid, user->uid, user->uid) != 0) {
      ::_exit(126);
    }
  }
  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", args, env, AT_EMPTY_PATH);
  } else {
    ::execve(path, args, env);
  }
  ::_exit(127);
}

struct Pipe {
  UniqueFd read, write;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

std::string installedCodeManifest() { return installedCodeManifestPath().string(); }

UniqueFd verifyCode(const std::string& path, const std::string& identifier, const std::string& codeManifest,
                    const std::string& team) {
  require(productIdentifier(identifier) && team == kTeamIdentifier, "CODE_ID");
  const VerifiedCodeManifest manifest = loadManifest(codeManifest);
  const CodeRequirement requirement{identifier, std::string(kTeamIdentifier)};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(fd), "CODE_CREATE");
  struct stat status {};
  require(::fstat(fd.get(), &status) == 0, "CODE_CREATE");
  try {
    if (S_ISDIR(status.st_mode)) {
      requireBundleIdentity(path, manifest, requirement);
    } else {
      requireStaticCodeIdentity(fd.get(), manifest, requirement);
    }
  } catch (const CodeIdentityError&) {
    throw ManagementError("CODE_SIGNATURE");
  }
  return fd;
}

UniqueFd verifyCode(const std::string& path, const std::string& identifier, const std::string& codeManifest) {
  return verifyCode(path, identifier, codeManifest, std::string(kTeamIdentifier));
}

UniqueFd verifyBundleExecutable(const std::string& bundle, const std::string& executable,
                                const std::string& identifier, const std::string& codeManifest) {
  require(productIdentifier(identifier), "CODE_ID");
  UniqueFd fd(::open((bundle + "/" + executable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  require(static_cast<bool>(fd), "CODE_CREATE");
  verifyCode(bundle, identifier, codeManifest);
  // The file held open is the bundle's: its content is the manifest's entry.
  const VerifiedCodeManifest manifest = loadManifest(codeManifest);
  const auto entry = manifest.manifest().bundles.find(identifier);
  require(entry != manifest.manifest().bundles.end(), "CODE_SIGNATURE");
  const auto file = entry->second.find(executable);
  require(file != entry->second.end() && file->second == sha256OfOpenFile(fd.get()), "CODE_SIGNATURE");
  return fd;
}

CommandResult command(const std::string& path, const std::vector<std::string>& arguments,
                      std::chrono::seconds deadline, int executableFd, const std::optional<ChildIdentity>& user) {
  Pipe out = makePipe(), err = makePipe();
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = childEnvironment(user);
  const std::vector<char*> args = pointers(argv);
  const std::vector<char*> env = pointers(environment);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork " + path);
  if (pid == 0) runChild(path.c_str(), args.data(), env.data(), executableFd, user, out.write.get(), err.write.get());
  out.write.reset();
  err.write.reset();
  ::setpgid(pid, pid);

  const auto killAndReap = [pid] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  };
  const std::uint64_t end = uptimeMilliseconds() + static_cast<std::uint64_t>(deadline.count()) * 1000;
  CommandResult result;
  std::string* buffers[2] = {&result.stdoutBytes, &result.stderrBytes};
  int fds[2] = {out.read.get(), err.read.get()};
  for (const int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool ended[2] = {false, false};
  std::optional<int> status;
  char chunk[8192];
  try {
    for (;;) {
      if (!status) {
        int raw = 0;
        const pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
      if (ended[0] && ended[1] && status) break;
      require(uptimeMilliseconds() < end, "CHILD_TIMEOUT");
      pollfd set[2] = {{ended[0] ? -1 : fds[0], POLLIN, 0}, {ended[1] ? -1 : fds[1], POLLIN, 0}};
      if (::poll(set, 2, 100) < 0) {
        if (errno == EINTR) continue;
        throw ManagementError("CHILD_POLL");
      }
      for (int stream = 0; stream < 2; ++stream) {
        if (ended[stream] || (set[stream].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        const ssize_t size = ::read(fds[stream], chunk, sizeof chunk);
        if (size < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          throw ManagementError("CHILD_READ");
        }
        if (size == 0) {
          ended[stream] = true;
          continue;
        }
        buffers[stream]->append(chunk, static_cast<std::size_t>(size));
        require(buffers[stream]->size() <= kOutputBound, "CHILD_OUTPUT_BOUND");
      }
    }
  } catch (...) {
    // A child that already ended may have left processes of its group
    // holding its streams: they go too.
    if (status) {
      ::kill(-pid, SIGKILL);
    } else {
      killAndReap();
    }
    throw;
  }
  result.status = *status;
  return result;
}

Json jsonObject(const std::string& bytes) {
  Json value;
  try {
    value = Json::parse(bytes);
  } catch (const std::exception&) {
    throw ManagementError("CHILD_JSON");
  }
  require(value.is_object(), "CHILD_JSON");
  return value;
}

}  // namespace morve::management

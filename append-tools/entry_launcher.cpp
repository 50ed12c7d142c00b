/*
 * Runs the coordinator that sits beside the launcher's own executable and stays its parent until
 * it ends. runEntryLauncher derives the contents folder from its own resolved path, then the home
 * folder and the system root, and runnerStart turns these into a program, arguments and
 * environment before anything is spawned. The signal handling shares one global, runnerPidfd,
 * since a handler is given nothing but the signal number. The order matters:
 * SignalsForwardedToRunner is constructed before the spawn, and its forwardTo is called once the
 * pidfd exists.
 */
#include "append-tools/entry_launcher.h"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>

#include "platform/paths.h"
#include "platform/process.h"

namespace morve {
namespace {

// Works on the text alone, without touching the file system. The result is empty both for a path
// without "/" and for one directly below the root, such as "/Wembry".
std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The runner's pidfd while it runs, for the forwarding handler.
volatile sig_atomic_t runnerPidfd = -1;

// Can interrupt the launcher between a failed call and its reading of errno, hence the save and
// restore. A pidfd, unlike a process number, cannot come to mean another process once the runner
// has ended.
void forwardToRunner(int signal) {
  const int saved = errno;
  if (runnerPidfd >= 0) ::syscall(SYS_pidfd_send_signal, static_cast<int>(runnerPidfd), signal, nullptr, 0);
  errno = saved;
}

// A request to end the launcher (SIGTERM, SIGHUP) goes to the runner, which
// decides how to stop; the launcher stays to hand back its status, so no
// runner is left behind without its caller knowing. A terminal's interrupt
// (SIGINT, SIGQUIT) reaches the runner by itself and is ignored here. The
// signals are held from before the start until the forwarding is in
// place; the runner starts with none held and default handling.
class SignalsForwardedToRunner {
 public:
  SignalsForwardedToRunner() {
    sigset_t held;
    ::sigemptyset(&held);
    // Blocked signals stay pending. One that arrived during the spawn would otherwise run the
    // handler while runnerPidfd is still -1 and be lost.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &previous_);
    struct sigaction forward {};
    forward.sa_handler = forwardToRunner;
    // Lets a restartable system call resume after a signal was forwarded instead of failing with
    // EINTR.
    forward.sa_flags = SA_RESTART;
    ::sigemptyset(&forward.sa_mask);
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGHUP, &forward, nullptr);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
  }
  // Also covers a spawn that throws before forwardTo: the caller's mask comes back either way. The
  // handlers themselves stay installed.
  ~SignalsForwardedToRunner() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

  // Lets held and later signals through to `pidfd`.
  void forwardTo(int pidfd) {
    // Must be set before the mask is lifted, because a pending signal is delivered as soon as it
    // is unblocked.
    runnerPidfd = pidfd;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

  SignalsForwardedToRunner(const SignalsForwardedToRunner&) = delete;
  SignalsForwardedToRunner& operator=(const SignalsForwardedToRunner&) = delete;

 private:
  sigset_t previous_{};
};

// An exit with 7 gives 7; an end by SIGTERM (15) gives 143.
int statusOf(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
}

}  // namespace

std::optional<std::string> helperContentsFolder(std::string_view executablePath) {
  if (executablePath.empty() || executablePath.front() != '/') return std::nullopt;
  const std::string helpers = parentOf(executablePath);
  const std::string contents = parentOf(helpers);
  if (lastComponent(helpers) != "Helpers" || lastComponent(contents) != "Contents") return std::nullopt;
  return contents;
}

std::optional<std::string> passedSystemRoot(std::optional<std::string_view> variable, std::string_view bundleFolder) {
  if (!variable) return std::nullopt;
  // A view into the caller's text, so trimming changes no storage; the result is copied into a
  // string only on success.
  std::string_view root = *variable;
  while (root.ends_with('/')) root.remove_suffix(1);
  // "//" trims to nothing and is refused here like "/".
  if (root.empty() || !variable->starts_with('/')) return std::nullopt;
  // The bundle's path is the kernel's resolved one, so a root that matches
  // its leading components holds no ".", ".." or empty component either.
  if (!bundleFolder.starts_with(root) || bundleFolder.size() <= root.size() + 1 ||
      bundleFolder[root.size()] != '/') {
    // For the root "/tmp/a" (6 characters) the bundle "/tmp/ab/x" has "b" at index 6 and is
    // refused. The size test comes first, so the index is in range even when the bundle equals the
    // root.
    return std::nullopt;
  }
  return std::string(root);
}

RunnerStart runnerStart(const std::string& contentsFolder, std::span<const char* const> passed,
                        const std::string& homeFolder, const std::optional<std::string>& systemRoot) {
  RunnerStart start;
  start.program = contentsFolder + "/" + std::string(kRunnerInBundle);
  start.arguments = {start.program, std::string(kRunnerCommand)};
  for (const char* argument : passed) start.arguments.emplace_back(argument);
  // With no root this is the plain system folder; with one, the same path is appended to the root.
  const std::string temporaryFolder = systemRoot.value_or("") + linuxPathFor("/private/tmp", {});
  start.environment = {"PATH=" + std::string(kRunnerSearchPath), "HOME=" + homeFolder, "TMPDIR=" + temporaryFolder};
  if (systemRoot) start.environment.push_back("MORVE_SYSROOT=" + *systemRoot);
  return start;
}

std::optional<std::string> passwordHomeFolder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, so a fixed size is the start then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling ends at 1 MiB: from 16384 that is six rounds, after which ERANGE counts as a
    // failure below.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry is reported as error 0 with a null result, so both are tested.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    // pw_dir points into the buffer, which ends with this function, so the text is copied.
    return std::string(found->pw_dir);
  }
}

int runEntryLauncher(int argc, const char* const* argv) {
  try {
    const std::optional<std::string> contents = helperContentsFolder(currentExecutablePath());
    if (!contents) return kLauncherOutsideBundle;
    const std::optional<std::string> home = passwordHomeFolder();
    if (!home) {
      std::cerr << "Wembry: the user " << ::getuid() << " has no home folder in the password database\n";
      return kLauncherRunnerUnavailable;
    }
    // argc may be 0, and then argv + 1 must not be formed.
    const std::span<const char* const> passed =
        argc > 1 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                 : std::span<const char* const>();
    const char* rootVariable = std::getenv("MORVE_SYSROOT");
    const std::optional<std::string> root =
        passedSystemRoot(rootVariable != nullptr ? std::optional<std::string_view>(rootVariable) : std::nullopt,
                         parentOf(*contents));
    const RunnerStart start = runnerStart(*contents, passed, *home, root);
    SignalsForwardedToRunner signals;
    ChildProcess runner = ChildProcess::spawn(
        start.program, SpawnRequest{.arguments = start.arguments,
                                    .environment = start.environment,
                                    .descriptors = {{0, 0}, {1, 1}, {2, 2}}});
    signals.forwardTo(runner.pidfd());
    const ExitStatus status = runner.wait();
    // A signal arriving from here on is dropped by the handler, as the runner has already been
    // collected.
    runnerPidfd = -1;
    return statusOf(status);
  } catch (const std::exception& error) {
    std::cerr << "Wembry: the append runner cannot be started: " << error.what() << "\n";
    return kLauncherRunnerUnavailable;
  }
}

}  // namespace morve

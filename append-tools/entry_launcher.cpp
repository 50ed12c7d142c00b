#include "append-tools/entry_launcher.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>

#include "platform/paths.h"
#include "platform/process.h"

namespace morve {
namespace {

std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

RunnerStart runnerStart(const std::string& contentsFolder, std::span<const char* const> passed,
                        const std::string& homeFolder, const std::string& temporaryFolder) {
  RunnerStart start;
  start.program = contentsFolder + "/Frameworks/PrivatePython/bin/python3.14";
  start.arguments = {start.program, "-I", "-S", "-B", contentsFolder + "/Resources/Append/runner.py"};
  for (const char* argument : passed) start.arguments.emplace_back(argument);
  start.environment = {"PATH=" + std::string(kRunnerSearchPath), "HOME=" + homeFolder, "TMPDIR=" + temporaryFolder};
  return start;
}

std::optional<std::string> passwordHomeFolder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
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
    const std::span<const char* const> passed =
        argc > 1 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                 : std::span<const char* const>();
    const RunnerStart start = runnerStart(*contents, passed, *home, temporaryFolder());
    ChildProcess runner = ChildProcess::spawn(
        start.program, SpawnRequest{.arguments = start.arguments,
                                    .environment = start.environment,
                                    .descriptors = {{0, 0}, {1, 1}, {2, 2}}});
    // A terminal's interrupt reaches the runner too, which decides what it
    // means; the launcher stays to hand back the runner's status.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    return statusOf(runner.wait());
  } catch (const std::exception& error) {
    std::cerr << "Wembry: the append runner cannot be started: " << error.what() << "\n";
    return kLauncherRunnerUnavailable;
  }
}

}  // namespace morve

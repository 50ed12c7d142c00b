/*
 * Registers, queries and retires the daemon's systemd unit by running systemctl and interpreting
 * its exit status and output. Commands are built by one helper, which adds the system root, and
 * then run under a deadline; changes asked for by the application go through pkexec unless the
 * process is root, while queries and the daemon's own retirement run directly. No status is
 * cached, so each answer comes from the file system and a new systemctl run.
 */
#include "platform/daemon_service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/bounded_run.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_program.h"

namespace morve {

namespace {

// The limit covers a pkexec run as well, so the time its dialog waits for an answer counts against
// this minute.
constexpr std::chrono::milliseconds kToolLimit{60000};
constexpr std::size_t kMaxToolOutput = 64 * 1024;

struct ToolRun {
  ExitStatus status;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// systemctl and pkexec under a deadline, both streams drained as they come.
ToolRun runTool(std::vector<std::string> arguments) {
  // Copied out first, because the arguments are moved into the run and the error message below
  // still needs the name.
  const std::string program = arguments.front();
  arguments.erase(arguments.begin());
  try {
    BoundedRunResult run = runBounded({.program = program,
                                       .arguments = std::move(arguments),
                                       .deadline = kToolLimit,
                                       .maxOutputBytes = kMaxToolOutput,
                                       .maxErrorBytes = kMaxToolOutput,
                                       .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                                               "LC_ALL=C", "SYSTEMD_PAGER=",
                                                                               "SYSTEMD_COLORS=0"}});
    return ToolRun{run.status, std::move(run.output), std::move(run.errors)};
  } catch (const BoundedRunError& error) {
    throw DaemonServiceError(DaemonServiceErrorCode::toolUnavailable, program + ": " + error.what());
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A tool's message as one line: the failure line of the command carries it,
// and a caller reads standard error line by line.
std::string oneLine(std::string_view text) {
  std::string line;
  bool gap = false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f) {
      // A gap is noted only after text has begun and written only before the next kept character,
      // so runs of blanks and control characters collapse and both ends are trimmed: "\n a\t\nb\n"
      // becomes "a b".
      gap = !line.empty();
      continue;
    }
    if (gap) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

// systemctl's arguments, with the system root in front when there is one.
std::vector<std::string> systemctl(std::vector<std::string> arguments) {
  std::vector<std::string> command{systemProgram("systemctl")};
  const std::string root = systemRoot();
  if (!root.empty()) command.push_back("--root=" + root);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The unit file as systemctl sees it: below the system root, a path inside
// that root.
std::string unitPathForSystemctl(const std::string& path) {
  const std::string root = systemRoot();
  // With the root "/srv/t", "/srv/t/opt/x.service" becomes "/opt/x.service". The slash in the test
  // keeps a sibling such as "/srv/t2" from matching, and the one after the root stays, so the
  // result is still absolute.
  if (!root.empty() && path.starts_with(root + "/")) return path.substr(root.size());
  return path;
}

// Runs `command` as this process is, failing with systemctl's own account;
// `viaPkexec` tells pkexec's refusals (126: the dialog dismissed, 127: no
// authorization) from a failure of the command.
void runChecked(const std::vector<std::string>& command, bool viaPkexec = false) {
  const ToolRun run = runTool(command);
  if (run.status.succeeded()) return;
  // The two codes mean a refusal only behind pkexec and only for a process that exited; run
  // directly, the same codes are reported as registrationFailed.
  const bool refused = viaPkexec && run.status.kind == ExitStatus::Kind::exited &&
                       (run.status.value == 126 || run.status.value == 127);
  // Standard output stands in for the explanation only when standard error is empty.
  const std::string why = oneLine(run.errors.empty() ? run.output : run.errors);
  throw DaemonServiceError(
      refused ? DaemonServiceErrorCode::authorizationRefused : DaemonServiceErrorCode::registrationFailed,
      command.front() + " " + describe(run.status) + (why.empty() ? "" : ": " + why));
}

void runPrivileged(std::vector<std::string> command) {
  if (::geteuid() == 0) return runChecked(command);
  // pkexec goes in front of the finished command, so the program path and any --root argument pass
  // through unchanged.
  command.insert(command.begin(), systemProgram("pkexec"));
  runChecked(command, true);
}

DaemonServiceStatus unitStatus() {
  // "is-enabled" exits with a failure for states such as "disabled", so the exit status is not
  // checked here and the printed word alone decides. Empty output, as for an unknown unit, counts
  // as not registered.
  const ToolRun run = runTool(systemctl({"is-enabled", std::string(kDaemonUnitName)}));
  return statusOfUnitFileState(trimmed(run.output));
}

bool managerRuns() {
  // A running manager belongs to the real system, not to the tree below a system root, so "--now"
  // must not be added there.
  if (!systemRoot().empty()) return false;
  std::error_code ignored;
  return std::filesystem::exists("/run/systemd/system", ignored);
}

}  // namespace

const char* name(DaemonServiceErrorCode code) {
  switch (code) {
    case DaemonServiceErrorCode::registrationFailed: return "registrationFailed";
    case DaemonServiceErrorCode::unitMissing: return "unitMissing";
    case DaemonServiceErrorCode::toolUnavailable: return "toolUnavailable";
    case DaemonServiceErrorCode::authorizationRefused: return "authorizationRefused";
  }
  return "unknown";
}

DaemonServiceStatus statusOfUnitFileState(std::string_view state) {
  if (state == "enabled" || state == "enabled-runtime" || state == "alias") return DaemonServiceStatus::enabled;
  if (state == "masked" || state == "masked-runtime") return DaemonServiceStatus::requiresApproval;
  return DaemonServiceStatus::notRegistered;
}

DaemonService::DaemonService(std::string bundlePath) : bundlePath_(std::move(bundlePath)) {}

std::string DaemonService::unitFilePath() const {
  return bundlePath_ + "/" + std::string(kLaunchDaemonsFolder) + std::string(kDaemonUnitName);
}

bool DaemonService::unitFileExists() const {
  std::error_code ignored;
  return std::filesystem::exists(unitFilePath(), ignored);
}

DaemonServiceStatus DaemonService::status() const {
  if (!unitFileExists()) return DaemonServiceStatus::notFound;
  return unitStatus();
}

bool daemonUnitOfDebianPackage() {
  const std::string list = underSystemRoot("/var/lib/dpkg/info/" + std::string(kDebianPackageName) + ".list");
  std::ifstream files(list);
  const std::string unitFile = "/systemd/system/" + std::string(kDaemonUnitName);
  for (std::string line; std::getline(files, line);) {
    // Matching the end of the path accepts both "/lib/systemd/system/" and
    // "/usr/lib/systemd/system/". A list that cannot be opened yields no lines, which means the
    // unit is not the package's.
    if (line.ends_with(unitFile)) return true;
  }
  return false;
}

void DaemonService::registerService() const {
  if (!unitFileExists()) {
    throw DaemonServiceError(DaemonServiceErrorCode::unitMissing, "no unit file at " + unitFilePath());
  }
  // Checked before any command is built, so a packaged unit never brings up a pkexec dialog.
  if (daemonUnitOfDebianPackage()) {
    throw DaemonServiceError(DaemonServiceErrorCode::authorizationRefused,
                             "the daemon's unit " + std::string(kDaemonUnitName) + " belongs to the " +
                                 std::string(kDebianPackageName) +
                                 " package and is not enabled; an administrator enables it (systemctl enable --now " +
                                 std::string(kDaemonUnitName) + ")");
  }
  std::vector<std::string> arguments{"enable"};
  if (managerRuns()) arguments.push_back("--now");
  // Enabling takes the unit file's path rather than its name, because the file lies in the bundle,
  // outside the folders systemd searches; systemctl links it from there.
  arguments.push_back(unitPathForSystemctl(unitFilePath()));
  runPrivileged(systemctl(arguments));
}

void DaemonService::unregisterService() const {
  std::vector<std::string> arguments{"disable"};
  if (managerRuns()) arguments.push_back("--now");
  // Disabling goes by name and, unlike registering, neither requires the bundle's file nor
  // consults the package record.
  arguments.push_back(std::string(kDaemonUnitName));
  runPrivileged(systemctl(arguments));
}

DaemonServiceStatus retireOwnDaemonUnit() {
  // A unit that is not enabled needs no change, so repeating the retirement does no harm.
  if (unitStatus() != DaemonServiceStatus::enabled) return unitStatus();
  runChecked(systemctl({"disable", std::string(kDaemonUnitName)}));
  // Asked again rather than assumed, so the caller gets the state systemctl reports after the
  // change.
  return unitStatus();
}

std::string mainBundlePath() {
  const std::string executable = currentExecutablePath();
  if (const std::optional<std::string> contents = bundleContentsFolder(executable)) {
    // The parent of the contents folder is the bundle itself: "/opt/X.app/Contents" gives
    // "/opt/X.app".
    return std::filesystem::path(*contents).parent_path().string();
  }
  return std::filesystem::path(executable).parent_path().string();
}

}  // namespace morve

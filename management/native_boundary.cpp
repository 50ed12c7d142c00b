#include "management/native_boundary.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "management/file_scope.h"
#include "management/management_error.h"
#include "platform/console_seat.h"
#include "platform/json_fields.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

constexpr uid_t kNobody = 65534;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// The executable of a process, or nothing when it cannot be read (ended,
// a kernel thread).
std::optional<std::string> executableOf(const std::string& pid) {
  char buffer[4096];
  const ssize_t size = ::readlink(("/proc/" + pid + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (size <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(size));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::vector<std::string> processIDs() {
  std::vector<std::string> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(name);
  }
  ::closedir(proc);
  return pids;
}

// The processes running `program`, by the file itself (its device and
// inode): a path read from /proc names the file only as the reader's mount
// namespace sees it. An ended one (a zombie has no executable) no longer
// counts.
std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> running;
  struct stat wanted {};
  if (::stat(program.c_str(), &wanted) != 0) return running;
  for (const std::string& pid : processIDs()) {
    struct stat status {};
    if (::stat(("/proc/" + pid + "/exe").c_str(), &status) == 0 && status.st_dev == wanted.st_dev &&
        status.st_ino == wanted.st_ino) {
      running.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return running;
}

// What `systemctl stop` does where no service manager runs (a test tree):
// the tree's broker is asked to end and waited for, then made to.
void stopBrokerWithoutServiceManager(const std::string& broker) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (const pid_t pid : processesRunning(broker)) ::kill(pid, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!processesRunning(broker).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (processesRunning(broker).empty()) return;
  }
}

}  // namespace

std::optional<UserEntry> userEntry(uid_t uid) {
  const std::string root = systemRoot();
  if (root.empty()) {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
    return UserEntry{entry->pw_uid, entry->pw_gid, entry->pw_name, entry->pw_dir};
  }
  // A test tree has a password database of its own.
  FILE* file = std::fopen((root + "/etc/passwd").c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::optional<UserEntry> found;
  while (const passwd* entry = ::fgetpwent(file)) {
    if (entry->pw_uid == uid) {
      found = UserEntry{entry->pw_uid, entry->pw_gid, entry->pw_name, underSystemRoot(entry->pw_dir)};
      break;
    }
  }
  std::fclose(file);
  return found;
}

bool ordinaryUser(uid_t uid) {
  return uid >= ordinaryUserMinimum() && uid != kNobody && uid != static_cast<uid_t>(-1) && userEntry(uid).has_value();
}

namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileIdentity&) const = default;
};

// Every executable regular file below `folder` (links not followed), by
// device and inode: what a process running one of them has as its
// executable, whatever it was called or where it was linked from.
void collectPrograms(const std::string& folder, std::map<FileIdentity, std::string>& programs) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::none, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    struct stat status {};
    if (::lstat(walk->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
      continue;
    }
    programs.emplace(FileIdentity{status.st_dev, status.st_ino}, walk->path().string());
  }
}

std::string runningDetail(const std::string& pid, const std::string& path) {
  return "process " + pid + " runs " + path + "; end it (kill " + pid + ") and try again";
}

ManagementError consoleUserNeeded(const std::string& label, pid_t broker) {
  return ManagementError("NATIVE_RETIREMENT_NEEDS_CONSOLE_USER",
                         "the daemon " + label + " runs (process " + std::to_string(broker) +
                             ") and may hold a job, and nobody is logged in at the console to retire it: let its job "
                             "finish, then stop it (systemctl stop " + label + ".service) and try again");
}

}  // namespace

void NativeBoundary::processGuard(bool allowBroker) const {
  const std::vector<std::string> pids = processIDs();
  require(!pids.empty(), "PROCESS_VISIBILITY");
  const std::string self = std::to_string(::getpid());
  const std::string app = underSystemRoot(manifest_.appPath());
  const std::string broker = underSystemRoot(manifest_.brokerPath());
  // The installed product's own programs decide, never a file name: a
  // program copied elsewhere under a product program's name is not one, a
  // product program linked elsewhere still is.
  std::map<FileIdentity, std::string> programs;
  collectPrograms(underSystemRoot(manifest_.productRoot), programs);
  collectPrograms(underSystemRoot(manifest_.managementRoot), programs);
  for (const std::string& pid : pids) {
    if (pid == self) continue;
    struct stat status {};
    // An ended process, a kernel thread or a zombie has no executable.
    if (::stat(("/proc/" + pid + "/exe").c_str(), &status) != 0) continue;
    const std::optional<std::string> executable = executableOf(pid);
    if (executable) {
      const std::vector<std::string> components = pathComponents(*executable);
      const std::set<std::string> all(components.begin(), components.end());
      for (const char* legacy : kLegacyManagementPrograms) {
        if (all.contains(legacy)) throw ManagementError("LEGACY_MANAGEMENT_PROCESS_RUNNING", runningDetail(pid, *executable));
      }
    }
    const auto program = programs.find(FileIdentity{status.st_dev, status.st_ino});
    if (program == programs.end()) continue;
    const std::string& path = program->second;
    if (path == broker) {
      if (!allowBroker) throw ManagementError("NATIVE_BROKER_STILL_RUNNING", runningDetail(pid, path));
      continue;
    }
    if (below(path, app) && path.find("/PrivatePython/") != std::string::npos) {
      throw ManagementError("MORVE_PRIVATE_RUNTIME_STILL_RUNNING", runningDetail(pid, path));
    }
    throw ManagementError("MORVE_OR_NATIVE_PROCESS_RUNNING", runningDetail(pid, path));
  }
}

CommandResult NativeBoundary::systemctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full;
  if (!systemRoot().empty()) full.push_back("--root=" + systemRoot());
  full.insert(full.end(), arguments.begin(), arguments.end());
  return command("/usr/bin/systemctl", full);
}

bool NativeBoundary::serviceAbsent() const {
  const CommandResult result = systemctl({"is-enabled", manifest_.serviceLabel + ".service"});
  const std::string state = trimmed(result.stdoutBytes);
  if (result.status == 0) return false;
  if (state == "disabled" || state == "not-found" ||
      result.stderrBytes.find("No such file or directory") != std::string::npos) {
    return true;
  }
  throw ManagementError("SERVICE_STATUS_UNKNOWN");
}

uid_t NativeBoundary::consoleUID() const {
  const std::optional<uid_t> uid = consoleSeatUser();
  require(uid.has_value() && ordinaryUser(*uid), "LOGGED_IN_USER_REQUIRED");
  return *uid;
}

CommandResult NativeBoundary::ownerCommand(const std::string& option) const {
  require(option == "--distribution-retire-idle-service" || option == "--distribution-register-service" ||
              option == "--distribution-service-status",
          "OWNER_COMMAND");
  const std::string app = underSystemRoot(manifest_.appPath());
  const UniqueFd executable =
      verifyBundleExecutable(app, "Contents/MacOS/Ambrel", manifest_.ownerBundleID, codeManifest_);
  const UserEntry user = *userEntry(consoleUID());
  return command(underSystemRoot(manifest_.executable()), {option}, std::chrono::seconds(120), executable.get(),
                 ChildIdentity{user.uid, user.gid, user.home});
}

Json NativeBoundary::ownerObject(const CommandResult& result) const {
  const Json reply = jsonObject(result.stdoutBytes);
  require(jsonTextIs(reply, "schema", "morve_distribution_service_v1") &&
              jsonTextIs(reply, "owner_bundle", underSystemRoot(manifest_.appPath())) &&
              jsonTextIs(reply, "owner_bundle_id", manifest_.ownerBundleID) &&
              jsonTextIs(reply, "service_label", manifest_.serviceLabel),
          "NATIVE_OWNER_REPLY");
  return reply;
}

void NativeBoundary::retire() {
  processGuard(true);
  lease_.inhibitNewOperations();
  if (serviceAbsent()) {
    processGuard(false);
    return;
  }
  require(metadata(underSystemRoot(manifest_.appPath())).has_value(), "OWNER_MISSING_WITH_REGISTERED_SERVICE");
  if (!consoleUserPresent()) {
    retireWithoutConsoleUser();
    return;
  }
  const CommandResult result = ownerCommand("--distribution-retire-idle-service");
  const Json reply = ownerObject(result);
  const Json proof = reply.contains("retirementProof") ? reply["retirementProof"] : Json();
  const std::optional<std::int64_t> serviceStatus = jsonSigned(reply, "service_status");
  const bool confirmed =
      result.status == 0 && reply.value("result", Json()) == "UNREGISTERED" &&
      jsonFlagIs(reply, "nativeQuiescent", true) && jsonFlagIs(reply, "unregisterCompleted", true) &&
      (serviceStatus == 0 || serviceStatus == 3) && proof.is_object() &&
      proof.value("schema", Json()) == "morve_service_retirement_v1" && jsonFlagIs(proof, "canUnregister", true) &&
      jsonSigned(proof, "slots") == 4 && jsonFlagIs(proof, "physicalEffects", false) &&
      jsonText(proof, "epoch") && jsonText(proof, "token");
  require(confirmed, "NATIVE_RETIREMENT_NOT_CONFIRMED");
  require(serviceAbsent(), "SERVICE_STILL_PRESENT");
  // The daemon disabled its own unit but, being the unit's process, could
  // not stop it; on a machine the service manager stops it now (a test tree
  // has no running systemd, and its daemon is the test's to stop).
  if (systemRoot().empty()) {
    require(systemctl({"stop", manifest_.serviceLabel + ".service"}).status == 0, "SERVICE_STOP_FAILED");
  } else {
    stopBrokerWithoutServiceManager(underSystemRoot(manifest_.brokerPath()));
  }
  processGuard(false);
}

bool NativeBoundary::consoleUserPresent() const {
  const std::optional<uid_t> uid = consoleSeatUser();
  return uid.has_value() && ordinaryUser(*uid);
}

std::optional<pid_t> NativeBoundary::runningBroker() const {
  const std::vector<pid_t> running = processesRunning(underSystemRoot(manifest_.brokerPath()));
  if (running.empty()) return std::nullopt;
  return running.front();
}

// With nobody at the console (a package manager run over SSH, unattended
// upgrades, an image build) there is no one to ask and no one needed: a
// daemon that does not run holds no work, and its unit is disabled as root.
// A running one may hold a job, which only it can tell of through the
// console user's application, so it is named and left serving.
void NativeBoundary::retireWithoutConsoleUser() {
  if (const std::optional<pid_t> broker = runningBroker()) {
    throw consoleUserNeeded(manifest_.serviceLabel, *broker);
  }
  require(systemctl({"disable", manifest_.serviceLabel + ".service"}).status == 0 && serviceAbsent(),
          "SERVICE_STILL_PRESENT");
  processGuard(false);
}

std::optional<std::string> slotHoldingWork(const std::string& observation, const std::string& label) {
  Json document;
  try {
    document = Json::parse(observation);
  } catch (const std::exception&) {
    // Not JSON: refused below as an unconfirmed retirement.
  }
  const bool observed = document.is_object() && document.value("schema", Json()) == "morve_service_observation_v1" &&
                        document.value("slots", Json()) == 4 && document.contains("slotStates") &&
                        document["slotStates"].is_array() && document["slotStates"].size() == 4;
  require(observed, "NATIVE_RETIREMENT_NOT_CONFIRMED");
  // The slot's own flags say what kind of work it holds, the most telling first.
  static const std::pair<const char*, const char*> kWork[] = {
      {"lifetime", "a running write or append (its carrier's guest)"},
      {"active", "an operation of a program that still has it open"},
      {"orphaned", "an operation whose program ended before it finished"},
      {"coordinator", "a batch's registration"},
  };
  for (const Json& slot : document["slotStates"]) {
    const std::optional<bool> ready = jsonFlag(slot, "ready");
    const std::optional<std::int64_t> number = jsonSigned(slot, "slot");
    require(ready.has_value() && number.has_value(), "NATIVE_RETIREMENT_NOT_CONFIRMED");
    if (*ready) continue;
    std::string work = "work it has not released yet";
    for (const auto& [key, words] : kWork) {
      if (jsonFlagIs(slot, key, true)) {
        work = words;
        break;
      }
    }
    return "slot " + std::to_string(*number) + " of the daemon " + label + " holds " + work +
           ": let it finish (or cancel it in QEL DCP Morve v2), then try again";
  }
  return std::nullopt;
}

// With a user at the console the retirement asks the daemon through that
// user's application only once an upgrade has unpacked; a slot holding work
// would then stop it half-way. The daemon's slots are asked now, read-only,
// through the installed runtime client run as that user (the daemon answers
// only its signed client, from a real login session).
void NativeBoundary::requireIdleSlots() const {
  // Checked as a file of the application's signed bundle, as its own
  // service options are.
  const std::string app = underSystemRoot(manifest_.appPath());
  const std::string client = underSystemRoot(manifest_.runtimeClientPath());
  const UniqueFd executable =
      verifyBundleExecutable(app, client.substr(app.size() + 1), manifest_.ownerBundleID, codeManifest_);
  const UserEntry user = *userEntry(consoleUID());
  const CommandResult result = command(client, {"--observe-operation-service"}, std::chrono::seconds(60),
                                       executable.get(), ChildIdentity{user.uid, user.gid, user.home});
  if (result.status != 0) {
    std::string reason = trimmed(result.stderrBytes);
    if (const std::size_t line = reason.rfind('\n'); line != std::string::npos) reason = reason.substr(line + 1);
    const std::string& label = manifest_.serviceLabel;
    throw ManagementError("NATIVE_RETIREMENT_NOT_CONFIRMED",
                          "the daemon " + label + " runs and did not tell whether its slots hold work (" +
                              (reason.empty() ? "status " + std::to_string(result.status) : reason) +
                              "); stop it (systemctl stop " + label + ".service) and try again");
  }
  if (const std::optional<std::string> busy = slotHoldingWork(result.stdoutBytes, manifest_.serviceLabel)) {
    throw ManagementError("NATIVE_RETIREMENT_NOT_CONFIRMED", *busy);
  }
}

void NativeBoundary::preflight() const {
  processGuard(true);
  if (serviceAbsent()) return;
  const std::optional<pid_t> broker = runningBroker();
  if (!broker) return;
  if (!consoleUserPresent()) throw consoleUserNeeded(manifest_.serviceLabel, *broker);
  requireIdleSlots();
}

std::string NativeBoundary::registerService() {
  std::vector<std::string> arguments{"enable"};
  // The daemon starts now only where systemd runs; in a chroot, a container
  // or an image build it starts at the next boot (a test tree has none).
  if (systemRoot().empty() && ::access("/run/systemd/system", F_OK) == 0) arguments.push_back("--now");
  arguments.push_back(manifest_.serviceLabel + ".service");
  const CommandResult result = systemctl(arguments);
  require(result.status == 0 && !serviceAbsent(), "SERVICE_REGISTRATION_NOT_CONFIRMED");
  return "enabled";
}

}  // namespace morve::management

#include "management/native_boundary.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "management/file_scope.h"
#include "management/management_error.h"
#include "platform/console_seat.h"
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

// The processes running `program`; an ended one (a zombie has no
// executable) no longer counts.
std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> running;
  for (const std::string& pid : processIDs()) {
    if (executableOf(pid) == program) running.push_back(static_cast<pid_t>(std::stol(pid)));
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

void NativeBoundary::processGuard(bool allowBroker) const {
  DIR* proc = ::opendir("/proc");
  require(proc != nullptr, "PROCESS_VISIBILITY");
  std::vector<std::string> pids;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(name);
  }
  ::closedir(proc);
  const std::string self = std::to_string(::getpid());
  const std::string root = systemRoot();
  const std::string app = underSystemRoot(manifest_.appPath());
  static const std::set<std::string> programs{"Ambrel",  "Corvath", "Sabrette", "Marnock", "Falvane",
                                              "Drisk",   "Tessmoor", "Riskal",  "Hathel",  "SourceSession",
                                              "Ombrin",  "Pellory", "Yarrel",   "Wembry",  "Tozzle",
                                              "Tarrow"};
  for (const std::string& pid : pids) {
    if (pid == self) continue;
    const std::optional<std::string> executable = executableOf(pid);
    // In a test tree only the tree's own product counts.
    if (!executable || (!root.empty() && !below(*executable, root))) continue;
    const std::vector<std::string> components = pathComponents(*executable);
    if (components.empty()) continue;
    const std::string& program = components.back();
    const std::set<std::string> all(components.begin(), components.end());
    for (const char* legacy : kLegacyManagementPrograms) {
      require(!all.contains(legacy), "LEGACY_MANAGEMENT_PROCESS_RUNNING");
    }
    require(!programs.contains(program), "MORVE_OR_NATIVE_PROCESS_RUNNING");
    if (!allowBroker) {
      require(program != manifest_.serviceLabel && !(below(*executable, app) && program == "BrokerDaemon"),
              "NATIVE_BROKER_STILL_RUNNING");
    }
    require(!(below(*executable, app) && all.contains("PrivatePython")), "MORVE_PRIVATE_RUNTIME_STILL_RUNNING");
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
  const auto is = [&](const char* key, const std::string& value) {
    return reply.contains(key) && reply[key].is_string() && reply[key].get<std::string>() == value;
  };
  require(is("schema", "morve_distribution_service_v1") && is("owner_bundle", underSystemRoot(manifest_.appPath())) &&
              is("owner_bundle_id", manifest_.ownerBundleID) && is("service_label", manifest_.serviceLabel),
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
  const CommandResult result = ownerCommand("--distribution-retire-idle-service");
  const Json reply = ownerObject(result);
  const auto flag = [&](const Json& object, const char* key) {
    return object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
  };
  const Json proof = reply.contains("retirementProof") ? reply["retirementProof"] : Json();
  const bool confirmed =
      result.status == 0 && reply.value("result", Json()) == "UNREGISTERED" && flag(reply, "nativeQuiescent") &&
      flag(reply, "unregisterCompleted") && reply.contains("service_status") &&
      reply["service_status"].is_number_integer() &&
      (reply["service_status"] == 0 || reply["service_status"] == 3) && proof.is_object() &&
      proof.value("schema", Json()) == "morve_service_retirement_v1" && flag(proof, "canUnregister") &&
      proof.contains("slots") && proof["slots"].is_number_integer() && proof["slots"] == 4 &&
      proof.contains("physicalEffects") && proof["physicalEffects"] == false &&
      proof.contains("epoch") && proof["epoch"].is_string() && proof.contains("token") && proof["token"].is_string();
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

std::string NativeBoundary::registerService() {
  std::vector<std::string> arguments{"enable"};
  // On a machine the daemon starts now; a test tree has no running systemd.
  if (systemRoot().empty()) arguments.push_back("--now");
  arguments.push_back(manifest_.serviceLabel + ".service");
  const CommandResult result = systemctl(arguments);
  require(result.status == 0 && !serviceAbsent(), "SERVICE_REGISTRATION_NOT_CONFIRMED");
  return "enabled";
}

}  // namespace morve::management

#include "management/native_boundary.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
// glibc 2.36 declares the pidfd functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "management/file_scope.h"
#include "management/management_error.h"
#include "platform/console_seat.h"
#include "platform/daemon_service.h"
#include "platform/json_fields.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "platform/system_program.h"

namespace morve::management {
namespace {

constexpr uid_t kNobody = 65534;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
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

struct FileKey {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileKey&) const = default;
};

std::optional<FileKey> fileKey(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileKey{status.st_dev, status.st_ino};
}

// Every executable regular file below `folder` (links not followed), by
// device and inode: what a process running one of them has as its
// executable, whatever it was called or where it was linked from.
void collectPrograms(const std::string& folder, std::map<FileKey, std::string>& programs) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::none, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    struct stat status {};
    if (::lstat(walk->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
      continue;
    }
    programs.emplace(FileKey{status.st_dev, status.st_ino}, walk->path().string());
  }
}

// A program the earlier generation installed: one of its management
// programs' names is a component of the installed file's path, below the
// root-owned folders the programs were collected from (a program of that
// name anywhere else is nobody's but its user's).
bool legacyProgram(const std::string& installedPath, const std::string& below) {
  for (const std::string& component : pathComponents(std::string_view(installedPath).substr(below.size()))) {
    for (const std::string_view legacy : kLegacyManagementPrograms) {
      if (component == legacy || component == std::string(legacy) + ".app") return true;
    }
  }
  return false;
}

// The process `pid` at the start time it had when it was marked.
bool sameProcess(pid_t pid, const std::optional<ProcessMark>& mark) {
  if (!mark || mark->pid != pid) return false;
  try {
    return processStartTicks(pid) == mark->startTicks;
  } catch (const ProcessIdentityError&) {
    return false;
  }
}

// The person at the uninstaller may not end another user's process: whose it
// is, and that root may end it, is what they can act on.
std::string runningDetail(const std::string& pid, const std::string& path) {
  struct stat status {};
  std::optional<UserEntry> owner;
  if (::stat(("/proc/" + pid).c_str(), &status) == 0) owner = userEntry(status.st_uid);
  const std::string whose = owner ? " for the user " + owner->name : "";
  return "process " + pid + " runs " + path + whose + ": close it there" +
         (owner ? " (or ask " + owner->name + " to close it)" : "") + ", or end it as root (sudo kill " + pid +
         "), then try again";
}

ManagementError consoleUserNeeded(const std::string& label, pid_t broker) {
  return ManagementError("NATIVE_RETIREMENT_NEEDS_CONSOLE_USER",
                         "the daemon " + label + " runs (process " + std::to_string(broker) +
                             ") and may hold a job, and nobody is logged in at the console to retire it: let its job "
                             "finish, then stop it (systemctl stop " + label + ".service) and try again");
}

// The processes on this tool's parent chain that run the file at `path`,
// nearest first, each pinned by its start time. Each link up to the last
// one found is read once and read again once the chain is known, so that a
// link that ended (its pid taken by another process, this tool reparented)
// breaks the chain.
std::vector<ProcessMark> parentsRunning(const std::string& path) {
  const std::optional<FileKey> wanted = fileKey(path);
  if (!wanted) return {};
  std::vector<ProcessMark> found;
  std::vector<std::pair<pid_t, ProcessLineage>> chain;
  std::size_t links = 0;
  try {
    for (pid_t pid = ::getppid(); pid > 1 && chain.size() < 64; pid = chain.back().second.parent) {
      chain.emplace_back(pid, processLineage(pid));
      if (fileKey("/proc/" + std::to_string(pid) + "/exe") == wanted) {
        found.push_back(ProcessMark{pid, chain.back().second.startTicks});
        links = chain.size();
      }
    }
  } catch (const ProcessIdentityError&) {
    // A link ended while it was read: the chain ends below it.
  }
  try {
    for (std::size_t link = 0; link < links; ++link) {
      if (processLineage(chain[link].first) != chain[link].second) return {};
    }
    if (!found.empty() && ::getppid() != chain.front().first) return {};
  } catch (const ProcessIdentityError&) {
    // A link ended while it was read: no chain to trust.
    return {};
  }
  return found;
}

// The uninstaller that asked for this run: the nearest process on this
// tool's parent chain (pkexec, and any helper between, in the way) that
// runs the installed uninstaller file; nothing when none is (a removal from
// a terminal, a package manager run from one).
std::optional<ProcessMark> askingUninstaller(const std::string& uninstaller) {
  const std::vector<ProcessMark> found = parentsRunning(uninstaller);
  if (found.empty()) return std::nullopt;
  return found.front();
}

bool among(pid_t pid, const std::vector<ProcessMark>& marks) {
  return std::any_of(marks.begin(), marks.end(), [&](const ProcessMark& mark) { return sameProcess(pid, mark); });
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
  // product program linked elsewhere still is. The earlier generation's
  // programs are found the same way, in the folders it installed to.
  std::map<FileKey, std::string> programs;
  const std::vector<std::string> folders = {underSystemRoot(manifest_.productRoot),
                                            underSystemRoot(manifest_.managementRoot),
                                            underSystemRoot(ProductManifest::nativeInterlock)};
  for (const std::string& folder : folders) collectPrograms(folder, programs);
  const auto legacy = [&](const std::string& path) {
    for (const std::string& folder : folders) {
      if (below(path, folder) && legacyProgram(path, folder)) return true;
    }
    return false;
  };
  const std::optional<ProcessMark> asker = askingUninstaller(underSystemRoot(manifest_.uninstallerExecutable()));
  // The removal tool that asked the package manager for this run waits on
  // it, as the uninstaller does.
  const std::vector<ProcessMark> askingTools = parentsRunning(underSystemRoot(manifest_.managementRoot + "/Vindle"));
  const std::optional<ProcessMark> daemon = serviceDaemon();
  for (const std::string& pid : pids) {
    if (pid == self) continue;
    struct stat status {};
    // An ended process, a kernel thread or a zombie has no executable.
    if (::stat(("/proc/" + pid + "/exe").c_str(), &status) != 0) continue;
    const auto program = programs.find(FileKey{status.st_dev, status.st_ino});
    if (program == programs.end()) continue;
    const std::string& path = program->second;
    const auto number = static_cast<pid_t>(std::stol(pid));
    // The uninstaller waiting for this removal is no program in the way.
    if (sameProcess(number, asker) || among(number, askingTools)) continue;
    if (legacy(path)) throw ManagementError("LEGACY_MANAGEMENT_PROCESS_RUNNING", runningDetail(pid, path));
    if (path == broker && sameProcess(number, daemon)) {
      if (!allowBroker) throw ManagementError("NATIVE_BROKER_STILL_RUNNING", runningDetail(pid, path));
      continue;
    }
    if (below(path, app) && path.find("/PrivatePython/") != std::string::npos) {
      throw ManagementError("MORVE_PRIVATE_RUNTIME_STILL_RUNNING", runningDetail(pid, path));
    }
    throw ManagementError("MORVE_OR_NATIVE_PROCESS_RUNNING", runningDetail(pid, path));
  }
}

// The service's own process: the one that listens on the daemon's sockets
// in the root-owned run folder (the kernel tells a connecting peer the
// listener's pid and uid), running the installed daemon file as root.
// Anyone else running that file is not the service.
std::optional<ProcessMark> NativeBoundary::serviceDaemon() const {
  const std::string folder = serviceRunDirectory();
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & 022) != 0) {
    return std::nullopt;
  }
  const std::optional<FileKey> daemonFile = fileKey(underSystemRoot(manifest_.brokerPath()));
  if (!daemonFile) return std::nullopt;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::nullopt;
  std::vector<std::string> sockets;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.starts_with(manifest_.serviceLabel + ".")) sockets.push_back(folder + "/" + name);
  }
  ::closedir(listing);
  std::sort(sockets.begin(), sockets.end());
  for (const std::string& path : sockets) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISSOCK(entry.st_mode) || path.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
    try {
      const PeerCredentials listener = socketPeerCredentials(probe.get());
      if (listener.uid != 0 || listener.pid <= 0) continue;
      const PinnedProcess pinned = PinnedProcess::pin(listener.pid);
      if (fileKey("/proc/" + std::to_string(listener.pid) + "/exe") != daemonFile) continue;
      pinned.requireRunning();
      return ProcessMark{listener.pid, pinned.startTicks()};
    } catch (const ProcessIdentityError&) {
      // The listener ended meanwhile.
    }
  }
  return std::nullopt;
}

CommandResult NativeBoundary::systemctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> full;
  if (!systemRoot().empty()) full.push_back("--root=" + systemRoot());
  full.insert(full.end(), arguments.begin(), arguments.end());
  return command(systemProgram("systemctl"), full);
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

namespace {

// The serving daemon's retirement through the console user's application
// was not confirmed: what the application said, and what to do.
ManagementError retirementNotConfirmed(const std::string& label, pid_t daemon, const CommandResult& result) {
  std::string said = trimmed(result.stderrBytes);
  if (const std::size_t line = said.rfind('\n'); line != std::string::npos) said = said.substr(line + 1);
  return ManagementError(
      "NATIVE_RETIREMENT_NOT_CONFIRMED",
      "the daemon " + label + " runs (process " + std::to_string(daemon) +
          ") and QEL DCP Morve v2 could not confirm that it holds no work (" +
          (said.empty() ? "status " + std::to_string(result.status) : said) +
          "): let any MORV or APPEND finish, close QEL DCP Morve v2, stop the daemon (systemctl stop " + label +
          ".service) and try again");
}

}  // namespace

void NativeBoundary::retire() {
  processGuard(true);
  lease_.inhibitNewOperations();
  if (serviceAbsent()) {
    processGuard(false);
    return;
  }
  // A daemon that does not run holds no work and has nothing to confirm:
  // whoever is at the console, its unit is disabled as root.
  const std::optional<ProcessMark> daemon = serviceDaemon();
  if (!daemon) {
    disableUnitAsRoot();
    processGuard(false);
    return;
  }
  if (!consoleUserPresent()) throw consoleUserNeeded(manifest_.serviceLabel, daemon->pid);
  require(metadata(underSystemRoot(manifest_.appPath())).has_value(), "OWNER_MISSING_WITH_REGISTERED_SERVICE");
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
  if (!confirmed) throw retirementNotConfirmed(manifest_.serviceLabel, daemon->pid, result);
  if (!serviceAbsent()) {
    throw ManagementError("SERVICE_STILL_PRESENT",
                          "the daemon " + manifest_.serviceLabel + " said it was retired, but its unit is still enabled: "
                          "close QEL DCP Morve v2, stop the daemon (systemctl stop " + manifest_.serviceLabel +
                              ".service) and try again");
  }
  stopRetiredDaemon(*daemon);
  processGuard(false);
}

// The daemon disabled its own unit but, being the unit's process, could not
// stop itself. Where systemd runs, it stops the unit; where none runs (a
// chroot, a container, a test tree) or the daemon was not the unit's
// process, `systemctl stop` ends nothing, so the daemon itself is asked to
// end and waited for, then made to. A daemon that outlives both has its
// unit enabled again, so that what serves is still the registered service.
void NativeBoundary::stopRetiredDaemon(const ProcessMark& daemon) {
  const std::string unit = manifest_.serviceLabel + ".service";
  if (serviceManagerRuns()) systemctl({"stop", unit});
  stopDaemonWithoutServiceManager();
  if (const std::optional<ProcessMark> serving = serviceDaemon()) {
    std::string unitState = "its unit was enabled again";
    try {
      registerService();
    } catch (const ManagementError&) {
      unitState = "its unit could not be enabled again (systemctl enable " + unit + ")";
    }
    throw ManagementError("SERVICE_STOP_FAILED",
                          "the daemon " + manifest_.serviceLabel + " (process " + std::to_string(daemon.pid) +
                              ") was retired but did not stop (process " + std::to_string(serving->pid) +
                              " serves it), so " + unitState +
                              " and nothing of the product was changed: stop it (systemctl stop " + unit +
                              ", or kill -9 " + std::to_string(serving->pid) + ") and try again");
  }
}

bool NativeBoundary::serviceManagerRuns() const {
  return systemRoot().empty() && ::access("/run/systemd/system", F_OK) == 0;
}

// The unit of a daemon that does not run, disabled by root itself.
void NativeBoundary::disableUnitAsRoot() {
  const std::string unit = manifest_.serviceLabel + ".service";
  const CommandResult result = systemctl({"disable", unit});
  if (result.status != 0 || !serviceAbsent()) {
    std::string reason = trimmed(result.stderrBytes);
    if (const std::size_t line = reason.rfind('\n'); line != std::string::npos) reason = reason.substr(line + 1);
    throw ManagementError("SERVICE_STILL_PRESENT",
                          "the unit " + unit + " of the daemon, which does not run, could not be disabled (" +
                              (reason.empty() ? "systemctl status " + std::to_string(result.status) : reason) +
                              "): disable it (systemctl disable " + unit + ") and try again");
  }
}

// What the daemon's own stop looks like where no service manager runs (a
// chroot, a container, a test tree): it is asked to end and waited for,
// then made to.
void NativeBoundary::stopDaemonWithoutServiceManager() const {
  const std::optional<ProcessMark> daemon = serviceDaemon();
  if (!daemon) return;
  try {
    const PinnedProcess pinned = PinnedProcess::pin(daemon->pid, daemon->startTicks);
    for (const int signal : {SIGTERM, SIGKILL}) {
      if (::pidfd_send_signal(pinned.pidfd(), signal, nullptr, 0) != 0 && errno != ESRCH) return;
      if (pinned.waitForExit(std::chrono::seconds(30))) return;
    }
  } catch (const ProcessIdentityError&) {
    // It ended already.
  }
}

bool NativeBoundary::consoleUserPresent() const {
  const std::optional<uid_t> uid = consoleSeatUser();
  return uid.has_value() && ordinaryUser(*uid);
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
  // A disabled unit is retired at once, and no daemon may run then (one an
  // administrator started by hand after disabling it), as retire() finds.
  if (serviceAbsent()) return processGuard(false);
  processGuard(true);
  const std::optional<ProcessMark> daemon = serviceDaemon();
  if (!daemon) return;
  if (!consoleUserPresent()) throw consoleUserNeeded(manifest_.serviceLabel, daemon->pid);
  requireIdleSlots();
}

std::string NativeBoundary::registerService() {
  // The Debian package's scripts enable the unit once this has ended (and
  // only where it was enabled before), so an administrator's choice stays.
  if (daemonUnitOfDebianPackage()) return "left to the package";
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

// The management tools' boundary to what runs: the console user, the
// product's running programs, the broker daemon's unit, and the
// application's service options run as the console user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "management/child_command.h"
#include "management/deployment_lock.h"
#include "management/product_manifest.h"
#include "platform/canonical_json.h"
#include "platform/console_seat.h"

namespace morve::management {

// A user of the password database (below the system root in a test tree).
struct UserEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // the real path of the home folder
};
std::optional<UserEntry> userEntry(uid_t uid);

// An ordinary user: at least UID_MIN, not nobody, known to the password database.
bool ordinaryUser(uid_t uid);

// Rule 1 of the process guard: the management programs of the product's
// earlier generation, by name (each program and its bundle), known by the
// files it installed in the product's folders and its own support folder.
inline constexpr std::string_view kLegacyManagementPrograms[] = {"MorveMaintenanceEngine", "MorveRecoveryAgent"};

// One process, as it was when it was seen: its pid and start ticks.
struct ProcessMark {
  pid_t pid = 0;
  std::uint64_t startTicks = 0;

  bool operator==(const ProcessMark&) const = default;
};

// What the daemon's slot observation (the runtime client's
// "--observe-operation-service") says holds a slot: nothing when all four
// slots are ready, else the first busy slot and its work in words, for the
// daemon `label`. "NATIVE_RETIREMENT_NOT_CONFIRMED" for anything that is not
// an observation of four slots.
std::optional<std::string> slotHoldingWork(const std::string& observation, const std::string& label);

class NativeBoundary {
 public:
  NativeBoundary(const ProductManifest& manifest, std::string codeManifest)
      : manifest_(manifest), codeManifest_(std::move(codeManifest)), lease_(manifest.build) {}

  // No program of the installed product runs (the daemon too unless
  // `allowBroker`): every /proc/<pid>/exe is matched by device and inode
  // against the product's executable files, and against those the earlier
  // generation installed; a refusal names the process. The uninstaller that
  // asked for this run (found on this tool's parent chain) is not in the
  // way; anyone running the daemon's file who is not the service's daemon
  // runs a product program.
  void processGuard(bool allowBroker) const;
  // The service's daemon: the process listening on its sockets in the
  // root-owned run folder, running the installed daemon file as root.
  std::optional<ProcessMark> serviceDaemon() const;
  // True when the daemon's unit is not enabled.
  bool serviceAbsent() const;
  // logind's active user of seat0; "LOGGED_IN_USER_REQUIRED" unless ordinary.
  uid_t consoleUID() const;
  CommandResult ownerCommand(const std::string& option) const;
  Json ownerObject(const CommandResult& result) const;
  // Retires the daemon's unit: a daemon that does not run as root, whoever
  // is at the console; a serving one through the console user's
  // application, then stopped. Refuses a serving daemon with nobody at the
  // console to ask.
  void retire();
  // What retire() would refuse for, found without changing anything: a
  // product program, a running daemon with nobody at the console, or, with
  // a user at the console, a slot of the daemon that holds work.
  void preflight() const;
  // Enables the daemon's unit as root; "enabled".
  std::string registerService();

  MaintenanceLease& lease() { return lease_; }
  // The application and its checks run against this code manifest.
  void useCodeManifest(std::string codeManifest) { codeManifest_ = std::move(codeManifest); }

 private:
  CommandResult systemctl(const std::vector<std::string>& arguments) const;
  bool consoleUserPresent() const;
  bool serviceManagerRuns() const;
  void stopDaemonWithoutServiceManager() const;
  void stopRetiredDaemon(const ProcessMark& daemon);
  void disableUnitAsRoot();
  void requireIdleSlots() const;

  const ProductManifest& manifest_;
  std::string codeManifest_;
  MaintenanceLease lease_;
};

}  // namespace morve::management

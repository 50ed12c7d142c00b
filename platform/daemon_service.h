// The broker daemon as a system service, in place of the service-management
// framework: the systemd unit "Quenlow.service" that the runtime
// application and the application carry in "Contents/Library/LaunchDaemons/"
// (the runtime client and the application each register it from their own
// bundle), registered by
// enabling it (and starting it when a service manager runs) and retired by
// disabling it. Under a system root (MORVE_SYSROOT) systemctl works on that
// root's unit files alone and starts nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace morve {

// The framework's status values, by their numbers.
enum class DaemonServiceStatus : int {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
};

// The one table from systemd's unit-file state (what "systemctl is-enabled"
// prints) to the status: enabled, enabled-runtime and alias are enabled;
// masked and masked-runtime wait for the administrator (requiresApproval);
// every other state, none included, is not registered.
DaemonServiceStatus statusOfUnitFileState(std::string_view state);

enum class DaemonServiceErrorCode {
  registrationFailed,    // systemctl (or pkexec in front of it) refused or failed
  unitMissing,           // the application carries no unit file
  toolUnavailable,       // systemctl or pkexec could not be started
  authorizationRefused,  // pkexec got no administrator's consent (126, 127)
};

const char* name(DaemonServiceErrorCode code);

// The text is systemctl's own account of the failure.
using DaemonServiceError = FamilyError<DaemonServiceErrorCode>;

inline constexpr std::string_view kDaemonUnitName = "Quenlow.service";
inline constexpr std::string_view kLaunchDaemonsFolder = "Contents/Library/LaunchDaemons/";

class DaemonService {
 public:
  // The daemon service described by the unit file in `bundlePath`.
  explicit DaemonService(std::string bundlePath);

  // bundlePath + "/Contents/Library/LaunchDaemons/Quenlow.service".
  std::string unitFilePath() const;
  bool unitFileExists() const;

  // notFound when the application carries no unit file; otherwise the
  // table's value for systemd's state of the unit.
  DaemonServiceStatus status() const;

  // Enables the unit from the application (and starts it when a service
  // manager runs), through pkexec when the caller is not root. A unit of the
  // Debian package is the package's and the administrator's to enable:
  // authorizationRefused, saying so.
  void registerService() const;
  // Disables (and stops) it likewise.
  void unregisterService() const;

 private:
  std::string bundlePath_;
};

// The Debian package that installs the unit file, whose scripts enable the
// unit (through deb-systemd-helper, on the first installation only) and
// start it: where dpkg's record of it names the unit's file, neither the
// application nor the installation tool enables the unit itself, so that an
// administrator's `systemctl disable` outlives every reinstallation.
inline constexpr std::string_view kDebianPackageName = "qel-dcp-morve";
bool daemonUnitOfDebianPackage();

// The daemon's own retirement of its unit, run by the daemon as root on a
// signed retirement request, so that nobody is asked for a password: an
// enabled unit is disabled (not stopped: the daemon is the unit's process
// and still answers the request). Returns the status then in force;
// DaemonServiceError when systemctl fails or cannot be run.
DaemonServiceStatus retireOwnDaemonUnit();

// The bundle this program runs from: the ".app" folder around its
// "Contents", or the program's own folder outside a bundle.
std::string mainBundlePath();

}  // namespace morve

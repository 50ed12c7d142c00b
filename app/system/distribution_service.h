// The broker daemon as the application's system service: its fixed
// identity, the check that the service definition in the application bundle
// belongs to this application, the idempotent registration, the status, the
// bounded queries of the runtime client with the checks of what it proves,
// recovery and retirement, and the five service options of the command line
// with their status document ("morve_distribution_service_v1").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/system/roro_error.h"

namespace morve::app::DistributionService {

inline constexpr std::string_view kServiceID = "Quenlow";
// The service definition inside the application bundle: the systemd unit
// generated from the daemon's launch facts.
inline constexpr std::string_view kServiceDefinition = "Contents/Library/LaunchDaemons/Quenlow.service";
inline constexpr std::string_view kBrokerRelative =
    "Contents/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow";
inline constexpr std::size_t kMaxProofBytes = 8192;
// What an administrator runs to allow a service that waits for approval: a
// masked unit, or a disabled one the user could not enable. The unit is
// enabled by its file in the installed application (kApplicationBundleLocation
// and kServiceDefinition), as the registration enables it: the unit the
// application links in is gone from the service manager's folders while it
// is not enabled, and by its bare name it would not be found.
inline constexpr std::string_view kApprovalCommand =
    "systemctl unmask Quenlow.service && systemctl enable --now "
    "'/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Library/LaunchDaemons/Quenlow.service'";

// The status a service manager that cannot be asked stands for: neither
// registered nor absent, so nothing is registered or retired on it.
inline constexpr int kStatusUnreadable = -1;

// 0 not registered, 1 enabled, 2 requires approval, 3 not found, or
// kStatusUnreadable when systemctl cannot be run.
int status(const std::string& bundle);

// The service definition and the broker belong to this bundle: the unit's
// only ExecStart is the broker inside this application with the single
// argument "--xpc-service", and the broker is an executable of the bundle.
// Throws RoroMorvError runtimeInvalid (after the "service_owner_validate"
// event).
void validateOwner(const std::string& bundle);

// Registers the service when it is not registered (status 0 or 3) and
// requires it enabled: approvalRequired for status 2 or a registration the
// administrator did not authorize (naming kApprovalCommand), unavailable for
// any other. `runtimeApp` must be the bundle's located runtime application.
void ensureRegistered(const std::string& bundle, const std::string& runtimeApp);

// Where the user is sent to approve the service. A Linux service manager
// has no approval page: the one line "SERVICE_APPROVAL_SETTINGS <command>"
// in the service log names what an administrator runs (kApprovalCommand);
// nothing is started.
void openApprovalSettings();

// Runs the runtime client with `arguments` under a deadline; its standard
// output (at most 8,192 bytes). queryTimeout, queryExit, queryFailed.
std::string boundedRuntimeQuery(const std::string& client, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds deadline);

// A document of the runtime client: at most kMaxProofBytes and a JSON
// object, `malformed` otherwise (a parse error is passed on as it is).
nlohmann::json parseDocument(const std::string& bytes, DistributionServiceFailure::Case malformed);

// `key` is present with exactly `expected`, of the same JSON type.
bool memberIs(const nlohmann::json& object, const char* key, const nlohmann::json& expected);

// The recovery proof ("morve_service_recovery_v1") with the service
// enabled; ownersUnconfirmed otherwise.
nlohmann::json validateClosureProof(const std::string& bytes, int serviceStatus);

// Recovery of an abandoned operation on an idle broker; the proof.
nlohmann::json recoverIdle(const std::string& bundle, std::chrono::milliseconds deadline);

// Retirement: proven idle, then unregistered. False when there was no
// registered service. The last proof is kept for `retirementProof()`.
bool retireIdle(const std::string& bundle);
std::optional<nlohmann::json> retirementProof();

// The status document of the bundle.
nlohmann::json statusObject(const std::string& bundle);

// The five service options: nothing unless `arguments` (program name
// first) is exactly the program and one of them; otherwise the document to
// print and the exit status.
struct CommandLineResult {
  nlohmann::json document;
  int exitStatus = 0;
};
std::optional<CommandLineResult> commandLine(const std::vector<std::string>& arguments, const std::string& bundle);

}  // namespace morve::app::DistributionService

// The service's status document and its command-line switches, above the
// startup observation and the runtime contract they report on.
#include "app/system/distribution_service.h"

#include <algorithm>
#include <array>

#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_startup.h"
#include "app/system/runtime_contract.h"
#include "platform/uuid.h"

namespace morve::app::DistributionService {

namespace {

using Failure = DistributionServiceFailure;

}  // namespace

// Building the document asks for the service status but changes nothing; the commands below start
// from it and add their own members.
nlohmann::json statusObject(const std::string& bundle) {
  nlohmann::json document = {{"schema", "morve_distribution_service_v1"},
          {"owner_bundle", bundle},
          {"owner_bundle_id", "com.brindlemoss.qel-dcp-morve.roro"},
          {"plist_relative", std::string(kServiceDefinition)},
          {"broker_relative", std::string(kBrokerRelative)},
          {"service_label", kServiceID},
          {"service_status", status(bundle)},
          {"effects_authorized", false}};
  // Left out while no startup inspection has been committed, so a reader can tell "not inspected"
  // from an inspection that failed.
  if (const std::optional<nlohmann::json> observation = DistributionStartup::startupSnapshot()) {
    document["startup_observation"] = *observation;
  }
  return document;
}

std::optional<CommandLineResult> commandLine(const std::vector<std::string>& arguments, const std::string& bundle) {
  static const std::array<std::string_view, 5> kSwitches{
      "--distribution-service-status", "--distribution-register-service", "--distribution-recover-service",
      "--distribution-unregister-service", "--distribution-retire-idle-service"};
  // Exactly two arguments are required: a switch followed by anything else returns nothing, like
  // an unknown one, and no service action is started.
  if (arguments.size() != 2 || std::find(kSwitches.begin(), kSwitches.end(), arguments[1]) == kSwitches.end()) {
    return std::nullopt;
  }
  const std::string& option = arguments[1];
  CommandLineResult result{statusObject(bundle), 0};
  nlohmann::json& document = result.document;
  // Domain and code are passed on for a failed registration only, and an unexpected domain is
  // replaced by OTHER; any other exception becomes OTHER with code 1, so its message does not
  // enter the document.
  const auto errorMembers = [&](const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error);
        failure && failure->failureCase() == Failure::Case::registrationFailed) {
      document["error_domain"] = failure->domain() == "SMAppServiceErrorDomain" ? failure->domain() : "OTHER";
      document["error_code"] = failure->code();
    } else {
      document["error_domain"] = "OTHER";
      document["error_code"] = 1;
    }
  };
  if (option == "--distribution-register-service") {
    try {
      RoroMorvAdapter::verifyInstalledProgressInterface(bundle, true);
      document["result"] = "ENABLED";
    } catch (const std::exception& error) {
      const auto* failure = dynamic_cast<const Failure*>(&error);
      // The status is asked again because the exception may be of another type while the service
      // is in fact waiting for approval. Approval gives exit status 2, other failures 1, so a
      // script can tell them apart.
      const bool approval =
          status(bundle) == 2 || (failure && failure->failureCase() == Failure::Case::approvalRequired);
      document["result"] = approval ? "REQUIRES_APPROVAL" : "REJECTED";
      document["reason_code"] = failure && !failure->reasonCode().empty() ? failure->reasonCode() : "SERVICE_REGISTER_FAILED";
      if (approval) {
        document["approval_command"] = kApprovalCommand;
        document["approval_text"] = "The service waits for an administrator to allow it: " + std::string(kApprovalCommand);
      }
      if (failure && failure->failureCase() == Failure::Case::registrationFailed) errorMembers(error);
      result.exitStatus = approval ? 2 : 1;
    }
  } else if (option == "--distribution-recover-service") {
    try {
      // The right side is evaluated first, so when recovery throws, no empty recoveryProof member
      // is left behind in the document.
      document["recoveryProof"] = recoverIdle(bundle, std::chrono::seconds(30));
      document["nativeQuiescent"] = true;
      document["result"] = "READY";
    } catch (const std::exception& error) {
      const auto* failure = dynamic_cast<const Failure*>(&error);
      document["result"] = "RECOVERY_BLOCKED";
      document["nativeQuiescent"] = false;
      document["stopConfirmed"] = false;
      document["reason_code"] = failure ? failure->reasonCode() : "SERVICE_CLOSURE_QUERY_FAILED";
      if (failure && failure->failureCase() == Failure::Case::queryExit) document["runtime_query_exit"] = failure->status();
      result.exitStatus = 1;
    }
  } else if (option == "--distribution-unregister-service" || option == "--distribution-retire-idle-service") {
    try {
      // False means there was no registered service. That still counts as UNREGISTERED with exit
      // status 0, but nativeQuiescent is false and no proof is attached, because `retireIdle`
      // cleared the old one.
      const bool quiescent = retireIdle(bundle);
      document["nativeQuiescent"] = quiescent;
      document["result"] = "UNREGISTERED";
      document["unregisterCompleted"] = true;
      if (std::optional<nlohmann::json> proof = retirementProof()) document["retirementProof"] = *proof;
    } catch (const std::exception& error) {
      errorMembers(error);
      result.exitStatus = 1;
    }
  }
  // Comes after the command because it relies on the member the command set. A register command
  // sets none, so even its success is reported as UNCONFIRMED.
  const bool quiescent = document.contains("nativeQuiescent") && document["nativeQuiescent"] == true;
  document["broker_response"] = quiescent                                         ? "SIGNED_FOUR_SLOT_CLOSED"
                                : option == "--distribution-service-status" ? "NOT_QUERIED"
                                                                              : "UNCONFIRMED";
  // The random identifier belongs to no operation; the snapshot is taken just for its bootstrap
  // event, which is the last service event this process logged.
  document["service_diagnostic"] = DistributionDiagnostics::snapshot(Uuid::random().lowercase())["bootstrap"];
  // Overwrites the value `statusObject` read before the command, which a registration or
  // retirement may have changed.
  document["service_status"] = status(bundle);
  return result;
}

}  // namespace morve::app::DistributionService

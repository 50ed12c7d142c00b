/*
 * Registers, queries, recovers and retires the broker's system service. Registration checks the
 * unit file first, then acts on the numeric status and reads it again, because the outcome is
 * judged by what the service manager reports afterwards. Recovery and retirement run the runtime
 * client under a deadline and accept its JSON answer when the expected members match.
 * Registrations are serialized by one mutex; the last retirement proof is shared state behind
 * another. Most steps of registration and recovery also leave a diagnostics event, which the
 * command line later reports.
 */
#include "app/system/distribution_service.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/bounded_run.h"
#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_runtime.h"
#include "app/system/roro_error.h"
#include "platform/daemon_service.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace morve::app::DistributionService {

namespace {

using Failure = DistributionServiceFailure;

std::mutex registrationLock;
std::mutex proofLock;
// Guarded by proofLock. Empty until a retirement has completed, and emptied again when the next
// one begins.
std::optional<nlohmann::json> lastRetirementProof;

const std::string kDefinition(kServiceDefinition);
const std::string kBroker(kBrokerRelative);

std::string runtimeClient(const std::string& bundle) {
  return DistributionRuntime::component(
      bundle, std::string(DistributionRuntime::kRuntimeApp) + "/" + std::string(DistributionRuntime::kRuntimeClient),
      true);
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RoroMorvError::rejectedText("cannot read " + path + ": " + errnoDescription(errno));
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Failure approvalNeeded() {
  return Failure::of(Failure::Case::approvalRequired,
                     "the service waits for an administrator to allow it: " + std::string(kApprovalCommand));
}

}  // namespace

void openApprovalSettings() {
  static const Logger serviceLog("com.brindlemoss.qel-dcp-morve", "DistributionService");
  serviceLog.notice("SERVICE_APPROVAL_SETTINGS " + std::string(kApprovalCommand));
}

nlohmann::json parseDocument(const std::string& bytes, DistributionServiceFailure::Case malformed) {
  // Checked before parsing, so an oversized text costs no parse: 8192 bytes pass, 8193 are
  // refused.
  if (bytes.size() > kMaxProofBytes) throw Failure::of(malformed, "document larger than 8192 bytes");
  nlohmann::json document = nlohmann::json::parse(bytes);  // a parse error is passed on
  if (!document.is_object()) throw Failure::of(malformed, "document is not an object");
  return document;
}

// The type is tested before the value because nlohmann's comparison converts between number types:
// 4.0 == 4 holds there, yet a document with "slots": 4.0 fails here. Expected values other than
// booleans and integers reach the last line, so they can match as strings only.
bool memberIs(const nlohmann::json& object, const char* key, const nlohmann::json& expected) {
  const nlohmann::json* found = jsonMember(object, key);
  if (found == nullptr) return false;
  if (expected.is_boolean()) return found->is_boolean() && *found == expected;
  if (expected.is_number_integer()) return found->is_number_integer() && *found == expected;
  return found->is_string() && *found == expected;
}

int status(const std::string& bundle) {
  try {
    return static_cast<int>(DaemonService(bundle).status());
  } catch (const DaemonServiceError&) {
    return kStatusUnreadable;
  }
}

void validateOwner(const std::string& bundle) {
  const std::string definition = DistributionRuntime::component(bundle, kDefinition, false);
  const std::string text = fileText(definition);
  // The expected line is built from the fixed installation path, not from `bundle`, and the
  // comparison is exact: another quoting, an extra argument or a trailing blank makes the
  // definition invalid.
  const std::string expected = "ExecStart=\"" + std::string(kApplicationBundleLocation) + "/" + kBroker + "\" --xpc-service";
  int execStarts = 0;
  bool matches = false;
  for (const std::string_view line : splitLines(text)) {
    if (!line.starts_with("ExecStart=")) continue;
    ++execStarts;
    matches = line == expected;
  }
  // `matches` holds the result for the last ExecStart line alone, so the count is needed too: a
  // foreign line followed by the right one gives matches = true but execStarts = 2, and is
  // refused.
  if (execStarts != 1 || !matches) {
    DistributionDiagnostics::event("service_owner_validate", "SERVICE_OWNER_INVALID", kDefinition);
    throw RoroMorvError::rejected("runtimeInvalid", "the service definition does not start this application's broker");
  }
  const std::string broker = DistributionRuntime::component(bundle, kBroker, true);
  if (!broker.starts_with(bundle + "/")) {
    DistributionDiagnostics::event("service_owner_validate", "SERVICE_OWNER_INVALID", kDefinition);
    throw RoroMorvError::rejected("runtimeInvalid", "the broker lies outside the application");
  }
}

void ensureRegistered(const std::string& bundle, const std::string& runtimeApp) {
  const std::lock_guard guard(registrationLock);
  const std::string located = DistributionRuntime::alphaApp(
      bundle, std::map<std::string, std::string>{{"alpha_app", std::string(DistributionRuntime::kRuntimeApp)}});
  if (runtimeApp != located) throw RoroMorvError::rejected("runtimeInvalid", "not this application's runtime");
  validateOwner(bundle);
  const DaemonService service(bundle);
  int current = status(bundle);
  DistributionDiagnostics::event("service_status_initial", "NONE", kDefinition, current);
  // An enabled service (1) skips registration, which makes repeated calls harmless to it. Status 2
  // and an unreadable -1 skip it as well and are turned into errors after the second reading.
  if (current == 0 || current == 3) {
    try {
      service.registerService();
      DistributionDiagnostics::event("service_register", "NONE", kBroker, status(bundle),
                                     std::string("SUCCESS"));
    } catch (const DaemonServiceError& error) {
      const int after = status(bundle);
      // Shifted by one, so an error enumerator with value 0 is reported as code 1 and not as a
      // zero that reads like success.
      const std::int64_t code = static_cast<std::int64_t>(error.code()) + 1;
      const bool approval = after == 2 || error.code() == DaemonServiceErrorCode::authorizationRefused;
      DistributionDiagnostics::event("service_register",
                                     approval ? "SERVICE_REQUIRES_APPROVAL" : "SERVICE_REGISTER_FAILED", kBroker,
                                     after, std::string("ERROR"),
                                     DistributionDiagnostics::EventError{"SMAppServiceErrorDomain", code});
      // A refused authorization may leave the status at 0, which the final check would call
      // unavailable; the approval error is therefore thrown here. With status 2 the code goes on,
      // logs the final event and throws the same error there.
      if (approval && after != 2) throw approvalNeeded();
      if (!approval) throw Failure::registrationFailed("SMAppServiceErrorDomain", code, error.what());
    }
  }
  current = status(bundle);
  const char* reason = current == 1   ? "NONE"
                       : current == 3 ? "SERVICE_NOT_FOUND_AFTER_REGISTER"
                       : current == 2 ? "SERVICE_REQUIRES_APPROVAL"
                                      : "SERVICE_NOT_REGISTERED";
  DistributionDiagnostics::event("service_status_final", reason, kBroker, current);
  if (current == 1) return;
  if (current == 2) throw approvalNeeded();
  throw Failure::unavailable(current);
}

std::string boundedRuntimeQuery(const std::string& client, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds deadline) {
  BoundedRunResult run;
  try {
    run = runBounded({.program = client,
                      .arguments = arguments,
                      .deadline = deadline,
                      .maxOutputBytes = kMaxProofBytes});
  } catch (const BoundedRunError& error) {
    switch (error.code()) {
      // Rethrown unchanged, so a client that could not be started does not arrive as a
      // DistributionServiceFailure; callers that look for a reason code must supply their own.
      case BoundedRunErrorCode::launchFailed: throw;
      case BoundedRunErrorCode::timedOut: throw Failure::of(Failure::Case::queryTimeout, error.what());
      default: throw Failure::of(Failure::Case::queryFailed, error.what());
    }
  }
  if (!run.status.succeeded()) {
    // An exit code is passed on as it is; another ending is moved above 128 in the manner of a
    // shell, so signal 9 becomes 137.
    throw Failure::queryExit(run.status.kind == ExitStatus::Kind::exited ? run.status.value : 128 + run.status.value);
  }
  return run.output;
}

nlohmann::json validateClosureProof(const std::string& bytes, int serviceStatus) {
  const nlohmann::json proof = parseDocument(bytes, Failure::Case::ownersUnconfirmed);
  // The proof alone is not enough: it counts only while the service is enabled, so a status that
  // changed during the query invalidates it.
  if (!memberIs(proof, "schema", "morve_service_recovery_v1") || !memberIs(proof, "recovered", true) ||
      !memberIs(proof, "slots", 4) || !memberIs(proof, "physicalEffects", false) || serviceStatus != 1) {
    throw Failure::of(Failure::Case::ownersUnconfirmed, "the recovery proof does not prove recovery");
  }
  return proof;
}

nlohmann::json recoverIdle(const std::string& bundle, std::chrono::milliseconds deadline) {
  const std::string runtimeApp = DistributionRuntime::alphaApp(
      bundle, std::map<std::string, std::string>{{"alpha_app", std::string(DistributionRuntime::kRuntimeApp)}});
  ensureRegistered(bundle, runtimeApp);
  DistributionDiagnostics::event("service_broker_query", "NONE", kBroker, status(bundle));
  // Registration stands outside this block, so its errors are not logged as an unconfirmed broker
  // answer. Both handlers log and rethrow; the second one covers errors without a reason code,
  // such as a failed launch or malformed JSON.
  try {
    const std::string output = boundedRuntimeQuery(runtimeClient(bundle), {"--recover-operation-service"}, deadline);
    nlohmann::json proof = validateClosureProof(output, status(bundle));
    DistributionDiagnostics::event("service_broker_response_confirmed", "NONE", kBroker, status(bundle));
    return proof;
  } catch (const Failure& failure) {
    DistributionDiagnostics::event("service_broker_response_unconfirmed", failure.reasonCode(), kBroker, status(bundle));
    throw;
  } catch (...) {
    DistributionDiagnostics::event("service_broker_response_unconfirmed", "SERVICE_CLOSURE_QUERY_FAILED", kBroker,
                                   status(bundle));
    throw;
  }
}

bool retireIdle(const std::string& bundle) {
  {
    // Cleared before anything can fail, so that `retirementProof` does not hand out the proof of
    // an earlier retirement after this one was refused. The inner scope releases the lock before
    // the slow query.
    const std::lock_guard guard(proofLock);
    lastRetirementProof.reset();
  }
  validateOwner(bundle);
  int current = status(bundle);
  if (current == 0 || current == 3) return false;
  current = status(bundle);
  // Reached with 2 or the unreadable -1 among others. Neither shows a running broker that could
  // prove itself idle, nor an absent service, so retirement stops instead of returning false.
  if (current != 1) throw RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: approval/unknown status");
  const std::string output =
      boundedRuntimeQuery(runtimeClient(bundle), {"--prepare-service-retirement"}, std::chrono::seconds(30));
  if (output.size() > kMaxProofBytes) {
    throw RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: native quiescence unproven");
  }
  const nlohmann::json proof = nlohmann::json::parse(output);
  if (!proof.is_object() || !memberIs(proof, "schema", "morve_service_retirement_v1") ||
      !memberIs(proof, "canUnregister", true) || !memberIs(proof, "slots", 4) ||
      !memberIs(proof, "physicalEffects", false)) {
    throw RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: native quiescence unproven");
  }
  // The broker disabled its own unit on the signed request before it
  // answered; what the service manager says now is the completion.
  if (!memberIs(proof, "unregistered", true)) {
    throw RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: unregister incomplete");
  }
  // The client's claim of "unregistered" is checked against a new status reading; the proof is
  // stored only after both agree, so a kept proof belongs to a completed retirement.
  current = status(bundle);
  if (current != 0 && current != 3) throw RoroMorvError::rejectedText("SERVICE_RECOVERY_PENDING: unregister incomplete");
  const std::lock_guard guard(proofLock);
  lastRetirementProof = proof;
  return true;
}

std::optional<nlohmann::json> retirementProof() {
  const std::lock_guard guard(proofLock);
  return lastRetirementProof;
}

}  // namespace morve::app::DistributionService

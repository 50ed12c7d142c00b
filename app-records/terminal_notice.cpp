/*
 * Turns a job's JSON result into what the user is told when the job did not succeed. The gate's
 * `observe` drops results that completed or are still recovering, builds a notice from the rest
 * and lets it through once per id, remembered in `seen_` until `reset`. The notice's `title` and
 * `detail` then choose localized texts from its kind, operation and recovery flag. `accepts`
 * stands apart and keeps no state: it returns false at the first piece of evidence that does not
 * match. Where the gate fills missing texts with defaults, `accepts` refuses.
 */
#include "app-records/terminal_notice.h"
#include "platform/json_fields.h"

#include <set>

namespace morve::app {

namespace {

using nlohmann::json;

// JSON true or the number 1.
bool truthy(const json& result, const char* key) {
  // An absent key reads as false, so a result without "recoveryPending" counts as not pending and
  // one without "resourceRecoveryComplete" as not recovered. The string "true" and the number 2
  // are false too.
  const auto found = result.find(key);
  if (found == result.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  return found->is_number() && found->get<double>() == 1.0;
}

// A missing key or another JSON type does not match, so a boolean true fails where 1 is expected.
// Integers and fractions compare alike: 1 equals 1.0.
bool numberIs(const json& object, const char* key, double expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() && found->get<double>() == expected;
}

}  // namespace

std::string RoroTerminalNotice::title(const AlphaStrings& strings) const {
  const bool append = operation == "APPEND";
  if (kind == Kind::cancelled) return strings.t(append ? "appendCancelledTitle" : "cancelledTitle");
  return strings.t(append ? "operationAppendFailureTitle" : "operationMorvFailureTitle");
}

std::string RoroTerminalNotice::detail(const AlphaStrings& strings) const {
  if (kind == Kind::cancelled) return strings.t(operation == "APPEND" ? "appendCancelledMessage" : "cancelledMessage");
  // The fixed false is `recoveryPending`: `observe` returns no notice for a pending result. A
  // failed notice therefore advises a retry when recovery completed and gives the unknown-state
  // action otherwise.
  const RoroOperationFailurePresentation failure =
      RoroOperationFailurePresentation::resolve(operation, recoveryComplete, false, diagnostic, strings);
  return failure.nextAction + "\n\n" + failure.technicalDetail;
}

RoroOperationFailurePresentation RoroOperationFailurePresentation::resolve(const std::string& operation,
                                                                           bool recoveryComplete, bool recoveryPending,
                                                                           const std::string& diagnostic,
                                                                           const AlphaStrings& strings, bool recurs) {
  // The order of the conditions decides which advice wins: pending before `recurs`, `recurs`
  // before complete. With both `recurs` and `recoveryComplete` true, the user is not told to
  // retry.
  return {strings.t(operation == "APPEND" ? "operationAppendFailureTitle" : "operationMorvFailureTitle"),
          strings.t(recoveryPending    ? "operationFailureRecoveringAction"
                    : recurs           ? "operationFailureRecursAction"
                    : recoveryComplete ? "operationFailureRetryAction"
                                       : "operationFailureUnknownAction"),
          strings.format("operationFailureTechnicalFormat", {diagnostic})};
}

std::optional<RoroTerminalNotice> RoroTerminalNoticeGate::observe(const json& result, const std::string& operation) {
  if (!result.is_object()) return std::nullopt;
  const std::optional<std::string> word = jsonText(result, "result");
  if (!word) return std::nullopt;
  const std::string& outcome = *word;
  // These exits come before `seen_` is touched, so a job seen while pending still gets its notice
  // when it later fails.
  if (outcome == "COMPLETE" || outcome == "RECOVERY_PENDING") return std::nullopt;
  if (truthy(result, "recoveryPending")) return std::nullopt;
  const bool recovered = truthy(result, "resourceRecoveryComplete");
  RoroTerminalNotice notice;
  // A cancellation counts as one when recovery is proven as well. "CANCELLED" without that flag
  // becomes a failed notice, with RESOURCE_RECOVERY_NOT_PROVEN as its diagnostic if the result
  // brings none.
  if (outcome == "CANCELLED" && recovered) {
    notice.kind = RoroTerminalNotice::Kind::cancelled;
    notice.recoveryComplete = true;
  } else {
    notice.kind = RoroTerminalNotice::Kind::failed;
    notice.diagnostic = jsonText(result, "diagnostic").value_or("RESOURCE_RECOVERY_NOT_PROVEN");
    notice.recoveryComplete = recovered;
  }
  notice.operation = jsonText(result, "operation").value_or(operation);
  const std::string evidence = jsonText(result, "evidence").value_or("CURRENT_OPERATION");
  // An id looks like "CURRENT_OPERATION|MORV|failed". The diagnostic is not part of it, so two
  // failures that differ in the diagnostic alone count as the same ending.
  notice.id = evidence + "|" + notice.operation + "|" +
              (notice.kind == RoroTerminalNotice::Kind::cancelled ? "cancelled" : "failed");
  if (!seen_.insert(notice.id).second) return std::nullopt;
  return notice;
}

bool RoroTerminalNoticeGate::allowsFailureReport(const std::optional<json>& result) {
  // Without a result object nothing says that recovery is pending, so the report is allowed.
  // Otherwise either the flag or the result word is enough to hold it back.
  if (!result || !result->is_object()) return true;
  if (truthy(*result, "recoveryPending")) return false;
  return !jsonTextIs(*result, "result", "RECOVERY_PENDING");
}

namespace RoroAuthorizationCancellation {

bool accepts(const json& result, const std::vector<std::string>& targets) {
  if (!result.is_object()) return false;
  if (!jsonTextIs(result, "result", "CANCELLED") || !jsonTextIs(result, "operation", "MORV") ||
      !jsonTextIs(result, "cancellationReason", "USER_AUTHORIZATION_CANCEL")) {
    return false;
  }
  // The set drops duplicates, so {"A", "A"} shrinks to one element against two targets and is
  // refused.
  if (targets.empty() || targets.size() > 4 || std::set<std::string>(targets.begin(), targets.end()).size() != targets.size()) {
    return false;
  }
  const auto proof = result.find("authorizationCancelProof");
  if (proof == result.end() || !proof->is_object()) return false;
  if (!jsonTextIs(*proof, "schema", "morve_prewrite_authorization_cancel_v1") || !jsonTextIs(*proof, "api", "AuthorizationCopyRights") ||
      !numberIs(*proof, "osStatus", -60006)) {
    return false;
  }
  const auto serials = proof->find("targetSerials");
  if (serials == proof->end() || !serials->is_array() || serials->size() != targets.size()) return false;
  // Serials must stand in the order of `targets`: ["B", "A"] does not prove {"A", "B"}. The size
  // check above keeps the index in range.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!(*serials)[i].is_string() || (*serials)[i] != targets[i]) return false;
  }
  if (!numberIs(*proof, "clientsExited", static_cast<double>(targets.size()))) return false;
  if (!jsonFlagIs(result, "resourceRecoveryComplete", true) || !jsonFlagIs(result, "recoveryPending", false) ||
      !jsonFlagIs(result, "coordinatorExited", true) || !jsonFlagIs(result, "sourceSnapshotComplete", true) ||
      !jsonFlagIs(result, "sourceReleased", true) || !jsonFlagIs(result, "MORVExecuted", false)) {
    return false;
  }
  // The zeros must be present as numbers; a result that merely omits "FORMAT" is refused, because
  // silence does not prove that nothing ran.
  if (!numberIs(result, "Authorization", 1) || !numberIs(result, "physicalCapture", 0) || !numberIs(result, "FORMAT", 0) ||
      !numberIs(result, "COPY", 0)) {
    return false;
  }
  return jsonFlagIs(*proof, "credentialTransferStarted", false) && jsonFlagIs(*proof, "schedulerCreated", false) &&
         jsonFlagIs(*proof, "physicalCapturePossible", false) && jsonFlagIs(*proof, "preAuthorizationClientsClosed", true) &&
         jsonFlagIs(*proof, "nativeQuiescent", true);
}

}  // namespace RoroAuthorizationCancellation

}  // namespace morve::app

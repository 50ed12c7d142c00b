/*
 * Keeps the state of the privileged service by small transitions that the workspace drives. The
 * start-up inspection opens a timing span when it begins, and its reply closes that span and
 * becomes a verdict. Each job's admission is a random intent: the answer has to bring the same
 * intent back, so one that was dropped or replaced meanwhile changes nothing. A refusal raises the
 * alert, and the user's answer takes it down and is turned into an action for the workspace to
 * carry out.
 */
#include "app/model/workspace_service.h"

#include "app/model/runner_json.h"
#include "app/system/distribution_diagnostics.h"
#include "app/system/distribution_startup.h"
#include "platform/clock.h"
#include "platform/uuid.h"

namespace morve::app {

bool WorkspaceService::beginStartupInspection() {
  if (startupInspectionStarted_) return false;
  startupInspectionStarted_ = true;
  startupInspectionInProgress_ = true;
  startupSpan_ = PreparationTiming::begin(PreparationTiming::Operation::startup);
  return true;
}

// A missing or unreadable flag counts as a refusal, because only a value equal to true admits. The
// span and the in-progress mark are ended before the early return, so both outcomes release the
// selection.
WorkspaceService::StartupVerdict WorkspaceService::finishStartupInspection(const Json& reply) {
  StartupVerdict verdict;
  verdict.mayEnter = RunnerJson::flag(reply, "may_enter_existing_admission") == true;
  if (startupSpan_) {
    startupSpan_->finish(verdict.mayEnter ? PreparationTiming::Result::completed : PreparationTiming::Result::failed);
    startupSpan_.reset();
  }
  startupInspectionInProgress_ = false;
  if (verdict.mayEnter) return verdict;
  const Json* code = RunnerJson::member(reply, "reason_code");
  // A reply without a reason code still yields a complete report: the code falls back to
  // SERVICE_OBSERVATION_UNAVAILABLE, and a reply that is no object is recorded as an empty one.
  verdict.diagnostics = Json{{"phase", "STARTUP"},
                             {"code", code != nullptr ? *code : Json("SERVICE_OBSERVATION_UNAVAILABLE")},
                             {"serviceAdmission", reply.is_object() ? reply : Json::object()},
                             {"serviceState", "UNVERIFIED"}};
  verdict.statusKey = RunnerJson::text(reply, "reason_code") == "SERVICE_REQUIRES_APPROVAL" ? "runtimeApprovalBody"
                                                                                            : "serviceUnavailableBody";
  return verdict;
}

std::string WorkspaceService::beginAdmission() {
  admissionIntent_ = Uuid::random().uppercase();
  admissionInProgress_ = true;
  return *admissionIntent_;
}

// With no admission open the stored intent is empty and equals no string, so a second answer for
// the same intent also returns false.
bool WorkspaceService::endAdmission(const std::string& intent) {
  if (admissionIntent_ != intent) return false;
  dropAdmission();
  return true;
}

void WorkspaceService::dropAdmission() {
  admissionIntent_.reset();
  admissionInProgress_ = false;
}

// The revision rises even when the new alert equals the one shown, so a repeated refusal can still
// be told from the first. The button order matters: answerAlert() judges by position.
void WorkspaceService::refuse(Refusal refusal, std::string informative) {
  const bool approval = refusal == Refusal::approval;
  if (approval) restartRequired_ = true;
  ++guidanceRevision_;
  std::vector<std::string> buttons = approval ? std::vector<std::string>{"openSystemSettings", "serviceApprovalCancel"}
                                              : std::vector<std::string>{"serviceApprovalCancel", "saveErrorReport"};
  alert_ = AdmissionAlert{approval, approval ? "runtimeApprovalTitle" : "serviceUnavailableTitle", std::move(informative),
                          std::move(buttons)};
}

WorkspaceService::Json WorkspaceService::refusalDiagnostics(const std::string& reason) {
  const std::optional<Json> observation = DistributionStartup::startupSnapshot();
  const Json* status = observation ? RunnerJson::member(*observation, "service_status") : nullptr;
  // The status is -1 when there was no start-up observation or it holds no integer status, so the
  // field is always a number.
  return Json{{"timestamp", iso8601UtcNow()},
              {"phase", "PRESTART"},
              {"diagnostic", reason},
              {"code", reason},
              {"technicalDetail", reason},
              {"serviceAdmission", DistributionDiagnostics::snapshot(Uuid::random().lowercase())},
              {"serviceStatus", status != nullptr && status->is_number_integer() ? *status : Json(-1)},
              {"relatedDiagnostics", DistributionDiagnostics::startupReportLines(observation.value_or(Json::object()))}};
}

WorkspaceService::AlertAction WorkspaceService::answerAlert(AlertButton button) {
  if (!alert_) return AlertAction::none;
  // Read before the reset, which destroys the alert. The same position means different things: the
  // first button opens the settings only for an approval, the second saves a report only for an
  // unavailable service.
  const bool approval = alert_->approval;
  alert_.reset();
  if (approval && button == AlertButton::first) {
    restartRequired_ = true;
    return AlertAction::openApprovalSettings;
  }
  if (!approval && button == AlertButton::second) return AlertAction::saveReport;
  return AlertAction::none;
}

bool WorkspaceService::firstApprovalOfJob() {
  if (approvalShownForJob_) return false;
  approvalShownForJob_ = true;
  return true;
}

}  // namespace morve::app

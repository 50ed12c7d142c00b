// The privileged service as the workspace sees it: the start-up inspection
// that holds the selection until the service answers, the admission each
// job waits for, the alert when the service refuses one, and whether only a
// restart of the application lets a job in again. The workspace owns one
// and tells the views of every change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app-records/error_report.h"
#include "app/model/preparation_timing.h"

namespace morve::app {

// Which button of an alert the user chose.
enum class AlertButton { first, second, other };

class WorkspaceService {
 public:
  using Json = nlohmann::json;

  struct AdmissionAlert {
    bool approval = false;
    std::string messageKey;
    std::string informative;
    std::vector<std::string> buttonKeys;
    bool operator==(const AdmissionAlert&) const = default;
  };
  // What the workspace does for the alert's answer.
  enum class AlertAction { none, openApprovalSettings, saveReport };

  // With a start-up inspection to come, the service counts as being
  // inspected from the start, so nothing is selected before it answered.
  void awaitStartupInspection() { startupInspectionInProgress_ = true; }

  // False once begun: the inspection runs once per process.
  bool beginStartupInspection();
  // Whether the service may be entered; else `diagnostics` and `statusKey`
  // tell why.
  struct StartupVerdict {
    bool mayEnter = false;
    Json diagnostics;
    std::string statusKey;
  };
  StartupVerdict finishStartupInspection(const Json& reply);
  bool startupInspectionInProgress() const { return startupInspectionInProgress_; }

  // One admission at a time, known by its intent; an admission ended or
  // dropped meanwhile makes a late answer's end() false.
  std::string beginAdmission();
  bool endAdmission(const std::string& intent);
  void dropAdmission();
  bool admissionInProgress() const { return admissionInProgress_; }

  // Why the service refused a job: it wants the user's approval, or it is
  // not available.
  enum class Refusal { approval, unavailable };
  // A refusal: the alert with its buttons and the report's diagnostics; a
  // refused approval needs a restart before the next job.
  void refuse(Refusal refusal, std::string informative);
  static Json refusalDiagnostics(const std::string& reason);
  // Takes the alert down; a refused approval's first button needs a restart.
  AlertAction answerAlert(AlertButton button);
  const std::optional<AdmissionAlert>& alert() const { return alert_; }
  void keepReport(RoroErrorDiagnosticReport report) { report_ = std::move(report); }
  const std::optional<RoroErrorDiagnosticReport>& report() const { return report_; }
  bool restartRequired() const { return restartRequired_; }
  long long guidanceRevision() const { return guidanceRevision_; }

  // A job's result that says the service wants approval shows the alert
  // once per job.
  bool firstApprovalOfJob();
  void newJob() { approvalShownForJob_ = false; }

 private:
  bool startupInspectionStarted_ = false;
  bool startupInspectionInProgress_ = false;
  std::optional<PreparationTiming::Span> startupSpan_;
  bool admissionInProgress_ = false;
  std::optional<std::string> admissionIntent_;
  std::optional<AdmissionAlert> alert_;
  std::optional<RoroErrorDiagnosticReport> report_;
  bool restartRequired_ = false;
  long long guidanceRevision_ = 0;
  bool approvalShownForJob_ = false;
};

}  // namespace morve::app

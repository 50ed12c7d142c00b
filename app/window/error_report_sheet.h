// The sheet of a failed operation: the failure in plain words, the report
// the workspace collected, and buttons to save that report as a text file
// (through a save panel that does not block the window), to open the failed
// target's own report where there is one, and to acknowledge the failure.
// The saving flag and the save's message are the workspace's.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app-records/error_report.h"
#include "app/model/canonical_workspace.h"
#include "strings/localization.h"

class QLabel;
class QPushButton;

namespace morve::app::window {

// What the sheet says, decided without Qt.
struct ErrorReportTexts {
  std::string title;
  std::string explanation;
  // One line per target of the report, redacted.
  std::vector<std::string> targets;
  std::string nextAction;
  std::string technicalDetail;
  // The warnings, or that their details are unavailable; empty for none.
  std::string warnings;
  std::string technical;
};

ErrorReportTexts errorReportTexts(const RoroErrorDiagnosticReport& report, bool recoveryComplete, bool recoveryPending,
                                  const std::optional<std::string>& resultTitle, const AlphaStrings& strings);

class ErrorReportSheet : public QDialog {
 public:
  struct Actions {
    // The acknowledge button; none: the workspace's acknowledgeFailure.
    std::function<void()> acknowledge;
    std::optional<std::string> resultTitle;
    // Opens the failed target's own report; none hides its button.
    std::function<void()> targetReport;
    bool targetReportAvailable = false;
  };

  ErrorReportSheet(CanonicalWorkspace& workspace, RoroErrorDiagnosticReport report, AlphaStrings strings,
                   Actions actions, QWidget* parent);

  const std::string& reportID() const { return report_.id(); }
  QLabel* title() const { return title_; }
  QLabel* saveMessage() const { return saveMessage_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* targetReportButton() const { return targetReport_; }
  QPushButton* okButton() const { return ok_; }
  QFileDialog* savePanel() const { return savePanel_; }

  // Closing by Escape or the window's close does nothing while saving.
  void reject() override;

 private:
  void saveReport();
  void refresh();

  CanonicalWorkspace& workspace_;
  const RoroErrorDiagnosticReport report_;
  const AlphaStrings strings_;
  const Actions actions_;
  QLabel* title_ = nullptr;
  QLabel* saveMessage_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* targetReport_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPointer<QFileDialog> savePanel_;
};

}  // namespace morve::app::window

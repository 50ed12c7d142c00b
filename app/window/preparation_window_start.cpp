// The start road of the window: the start button hands the chosen targets
// to the workspace's own start, which asks the privileged service for its
// admission, takes the targets' snapshot and only then sends the job; the
// service's refusal is the window's alert, and its report is saved through
// a save panel.
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/window/preparation_window.h"

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

bool PreparationWindow::ready() const { return !startInFlight() && selectionAllowsStart(); }

// Between the start button and the job's "start": the admission, the wait
// for an idle source refresh, or the targets' snapshot.
bool PreparationWindow::startInFlight() const {
  return workspace_.serviceAdmissionInProgress() || workspace_.awaitingSourceRefreshForStart() ||
         workspace_.targetSnapshotInProgress();
}

// The workspace checks again with this after each step off the main thread,
// so a selection the user changed meanwhile starts nothing.
void PreparationWindow::beginStart() {
  workspace_.start(workspace_.targetSelection(), [this] { return selectionAllowsStart() && volumeLabelValid(); });
  scheduleRefresh();
}

void PreparationWindow::refreshServiceAdmissionAlert() {
  const std::optional<CanonicalWorkspace::ServiceAdmissionAlert>& shown = workspace_.serviceAdmissionAlert();
  if (!shown) {
    if (serviceAlert_) serviceAlert_->close();
    return;
  }
  if (serviceAlert_) return;
  auto* alert = new QMessageBox(QMessageBox::Warning, q(strings_.t(shown->messageKey)), q(strings_.t(shown->messageKey)),
                                QMessageBox::NoButton, this);
  alert->setObjectName("serviceAdmissionAlert");
  alert->setInformativeText(q(shown->informative));
  std::vector<QAbstractButton*> buttons;
  for (const std::string& key : shown->buttonKeys) {
    buttons.push_back(alert->addButton(q(strings_.t(key)), QMessageBox::ActionRole));
  }
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(palette());
  alert->setWindowModality(Qt::WindowModal);
  // Answered by the button's place, as the workspace reads it.
  connect(alert, &QDialog::finished, this, [this, alert, buttons] {
    if (serviceAlert_ == alert) serviceAlert_ = nullptr;
    const QAbstractButton* chosen = alert->clickedButton();
    CanonicalWorkspace::AlertResponse response = CanonicalWorkspace::AlertResponse::other;
    if (!buttons.empty() && chosen == buttons[0]) response = CanonicalWorkspace::AlertResponse::first;
    if (buttons.size() > 1 && chosen == buttons[1]) response = CanonicalWorkspace::AlertResponse::second;
    if (workspace_.serviceAdmissionAlert()) workspace_.answerServiceAdmissionAlert(response);
    if (workspace_.serviceAdmissionReport() && workspace_.errorReportSaving()) saveServiceAdmissionReport();
    scheduleRefresh();
  });
  serviceAlert_ = alert;
  alert->open();
}

// The workspace marked the save begun; the panel ends it, chosen or not.
void PreparationWindow::saveServiceAdmissionReport() {
  if (serviceReportPanel_) return;
  const RoroErrorDiagnosticReport report = *workspace_.serviceAdmissionReport();
  auto* panel = new QFileDialog(this);
  panel->setObjectName("serviceReportSavePanel");
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setNameFilter(q(strings_.t("saveErrorReport") + " (*.txt)"));
  panel->setDefaultSuffix("txt");
  panel->selectFile(q(report.suggestedFilename()));
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setPalette(palette());
  connect(panel, &QFileDialog::finished, this, [this, panel, report](int outcome) {
    std::optional<std::string> destination;
    if (outcome == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
      destination = panel->selectedFiles().front().toStdString();
    }
    workspace_.finishErrorReportSave(report, destination, strings_.languageCode());
    scheduleRefresh();
  });
  serviceReportPanel_ = panel;
  panel->open();
}

}  // namespace morve::app::window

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
  return workspace_.service().admissionInProgress() || workspace_.awaitingSourceRefreshForStart() ||
         workspace_.targetSnapshotInProgress();
}

// The workspace checks again with this after each step off the main thread,
// so a selection the user changed meanwhile starts nothing.
void PreparationWindow::beginStart() {
  workspace_.start([this] { return selectionAllowsStart() && volumeLabelValid(); });
  scheduleRefresh();
}

void PreparationWindow::refreshServiceAdmissionAlert() {
  const std::optional<CanonicalWorkspace::ServiceAdmissionAlert>& shown = workspace_.service().alert();
  if (!shown) {
    if (serviceAlert_) endPlacedAlert(serviceAlert_);
    return;
  }
  if (serviceAlert_) return;
  std::vector<std::string> buttons;
  for (const std::string& key : shown->buttonKeys) buttons.push_back(strings_.t(key));
  serviceAlert_ = openPlacedAlert("serviceAdmissionAlert", strings_.t(shown->messageKey), shown->informative, buttons,
                                  [this](QMessageBox* alert, AlertResponse response) {
                                    if (serviceAlert_ == alert) serviceAlert_ = nullptr;
                                    if (workspace_.service().alert()) workspace_.answerServiceAdmissionAlert(response);
                                    if (workspace_.service().report() && workspace_.errorReportSaving()) {
                                      saveServiceAdmissionReport();
                                    }
                                    scheduleRefresh();
                                  });
}

// The workspace marked the save begun; the panel ends it, chosen or not.
void PreparationWindow::saveServiceAdmissionReport() {
  if (serviceReportPanel_) return;
  const RoroErrorDiagnosticReport report = *workspace_.service().report();
  auto* panel = new QFileDialog(this);
  panel->setObjectName("serviceReportSavePanel");
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setNameFilter(q(strings_.t("textFilesFilter") + " (*.txt)"));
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

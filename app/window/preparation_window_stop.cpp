// The last resort of a stop that does not wind down: the workspace's
// stop-wait alert (keep waiting or recheck the runner, or force the stop)
// and, once a stop was forced, its final alert (close the application or
// keep it open). The workspace decides when each shows; the window draws
// it and hands back the place of the button pressed. Every alert the
// workspace raises is drawn and withdrawn by the two placed-alert helpers
// here, the service's refusal of a start too.
#include <QPushButton>

#include "app/window/alert_text_width.h"
#include "app/window/preparation_window.h"

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QMessageBox* PreparationWindow::openPlacedAlert(const char* name, const std::string& title,
                                                const std::string& informative,
                                                const std::vector<std::string>& buttonTitles,
                                                std::function<void(QMessageBox*, AlertResponse)> answer) {
  auto* alert = new QMessageBox(QMessageBox::Warning, q(title), q(title), QMessageBox::NoButton, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName(name);
  alert->setInformativeText(q(informative));
  std::vector<QAbstractButton*> buttons;
  for (const std::string& text : buttonTitles) buttons.push_back(alert->addButton(q(text), QMessageBox::ActionRole));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(palette());
  alert->setWindowModality(Qt::WindowModal);
  connect(alert, &QDialog::finished, this, [alert, buttons, answer] {
    const QAbstractButton* chosen = alert->clickedButton();
    AlertResponse response = AlertResponse::other;
    if (!buttons.empty() && chosen == buttons[0]) response = AlertResponse::first;
    if (buttons.size() > 1 && chosen == buttons[1]) response = AlertResponse::second;
    answer(alert, response);
  });
  alert->open();
  return alert;
}

// Ended from outside, by none of its buttons; a message box with no escape
// button ignores a plain close.
void PreparationWindow::endPlacedAlert(QMessageBox* alert) {
  const QPointer<QMessageBox> guard(alert);
  alert->done(QDialog::Rejected);
  if (guard) guard->deleteLater();
}

void PreparationWindow::refreshStopAlerts() {
  const std::optional<CanonicalWorkspace::StopWaitAlert>& wait = workspace_.run().stopWaitAlert();
  if (stopWaitAlert_ && (!wait || wait->token != shownStopWaitToken_)) endPlacedAlert(stopWaitAlert_);
  if (wait && !stopWaitAlert_) {
    shownStopWaitToken_ = wait->token;
    stopWaitAlert_ = openPlacedAlert(
        "stopWaitAlert", strings_.t(wait->titleKey), strings_.t(wait->bodyKey),
        {strings_.t(wait->firstButtonKey), strings_.t(wait->secondButtonKey)},
        [this, token = wait->token](QMessageBox* alert, AlertResponse response) {
          if (stopWaitAlert_ == alert) stopWaitAlert_ = nullptr;
          // Only the situation it was raised for is answered: an alert
          // the workspace took down or replaced meanwhile says nothing.
          const auto& standing = workspace_.run().stopWaitAlert();
          if (standing && standing->token == token) workspace_.answerStopWait(response);
          scheduleRefresh();
        });
  }
  const std::optional<CanonicalWorkspace::FinalStopAlert>& final = workspace_.run().finalStopAlert();
  if (final && !finalStopAlert_) {
    finalStopAlert_ = openPlacedAlert("finalStopAlert", strings_.t(final->titleKey), final->body,
                                      {strings_.t("stopCloseMorve"), strings_.t("stopKeepOpen")},
                                      [this](QMessageBox* alert, AlertResponse response) {
                                        if (finalStopAlert_ == alert) finalStopAlert_ = nullptr;
                                        if (workspace_.run().finalStopAlert())
                                          workspace_.answerFinalStopAlert(response);
                                        scheduleRefresh();
                                      });
  }
}

}  // namespace morve::app::window

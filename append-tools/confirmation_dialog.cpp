#include "append-tools/confirmation_dialog.h"

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <memory>

namespace morve {
namespace {

bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Qt ends the process on a fatal error (no platform plugin, a display that
// cannot be reached or is lost); that must read as "no", never as a crash
// status a caller could misread.
void declineOnFatalMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toLocal8Bit();
  ::write(STDERR_FILENO, text.constData(), static_cast<std::size_t>(text.size()));
  ::write(STDERR_FILENO, "\n", 1);
  if (type == QtFatalMsg) ::_exit(kConfirmationDeclined);
}

}  // namespace

namespace {

}  // namespace

std::optional<std::string> confirmationDetail(int argc, const char* const* argv) {
  if (argc != 2 || argv == nullptr || argv[1] == nullptr) return std::nullopt;
  return std::string(argv[1]);
}

bool displayMayBeReachable() {
  return environmentSet("QT_QPA_PLATFORM") || environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY");
}

ConfirmationTexts confirmationTexts(const app::AlphaStrings& strings) {
  const std::string title = strings.t("tozzleAlertTitle");
  const std::string start = strings.t("tozzleStart");
  const std::string cancel = strings.v1("cancel");
  for (const std::string& text : {title, start, cancel}) {
    if (text.find(app::kUnavailableOther) != std::string::npos ||
        text.find(app::kUnavailableJapanese) != std::string::npos) {
      return ConfirmationAlert::japaneseTexts();
    }
  }
  return {QString::fromStdString(title), QString::fromStdString(start), QString::fromStdString(cancel)};
}

ConfirmationTexts ConfirmationAlert::japaneseTexts() {
  return {QString::fromUtf8(kConfirmationTitle), QString::fromUtf8(kConfirmationStartLabel),
          QString::fromUtf8(kConfirmationCancelLabel)};
}

ConfirmationAlert::ConfirmationAlert(const QString& detail, const ConfirmationTexts& texts) {
  box_.setIcon(QMessageBox::Warning);
  box_.setWindowTitle(texts.title);
  box_.setText(texts.title);
  box_.setTextFormat(Qt::PlainText);
  box_.setInformativeText(detail);
  // Qt sizes the texts from their longest word; a Japanese or Chinese
  // sentence has none, and would fold into a narrow column.
  box_.setStyleSheet("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 300px; }");
  start_ = box_.addButton(texts.start, QMessageBox::AcceptRole);
  cancel_ = box_.addButton(texts.cancel, QMessageBox::RejectRole);
  box_.setDefaultButton(static_cast<QPushButton*>(start_));
  box_.setEscapeButton(cancel_);
  box_.setWindowModality(Qt::ApplicationModal);
}

int ConfirmationAlert::ask() {
  box_.setWindowFlag(Qt::WindowStaysOnTopHint);
  box_.show();
  box_.raise();
  box_.activateWindow();
  box_.exec();
  return status();
}

int ConfirmationAlert::status() const {
  return box_.clickedButton() == start_ ? kConfirmationAccepted : kConfirmationDeclined;
}

int runConfirmation(int argc, const char* const* argv) {
  const std::optional<std::string> detail = confirmationDetail(argc, argv);
  if (!detail) return kConfirmationUsage;
  if (!displayMayBeReachable()) return kConfirmationDeclined;
  qInstallMessageHandler(declineOnFatalMessage);
  // Only the program path reaches Qt: the detail text is the caller's, and
  // Qt would read options such as "-platform" out of it.
  int qtArgc = 1;
  char* qtArgv[] = {const_cast<char*>(argv[0]), nullptr};
  QApplication application(qtArgc, qtArgv);
  // The product's icon from the hicolor theme, which the package installs.
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("qel-dcp-morve")));
  application.setQuitOnLastWindowClosed(false);
  // The user's language, from the string tables of the bundle Tozzle lies in.
  ConfirmationAlert alert(QString::fromStdString(*detail), confirmationTexts(app::AlphaStrings()));
  return alert.ask();
}

}  // namespace morve

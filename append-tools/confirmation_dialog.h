// Tozzle's question: one modal alert that asks whether an append may write
// to a drive already holding data, answered by the exit status alone. It
// never answers "start" unless the user pressed that button: no display,
// a display lost or a Qt failure before the answer all read as "no".
#pragma once

#include <QMessageBox>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "strings/localization.h"

class QAbstractButton;

namespace morve {

inline constexpr int kConfirmationAccepted = 0;
inline constexpr int kConfirmationDeclined = 2;
inline constexpr int kConfirmationUsage = 64;
// "--help" and "--version" were answered and nothing was asked: never 0,
// which would read as the user's "start".
inline constexpr int kConfirmationHelpShown = 3;

// What "Tozzle --help" prints. The detail is a sentence its caller
// composed, so the bare words "--help", "-h" and "--version" cannot be one.
inline constexpr std::string_view kConfirmationHelp =
    "usage: Tozzle DETAIL-TEXT\n"
    "Asks the user, in one alert, to confirm that an append may write onto a drive\n"
    "that already holds DCPs; DETAIL-TEXT is the alert's detail.\n"
    "Status: 0 the user chose to start, 2 any other answer or no display,\n"
    "3 --help or --version answered (nothing asked), 64 a wrong command line.\n";

// The alert's texts in Japanese; the caller composes the detail text in the
// user's language, and the title and buttons follow it from the bundle's
// string tables (Japanese where they cannot be read).
inline constexpr const char* kConfirmationTitle = "DCPを既存メディアへ追加";
inline constexpr const char* kConfirmationStartLabel = "追記を開始";
inline constexpr const char* kConfirmationCancelLabel = "キャンセル";

struct ConfirmationTexts {
  QString title;
  QString start;
  QString cancel;
};

// The title and the two buttons' labels in `strings`' language.
ConfirmationTexts confirmationTexts(const app::AlphaStrings& strings);

// The detail text when the command line holds exactly one argument after
// the program path (taken as it is); nothing otherwise.
std::optional<std::string> confirmationDetail(int argc, const char* const* argv);

// Whether a display may be reachable: a platform named by QT_QPA_PLATFORM,
// or DISPLAY or WAYLAND_DISPLAY set and not empty.
bool displayMayBeReachable();

// The alert itself: title, detail and the two buttons in their order
// ("start" first, the default; "cancel" second, also taken by Escape and by
// closing the window). Needs a QApplication.
class ConfirmationAlert {
 public:
  explicit ConfirmationAlert(const QString& detail, const ConfirmationTexts& texts = japaneseTexts());
  static ConfirmationTexts japaneseTexts();

  QMessageBox& box() { return box_; }
  QAbstractButton* startButton() const { return start_; }
  QAbstractButton* cancelButton() const { return cancel_; }

  // Shows the alert modally and brings it to the front; the status of the
  // answer: accepted only for the start button, declined for any other end.
  int ask();

  // The status for how the alert ended so far.
  int status() const;

 private:
  QMessageBox box_;
  QAbstractButton* start_ = nullptr;
  QAbstractButton* cancel_ = nullptr;
};

// The whole program: usage, the display check, then the question.
int runConfirmation(int argc, const char* const* argv);

}  // namespace morve

// The application's window over its model, as the session user runs it,
// under the offscreen platform: the installed bundle's workspace with the
// services Ambrel gives it, the window shown, the disks listed, the DCP
// folder added, the one stick chosen and switched to APPEND through its
// alert, the start, the append confirmation accepted in its sheet, and the
// completion sheet. Each milestone is one line "MODEL <name> <json>" on
// standard output, and the window at each step is written as
// ambrel-e2e-append-<state>-<language>.png into the screenshot folder; a
// failure ends with "MODEL_FAIL <why>" and status 1. With "--expect
// refusal" the append is to be refused before its confirmation: the error
// report sheet is read and the report saved through its own save panel.
//
//   morve-e2e-window-append --bundle APP --work DIR --dcp DIR --target NAME --screenshots DIR
//                    --language en|ja [--expect completion|refusal]
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFont>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "app/window/error_report_sheet.h"
#include "app/window/preparation_window.h"
#include "e2e/tests/model/session_workspace.h"
#include "platform/clock.h"
#include "strings/localization.h"
#include "app/model/testing/published_state.h"

namespace {

using morve::app::testing::publishedState;
namespace runner_phase = morve::runner_phase;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using morve::app::CanonicalWorkspace;
using morve::app::window::PreparationWindow;
using morve::e2e::session::say;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::map<std::string, std::string> parse(int argc, char** argv) {
  std::map<std::string, std::string> named;
  for (int n = 1; n + 1 < argc; n += 2) named[argv[n]] = argv[n + 1];
  for (const char* key : {"--bundle", "--work", "--dcp", "--target", "--screenshots", "--language"}) {
    if (!named.contains(key)) throw Failure(std::string("no ") + key);
  }
  return named;
}

class WindowRoad {
 public:
  explicit WindowRoad(std::map<std::string, std::string> arguments)
      : arguments_(std::move(arguments)),
        workspace_(
            ticking(morve::e2e::session::workspaceOptions(arguments_["--bundle"], arguments_["--work"], handedTo_))),
        window_(workspace_, morve::app::AlphaStrings(arguments_["--language"], arguments_["--bundle"]),
                windowOptions()) {}

  void run() {
    window_.show();
    workspace_.inspectServiceOnStartup();
    waitUntil("the service's inspection", [&] { return !workspace_.startupInspectionInProgress(); });
    window_.refreshMedia();
    waitUntil("the media", [&] { return idle() && !window_.candidates().empty(); });
    say("media", morve::RunnerMessages::toJson(workspace_.media()));
    window_.addFolders({arguments_["--dcp"]});
    // The folder's batch holds the selection until it ends.
    waitUntil("the folder", [&] {
      return idle() && workspace_.sources().pendingFolderSelections() == 0 && window_.dcps().size() == 1;
    });
    const std::string serial = serialOf(arguments_["--target"]);
    window_.setTargetChosen(serial, true);
    waitUntil("the Append button", [&] { return window_.appendButton()->isEnabled(); });

    window_.appendButton()->click();
    waitUntil("the append alert", [&] { return window_.appendAlert() != nullptr && window_.appendAlert()->isVisible(); });
    take("alert");
    window_.appendAlert()->findChild<QPushButton*>("appendAgree")->click();
    waitUntil("the append", [&] { return publishedState(workspace_)["operation"] == "APPEND" && window_.ready(); });
    take("chosen");

    window_.startButton()->click();
    if (arguments_.contains("--expect") && arguments_["--expect"] == "refusal") return refused();
    waitUntil("the confirmation", [&] {
      return (window_.confirmationSheet() != nullptr && window_.confirmationSheet()->isVisible()) || ended();
    });
    if (ended()) fail("the append ended before its confirmation");
    const std::string shownFree = window_.capacityLabel()->text().toStdString();
    take("confirmation");
    window_.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    waitUntil("the append's run", [&] { return runner_phase::text(workspace_.phase()) == "Copying" || ended(); });
    take("writing");
    waitUntil("the completion sheet", [&] {
      return ended() && !workspace_.busy() && window_.completionSheet() != nullptr &&
             window_.completionSheet()->isVisible();
    });
    take("completed");
    const auto& presented = workspace_.presentedReport();
    say("result", {{"state", publishedState(workspace_)},
                   {"presented", presented ? Json(presented->operation()) : Json()},
                   {"shownFree", shownFree},
                   {"shownFreeIsTheReading",
                    shownFree.ends_with(" \u00B7 " + morve::app::AlphaStrings(arguments_["--language"], arguments_["--bundle"])
                                                           .t("appendCapacityBeforeStart"))},
                   {"completionTitle", window_.completionTitle()->text().toStdString()},
                   {"ovenTitle", window_.ovenTitle()->text().toStdString()},
                   {"screenshots", shots_}});
  }

  // The refusal's sheet as shown, and the report saved from it.
  void refused() {
    waitUntil("the error report sheet", [&] {
      return window_.errorReportSheet() != nullptr && window_.errorReportSheet()->isVisible() && !workspace_.busy();
    });
    morve::app::window::ErrorReportSheet& sheet = *window_.errorReportSheet();
    std::vector<std::string> shown;
    for (const QLabel* label : sheet.findChildren<QLabel*>()) {
      if (label->isVisible()) shown.push_back(label->text().toStdString());
    }
    take("refused");
    sheet.findChild<QPushButton*>("saveErrorReport")->click();
    waitUntil("the save panel", [&] { return sheet.findChild<QFileDialog*>("errorReportSavePanel") != nullptr; });
    const fs::path saved = fs::path(arguments_["--work"]) / "refusal-report.txt";
    QFileDialog& panel = *sheet.findChild<QFileDialog*>("errorReportSavePanel");
    panel.setDirectory(QString::fromStdString(saved.parent_path().string()));
    panel.findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(saved.filename().string()));
    static_cast<QDialog&>(panel).accept();
    waitUntil("the saved report", [&] { return !workspace_.errorReportSaving() && fs::exists(saved); });
    std::ifstream file(saved);
    say("refused", {{"state", publishedState(workspace_)},
                    {"shown", shown},
                    {"nextAction", sheet.findChild<QLabel*>("nextAction")->text().toStdString()},
                    {"saved", std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())},
                    {"ovenDetail", window_.ovenDetail()->text().toStdString()},
                    {"screenshots", shots_}});
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw Failure(why + "; state " + publishedState(workspace_).dump());
  }

 private:
  // The workspace ticks once a second, as the application's does.
  static CanonicalWorkspace::Options ticking(CanonicalWorkspace::Options options) {
    options.tickInterval = std::chrono::seconds(1);
    return options;
  }

  static PreparationWindow::Options windowOptions() {
    PreparationWindow::Options options;
    options.preferences = morve::app::window::PreparationPreferences{};
    options.terminate = [] {};
    return options;
  }

  bool idle() const { return !workspace_.requesting(); }
  bool ended() const { return !publishedState(workspace_)["lastResult"].is_null(); }

  // The workspace polls by itself; this only turns the event loop, as
  // long as the run needs (the cap turns a hang into a failure).
  void waitUntil(const std::string& what, const std::function<bool()>& done) {
    const double giveUp = morve::uptimeSeconds() + 1800;
    while (!done()) {
      if (morve::uptimeSeconds() > giveUp) fail("no end of " + what);
      QApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QApplication::processEvents();
  }

  std::string serialOf(const std::string& name) const {
    for (const auto& item : window_.candidates()) {
      if (item.wholeDisk == name) return item.serialSHA256;
    }
    fail("the disk " + name + " is not offered");
  }

  // The window with an open sheet or alert laid over its middle.
  void take(const std::string& state) {
    QApplication::processEvents();
    QImage image = window_.grab().toImage();
    for (QDialog* sheet : window_.findChildren<QDialog*>()) {
      if (!sheet->isVisible()) continue;
      const QImage over = sheet->grab().toImage();
      QPainter painter(&image);
      painter.drawImage((image.width() - over.width()) / 2, 80, over);
    }
    const fs::path file = fs::path(arguments_["--screenshots"]) /
                          ("ambrel-e2e-append-" + state + "-" + arguments_["--language"] + ".png");
    if (!image.save(QString::fromStdString(file.string()))) fail("cannot write " + file.string());
    shots_.push_back(file.string());
  }

  std::map<std::string, std::string> arguments_;
  std::vector<Json> handedTo_;
  std::vector<std::string> shots_;
  CanonicalWorkspace workspace_;
  PreparationWindow window_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_FONT_DPI", "96", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName("QEL");
  QCoreApplication::setApplicationName("QEL DCP Morve v2 e2e");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // A font that shows every shipped language's characters, as the
  // window's own tests use.
  QFont font("Noto Sans CJK JP");
  font.setPixelSize(13);
  if (QFontInfo(font).family() == font.family()) QApplication::setFont(font);
  try {
    WindowRoad road(parse(argc, argv));
    road.run();
    return 0;
  } catch (const std::exception& error) {
    std::cout << "MODEL_FAIL " << error.what() << std::endl;
    return 1;
  }
}

// The application's real window as the session user runs it, under the
// offscreen platform: the workspace over the installed bundle's services
// (the ones Ambrel gives it), and the main window clicked through as a user
// does: the DCP chosen in the folder panel, both sticks ticked in the target
// sheet, Parallel, the start, the erase confirmation, and the batch's
// summary notice at the end. Screenshots of the main states go into the
// screenshot folder. Each milestone is one line "WINDOW <name> <json>" on
// standard output; a failure ends with "WINDOW_FAIL <why>" and status 1.
//
// With --fault the run is expected to fail: the window says "WINDOW
// copying" once it shows the drive written, and the caller then pulls it
// (--fault pull: the user presses Refresh Media until the drive is gone
// from the list, then Stop) or changes the source (--fault source). The
// window's end is read ("WINDOW failure": the panel, the rows, the sheet)
// and, with --quit, the user quits through File > Quit ("WINDOW quit").
// With --one the run of its one drive is followed to its end only ("WINDOW
// result"): a single drive's run has no summary notice. Every run says the
// values its progress bar took while it copied and read back ("WINDOW bar").
//
// With --fault pulled the caller pulls the drive at a moment of its own,
// told by each phase the window shows ("WINDOW phase"); the user only
// watches the run end, reads its failure, then presses the sheet's OK
// ("WINDOW acknowledged": the row after it). With --fault cancel the user
// stops the run once it shows the drive written ("WINDOW cancelled": the
// panel, the row and the cancelled box).
//
// With --fault batch-pulled two drives run in Parallel and the caller pulls
// the first at a moment of its own; with --fault batch-cancel the user
// stops the batch once both drives are written. Either way the window is
// read when a drive's row first shows its end while the batch runs ("WINDOW
// batch-during"), over the batch's summary ("WINDOW batch-summary") and
// after its Close ("WINDOW batch-after"): the panel, each drive's row, and
// the sheets shown.
//
// With --quit-app the quit is the application's own: File > Quit from the
// running event loop, whose end ends the program ("WINDOW quit" with
// "ended"); a quit that does not end it is cut off after ten minutes.
//
//   morve-e2e-window --bundle APP --work DIR --dcp DIR --screenshots DIR
//                    --target NAME... [--language CODE]
//                    [--fault pull|pulled|source|cancel|batch-pulled|batch-cancel]
//                    [--quit | --quit-app] [--one]
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window/error_report_sheet.h"
#include "app/window/installed_services.h"
#include "app/window/preparation_window.h"
#include "platform/clock.h"
#include "app/model/testing/published_state.h"

namespace {

using morve::app::testing::publishedState;
namespace runner_phase = morve::runner_phase;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using morve::app::CanonicalWorkspace;
using morve::app::window::PreparationWindow;

struct Arguments {
  std::string bundle;
  std::string work;
  std::string dcp;
  std::string screenshots;
  std::vector<std::string> targets;
  std::string language = "en";
  std::string fault;
  bool quit = false;
  bool one = false;
  bool quitApplication = false;
};

Arguments parse(int argc, char** argv) {
  Arguments parsed;
  for (int n = 1; n < argc; ++n) {
    const std::string word = argv[n];
    const auto value = [&]() -> std::string {
      if (n + 1 >= argc) throw std::runtime_error("no value after " + word);
      return argv[++n];
    };
    if (word == "--bundle") parsed.bundle = value();
    else if (word == "--work") parsed.work = value();
    else if (word == "--dcp") parsed.dcp = value();
    else if (word == "--screenshots") parsed.screenshots = value();
    else if (word == "--target") parsed.targets.push_back(value());
    else if (word == "--language") parsed.language = value();
    else if (word == "--fault") parsed.fault = value();
    else if (word == "--quit") parsed.quit = true;
    else if (word == "--one") parsed.one = true;
    else if (word == "--quit-app") parsed.quitApplication = true;
    else throw std::runtime_error("unknown argument " + word);
  }
  if (parsed.bundle.empty() || parsed.work.empty() || parsed.dcp.empty() || parsed.screenshots.empty() ||
      parsed.targets.empty()) {
    throw std::runtime_error("--bundle, --work, --dcp, --screenshots and --target are needed");
  }
  return parsed;
}

void say(const std::string& name, const Json& value) { std::cout << "WINDOW " << name << ' ' << value.dump() << std::endl; }

class Road {
 public:
  explicit Road(const Arguments& arguments)
      : arguments_(arguments),
        workspace_(morve::app::window::installedWorkspaceOptions(arguments.bundle, arguments.work)),
        strings_(arguments.language, arguments.bundle),
        window_(workspace_, strings_, windowOptions()) {}

  void run() {
    window_.show();
    // An X server without a window manager activates no window by itself;
    // the hand-over to Marnock needs the application to be the active one.
    window_.activateWindow();
    turnUntil("the window", [&] {
      return window_.isVisible() && QGuiApplication::applicationState() == Qt::ApplicationActive;
    });
    workspace_.inspectServiceOnStartup();
    window_.refreshMedia();
    turnUntil("the service's inspection", [&] { return !workspace_.startupInspectionInProgress(); });
    turnUntil("the drives", [&] { return window_.candidates().size() >= arguments_.targets.size(); });
    screenshot("empty");
    chooseDCP();
    screenshot("dcp-chosen");
    tickTargets();
    // One drive has no execution to choose.
    if (arguments_.targets.size() > 1) chooseParallel();
    turnUntil("a start the window allows", [&] { return window_.ready(); });
    screenshot("targets-chosen");
    QTest::mouseClick(window_.startButton(), Qt::LeftButton);
    turnUntil("the confirmation", [&] {
      return (window_.confirmationSheet() != nullptr && window_.confirmationSheet()->isVisible()) || ended();
    }, 1800);
    if (ended()) fail("the job ended before its confirmation");
    say("confirmation", {{"targets", workspace_.destructiveConfirmation() ? workspace_.destructiveConfirmation()->targets.size() : 0},
                         {"title", labelText(window_.confirmationSheet(), "confirmationTitle")},
                         {"warning", labelText(window_.confirmationSheet(), "confirmationWarning")},
                         {"erase", window_.confirmationSheet()->findChild<QPushButton*>("erase")->text().toStdString()}});
    screenshot("confirmation");
    QTest::mouseClick(window_.confirmationSheet()->findChild<QPushButton*>("erase"), Qt::LeftButton);
    if (arguments_.fault.starts_with("batch-")) return runTheBatchToItsEnd(arguments_.fault == "batch-cancel");
    if (arguments_.fault == "pulled") return runToItsPull();
    if (arguments_.fault == "cancel") return runToItsCancel();
    if (!arguments_.fault.empty()) return runToItsFailure();
    followTheRun();
    if (arguments_.one) {
      screenshot("completed");
      say("result", {{"state", publishedState(workspace_)}, {"seen", seen_}});
      return;
    }
    turnUntil("the summary notice", [&] {
      return window_.resultNoticeSheet() != nullptr && window_.resultNoticeSheet()->isVisible();
    });
    screenshot("completed");
    // Each target's block in the summary, and whether its report can be opened.
    Json blocks = Json::object();
    for (const auto& serial : window_.targetSerials()) {
      const auto* block = window_.resultNoticeSheet()->findChild<QWidget*>(QString::fromStdString("result-" + serial));
      const auto* report = block != nullptr ? block->findChild<QPushButton*>("showReport") : nullptr;
      blocks[serial] = {{"shown", block != nullptr}, {"report", report != nullptr && report->isEnabled()}};
    }
    say("summary", blocks);
    // What a person reads: the summary's title and each target's block and
    // row (its name, its verdict, its times, its drive description).
    Json read{{"title", labelText(window_.resultNoticeSheet(), "noticeTitle")},
              {"detail", labelText(window_.resultNoticeSheet(), "noticeDetail")},
              {"targets", Json::object()}};
    for (const auto& serial : window_.targetSerials()) {
      const QWidget* block = window_.resultNoticeSheet()->findChild<QWidget*>(QString::fromStdString("result-" + serial));
      const QWidget* row = window_.findChild<QWidget*>(QString::fromStdString("target-" + serial));
      Json target{{"name", labelText(block, "name")}, {"result", labelText(block, "result")}};
      if (row != nullptr) {
        const auto* description = row->findChild<QLabel*>("targetDescription");
        target["description"] = description != nullptr ? description->toolTip().toStdString() : "";
        target["model"] = labelText(row, "targetModel");
        target["state"] = labelText(row, "state");
        for (const char* stage : {"format", "copy", "verify", "total"}) {
          target[std::string("timing-") + stage] = labelText(row, (std::string("timing-") + stage).c_str());
        }
      }
      read["targets"][serial] = target;
    }
    say("read", read);
    say("result", {{"state", publishedState(workspace_)}, {"seen", seen_}});
    sayTargets("during-result");
    QTest::mouseClick(window_.resultNoticeSheet()->findChild<QPushButton*>("closeNotice"), Qt::LeftButton);
    turnUntil("the batch acknowledged", [&] { return publishedState(workspace_)["batchSummary"].is_null(); });
    screenshot("after-result");
    sayTargets("after-result");
    if (arguments_.quitApplication) quitTheApplication();
  }

  // What the drives' rows and the execution picker say.
  void sayTargets(const std::string& name) {
    Json rows = Json::object();
    for (const auto& serial : window_.targetSerials()) {
      const QWidget* row = window_.findChild<QWidget*>(QString::fromStdString("target-" + serial));
      const auto* description = row != nullptr ? row->findChild<QLabel*>("targetDescription") : nullptr;
      rows[serial] = {{"description", description != nullptr ? description->toolTip().toStdString() : ""},
                      {"texts", visibleTexts(row)}};
    }
    const auto* parallel = window_.findChild<QPushButton*>("executionParallel");
    say(name, {{"rows", rows},
               {"parallelShown", parallel != nullptr && parallel->isVisible() && parallel->isChecked()},
               {"title", window_.ovenTitle()->text().toStdString()},
               {"detail", window_.ovenDetail()->text().toStdString()},
               {"start", window_.startButton()->text().toStdString()}});
  }

  // What the window showed when it failed: its picture and its texts.
  [[noreturn]] void fail(const std::string& why) {
    if (!failing_) {
      failing_ = true;
      screenshot("failed");
      Json texts = Json::array();
      for (const QLabel* label : window_.findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
      }
      say("texts", texts);
    }
    throw std::runtime_error(why + "; state " + publishedState(workspace_).dump());
  }

 private:
  bool ended() const { return !publishedState(workspace_)["lastResult"].is_null(); }

  // The window as the application makes it, but its quit only noted.
  PreparationWindow::Options windowOptions() {
    PreparationWindow::Options options;
    if (!arguments_.quitApplication) options.terminate = [this] { terminated_ = true; };
    return options;
  }

  // The texts of the visible labels inside `root`, by object name where it
  // has one.
  static Json visibleTexts(const QWidget* root) {
    Json texts = Json::array();
    if (root == nullptr) return texts;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
      if (label->isVisibleTo(root->window()) && !label->text().isEmpty()) {
        texts.push_back({{"name", label->objectName().toStdString()}, {"text", label->text().toStdString()}});
      }
    }
    return texts;
  }

  QAction* fileAction(const std::string& key) {
    for (QAction* action : window_.menuBar()->actions()) {
      if (action->menu() == nullptr) continue;
      for (QAction* item : action->menu()->actions()) {
        if (item->text().toStdString() == strings_.t(key)) return item;
      }
    }
    fail("no File menu command " + key);
  }

  QMessageBox* visibleAlert(const std::string& text) {
    for (QMessageBox* box : window_.findChildren<QMessageBox*>()) {
      if (box->isVisible() && box->text().toStdString() == text) return box;
    }
    return nullptr;
  }

  // Each phase the window shows, once, as it first shows it.
  void sayNewPhase() {
    const std::string phase(runner_phase::text(workspace_.phase()));
    if (phase == lastPhase_) return;
    lastPhase_ = phase;
    say("phase", {{"phase", phase}});
  }

  // A run the caller pulls its drive out of, at a moment of its own: the
  // user watches it end by itself, reads its failure, presses the sheet's
  // OK and reads the row again.
  void runToItsPull() {
    const std::string serial = serialOf(arguments_.targets.front());
    turnUntil("the run's end", [&] {
      sayNewPhase();
      return ended() && !workspace_.busy();
    }, 1800);
    readTheFailure(serial);
    QDialog* sheet = window_.errorReportSheet();
    if (sheet == nullptr || !sheet->isVisible()) fail("no error sheet after the pull");
    QTest::mouseClick(sheet->findChild<QPushButton*>("ok"), Qt::LeftButton);
    turnUntil("the sheet's close", [&] { return window_.errorReportSheet() == nullptr; });
    screenshot("acknowledged");
    const QWidget* row = window_.findChild<QWidget*>(QString::fromStdString("target-" + serial));
    say("acknowledged", {{"targets", window_.targetSerials()},
                         {"row", visibleTexts(row)},
                         {"title", window_.ovenTitle()->text().toStdString()},
                         {"detail", window_.ovenDetail()->text().toStdString()}});
    if (arguments_.quitApplication) quitTheApplication();
  }

  // The user stops the run once it shows the drive written, and reads the
  // cancelled box over the window.
  void runToItsCancel() {
    turnUntil("the writing", [&] {
      const std::string phase(runner_phase::text(workspace_.phase()));
      return phase == "Copying" || phase == "Verifying" || ended();
    }, 1800);
    if (ended()) fail("the run ended before the window showed it copying");
    say("copying", {{"phase", runner_phase::text(workspace_.phase())}});
    QTest::mouseClick(window_.startButton(), Qt::LeftButton);
    turnUntil("the stop's question", [&] { return visibleAlert(strings_.t("stopMorvTitle")) != nullptr || ended(); });
    if (QMessageBox* ask = visibleAlert(strings_.t("stopMorvTitle"))) {
      for (QAbstractButton* button : ask->buttons()) {
        if (button->text().toStdString() == strings_.t("stop")) QTest::mouseClick(button, Qt::LeftButton);
      }
    }
    turnUntil("the run's end", [&] { return ended() && !workspace_.busy(); }, 1800);
    turnUntil("the cancelled box", [&] {
      return window_.cancellationNotice() != nullptr && window_.cancellationNotice()->isVisible();
    });
    screenshot("cancelled");
    QMessageBox* box = window_.cancellationNotice();
    const std::string serial = serialOf(arguments_.targets.front());
    const QWidget* row = window_.findChild<QWidget*>(QString::fromStdString("target-" + serial));
    say("cancelled", {{"title", window_.ovenTitle()->text().toStdString()},
                      {"detail", window_.ovenDetail()->text().toStdString()},
                      {"start", window_.startButton()->text().toStdString()},
                      {"startEnabled", window_.startButton()->isEnabled()},
                      {"box", box->text().toStdString()},
                      {"boxDetail", box->informativeText().toStdString()},
                      {"row", visibleTexts(row)},
                      {"state", publishedState(workspace_)}});
    box->accept();
    turnUntil("the box's close", [&] { return window_.cancellationNotice() == nullptr; });
    if (arguments_.quitApplication) quitTheApplication();
  }

  // What a person reads of a batch: the panel, each drive's row (in the
  // target block and the progress area) and every sheet shown.
  void sayTheBatch(const std::string& name) {
    Json rows = Json::object();
    for (const auto& serial : window_.targetSerials()) {
      Json texts = visibleTexts(window_.findChild<QWidget*>(QString::fromStdString("target-" + serial)));
      for (const Json& text : visibleTexts(window_.progressRow(serial))) texts.push_back(text);
      rows[serial] = texts;
    }
    Json names = Json::object();
    if (window_.resultNoticeSheet() != nullptr) {
      for (const auto& serial : window_.targetSerials()) {
        const QWidget* block = window_.resultNoticeSheet()->findChild<QWidget*>(QString::fromStdString("result-" + serial));
        names[serial] = labelText(block, "name");
      }
    }
    say(name, {{"busy", workspace_.busy()},
               {"title", window_.ovenTitle()->text().toStdString()},
               {"detail", window_.ovenDetail()->text().toStdString()},
               {"rows", rows},
               {"names", names},
               {"summary", visibleTexts(window_.resultNoticeSheet())},
               {"noticeReport", visibleTexts(window_.noticeReportSheet())},
               {"state", publishedState(workspace_)}});
  }

  // A batch of drives run to its summary: a stop once both are written when
  // `stop`, each drive's own failure sheet read and closed as it comes.
  void runTheBatchToItsEnd(bool stop) {
    bool stopPressed = false;
    bool readDuring = false;
    turnUntil("the batch's summary", [&] {
      sayNewPhase();
      const auto& rows = workspace_.run().targetRows();
      if (stop && !stopPressed && workspace_.busy() && rows.size() == arguments_.targets.size() &&
          std::all_of(rows.begin(), rows.end(), [](const auto& row) {
            return row.second.phase == "Copying" || row.second.phase == "Verifying";
          })) {
        stopPressed = true;
        say("copying", {{"phase", runner_phase::text(workspace_.phase())}});
        QTest::mouseClick(window_.startButton(), Qt::LeftButton);
      }
      if (QMessageBox* ask = visibleAlert(strings_.t("stopMorvTitle"))) {
        for (QAbstractButton* button : ask->buttons()) {
          if (button->text().toStdString() == strings_.t("stop")) QTest::mouseClick(button, Qt::LeftButton);
        }
      }
      // A drive's end while the batch runs on, read once.
      const bool oneEnded = std::any_of(rows.begin(), rows.end(), [](const auto& row) {
        return row.second.state == "FAILED" || row.second.state == "CANCELLED" || row.second.state == "COMPLETE";
      });
      if (!readDuring && oneEnded && workspace_.busy()) {
        readDuring = true;
        QApplication::processEvents();
        screenshot("batch-during");
        sayTheBatch("batch-during");
      }
      if (window_.noticeReportSheet() != nullptr && window_.noticeReportSheet()->isVisible()) {
        screenshot("batch-drive-notice");
        sayTheBatch("batch-drive-notice");
        QTest::mouseClick(window_.noticeReportSheet()->okButton(), Qt::LeftButton);
      }
      return !workspace_.busy() && window_.resultNoticeSheet() != nullptr && window_.resultNoticeSheet()->isVisible();
    }, 1800);
    screenshot("batch-summary");
    sayTheBatch("batch-summary");
    QTest::mouseClick(window_.resultNoticeSheet()->findChild<QPushButton*>("closeNotice"), Qt::LeftButton);
    turnUntil("the batch acknowledged", [&] { return publishedState(workspace_)["batchSummary"].is_null(); });
    screenshot("batch-after");
    sayTheBatch("batch-after");
  }

  // The application's own quit, from File > Quit inside its event loop:
  // the loop's end is the application's end.
  void quitTheApplication() {
    QAction* quit = fileAction("menuQuit");
    QTimer::singleShot(0, quit, [quit] { quit->trigger(); });
    bool cutOff = false;
    QTimer::singleShot(std::chrono::minutes(10), qApp, [&cutOff] {
      cutOff = true;
      QCoreApplication::exit(3);
    });
    const int status = QApplication::exec();
    say("quit", {{"ended", !cutOff}, {"status", status}, {"runnerClosed", publishedState(workspace_)["busy"] == false}});
    if (cutOff) fail("File > Quit did not end the application");
  }

  // A run the caller breaks once it copies: the window's account of its end.
  void runToItsFailure() {
    const std::string serial = serialOf(arguments_.targets.front());
    // The window polls once a second, and a small copy may pass between two
    // polls: the fault comes once the window first shows the drive written
    // (formatted, copied or read back).
    const auto writing = [&] {
      const std::string phase(runner_phase::text(workspace_.phase()));
      return phase == "Formatting" || phase == "Copying" || phase == "Verifying";
    };
    turnUntil("the writing", [&] { return writing() || ended(); }, 1800);
    if (ended()) fail("the run ended before the window showed it writing");
    screenshot("copying");
    say("copying", {{"phase", runner_phase::text(workspace_.phase())}});
    if (arguments_.fault == "pull") {
      // The user reads the drives again (File > Refresh Media) until the
      // pulled one is gone from the list; the run's drive keeps its row.
      QAction* refresh = fileAction("menuRefreshMedia");
      double next = 0;
      turnUntil("the drive's absence", [&] {
        const bool listed = std::any_of(window_.candidates().begin(), window_.candidates().end(),
                                        [&](const auto& item) { return item.serialSHA256 == serial; });
        if (!listed) return true;
        if (morve::uptimeSeconds() > next) {
          refresh->trigger();
          next = morve::uptimeSeconds() + 2;
        }
        return false;
      }, 600);
      say("gone", {{"busy", workspace_.busy()}, {"diagnostic", publishedState(workspace_)["diagnostic"]},
                   {"targets", window_.targetSerials()}});
      screenshot("pulled");
      // The user stops the run, if it has not ended by itself.
      if (workspace_.busy()) {
        QTest::mouseClick(window_.startButton(), Qt::LeftButton);
        turnUntil("the stop's question", [&] { return visibleAlert(strings_.t("stopMorvTitle")) != nullptr || !workspace_.busy(); });
        if (QMessageBox* ask = visibleAlert(strings_.t("stopMorvTitle"))) {
          for (QAbstractButton* button : ask->buttons()) {
            if (button->text().toStdString() == strings_.t("stop")) QTest::mouseClick(button, Qt::LeftButton);
          }
          say("stop", {{"pressed", true}});
        }
      }
    }
    turnUntil("the run's end", [&] { return ended() && !workspace_.busy(); }, 1800);
    readTheFailure(serial);
    if (arguments_.quit) quitThroughTheMenu();
  }

  // The window's end of a failed run: its sheet, its panel, the drive's row,
  // the error report the sheet saves and the run's own report.
  void readTheFailure(const std::string& serial) {
    turnUntil("the end's sheet", [&] {
      return (window_.errorReportSheet() != nullptr && window_.errorReportSheet()->isVisible()) ||
             (window_.resultNoticeSheet() != nullptr && window_.resultNoticeSheet()->isVisible()) ||
             (window_.completionSheet() != nullptr && window_.completionSheet()->isVisible());
    });
    screenshot("failure");
    const QWidget* row = window_.findChild<QWidget*>(QString::fromStdString("target-" + serial));
    Json read{{"title", window_.ovenTitle()->text().toStdString()},
              {"detail", window_.ovenDetail()->text().toStdString()},
              {"targets", window_.targetSerials()},
              {"row", visibleTexts(row)},
              {"errorSheet", visibleTexts(window_.errorReportSheet())},
              {"notice", visibleTexts(window_.resultNoticeSheet())},
              {"completion", visibleTexts(window_.completionSheet())},
              {"start", window_.startButton()->text().toStdString()},
              {"startEnabled", window_.startButton()->isEnabled()}};
    // The error report the sheet saves, and the run's own report.
    if (const auto report = workspace_.operationFailureReport()) {
      read["errorReport"] = report->text(true, false, strings_.selection());
    }
    for (const auto& link : {workspace_.existingReportURL(), workspace_.existingTargetReport(serial)}) {
      if (!link) continue;
      std::ifstream file(QUrl(QString::fromStdString(*link)).toLocalFile().toStdString());
      read["report"] = std::string(std::istreambuf_iterator<char>(file), {});
      break;
    }
    // Each target's operation record, as the report writer kept it.
    const Json& last = publishedState(workspace_)["lastResult"];
    if (last.is_object() && last.contains("targets") && last["targets"].is_array()) {
      for (const Json& target : last["targets"]) {
        std::ifstream file(target.value("reportPath", ""));
        if (file) read["records"].push_back(Json::parse(file, nullptr, false));
      }
    }
    say("failure", read);
    say("result", {{"state", publishedState(workspace_)}, {"seen", seen_}});
  }

  // File > Quit, with whatever sheet is open: the application ends.
  void quitThroughTheMenu() {
    fileAction("menuQuit")->trigger();
    turnUntil("the application's end", [&] { return terminated_; }, 600);
    say("quit", {{"terminated", terminated_}});
  }

  // The text of the label `name` inside `root`, empty where there is none.
  static std::string labelText(const QWidget* root, const char* name) {
    const auto* label = root != nullptr ? root->findChild<QLabel*>(name) : nullptr;
    return label != nullptr ? label->text().toStdString() : std::string();
  }

  // Turns the event loop until `done`, as long as the job needs; the cap
  // only turns a hang into a failure.
  void turnUntil(const std::string& what, const std::function<bool()>& done, double capSeconds = 300) {
    const double giveUp = morve::uptimeSeconds() + capSeconds;
    while (!done()) {
      if (morve::uptimeSeconds() > giveUp) fail("no end of " + what);
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QApplication::processEvents();
  }

  // The folder panel the DCP button opens, pointed at the DCP and chosen.
  void chooseDCP() {
    // A press while the workspace is held (the launch's drive listing on
    // its way) is not taken, as for a user: press again once it is free.
    for (int press = 1; !window_.folderPanelPending() && window_.folderPanel() == nullptr; ++press) {
      if (press > 5) fail("the folder button took no press");
      turnUntil("a free workspace", [&] { return !workspace_.locked() && window_.folderButton()->isEnabled(); });
      QTest::mouseClick(window_.folderButton(), Qt::LeftButton);
    }
    turnUntil("the folder panel", [&] { return window_.folderPanel() != nullptr && window_.folderPanel()->isVisible(); });
    QFileDialog* panel = window_.folderPanel();
    panel->setDirectory(QString::fromStdString(arguments_.dcp));
    static_cast<QDialog*>(panel)->accept();
    // The folder's batch holds the selection until it ends.
    turnUntil("the DCP", [&] {
      return !workspace_.requesting() && workspace_.sources().pendingFolderSelections() == 0 &&
             window_.dcps().size() == 1;
    });
    say("dcp", {{"rows", window_.dcps().size()}, {"ready", workspace_.sourceClassificationReady()}});
  }

  std::string serialOf(const std::string& disk) {
    for (const auto& item : window_.candidates()) {
      if (item.wholeDisk == disk) return item.serialSHA256;
    }
    fail("the disk " + disk + " is not offered");
  }

  // The target sheet: each named stick ticked, then added.
  void tickTargets() {
    Json offered = Json::array();
    for (const auto& item : window_.candidates()) offered.push_back(item.wholeDisk);
    say("media", offered);
    QTest::mouseClick(window_.findChild<QPushButton*>("targetButton"), Qt::LeftButton);
    turnUntil("the target sheet", [&] {
      return window_.targetSheet() != nullptr && window_.targetSheet()->isVisible() && !workspace_.requesting();
    });
    for (const std::string& disk : arguments_.targets) {
      const QString name = QString::fromStdString("tick-" + serialOf(disk));
      turnUntil("the tick of " + disk, [&] { return window_.targetSheet()->findChild<QCheckBox*>(name) != nullptr; });
      QTest::mouseClick(window_.targetSheet()->findChild<QCheckBox*>(name), Qt::LeftButton);
    }
    turnUntil("the add button", [&] { return window_.targetSheet()->addButton()->isEnabled(); });
    screenshot("target-sheet");
    // A reading of the drives that crossed another reply is refused without
    // a word and the ticks stay: the user presses Add again.
    for (int press = 1; window_.targetSheet() != nullptr; ++press) {
      if (press > 5) fail("the target sheet refused every addition");
      say("add", {{"press", press}});
      QTest::mouseClick(window_.targetSheet()->addButton(), Qt::LeftButton);
      turnUntil("the addition", [&] {
        return window_.targetSheet() == nullptr ||
               (!workspace_.preparationObservationInProgress() && !workspace_.requesting() &&
                window_.targetSheet()->addButton()->isEnabled());
      });
    }
    turnUntil("the targets", [&] { return window_.targetSerials().size() == arguments_.targets.size(); });
  }

  void chooseParallel() {
    // As the user's pick: a click on the picker's Parallel half, once the
    // picker takes one (it is off while the workspace is locked, as during
    // the drives' search after an addition).
    auto* parallel = window_.findChild<QPushButton*>("executionParallel");
    if (parallel == nullptr) fail("no Parallel in the execution choice");
    turnUntil("Parallel", [&] {
      if (publishedState(workspace_)["execution"] == "Parallel") return true;
      if (parallel->isEnabled() && parallel->isVisible()) QTest::mouseClick(parallel, Qt::LeftButton);
      return false;
    });
  }

  // The run as the window shows it: a screenshot when a target is first
  // written and first verified, and each value its progress bar took while
  // it copied and read back ("WINDOW bar").
  void followTheRun() {
    Json bar = Json::object();
    turnUntil("the run's end", [&] {
      for (const auto& [row, progress] : workspace_.targetProgress()) {
        if ((progress.phase == "Formatting" || progress.phase == "Copying") && !seen_.contains("writing")) {
          screenshot("writing");
        }
        if (progress.phase == "Verifying" && !seen_.contains("verifying")) screenshot("verifying");
      }
      const std::string phase(runner_phase::text(workspace_.phase()));
      if ((phase == "Copying" || phase == "Verifying") && window_.ovenProgressBar()->isVisible()) {
        Json& values = bar[phase];
        const int value = window_.ovenProgressBar()->value();
        if (values.empty() || values.back() != value) values.push_back(value);
      }
      return ended() && !workspace_.busy();
    }, 1800);
    say("bar", bar);
  }

  // The window with every sheet or dialog shown over it, as a user sees it.
  void screenshot(const std::string& state) {
    QApplication::processEvents();
    QImage image = window_.grab().toImage();
    for (QDialog* sheet : window_.findChildren<QDialog*>()) {
      if (!sheet->isVisible()) continue;
      const QImage over = sheet->grab().toImage();
      QPainter painter(&image);
      painter.drawImage((image.width() - over.width()) / 2, 80, over);
    }
    const fs::path file = fs::path(arguments_.screenshots) / ("ambrel-e2e-" + state + ".png");
    const bool saved = image.save(QString::fromStdString(file.string()), "PNG");
    seen_.insert(state);
    say("screenshot", {{"state", state}, {"file", file.string()}, {"saved", saved}});
  }

  Arguments arguments_;
  CanonicalWorkspace workspace_;
  morve::app::AlphaStrings strings_;
  PreparationWindow window_;
  bool terminated_ = false;
  std::string lastPhase_;
  std::set<std::string> seen_;
  bool failing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // The same look as the window's own tests: offscreen, Fusion, 96 dpi.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_FONT_DPI", "96", 1);
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName("QEL");
  QCoreApplication::setApplicationName("QEL DCP Morve v2");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  try {
    const Arguments arguments = parse(argc, argv);
    Road road(arguments);
    road.run();
    return 0;
  } catch (const std::exception& error) {
    std::cout << "WINDOW_FAIL " << error.what() << std::endl;
    return 1;
  }
}

// Each target's status area inside its row of the target block, while two
// drives are chosen: the pause before verifying, the remaining time and the
// finishing texts, a target's cancel once agreed, and a target whose
// recovery is blocked; with one drive there is no such area. And the
// execution picker beside them, which shows and sets the workspace's own
// execution.
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "platform/testing/test_files.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::testing::confirmationBinding;
using app::testing::confirmationRequest;
using app::testing::kTargetA;
using app::testing::kTargetB;
using app::testing::operationScope;
using app::testing::ScriptedRunner;
using app::testing::targetRow;
using testing::dcpItem;
using testing::drive;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// The options come back by value, so a test can still change them before it builds its workspace,
// as the picker test does with storedDefaultMode.
CanonicalWorkspace::Options admittingWorkspace(const ScriptedRunner& runner) { return testing::startingWorkspace(runner); }

// The row is taken by value, so the merge changes a copy and the caller's row stays as it was.
// Merging sets or replaces the two byte counts and leaves the row's other keys alone.
Json withBytes(Json row, std::uint64_t completed, std::uint64_t total) {
  row.merge_patch({{"completedBytes", completed}, {"totalBytes", total}});
  return row;
}

// Searches all descendants of the area, not only its direct children. The label must exist,
// because the pointer is used straight away; for a widget that may be absent, use visible()
// instead.
std::string shown(const QWidget* area, const char* name) {
  return area->findChild<QLabel*>(name)->text().toStdString();
}

// Asks whether the widget would show if the area itself were shown, so a hidden parent above the
// area does not matter. A missing widget counts as not visible, so an EXPECT_FALSE on this also
// passes when there is no widget of that name.
bool visible(const QWidget* area, const char* name) {
  const QWidget* widget = area->findChild<QWidget*>(name);
  return widget != nullptr && widget->isVisibleTo(area);
}

// Runs one parallel batch over two drives through the window: choose, start, agree to the erasure,
// then read two status answers with B's cancel between them. The runner is scripted, so every
// state a row shows comes from the rows built at the top or from the test's own presses.
TEST(TargetProgress, EachDriveRowCarriesItsOwnTargetsStatus) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  // The scope must carry the identity of the selection made further down: the DCP with the id
  // dcp-1, which the script's rows hand out, on both targets.
  const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1", .name = {}, .path = {}}}, {kTargetA, kTargetB});
  Json scope = operationScope({kTargetA, kTargetB}, "Parallel");
  scope["selectionIdentity"] = identity;
  const Json binding = confirmationBinding({kTargetA, kTargetB});
  const Json media = {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}};
  // Both status answers share this frame and differ only in their target rows. The batch's own
  // phase stays Copying even while A's row says Verifying, so a row's text has to follow its own
  // target.
  const auto live = [&](const Json& rows) {
    return Json{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Copying"}, {"targets", rows}}}}}};
  };
  // A waits between its copy and its verification; B has 125 seconds left.
  Json copyingB = withBytes(targetRow(kTargetB, 1, 1, "Copying", "ACTIVE"), 400, 1000);
  // 125 seconds are 2 minutes and 5 seconds, the two numbers the remaining time is checked against
  // below.
  copyingB["estimatedRemainingSeconds"] = 125;
  // Verifying with 0 of 1000 bytes is what makes A's pause before verifying. Both rows carry
  // sequence 1 here and 2 in the second set, so the later rows count as newer.
  const Json first = Json::array({withBytes(targetRow(kTargetA, 0, 1, "Verifying", "ACTIVE"), 0, 1000), copyingB});
  // A has verified every byte; B's recovery is blocked, its phase aside.
  const Json second = Json::array({withBytes(targetRow(kTargetA, 0, 2, "Verifying", "ACTIVE"), 1000, 1000),
                                   withBytes(targetRow(kTargetB, 1, 2, "Copying", "RECOVERYREQUIRED"), 500, 1000)});
  // The answers stand in the order in which the steps below ask for them: drives, folder, start,
  // confirmation, first status, cancel, second status. A step added to the test that sends a
  // request needs its own answer at the matching place.
  runner.write(Json::array({
      media,
      {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
      {{"reply", {{"accepted", true}}}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
      live(first),
      {{"reply", {{"accepted", true}}}},
      live(second),
  }));
  CanonicalWorkspace workspace(admittingWorkspace(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  // Declared after the workspace and the strings it is given, the window is destroyed before them.
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.refreshMedia();
  // Each step waits until its request is answered before the next one begins, which keeps the
  // requests in the order of the script.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && window.candidates().size() == 2; }));
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0 && window.dcps().size() == 1;
  }));
  window.setTargetChosen(kTargetA, true);
  EXPECT_EQ(window.progressRow(kTargetA), nullptr) << "one drive: no status area";
  window.setTargetChosen(kTargetB, true);
  // The execution has to agree with the "Parallel" in the scripted scope.
  window.setExecution(JobExecution::parallel);
  ASSERT_TRUE(turnUntil([&] { return window.progressRow(kTargetB) != nullptr; }));
  // The area sits inside the drive's own row, waiting for its target.
  QWidget* rowB = window.findChild<QWidget*>(QString::fromStdString("target-" + kTargetB));
  ASSERT_NE(rowB, nullptr);
  EXPECT_TRUE(rowB->isAncestorOf(window.progressRow(kTargetB)));
  EXPECT_EQ(shown(window.progressRow(kTargetB), "state"), strings.t("parallelTargetWaiting"));
  EXPECT_FALSE(window.progressRow(kTargetB)->findChild<QPushButton*>("showReport")->isEnabled()) << "no report yet";
  // A dash stands where no time is known yet.
  EXPECT_EQ(shown(window.progressRow(kTargetB), "timing-total"), "\u2014");
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
  window.startButton()->click();
  // The next tick may only come once Preparing has arrived: it is that tick which fetches the
  // answer asking for the confirmation.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && runner_phase::text(workspace.phase()) == "Preparing"; }));
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
  window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
  // The two entries appear in the workspace first; the extra turn of the event loop lets the
  // window bring its rows up to date before they are read.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.targetProgress().size() == 2; }));
  QApplication::processEvents();

  QWidget* areaA = window.progressRow(kTargetA);
  QWidget* areaB = window.progressRow(kTargetB);
  // A's phase is Verifying, but with no byte verified the row shows the preparation text and its
  // own widget in place of the bar.
  EXPECT_EQ(shown(areaA, "state"), strings.t("verifyPreparationTitle"));
  EXPECT_TRUE(visible(areaA, "verifyPreparation"));
  EXPECT_FALSE(visible(areaA, "bar"));
  EXPECT_EQ(shown(areaB, "state"), strings.t("copyTitle"));
  EXPECT_FALSE(visible(areaB, "verifyPreparation"));
  // 400 of 1000 bytes give a bar value of 400 and 40 percent. With a total of 1000, bytes and
  // thousandths are the same number, so this check does not tell which of the two the bar counts.
  EXPECT_EQ(areaB->findChild<QProgressBar*>("bar")->value(), 400);
  EXPECT_EQ(shown(areaB, "percent"), "40%");
  EXPECT_EQ(shown(areaB, "detail"), strings.format("remainingSeconds", {std::int64_t{2}, std::int64_t{5}}));

  // B's cancel, once agreed in its alert, is sent for B alone; B then reads
  // as cancelling, without its bar, its cancel kept but off.
  QPushButton* cancelB = areaB->findChild<QPushButton*>("cancelTarget");
  ASSERT_TRUE(cancelB->isVisibleTo(areaB) && cancelB->isEnabled());
  // The drive's name is part of the accessible name, so the cancel buttons of the two rows can be
  // told apart.
  EXPECT_EQ(cancelB->accessibleName().toStdString(), strings.format("parallelCancelTarget", {std::string("Stick B")}));
  cancelB->click();
  QMessageBox* ask = nullptr;
  // The alert is looked up anew on each turn, and the pointer found is kept for pressing its
  // button.
  ASSERT_TRUE(turnUntil([&] {
    ask = window.findChild<QMessageBox*>("targetCancelAlert");
    return ask != nullptr && ask->isVisible();
  }));
  // The button that agrees is found by its text, which comes from the v1 strings and not from the
  // t() strings used for the rows.
  for (QAbstractButton* button : ask->buttons()) {
    if (button->text().toStdString() == strings.v1("cancel")) button->click();
  }
  // The list's last request is read only once nothing is on its way, so it is the cancel itself.
  // Its key names the operation to stop, here that of B's row in slot 1.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && runner.requests().back()["action"] == "cancelTarget"; }));
  EXPECT_EQ(runner.requests().back()["key"]["operationId"], "operation-1");
  // The runner's answer to the cancel is a bare acceptance, and B's last row still says Copying.
  // The cancelling text therefore comes from the accepted request, before any newer status
  // arrives.
  ASSERT_TRUE(turnUntil([&] { return shown(areaB, "state") == strings.t("parallelTargetCancelling"); }));
  EXPECT_FALSE(visible(areaB, "bar"));
  EXPECT_TRUE(cancelB->isVisibleTo(areaB));
  EXPECT_FALSE(cancelB->isEnabled());

  // This tick fetches the second set of rows; A's 1000 completed bytes are the sign that it has
  // arrived.
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && workspace.targetProgress().at(kTargetA).completedBytes == std::uint64_t{1000};
  }));
  QApplication::processEvents();
  // With 1000 of 1000 bytes verified but the row still ACTIVE, A keeps the verifying title, and
  // its detail tells of finishing instead of a remaining time.
  EXPECT_EQ(shown(areaA, "state"), strings.t("verifyTitle"));
  EXPECT_EQ(shown(areaA, "detail"), strings.t("finishingVerify"));
  // The state RECOVERYREQUIRED outweighs both the phase Copying in the same row and the cancelling
  // text shown a moment ago.
  EXPECT_EQ(shown(areaB, "state"), strings.t("parallelTargetRecoveryBlocked"));
  EXPECT_TRUE(areaB->findChild<QLabel*>("state")->styleSheet().contains("#f0a030")) << "told in orange";
}

// A finished target's row shows the times its own folder records and
// offers its report; a target without a report keeps the button off.
TEST(TargetProgress, AFinishedTargetsRowShowsItsTimesAndOffersItsReport) {
  offscreenApplication();
  const ScriptedRunner runner;
  // The resolved path is the base of both the report path and the active folder that the script
  // names, so neither holds a symbolic link.
  const fs::path storage = fs::canonical(runner.storage());
  const fs::path dcp = storage / "FEATURE_FTR";
  fs::create_directories(dcp);
  // The two ids differ only in their first digit. Each must match its target's row, and A's is
  // also part of the diagnostic's file name.
  const std::string operationA = "2a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f9";
  const std::string operationB = "3a3b4c5d-6e7f-4081-9293-a4b5c6d7e8f9";
  const fs::path root = storage / "morve-beta-session-5E6F7081-92A3-44B5-86C7-D8E9F0A1B2C3" /
                        ("operation-" + app::testing::kWorkspaceOperation);
  // Only job0, the folder for A's slot 0, is made. B in slot 1 has no folder, which is why its
  // times stay dashes to the end.
  fs::create_directories(root / "job0" / "reports");
  fs::create_directories(root / "job0" / "diagnostics");
  const fs::path reportA = root / "job0" / "reports" / "target.txt";
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // the window can read it.
  std::ofstream(reportA) << "report A";
  // Only the copy time is recorded. Its 60 seconds must appear as 00:01:00, while the verify time,
  // left out here, must stay a dash.
  std::ofstream(root / "job0" / "diagnostics" / ("morv-" + operationA + ".json"))
      << Json{{"schema", "morve_single_media_diagnostic_v1"},
              {"operation_id", operationA},
              {"final_result", "SUCCESS"},
              {"copy_seconds", 60}}
             .dump();
  const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1", .name = {}, .path = {}}}, {kTargetA, kTargetB});
  Json scope = operationScope({kTargetA, kTargetB}, "Parallel");
  scope["selectionIdentity"] = identity;
  const Json binding = confirmationBinding({kTargetA, kTargetB});
  // Replaces the operation id that targetRow sets with the given one, so that A's row leads to the
  // diagnostic written above.
  const auto row = [&](const std::string& serial, int slot, const std::string& operation, std::uint64_t sequence,
                       const std::string& phase, const std::string& state, bool recovered) {
    Json made = targetRow(serial, slot, sequence, phase, state, recovered);
    made["operationId"] = operation;
    return made;
  };
  // Both rows are complete and recovered; the report path is the one thing that A has and B lacks,
  // and it alone decides the buttons checked below.
  Json doneA = row(kTargetA, 0, operationA, 2, "Complete", "COMPLETE", true);
  doneA["reportPath"] = reportA.string();
  const Json doneB = row(kTargetB, 1, operationB, 2, "Complete", "COMPLETE", true);
  // The last answer ends the batch: it names the active folder, under which job0 lies, and carries
  // a result next to the finished rows.
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
      {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
      {{"reply", {{"accepted", true}}}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live",
          {{"phase", "Copying"},
           {"targets", {row(kTargetA, 0, operationA, 1, "Copying", "ACTIVE", false),
                        row(kTargetB, 1, operationB, 1, "Copying", "ACTIVE", false)}}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"active", root.string()},
         {"live", {{"phase", "Complete"}, {"targets", {doneA, doneB}}}},
         {"result", {{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
  }));
  CanonicalWorkspace workspace(admittingWorkspace(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && window.candidates().size() == 2; }));
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0 && window.dcps().size() == 1;
  }));
  window.setTargetChosen(kTargetA, true);
  window.setTargetChosen(kTargetB, true);
  window.setExecution(JobExecution::parallel);
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
  window.startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && runner_phase::text(workspace.phase()) == "Preparing"; }));
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
  window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.targetProgress().size() == 2; }));
  // The report file already exists on disk, but A's row is still ACTIVE and names no report path,
  // so the button stays off.
  EXPECT_FALSE(window.progressRow(kTargetA)->findChild<QPushButton*>("showReport")->isEnabled()) << "still writing";
  workspace.tick();
  // The end of the batch is awaited in the workspace first and then in the row's text, because the
  // window may follow some turns later.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && !workspace.busy(); }));
  ASSERT_TRUE(turnUntil([&] { return shown(window.progressRow(kTargetA), "state") == strings.t("parallelTargetComplete"); }));
  QWidget* areaA = window.progressRow(kTargetA);
  QWidget* areaB = window.progressRow(kTargetB);
  EXPECT_TRUE(areaA->findChild<QPushButton*>("showReport")->isEnabled());
  EXPECT_EQ(shown(areaA, "timing-copy"), "00:01:00");
  EXPECT_EQ(shown(areaA, "timing-verify"), "\u2014");
  EXPECT_FALSE(areaB->findChild<QPushButton*>("showReport")->isEnabled()) << "B has no report";
  EXPECT_FALSE(areaB->findChild<QPushButton*>("saveReport")->isEnabled()) << "B has no report";
  // A's report is saved where the user chooses, its text unchanged.
  QPushButton* saveA = areaA->findChild<QPushButton*>("saveReport");
  ASSERT_TRUE(saveA->isEnabled());
  EXPECT_EQ(saveA->text().toStdString(), strings.t("saveTargetReport"));
  saveA->click();
  // The panel opens without blocking, so the test can go on and press the button again while it is
  // up.
  ASSERT_TRUE(turnUntil([&] { return window.targetReportSavePanel() != nullptr && window.targetReportSavePanel()->isVisible(); }));
  saveA->click();
  EXPECT_EQ(window.findChildren<QFileDialog*>("targetReportSavePanel").size(), 1u) << "one panel at a time";
  window.targetReportSavePanel()->setDirectory(QString::fromStdString(storage.string()));
  // fileNameEdit is the name field inside Qt's own file dialog, so this needs that dialog and not
  // the desktop's native one.
  window.targetReportSavePanel()->findChild<QLineEdit*>("fileNameEdit")->setText("copy of A.txt");
  // QFileDialog declares accept() protected. Through the QDialog base it is public, and being
  // virtual the call still runs the file dialog's own version.
  static_cast<QDialog*>(window.targetReportSavePanel())->accept();
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.t("reportSaved"));
  EXPECT_EQ(morve::testing::fileText(storage / "copy of A.txt"), "report A");
  EXPECT_EQ(shown(areaB, "timing-copy"), "\u2014");
  EXPECT_FALSE(visible(areaA, "cancelTarget")) << "the batch has ended";
  EXPECT_TRUE(areaA->findChild<QLabel*>("state")->styleSheet().contains("#4cc56b")) << "told in green";
}

// Follows one choice through its stages: the stored default, a press, a second press on the same
// half, and a drive taken off and put back.
TEST(ExecutionPicker, ShowsTheWorkspacesExecutionAndHandsItEachPress) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  // No batch is started here, so the script ends after the drives and the folder.
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
      {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
  }));
  CanonicalWorkspace::Options settings = admittingWorkspace(runner);
  // The stored mode must be set before the workspace is built from these settings. It is Parallel,
  // so the later change to serial can only come from the press.
  settings.storedDefaultMode = Json("Parallel");
  CanonicalWorkspace workspace(settings);
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && window.candidates().size() == 2; }));
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0 && window.dcps().size() == 1;
  }));
  // The three widgets are found before any target is chosen: the picker exists from the start and
  // is only hidden while there is nothing to choose.
  auto* picker = window.findChild<QWidget*>("executionChoice");
  auto* serial = window.findChild<QPushButton*>("executionSerial");
  auto* parallel = window.findChild<QPushButton*>("executionParallel");
  ASSERT_TRUE(picker != nullptr && serial != nullptr && parallel != nullptr);
  EXPECT_EQ(serial->text().toStdString(), strings.t("executionSerial"));
  EXPECT_EQ(parallel->text().toStdString(), strings.t("executionParallel"));
  EXPECT_EQ(picker->accessibleName().toStdString(), strings.t("executionPolicy"));
  window.setTargetChosen(kTargetA, true);
  QApplication::processEvents();
  EXPECT_FALSE(picker->isVisible()) << "one drive has no choice";
  // The second drive brings the user's default mode to this job.
  window.setTargetChosen(kTargetB, true);
  ASSERT_TRUE(turnUntil([&] { return picker->isVisible(); }));
  EXPECT_EQ(workspace.execution(), JobExecution::parallel);
  EXPECT_TRUE(parallel->isChecked());
  EXPECT_FALSE(serial->isChecked());
  // A press is the workspace's choice for this job; the halves follow it.
  serial->click();
  // Waits for both sides, the workspace's value and the button's checked state, since the press
  // has to reach the one and come back to the other.
  ASSERT_TRUE(turnUntil([&] { return workspace.execution() == JobExecution::serial && serial->isChecked(); }));
  EXPECT_FALSE(parallel->isChecked());
  EXPECT_EQ(window.findChild<QLabel*>("executionHint")->text().toStdString(), strings.t("serialTargetLimit"));
  EXPECT_EQ(workspace.defaultMultipleTargetMode(), JobExecution::serial) << "the choice is the default the next batch starts from";
  // An ordinary checkable button would switch itself off on a second press, which would leave
  // neither half chosen.
  serial->click();
  QApplication::processEvents();
  EXPECT_TRUE(serial->isChecked()) << "one half stays chosen";
  // Taken off and back, the job keeps the mode chosen for it.
  window.setTargetChosen(kTargetB, false);
  window.setTargetChosen(kTargetB, true);
  ASSERT_TRUE(turnUntil([&] { return picker->isVisible(); }));
  EXPECT_EQ(workspace.execution(), JobExecution::serial);
  EXPECT_TRUE(serial->isChecked());
}

}  // namespace
}  // namespace morve::app::window

// The window's start button goes through the workspace's own start: the
// service's admission, the targets' snapshot and only then the job's
// "start"; a refusal is the service's alert, whose report can be saved, and
// a selection changed while the admission runs starts nothing.
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/system/roro_error.h"
#include "app/window/installed_services.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "platform/clock.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::testing::kTargetA;
using app::testing::kTargetB;
using app::testing::ScriptedRunner;
using testing::dcpItem;
using testing::drive;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// What the stand-in services saw, and what they answer.
struct Services {
  // A null pointer means that admission passes; otherwise the callback throws what it holds. Both
  // are read at the moment of the call, so a test may set them after the window is built.
  std::exception_ptr startupRefusal;
  std::exception_ptr operationRefusal;
  // The operation admission waits for this while it is valid.
  std::shared_future<void> hold;
  // The counters are atomic because the operation admission runs off the test's thread: it blocks
  // on `hold` while the test goes on turning the event loop and later releases it.
  std::atomic<int> startupAdmissions = 0;
  std::atomic<int> operationAdmissions = 0;
  std::atomic<int> snapshots = 0;
};

// Builds workspace options whose admissions and snapshots are answered and counted in `services`.
// The callbacks keep a reference to it, so `services` must outlive the workspace made from these
// options.
CanonicalWorkspace::Options optionsOver(const ScriptedRunner& runner, Services& services) {
  CanonicalWorkspace::Options options;
  options.storage = runner.storage();
  options.runner = runner.command();
  options.pipeTimeouts = app::testing::quickTimeouts();
  options.recheckReplySeconds = 60;
  options.physicalRegistryIDs = [](const std::string&) { return std::optional<std::set<std::uint64_t>>({1}); };
  options.requireStartupAdmission = [&services] {
    // Counted before the refusal is thrown, so a refused admission counts as well.
    ++services.startupAdmissions;
    if (services.startupRefusal) std::rethrow_exception(services.startupRefusal);
  };
  options.prepareOperationAdmission = [&services] {
    // The wait comes before the count, so operationAdmissions == 1 means the hold has been
    // released and passed. valid() is asked first because waiting on a default-constructed
    // shared_future is undefined.
    if (services.hold.valid()) services.hold.wait();
    ++services.operationAdmissions;
    if (services.operationRefusal) std::rethrow_exception(services.operationRefusal);
  };
  // The snapshot is simply the chosen selection written out as JSON text. The validation below
  // parses the same text, which lets a test follow the selection all the way into the "start"
  // request.
  options.takeTargetSnapshot = [&services](const RunnerMessages::TargetSelection& selected, const std::string&) {
    ++services.snapshots;
    return RunnerMessages::toJson(selected).dump();
  };
  options.validateTargetSnapshot = [](const std::string& document, const RunnerMessages::TargetSelection&,
                                      const std::string&, double) {
    // Each identity in the document becomes one {"identity": ...} entry in the same order. With
    // sdb and sdc chosen, targets[0].identity.wholeBSD is "sdb" and targets[1] belongs to sdc.
    Json targets = Json::array();
    for (const Json& identity : Json::parse(document)) targets.push_back({{"identity", identity}});
    return Json{{"schema", "morve_target_start_snapshot_v1"}, {"targets", targets}};
  };
  return options;
}

PreparationWindow::Options windowOptions() {
  PreparationWindow::Options options = testing::quietWindow();
  return options;
}

// The window with a DCP and both sticks chosen in Parallel, ready to start.
struct ReadyWindow {
  // `later`: the runner's answers after the three the window needs to be ready.
  explicit ReadyWindow(const std::string& language, const Json& later = Json::array()) : strings(stringsIn(language)) {
    // The folder is created on disk before addFolders() names it.
    fs::create_directories(dcp);
    // The runner's answers are used up in the order of the requests: the first goes to "media",
    // the second to "folder". The third stays unused until a "start" is really sent, which the
    // refusal tests never reach.
    Json script = Json::array({
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
        {{"reply",
          {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
        {{"reply", {{"accepted", true}, {"operationScope", scope()}}}},
    });
    // Later answers join the script before it is written, so they follow the answer to "start" as
    // the fourth, fifth and so on. The default empty array adds nothing.
    script.insert(script.end(), later.begin(), later.end());
    runner.write(script);
    // The workspace comes first because the window is built over a reference to it. Both are
    // optionals so that they can be made here, after the script is written, and not in the
    // initializer list.
    workspace.emplace(optionsOver(runner, services));
    window.emplace(*workspace, strings, windowOptions());
    window->show();
    window->refreshMedia();
    window->addFolders({dcp.string()});
    // EXPECT_TRUE is used because the ASSERT macros return from the function they stand in, which
    // a constructor does not allow. A window that never gets ready is reported here, and the test
    // body still runs.
    EXPECT_TRUE(turnUntil([&] {
      return !workspace->requesting() && workspace->sources().pendingFolderSelections() == 0 &&
             window->dcps().size() == 1 && window->candidates().size() == 2;
    }));
    // The sticks are chosen only now, when the wait above has seen both of them among the
    // candidates.
    window->setTargetChosen(kTargetA, true);
    window->setTargetChosen(kTargetB, true);
    window->setExecution(JobExecution::parallel);
    EXPECT_TRUE(turnUntil([&] { return window->ready(); }));
  }

  // The job's scope as the runner answers it for this selection.
  static Json scope() {
    // The selection identity is computed from the same row id and serials that the constructor
    // puts into the window. If the row or the sticks chosen there change, this must change with
    // them. It is static because a test also needs the scope for its script before any ReadyWindow
    // exists.
    Json made = app::testing::operationScope({kTargetA, kTargetB});
    made["selectionIdentity"] = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA, kTargetB});
    return made;
  }

  // Lists the actions in the order they were sent. A request without an "action" appears as an
  // empty string, so it breaks the comparison visibly and does not throw.
  std::vector<std::string> actionsSent() const {
    std::vector<std::string> actions;
    for (const Json& request : runner.requests()) actions.push_back(request.value("action", ""));
    return actions;
  }

  // The start has gone as far as it goes: sent, refused or dropped.
  bool settled() const { return !window->startInFlight() && !workspace->requesting(); }

  // The order of these members matters. `dcp` is initialized from the runner's storage, so the
  // runner stands before it. Destruction runs backwards: the window goes first, then the workspace
  // it refers to, and only then the services that the workspace's callbacks write to.
  ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  Services services;
  const AlphaStrings strings;
  std::optional<CanonicalWorkspace> workspace;
  std::optional<PreparationWindow> window;
};

// Holds the operation admission open with a promise, looks at the window during that time, then
// releases it and checks what was sent. The hold is set before the click, since the admission
// looks at it when it runs.
TEST(WindowStart, TheStartButtonSendsTheJobOnlyAfterTheServicesAdmissionAndTheTargetsSnapshot) {
  offscreenApplication();
  ReadyWindow ready("en");
  std::promise<void> release;
  ready.services.hold = release.get_future().share();
  ready.window->startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return ready.workspace->service().admissionInProgress(); }));
  EXPECT_FALSE(ready.window->startButton()->isEnabled()) << "no second start while the admission runs";
  // click() does nothing on a disabled button. The counts of one and the single "start" below
  // confirm that this press left no trace.
  ready.window->startButton()->click();
  release.set_value();
  // settled() is also true of a start that was refused or dropped; busy() adds that a job is now
  // running.
  ASSERT_TRUE(turnUntil([&] { return ready.settled() && ready.workspace->busy(); }));
  EXPECT_EQ(ready.services.startupAdmissions, 1);
  EXPECT_EQ(ready.services.operationAdmissions, 1);
  EXPECT_EQ(ready.services.snapshots, 1);
  ASSERT_EQ(ready.actionsSent(), (std::vector<std::string>{"media", "folder", "start"}));
  // Request 2 is the "start": "media" and "folder" hold places 0 and 1.
  const Json spec = ready.runner.requests().at(2)["spec"];
  EXPECT_EQ(spec["execution"], "Parallel");
  // The snapshot names each chosen stick by its listed disk and identity.
  const Json& snapshot = spec["targetSnapshot"]["targets"];
  // An assertion, because the lines below index into this array, and reading past the end of a
  // const JSON array is undefined.
  ASSERT_EQ(snapshot.size(), 2u) << spec;
  EXPECT_EQ(snapshot[0]["identity"]["wholeBSD"], "sdb");
  EXPECT_EQ(snapshot[0]["identity"]["serialSHA256"], kTargetA);
  // Only the registry ID is read from this second drive(), so its empty model name does not
  // matter.
  EXPECT_EQ(snapshot[0]["identity"]["mediaRegistryID"], drive("sdb", "", kTargetA)["mediaRegistryID"]);
  EXPECT_EQ(snapshot[1]["identity"]["wholeBSD"], "sdc");
  EXPECT_EQ(runner_phase::text(ready.workspace->phase()), "Preparing");
}

// The same held admission as above, but the selection changes before it is released. The admission
// itself succeeds, so the start has to be dropped by a second look at the selection, not by a
// refusal.
TEST(WindowStart, AStartTheSelectionNoLongerAllowsWhenItsAdmissionEndsSendsNothing) {
  offscreenApplication();
  ReadyWindow ready("en");
  std::promise<void> release;
  ready.services.hold = release.get_future().share();
  ready.window->startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return ready.workspace->service().admissionInProgress(); }));
  // The drives stay while the service is asked; the user types a label
  // longer than a drive can carry.
  ready.window->setTargetChosen(kTargetB, false);
  // Unticking stick B during the admission had no effect: both serials are still chosen.
  EXPECT_EQ(ready.window->targetSerials(), (std::vector<std::string>{kTargetA, kTargetB}));
  auto* label = ready.window->findChild<QLineEdit*>("volumeLabel");
  ASSERT_NE(label, nullptr);
  label->setText(QString(17, 'A'));
  release.set_value();
  // The count shows that the admission ran to its end and let the start through. The missing
  // "start" is therefore due to the label and not to an admission still waiting.
  ASSERT_TRUE(turnUntil([&] { return ready.services.operationAdmissions == 1 && ready.settled(); }));
  EXPECT_EQ(ready.actionsSent(), (std::vector<std::string>{"media", "folder"}));
  EXPECT_FALSE(ready.workspace->busy());
  // A start dropped this way is not a refusal by the service, so no service alert appears.
  EXPECT_EQ(ready.window->serviceAdmissionAlert(), nullptr);
  EXPECT_TRUE(ready.window->startButton()->isEnabled()) << "a press tells the label";
}

// One way for the service to refuse, with the string keys the alert must show. Each case sets one
// of the two refusals and leaves the other null. buttonKeys is in the order of the alert's
// buttons, and the test relies on that when it presses the second one.
struct RefusalCase {
  const char* name;
  std::exception_ptr startupRefusal;
  std::exception_ptr operationRefusal;
  const char* titleKey;
  std::vector<const char*> buttonKeys;
};

TEST(WindowStart, AServiceRefusalIsTheServicesAlertAndSendsNothing) {
  offscreenApplication();
  const auto failure = [](DistributionServiceFailure::Case which) {
    return std::make_exception_ptr(DistributionServiceFailure::of(which));
  };
  // The first case is refused at the startup admission and offers the system settings. The second
  // passes that and fails in the operation admission with an ordinary runtime_error, which has to
  // become the general "unavailable" alert with a report to save.
  const std::vector<RefusalCase> cases{
      {"approval needed at launch", failure(DistributionServiceFailure::Case::approvalRequired), nullptr,
       "runtimeApprovalTitle", {"openSystemSettings", "serviceApprovalCancel"}},
      {"the admission fails", nullptr, std::make_exception_ptr(std::runtime_error("daemon gone")),
       "serviceUnavailableTitle", {"serviceApprovalCancel", "saveErrorReport"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own window, runner and counters, so the request list and the snapshot
    // count of one case do not leak into the next.
    ReadyWindow ready("ja");
    // Set once the window is ready, so the refusal meets the click and not the preparation.
    ready.services.startupRefusal = c.startupRefusal;
    ready.services.operationRefusal = c.operationRefusal;
    ready.window->startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return ready.window->serviceAdmissionAlert() != nullptr && ready.settled(); }));
    QMessageBox* alert = ready.window->serviceAdmissionAlert();
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text().toStdString(), ready.strings.t(c.titleKey));
    std::vector<std::string> buttons;
    for (QAbstractButton* button : alert->buttons()) buttons.push_back(button->text().toStdString());
    std::vector<std::string> expected;
    for (const char* key : c.buttonKeys) expected.push_back(ready.strings.t(key));
    // Compares the whole list, so an extra button or a different order fails as well.
    EXPECT_EQ(buttons, expected);
    EXPECT_EQ(ready.actionsSent(), (std::vector<std::string>{"media", "folder"}));
    // A refusal in either admission ends the start before the drives are looked at.
    EXPECT_EQ(ready.services.snapshots, 0);
    // Only the operation case has a report button in second place; in the startup case that place
    // holds the cancel button.
    if (c.operationRefusal) {
      // Its second button saves the refusal's report through a save panel.
      alert->buttons().at(1)->click();
      ASSERT_TRUE(turnUntil([&] { return ready.window->findChild<QFileDialog*>("serviceReportSavePanel") != nullptr; }));
      auto* panel = ready.window->findChild<QFileDialog*>("serviceReportSavePanel");
      EXPECT_TRUE(ready.workspace->errorReportSaving());
      // Saved under the name the report suggests, in the folder chosen.
      panel->setDirectory(QString::fromStdString(ready.runner.storage()));
      // Read after setDirectory(), so the path combines the suggested file name with the new
      // folder. value(0) gives an empty string if nothing is selected, which then fails the checks
      // below without a crash.
      const fs::path saved = panel->selectedFiles().value(0).toStdString();
      EXPECT_EQ(saved.parent_path(), fs::path(ready.runner.storage()));
      EXPECT_EQ(saved.extension(), ".txt");
      // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
      // virtual, so the file dialog's own accept() still runs.
      static_cast<QDialog*>(panel)->accept();
      // The file is looked for only after the workspace reports that the saving has ended.
      ASSERT_TRUE(turnUntil([&] { return !ready.workspace->errorReportSaving(); }));
      EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
    } else {
      alert->buttons().at(1)->click();
    }
    // Either button must take down the window's alert, and the service behind it must forget its
    // own alert too, as the next line checks.
    ASSERT_TRUE(turnUntil([&] { return ready.window->serviceAdmissionAlert() == nullptr; }));
    EXPECT_FALSE(ready.workspace->service().alert().has_value());
  }
}

// Ambrel's workspace is given every service a start goes through: without
// one the workspace refuses each start as the service being unavailable.
TEST(InstalledServices, GiveTheWorkspaceEveryServiceAStartGoesThrough) {
  offscreenApplication();
  const CanonicalWorkspace::Options options = installedWorkspaceOptions("/opt/Bundle.app", "/tmp/state");
  EXPECT_EQ(options.storage, "/tmp/state");
  // An assertion, because calling an empty std::function on the next line would throw.
  ASSERT_TRUE(options.runner);
  EXPECT_EQ(options.runner("session").program, "/opt/Bundle.app/Contents/Helpers/Tarrow");
  // Pairs each service with whether it was given, so a missing one is reported by name. A
  // std::function converts to bool only explicitly, hence the casts. Folder access counts as given
  // only when both its start and its stop are there. A new service that a start depends on needs
  // its own row here.
  const std::vector<std::pair<const char*, bool>> services{
      {"startup admission", static_cast<bool>(options.requireStartupAdmission)},
      {"operation admission", static_cast<bool>(options.prepareOperationAdmission)},
      {"startup inspection", static_cast<bool>(options.inspectStartup)},
      {"idle recovery", static_cast<bool>(options.recoverIdle)},
      {"approval settings", static_cast<bool>(options.openApprovalSettings)},
      {"physical registry IDs", static_cast<bool>(options.physicalRegistryIDs)},
      {"target snapshot", static_cast<bool>(options.takeTargetSnapshot)},
      {"snapshot validation", static_cast<bool>(options.validateTargetSnapshot)},
      {"foreground hand-over", static_cast<bool>(options.yieldForeground)},
      {"application active", static_cast<bool>(options.applicationActive)},
      {"folder access", options.folderAccessStart && options.folderAccessStop},
      {"source cleanup", static_cast<bool>(options.sourceCleanupSession)},
      {"stored default mode", static_cast<bool>(options.storeDefaultMode)},
  };
  for (const auto& [name, given] : services) EXPECT_TRUE(given) << name;
}

// The user cancels at the authorization prompt, before anything is written:
// the run ends cancelled, once, and the drives are read again.
TEST(WindowStart, ACancelAtTheAuthorizationPromptReadsTheDrivesAgain) {
  // Plays a whole run from the script: the start is accepted, the next status carries a cancelled
  // result, and the drives are then read once more without the test asking for it.
  offscreenApplication();
  // The result the runner reports for the cancelled run. Its proof names the same two serials as
  // the job's scope, and its counters and flags agree that nothing was formatted or copied and
  // that all resources were given back.
  const Json cancelled = {
      {"result", "CANCELLED"},
      {"operation", "MORV"},
      {"cancellationReason", "USER_AUTHORIZATION_CANCEL"},
      {"authorizationCancelProof",
       {{"schema", "morve_prewrite_authorization_cancel_v1"},
        {"api", "AuthorizationCopyRights"},
        {"osStatus", -60006},
        {"targetSerials", {kTargetA, kTargetB}},
        {"clientsExited", 2},
        {"credentialTransferStarted", false},
        {"schedulerCreated", false},
        {"physicalCapturePossible", false},
        {"preAuthorizationClientsClosed", true},
        {"nativeQuiescent", true}}},
      {"resourceRecoveryComplete", true},
      {"recoveryPending", false},
      {"coordinatorExited", true},
      {"sourceSnapshotComplete", true},
      {"sourceReleased", true},
      {"MORVExecuted", false},
      {"Authorization", 1},
      {"physicalCapture", 0},
      {"FORMAT", 0},
      {"COPY", 0}};
  // The second reading lists the same two sticks with the same serials, so the choice made earlier
  // still has drives to match.
  const Json media = {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}};
  const Json status = {{"reply",
                        {{"accepted", true},
                         {"operationScope", ReadyWindow::scope()},
                         {"live", {{"phase", "PREP"}}},
                         {"result", cancelled}}}};
  // With the constructor's three answers in front, `status` is the fourth answer and `media` the
  // fifth.
  ReadyWindow ready("en", Json::array({status, media}));
  ready.window->startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return ready.settled() && ready.workspace->busy(); }));
  // Sends the "status" request; the test calls nothing else before the final "media" arrives.
  ready.workspace->tick();
  ASSERT_TRUE(turnUntil([&] {
    // Five requests are the three up to "start", then "status" and the second "media". A revision
    // of exactly 1 means the cancel was accepted once.
    return ready.workspace->authorizationCancellationRevision() == 1 && ready.settled() && ready.runner.requests().size() == 5;
  })) << "the cancel is accepted and the drives are read again";
  EXPECT_EQ(ready.actionsSent(), (std::vector<std::string>{"media", "folder", "start", "status", "media"}));
  EXPECT_FALSE(ready.workspace->busy());
  EXPECT_EQ(ready.window->targetSerials(), (std::vector<std::string>{kTargetA, kTargetB})) << "the drives stay chosen";
}

}  // namespace
}  // namespace morve::app::window

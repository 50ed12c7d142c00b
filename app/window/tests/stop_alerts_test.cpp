// A stop that does not wind down, as the window shows it: the workspace's
// offer to force the stop once its wait ran out, taken down when the stop
// resolves meanwhile, and the forced stop's final alert, whose first
// button closes the application.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using Json = nlohmann::json;
using app::testing::kTargetA;
using app::testing::operationScope;
using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// Wraps a reply as an accepted answer for a serial job on drive A. merge_patch lays the given keys
// over the two basic ones, so scoped(Json::object()) is a bare acceptance, while {"live": ...}
// adds a phase to it.
Json scoped(const Json& reply) {
  Json result{{"accepted", true}, {"operationScope", operationScope({kTargetA}, "Serial")}};
  result.merge_patch(reply);
  return {{"reply", result}};
}

// Titles come in the order of alert->buttons(), the same order in which the tests press buttons by
// index.
std::vector<std::string> buttonTitles(const QMessageBox* alert) {
  std::vector<std::string> titles;
  for (const QAbstractButton* button : alert->buttons()) titles.push_back(button->text().toStdString());
  return titles;
}

// Lists the actions in the order sent, which shows how many scripted answers have been used.
std::vector<std::string> actions(const ScriptedRunner& runner) {
  std::vector<std::string> result;
  for (const Json& request : runner.requests()) result.push_back(request["action"].get<std::string>());
  return result;
}

// The window over a workspace whose clock the test moves, with one job
// started on drive A.
struct StoppingWindow {
  // Builds the workspace and the window over the given script, then starts a job at once, so the
  // script's first entry must answer "start". The callbacks capture `this`, so the object has to
  // stay where it was built.
  explicit StoppingWindow(const Json& script) : runner(script) {
    offscreenApplication();
    CanonicalWorkspace::Options options = testing::runnerWorkspace(runner);
    // The workspace reads its time from the `clock` member. Adding to that member makes a wait run
    // out without the test really waiting.
    options.uptime = [this] { return clock; };
    options.recoverIdle = [](double) { return Json::object(); };
    workspace = std::make_unique<CanonicalWorkspace>(options);
    PreparationWindow::Options shown = testing::quietWindow();
    // Records the request to quit, so the test process itself goes on.
    shown.terminate = [this] { terminated = true; };
    window = std::make_unique<PreparationWindow>(*workspace, strings, shown);
    window->show();
    // The job is started on the workspace directly and not through the window's button. The
    // targets and the selection's identity are given before the commit.
    workspace->setOrderedTargets({kTargetA});
    workspace->observeSelectionIdentity("selection-1");
    workspace->commitStart();
  }

  bool settled() const { return !workspace->requesting(); }

  // The members below hold what the callbacks read and write, so they stand before the workspace
  // and the window, which are destroyed first.
  const AlphaStrings strings = stringsIn("en");
  double clock = 1000;
  bool terminated = false;
  ScriptedRunner runner;
  std::unique_ptr<CanonicalWorkspace> workspace;
  std::unique_ptr<PreparationWindow> window;
};

TEST(StopAlerts, TheOfferToForceAStopGoesWhenTheStopResolvesMeanwhile) {
  // The three answers serve "start", "cancel" and "status" in turn. The cancel gets a bare
  // acceptance with no result, so the stop stays open until the status brings the cancelled result
  // with its recovery complete.
  StoppingWindow stopping(Json::array({scoped({{"live", {{"phase", "Copying"}}}}), scoped(Json::object()),
                                       scoped({{"result",
                                                {{"result", "CANCELLED"},
                                                 {"resourceRecoveryComplete", true},
                                                 {"recoveryPending", false}}}})}));
  ASSERT_TRUE(turnUntil([&] { return stopping.settled() && stopping.workspace->busy(); }));
  stopping.workspace->cancel();
  ASSERT_TRUE(turnUntil([&] { return stopping.settled(); }));
  // Moves the clock from 1000 to 1180. The move alone changes nothing: observeStopWait() has to
  // look at the clock before the offer can appear.
  stopping.clock += 180;
  stopping.workspace->observeStopWait();
  ASSERT_TRUE(turnUntil([&] { return stopping.window->stopWaitAlert() != nullptr; }));
  const QMessageBox* alert = stopping.window->stopWaitAlert();
  EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
  EXPECT_EQ(alert->text().toStdString(), stopping.strings.t("stopWaitTitle"));
  EXPECT_EQ(alert->informativeText().toStdString(), stopping.strings.t("stopWaitBody"));
  EXPECT_EQ(buttonTitles(alert),
            (std::vector<std::string>{stopping.strings.t("stopContinue"), stopping.strings.t("stopForce")}));

  // The job ends on the next poll: the alert comes down unanswered.
  stopping.workspace->poll();
  // The window lets go of its pointer first and the widget may live a little longer, so the test
  // waits for each separately. The second wait shows that the box itself is gone.
  ASSERT_TRUE(turnUntil([&] { return stopping.window->stopWaitAlert() == nullptr; }));
  ASSERT_TRUE(turnUntil([&] { return stopping.window->findChild<QMessageBox*>("stopWaitAlert") == nullptr; }));
  // The offer went without an answer, so it must not count as a choice to force the stop, and no
  // final alert may follow.
  EXPECT_FALSE(stopping.workspace->finalStopInProgress());
  EXPECT_FALSE(stopping.workspace->run().finalStopAlert().has_value());
  EXPECT_EQ(actions(stopping.runner), (std::vector<std::string>{"start", "cancel", "status"}));
}

// Goes through both answers to the offer, first to keep waiting and then to force the stop, and on
// to quitting. No cancel is sent: the wait comes from a failed job whose recovery is still
// pending.
TEST(StopAlerts, AForcedStopShowsItsFinalAlertWhoseCloseButtonQuits) {
  StoppingWindow stopping(Json::array(
      {scoped({{"live", {{"phase", "Copying"}}}}),
       scoped({{"result", {{"result", "FAILED"}, {"resourceRecoveryComplete", false}, {"recoveryPending", true}}}})}));
  ASSERT_TRUE(turnUntil([&] { return stopping.settled() && stopping.workspace->busy(); }));
  stopping.workspace->poll();
  ASSERT_TRUE(turnUntil([&] { return stopping.settled() && runner_phase::text(stopping.workspace->phase()) == "Recovery Pending"; }));
  // The first look happens at 1000, with the recovery already pending, and the second at 1060.
  // After these 60 seconds the offer must be up.
  stopping.workspace->observeStopWait();
  stopping.clock += 60;
  stopping.workspace->observeStopWait();
  ASSERT_TRUE(turnUntil([&] { return stopping.window->stopWaitAlert() != nullptr; }));

  // Keep waiting: the alert goes, and comes back only once the wait ran out
  // again.
  stopping.window->stopWaitAlert()->buttons().at(0)->click();
  ASSERT_TRUE(turnUntil([&] { return stopping.window->stopWaitAlert() == nullptr; }));
  // The answer has to withdraw the offer in the workspace as well as in the window.
  EXPECT_FALSE(stopping.workspace->run().stopWaitAlert().has_value());
  // The clock goes from 1060 to 1120, another full 60 seconds after the answer, and the offer
  // returns.
  stopping.clock += 60;
  stopping.workspace->observeStopWait();
  ASSERT_TRUE(turnUntil([&] { return stopping.window->stopWaitAlert() != nullptr; }));

  // Button 1 is the one that forces the stop; button 0 keeps waiting.
  stopping.window->stopWaitAlert()->buttons().at(1)->click();
  ASSERT_TRUE(turnUntil([&] { return stopping.window->finalStopAlert() != nullptr; }));
  const QMessageBox* final = stopping.window->finalStopAlert();
  EXPECT_EQ(final->text().toStdString(), stopping.strings.t("stopConfirmedTitle"));
  EXPECT_EQ(final->informativeText().toStdString(), stopping.strings.t("stopConfirmedBody"));
  EXPECT_EQ(buttonTitles(final),
            (std::vector<std::string>{stopping.strings.t("stopCloseMorve"), stopping.strings.t("stopKeepOpen")}));
  EXPECT_TRUE(stopping.workspace->recoveryBlocked()) << "no new work until the application restarts";
  // Showing the final alert does not quit by itself; only its first button does.
  EXPECT_FALSE(stopping.terminated);
  stopping.window->finalStopAlert()->buttons().at(0)->click();
  ASSERT_TRUE(turnUntil([&] { return stopping.terminated; }));
}

}  // namespace
}  // namespace morve::app::window

// What the window tells and does when its sources change: a folder the
// runner refuses as a package it already holds is told in the message
// alert, and the label field lets go of the keyboard.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// Checks how news from the runner and the workspace reaches the user: through the message alert,
// through the service's own alert, or by the label field losing the keyboard. Each test builds a
// quiet window over a scripted runner, causes one event and waits with turnUntil for the window to
// follow. Expected texts are looked up in the same string table the window was given, so the tests
// hold to the key and not to the wording.
TEST(SourceNotice, AFolderTheRunnerAlreadyHoldsIsToldInTheMessageAlert) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  runner.write(Json::array({
      {{"reply", {{"accepted", false}, {"diagnostic", "DUPLICATE_SOURCE_PACKAGE"}, {"preOperationClosed", 1}}}},
  }));
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(settings);
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, strings, options);
  window.show();
  EXPECT_EQ(window.messageAlert(), nullptr);
  window.addFolders({dcp.string()});
  // The alert may exist before it is shown, so both are waited for.
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.t("sourceSelectionPossibleDuplicate"));
  // The refused folder leaves no row behind.
  EXPECT_TRUE(window.dcps().empty());
  window.messageAlert()->accept();
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() == nullptr; }));
  // One more turn of the events after the alert is gone would bring it back if the window told the
  // same refusal again.
  QApplication::processEvents();
  EXPECT_EQ(window.messageAlert(), nullptr) << "told once";
}

// The label field lets go of the keyboard when a DCP is added under it.
TEST(LabelFocus, TheLabelFieldLetsGoWhenTheSourcesChange) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  runner.write(Json::array({
      {{"reply",
        {{"accepted", true},
         {"items", {testing::dcpItem(dcp.string())}},
         {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
  }));
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  // A line edit has the focus only while its window is the active one, so the window is activated
  // first.
  QApplication::setActiveWindow(&window);
  auto* label = window.findChild<QLineEdit*>("volumeLabel");
  ASSERT_NE(label, nullptr);
  // The activation may take effect some turns later, so the focus is asked for again on each turn
  // until it holds.
  ASSERT_TRUE(turnUntil([&] {
    label->setFocus();
    return label->hasFocus();
  }));
  // Shows that turning the events does not by itself take the focus away; otherwise the loss below
  // would prove nothing about the sources.
  QApplication::processEvents();
  EXPECT_TRUE(label->hasFocus()) << "nothing changed yet";
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0 && window.dcps().size() == 1;
  }));
  EXPECT_FALSE(label->hasFocus());
}

// The service's guidance comes in an alert of its own: the screen's message
// line goes.
TEST(SourceNotice, TheServicesGuidanceTakesTheScreensMessageAway) {
  offscreenApplication();
  const ScriptedRunner runner;
  // The runner gets no script, as this test asks it for nothing; the guidance enters through the
  // workspace directly.
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  window.showMessage("an earlier message");
  ASSERT_NE(window.messageAlert(), nullptr);
  // The message has to outlast a turn of the events, so that its going below is due to the
  // service's failure.
  QApplication::processEvents();
  EXPECT_NE(window.messageAlert(), nullptr) << "nothing takes it away yet";
  workspace.presentServiceAdmissionFailure(false, "SERVICE_UNAVAILABLE");
  // The two alerts are waited for one after the other, first the message going and then the
  // guidance coming, as they need not change in the same turn.
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() == nullptr; }));
  ASSERT_TRUE(turnUntil([&] { return window.serviceAdmissionAlert() != nullptr; })) << "the guidance shows instead";
}

// A refusal the runner explains is told in the screen's message line, in
// the user's words.
TEST(SourceNotice, ARunnersDiagnosticIsTheScreensMessage) {
  offscreenApplication();
  const ScriptedRunner runner;
  // The whole request is refused and no media is given, so the diagnostic is all the window has to
  // tell.
  runner.write(Json::array({{{"reply", {{"accepted", false}, {"diagnostic", "SOURCE_STORAGE_UNKNOWN"}}}}}));
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(settings);
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.refreshMedia();
  // The workspace's diagnostic is waited for before the alert, because the check below reads it
  // and it is empty until the reply is taken in.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && workspace.diagnostic().has_value(); }));
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr; }));
  // The expected text is made from the diagnostic the workspace holds, so the test checks that the
  // window puts it through displayDiagnostic and does not show the bare code.
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.displayDiagnostic(*workspace.diagnostic()));
}

}  // namespace
}  // namespace morve::app::window

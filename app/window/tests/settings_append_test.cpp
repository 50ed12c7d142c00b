// The Settings form beside the selection: while an append is chosen the
// file system row tells the drive's own file system, and the file system
// cannot be changed while the workspace holds the selection.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/settings_form.h"
#include "app/window/tests/window_fixture.h"
#include "app/model/testing/published_state.h"

namespace morve::app::window {
namespace {

using morve::app::testing::publishedState;

using Json = nlohmann::json;
using app::testing::kTargetA;
using app::testing::ScriptedRunner;
using testing::drive;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// Follows the Settings form's file system row through a held selection and then an agreed append,
// with a scripted runner reporting a single ext3 drive. The form is opened from the window and
// shares its workspace; the test calls refresh() after each change of state before reading the
// row. The append comes last because it replaces the picker with a text.
TEST(SettingsBesideTheSelection, AnAppendShowsTheDrivesFileSystemAndAHeldSelectionKeepsThePicker) {
  offscreenApplication();
  // Stores the default preferences before the window is made, so choices saved by an earlier test
  // do not reach the form.
  PreparationPreferences{}.save();
  const ScriptedRunner runner;
  Json stick = drive("sdb", "Stick A", kTargetA);
  stick["currentFormat"] = "ext3";
  stick["physicalID"]["mediaRegistryID"] = 77;
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"media", {stick}}}}}}));
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  settings.requireStartupAdmission = [] {};
  settings.prepareOperationAdmission = [] {};
  settings.physicalRegistryIDs = [](const std::string&) { return std::optional<std::set<std::uint64_t>>({1}); };
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && window.candidates().size() == 1; }));
  window.setTargetChosen(kTargetA, true);
  // The append button becomes enabled only some turns after the drive is chosen, so toggleAppend
  // further down has to wait for it.
  ASSERT_TRUE(turnUntil([&] { return window.appendButton()->isEnabled(); }));

  window.openSettings();
  SettingsForm* form = window.settingsForm();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->filesystemPicker()->isEnabled());
  workspace.setTargetSnapshotInProgress(true);
  form->refresh();
  EXPECT_FALSE(form->filesystemPicker()->isEnabled()) << "the workspace holds the selection";
  workspace.setTargetSnapshotInProgress(false);
  form->refresh();
  EXPECT_TRUE(form->filesystemPicker()->isEnabled());

  window.toggleAppend();
  ASSERT_TRUE(turnUntil([&] { return window.appendAlert() != nullptr; }));
  // Toggling alone does not choose the append: the alert has to be agreed to, and the published
  // operation then turns to APPEND.
  window.appendAlert()->findChild<QPushButton*>("appendAgree")->click();
  ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["operation"] == "APPEND"; }));
  form->refresh();
  // isVisibleTo asks about the row within the form, so the answer does not depend on the form
  // itself being on the screen.
  EXPECT_FALSE(form->filesystemPicker()->isVisibleTo(form));
  EXPECT_TRUE(form->filesystemText()->isVisibleTo(form));
  // The runner reported ext3 in small letters; the row shows it in capitals.
  EXPECT_EQ(form->filesystemText()->text().toStdString(), "EXT3") << "the drive's own file system";
}

}  // namespace
}  // namespace morve::app::window

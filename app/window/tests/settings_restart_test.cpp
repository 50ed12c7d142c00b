// The Settings form's choices across a restart: one run of this program
// makes them in the window's form as a user does and ends; the next run,
// a fresh process over the same configuration folder, starts its window
// with them and shows them in its form.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/window/preparation_window.h"
#include "app/window/settings_form.h"
#include "app/window/tests/window_fixture.h"
#include "platform/testing/program_run.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

constexpr const char* kReportsVariable = "MORVE_WINDOW_TEST_REPORTS";

// The window as the application opens it: the preferences read from the
// user's configuration folder when its options are made.
PreparationWindow::Options launchedWindow() {
  PreparationWindow::Options options;
  options.searchTimer = false;
  return options;
}

std::string reportsFolder() {
  const char* folder = std::getenv(kReportsVariable);
  return folder != nullptr ? folder : "";
}

// Run only as a child of the test below.
TEST(SettingsRestart, DISABLED_TheFirstRunChoosesInTheForm) {
  offscreenApplication();
  ASSERT_FALSE(reportsFolder().empty());
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(testing::startingWorkspace(runner));
  PreparationWindow window(workspace, stringsIn("en"), launchedWindow());
  window.show();
  window.openSettings();
  SettingsForm* form = window.settingsForm();
  ASSERT_NE(form, nullptr);
  form->soundToggle()->click();
  form->updateToggle()->click();
  form->filesystemPicker()->setCurrentIndex(0);
  emit form->filesystemPicker()->activated(0);
  form->modePicker()->setCurrentIndex(1);
  emit form->modePicker()->activated(1);
  form->chooseButton()->click();
  ASSERT_TRUE(turnUntil([&] { return form->folderPanel() != nullptr && form->folderPanel()->isVisible(); }));
  form->folderPanel()->setDirectory(QString::fromStdString(reportsFolder()));
  static_cast<QDialog*>(form->folderPanel())->accept();
  ASSERT_TRUE(turnUntil([&] { return window.preferences().reportDirectory == reportsFolder(); }));
  form->close();
  window.close();
}

// Run only as a child of the test below, after the first.
TEST(SettingsRestart, DISABLED_TheNextRunShowsTheChoices) {
  offscreenApplication();
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(testing::startingWorkspace(runner));
  PreparationWindow window(workspace, stringsIn("en"), launchedWindow());
  EXPECT_EQ(window.preferences().filesystem, "EXT2");
  EXPECT_FALSE(window.preferences().playCompletionSound);
  EXPECT_FALSE(window.preferences().checkUpdatesAtLaunch);
  EXPECT_EQ(window.preferences().defaultMultipleTargetMode, JobExecution::parallel);
  EXPECT_EQ(window.preferences().reportDirectory, reportsFolder());
  window.show();
  window.openSettings();
  SettingsForm* form = window.settingsForm();
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->soundToggle()->isChecked());
  EXPECT_FALSE(form->updateToggle()->isChecked());
  EXPECT_EQ(form->filesystemPicker()->currentText(), "EXT2");
  EXPECT_EQ(form->modePicker()->currentIndex(), 1);
  EXPECT_EQ(form->reportFolder()->toolTip().toStdString(), reportsFolder());
}

// One child run of this program: only `test`, and whether it ran and passed.
::testing::AssertionResult runsAndPasses(const std::string& test) {
  const morve::testing::ProgramRun run =
      morve::testing::runProgram("/proc/self/exe", {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
  if (run.status == 0 && run.out.find("[  PASSED  ] 1 test.") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << test << " ended with " << run.status << ":\n" << run.out << run.err;
}

TEST(SettingsRestart, WhatOneRunChoseInTheFormTheNextRunStartsWith) {
  const morve::testing::TemporaryFolder folder("morve-settings-restart");
  const fs::path configuration = folder.path() / "configuration";
  const fs::path reports = folder.path() / "Reports";
  fs::create_directories(configuration);
  fs::create_directories(reports);
  const morve::testing::ScopedEnvironmentVariable handed("MORVE_WINDOW_TEST_CONFIGURATION", configuration.string());
  const morve::testing::ScopedEnvironmentVariable chosen(kReportsVariable, reports.string());

  ASSERT_TRUE(runsAndPasses("SettingsRestart.DISABLED_TheFirstRunChoosesInTheForm"));
  std::ifstream stored(configuration / "QEL" / "QEL DCP Morve v2 tests.conf");
  const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("roroSingleMediaFilesystem=EXT2"), std::string::npos) << text;
  EXPECT_NE(text.find("roroDefaultMultipleTargetMode=Parallel"), std::string::npos) << text;
  EXPECT_TRUE(runsAndPasses("SettingsRestart.DISABLED_TheNextRunShowsTheChoices"));
}

}  // namespace
}  // namespace morve::app::window

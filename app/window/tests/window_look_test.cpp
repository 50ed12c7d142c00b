// The window keeps its dark scheme in every part: text under a style sheet
// (the blocks and the oven panel) is drawn in the screen's light text, not
// in the desktop's dark one.
#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;

TEST(WindowLook, TheTitlesUnderAStyleSheetAreDrawnInTheScreensLightText) {
  offscreenApplication();
  const ScriptedRunner runner;
  CanonicalWorkspace::Options options;
  options.storage = runner.storage();
  options.runner = runner.command();
  CanonicalWorkspace workspace(options);
  PreparationWindow::Options windowOptions = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), windowOptions);
  window.show();
  QApplication::processEvents();
  std::vector<const QLabel*> titles;
  for (const QLabel* label : window.findChildren<QLabel*>("blockTitle")) titles.push_back(label);
  titles.push_back(window.ovenTitle());
  ASSERT_GE(titles.size(), 4u);
  for (const QLabel* title : titles) {
    EXPECT_GT(title->palette().color(QPalette::WindowText).lightness(), 180) << title->text().toStdString();
  }
}

}  // namespace
}  // namespace morve::app::window

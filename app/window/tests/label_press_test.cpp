// A press on the top band, the DCP or target block or the empty area below
// the blocks ends the editing of the volume label; a press inside the
// summary block, where the label lies, does not.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// Only the press: the release would make it a click of what lies there.
void press(QWidget* widget) {
  const QPointF at(2, 2);
  QMouseEvent down(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &down);
}

TEST(LabelPress, APressOutsideTheSummaryEndsTheLabelsEditing) {
  offscreenApplication();
  const ScriptedRunner runner;
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  QApplication::setActiveWindow(&window);
  auto* label = window.findChild<QLineEdit*>("volumeLabel");
  ASSERT_NE(label, nullptr);
  const struct {
    const char* where;
    QWidget* pressed;
    bool released;
  } cases[] = {
      {"the top band's title", window.ovenTitle(), true},
      {"the DCP block's button", window.folderButton(), true},
      {"the target block's warning line", window.targetWarning(), true},
      {"the empty area below the blocks", window.findChild<QWidget*>("workflow"), true},
      {"the summary's capacity line", window.capacityLabel(), false},
      {"the label itself", label, false},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.pressed, nullptr) << c.where;
    ASSERT_TRUE(turnUntil([&] {
      label->setFocus();
      return label->hasFocus();
    })) << c.where;
    press(c.pressed);
    EXPECT_EQ(!label->hasFocus(), c.released) << c.where;
  }
}

}  // namespace
}  // namespace morve::app::window

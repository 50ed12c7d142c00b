// The application's own quit: File > Quit (Ctrl+Q) ends the application's
// event loop once the workspace has prepared for it. The
// application then closes every window, and a window that refused that
// close would cancel the very quit it asked for.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using Json = nlohmann::json;
using app::testing::ScriptedRunner;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

QAction* fileCommand(PreparationWindow& window, const std::string& text) {
  for (QAction* menu : window.menuBar()->actions()) {
    for (QAction* item : menu->menu() != nullptr ? menu->menu()->actions() : QList<QAction*>{}) {
      if (item->text().toStdString() == text) return item;
    }
  }
  return nullptr;
}

// Runs the application's event loop with `quit` sent from inside it; the
// loop's status, or 3 when it was still running after a minute.
int loopEndedBy(const std::function<void()>& quit) {
  QTimer::singleShot(0, qApp, quit);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(3); });
  watchdog.start(60000);
  return QApplication::exec();
}

TEST(Quit, FileQuitEndsTheApplicationsLoop) {
  offscreenApplication();
  const ScriptedRunner runner;
  runner.write(Json::array({{{"reply", {{"accepted", true}}}}}));
  CanonicalWorkspace workspace(testing::runnerWorkspace(runner));
  // The application's own end of the loop, as Ambrel makes the window.
  PreparationWindow::Options options = testing::quietWindow();
  options.terminate = [] { QCoreApplication::quit(); };
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  ASSERT_TRUE(turnUntil([&] { return window.isVisible() && !workspace.requesting(); }));
  QAction* quit = fileCommand(window, stringsIn("en").t("menuQuit"));
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(QKeySequence::Quit));
  EXPECT_EQ(loopEndedBy([quit] { quit->trigger(); }), 0) << "the quit ended the loop, not the watchdog";
  EXPECT_FALSE(window.isVisible()) << "its window closed";
}

}  // namespace
}  // namespace morve::app::window

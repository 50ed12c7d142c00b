// A report no program on the computer opens is shown in the window: where
// its file lies (to be copied) and the report itself; a file that cannot be
// read as a report opens nothing.
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/window/report_viewer.h"
#include "app/window/tests/window_fixture.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;

TEST(ReportViewer, ShowsTheReportAndWhereItsFileLies) {
  testing::offscreenApplication();
  const AlphaStrings strings = testing::stringsIn("en");
  const morve::testing::TemporaryFolder folder("morve-report-viewer");
  const fs::path report = folder.path() / "MORV report sdb.txt";
  std::ofstream(report) << "Result: Failed\nVerification result: PASS\n";
  QWidget window;
  ReportViewer* viewer = ReportViewer::open(report.string(), strings, &window);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->windowModality(), Qt::WindowModal);
  EXPECT_EQ(viewer->location()->text().toStdString(), report.string());
  EXPECT_TRUE(viewer->location()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(viewer->text()->toPlainText().toStdString(), "Result: Failed\nVerification result: PASS\n");
  EXPECT_TRUE(viewer->text()->isReadOnly());
  viewer->close();

  struct Case {
    const char* name;
    fs::path path;
  };
  fs::create_directories(folder.path() / "a folder");
  const Case unreadable[] = {{"a file that is gone", folder.path() / "gone.txt"}, {"a folder", folder.path() / "a folder"}};
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportViewer::open(c.path.string(), strings, &window), nullptr);
    EXPECT_FALSE(readableReport(c.path.string()).has_value());
  }
}

}  // namespace
}  // namespace morve::app::window

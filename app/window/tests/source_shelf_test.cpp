// The source shelf: its rows in their order, each with its own exclusion,
// a long name on one line, and the two add buttons.
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/window/source_shelf.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::offscreenApplication;

// The shelf's callbacks write here through a captured reference, so a Calls must outlive its
// shelf. Both tests declare it before the unique_ptr, which is then destroyed first.
struct Calls {
  int folders = 0;
  int media = 0;
  std::vector<std::string> excluded;
};

// Returns an owning raw pointer that each caller puts straight into a unique_ptr. An excluded id
// is appended rather than counted, so a test sees which row was pressed and how often.
DCPSourceShelf* shelfOf(std::vector<DCPSourceRow> rows, Calls& calls) {
  return new DCPSourceShelf(
      std::move(rows), [&calls] { ++calls.folders; }, [&calls] { ++calls.media; },
      [&calls](const std::string& id) { calls.excluded.push_back(id); });
}

TEST(DCPSourceShelf, AnEmptyShelfShowsItsTitleAndBothAddButtons) {
  offscreenApplication();
  Calls calls;
  std::unique_ptr<DCPSourceShelf> shelf(shelfOf({}, calls));
  shelf->show();
  EXPECT_TRUE(shelf->findChildren<QPushButton*>("exclude").isEmpty());
  ASSERT_NE(shelf->findChild<QPushButton*>("addFolder"), nullptr);
  EXPECT_EQ(shelf->findChild<QPushButton*>("addFolder")->text(), QString::fromUtf8("DCPフォルダを追加"));
  EXPECT_EQ(shelf->findChild<QPushButton*>("addMedia")->text(), QString::fromUtf8("DCPメディアを追加"));
  shelf->findChild<QPushButton*>("addFolder")->click();
  shelf->findChild<QPushButton*>("addMedia")->click();
  EXPECT_EQ(calls.folders, 1);
  EXPECT_EQ(calls.media, 1);
  // value(0) takes the first label found under the shelf, so the title has to stay ahead of any
  // other label there.
  EXPECT_EQ(shelf->findChildren<QLabel*>().value(0)->text(), QString::fromUtf8("DCP素材"));
}

TEST(DCPSourceShelf, EachRowExcludesOnlyItsOwnSourceAndALongNameStaysOnOneLine) {
  offscreenApplication();
  Calls calls;
  const std::string longName = "A_VERY_LONG_FEATURE_NAME_FTR-1_F_EN-XX_51_2K_20260101_SMPTE_OV_WITH_MORE_TEXT_AT_ITS_END";
  std::unique_ptr<DCPSourceShelf> shelf(shelfOf({{"dcp-1", "FEATURE_FTR"}, {"dcp-2", longName}}, calls));
  // At 260 pixels the 80-odd characters of the long name cannot fit. The events are processed
  // before anything is read, so that the layout has settled at this width.
  shelf->resize(260, 200);
  shelf->show();
  QApplication::processEvents();
  QWidget* second = shelf->findChild<QWidget*>("source-dcp-2");
  ASSERT_NE(second, nullptr);
  // The button is looked up under the second row because the name "exclude" does not tell one
  // row's button from another's.
  second->findChild<QPushButton*>("exclude")->click();
  EXPECT_EQ(calls.excluded, std::vector<std::string>{"dcp-2"});
  EXPECT_EQ(second->findChild<QPushButton*>("exclude")->accessibleName(), QString::fromUtf8("DCP素材から除外"));
  const QLabel* name = second->findChild<QLabel*>("sourceName");
  EXPECT_FALSE(name->wordWrap());
  EXPECT_TRUE(name->text().startsWith("A_VERY")) << name->text().toStdString();
  EXPECT_TRUE(name->text().endsWith("END")) << "shortened in its middle: " << name->text().toStdString();
  // The name is plain ASCII, so its byte count in std::string equals its character count in
  // QString and the two sizes can be compared.
  EXPECT_LT(name->text().size(), static_cast<qsizetype>(longName.size()));
  shelf->setItems({{"dcp-2", longName}});
  // Objects given to deleteLater() go only when a DeferredDelete event is handled. Sending those
  // events here lets the lookup below see the shelf without rows awaiting deletion.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(shelf->findChild<QWidget*>("source-dcp-1"), nullptr);
}

}  // namespace
}  // namespace morve::app::window

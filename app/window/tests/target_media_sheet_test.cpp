// The target media sheet's rules: each row's tick box, the add button and
// the status line, over small sets of drives.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/window/target_media_sheet.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

// Repeats one character 64 times as the serial. Different characters therefore give different
// drives, and their digests sort like the characters: the one made from 'a' comes before the one
// from 'b'.
MediaItem drive(char digit, const std::string& disk) {
  return MediaItem{.wholeDisk = disk, .model = "Stick " + disk, .serialSHA256 = std::string(64, digit), .bytes = 1};
}

// Runs targetTick() over four states derived from one another, each differing in the one point its
// case is about.
TEST(TargetMediaSheet, TickBoxesKeepToFourTargetsAndNoneWhileAppending) {
  const MediaItem a = drive('a', "sdb"), b = drive('b', "sdc"), c = drive('c', "sdd"), d = drive('d', "sde"),
                  e = drive('e', "sdf");
  TargetSheetState three;
  // Three targets and one ticked drive make four, so the limit is reached while `e` is still free.
  three.candidates = three.eligible = {a, b, c, d, e};
  three.targets = {a.serialSHA256, b.serialSHA256, c.serialSHA256};
  three.pending = {{d.serialSHA256, d}};
  struct Case {
    const char* name;
    TargetSheetState state;
    MediaItem item;
    TargetTick tick;
  };
  // Without the pending tick only three drives count, which leaves room for one more.
  TargetSheetState unticked = three;
  unticked.pending.clear();
  // A single target is far below four, so a refused tick here can only come from the append
  // operation.
  TargetSheetState appending = unticked;
  appending.targets = {a.serialSHA256};
  appending.operation = JobOperation::append;
  // The tick is stored under d's serial, but its record now says "sdz" where the listed drive says
  // "sde". The row is not shown as ticked, yet 3 + 1 still makes four, so it cannot be ticked
  // again either.
  TargetSheetState stale = three;
  stale.pending[d.serialSHA256].wholeDisk = "sdz";
  // Each expected tick reads as the label's string key, whether the box is ticked, and whether it
  // can be used.
  const Case cases[] = {
      {"already a target", three, a, {"ui_added", false, false}},
      {"the fourth, ticked", three, d, {"select", true, true}},
      {"a fifth while four are counted", three, e, {"select", false, false}},
      {"a fourth once the tick is gone", unticked, e, {"select", false, true}},
      {"any drive while appending", appending, b, {"select", false, false}},
      // The tick held is for the drive as it was; it still counts.
      {"a tick for a drive that changed since", stale, d, {"select", false, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(targetTick(test.item, test.state), test.tick);
  }
}

TEST(TargetMediaSheet, TheAddButtonAndTheStatusLineFollowTheSearchAndTheRules) {
  const MediaItem a = drive('a', "sdb"), b = drive('b', "sdc");
  TargetSheetState ticked;
  ticked.candidates = ticked.eligible = {a, b};
  // Given with b first, so the order a, b expected below cannot come from the order of entry.
  ticked.pending = {{b.serialSHA256, b}, {a.serialSHA256, a}};
  EXPECT_TRUE(mayAddPending(ticked));
  EXPECT_EQ(pendingInOrder(ticked), (std::vector<MediaItem>{a, b})) << "in digest order";
  EXPECT_EQ(targetSheetStatusKey(ticked), "");
  // Changes a copy of `ticked`, a state in which adding is allowed. Each check below thus has a
  // single reason for its refusal, and no change carries over to the next.
  const auto with = [&](auto change) {
    TargetSheetState state = ticked;
    change(state);
    return state;
  };
  EXPECT_FALSE(mayAddPending(with([](auto& s) { s.searching = true; }))) << "before the first search";
  EXPECT_FALSE(mayAddPending(with([](auto& s) { s.observing = true; })));
  EXPECT_FALSE(mayAddPending(with([](auto& s) { s.locked = true; })));
  EXPECT_FALSE(mayAddPending(with([](auto& s) { s.pending.clear(); })));
  EXPECT_FALSE(mayAddPending(with([&](auto& s) { s.sourceSerials = {a.serialSHA256}; }))) << "a source's drive";
  EXPECT_FALSE(mayAddPending(with([&](auto& s) { s.targets = {a.serialSHA256}; }))) << "already a target";
  // Three targets that match none of the listed drives, plus the two ticked ones, make five, one
  // above the limit of four.
  EXPECT_FALSE(mayAddPending(with([&](auto& s) {
    s.targets = {std::string(64, '1'), std::string(64, '2'), std::string(64, '3')};
  }))) << "five in all";
  // With no drives listed, a search under way takes precedence over the message that there are
  // none.
  EXPECT_EQ(targetSheetStatusKey(with([](auto& s) {
              s.candidates.clear();
              s.eligible.clear();
              s.searching = true;
            })),
            "searchingMedia");
  EXPECT_EQ(targetSheetStatusKey(with([](auto& s) {
              s.candidates.clear();
              s.eligible.clear();
            })),
            "noMedia");
  // The candidates a and b stay in the list, which separates this case from "noMedia".
  EXPECT_EQ(targetSheetStatusKey(with([](auto& s) { s.eligible.clear(); })), "sourceOnMedia")
      << "drives found, none of them eligible";
}

// An empty list tells the user what to do: plug a drive in, or look at the
// service in Settings; a search under way or a list of drives shows no hint.
TEST(TargetMediaSheet, AnEmptyListSaysWhyAndWhatToDo) {
  testing::offscreenApplication();
  for (const char* language : {"en", "ja", "zh-Hans", "zh-Hant"}) {
    const AlphaStrings strings = testing::stringsIn(language);
    TargetMediaSheet sheet(strings, {}, nullptr);
    // isVisible() is false for a child whose window is hidden, so the sheet is shown before the
    // hint is checked.
    sheet.show();
    // A default state has no drives and no search under way, which is the one case here that shows
    // the hint.
    TargetSheetState empty;
    sheet.refresh(empty);
    EXPECT_TRUE(sheet.noMediaHint()->isVisible()) << language;
    EXPECT_EQ(sheet.noMediaHint()->text().toStdString(), strings.t("noMediaHint")) << language;
    EXPECT_TRUE(sheet.noMediaHint()->wordWrap());
    // The list is just as empty as before; the search alone hides the hint. The same sheet is
    // refreshed, so this also checks that a hint already shown is taken away.
    TargetSheetState searching;
    searching.searching = true;
    sheet.refresh(searching);
    EXPECT_FALSE(sheet.noMediaHint()->isVisible()) << language;
    TargetSheetState found;
    found.candidates = found.eligible = {drive('a', "sdb")};
    sheet.refresh(found);
    EXPECT_FALSE(sheet.noMediaHint()->isVisible()) << language;
  }
}

}  // namespace
}  // namespace morve::app::window

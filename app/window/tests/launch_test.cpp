// The window's launch: the preview options of the command line, the
// drives read when the window first shows, and a chosen drive let go once
// a chosen folder turns out to lie on it.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/preview_arguments.h"
#include "app/window/target_media_sheet.h"
#include "app/window/tests/window_fixture.h"
#include "platform/testing/temporary_folder.h"
#include "app/model/testing/published_state.h"

namespace morve::app::window {
namespace {

using morve::app::testing::publishedState;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using app::testing::kTargetA;
using app::testing::kTargetB;
using app::testing::ScriptedRunner;
using testing::dcpItem;
using testing::drive;
using testing::offscreenApplication;
using testing::stringsIn;
using testing::turnUntil;

// A request without an action is counted under the empty name, so comparing the whole map also
// catches requests a test did not expect.
std::map<std::string, int> actionCounts(const ScriptedRunner& runner) {
  std::map<std::string, int> counts;
  for (const Json& request : runner.requests()) counts[request.value("action", "")] += 1;
  return counts;
}

CanonicalWorkspace::Options workspaceOptions(const ScriptedRunner& runner) { return testing::scriptedWorkspace(runner); }

PreparationWindow::Options launchOptions(std::vector<std::string> arguments) {
  PreparationWindow::Options options = testing::quietWindow();
  options.arguments = std::move(arguments);
  options.launchOnAppear = true;
  return options;
}

const Json kMediaReply = {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}};

TEST(PreviewArguments, AnOptionCountsWithAValueAndItsFirstOccurrenceWins) {
  // An option is a name and the argument after it, so a name in last place stays unset while the
  // ones before it still count. Other arguments such as -psn_0_1 are passed over, and the search
  // begins at the very first argument.
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    PreviewArguments expected;
  } cases[] = {
      {"none", {"Ambrel"}, {}},
      {"all three, anywhere after other arguments",
       {"Ambrel", "-psn_0_1", "--preview-media", "sdb", "--preview-dcp", "/d", "--preview-collision", "media-first"},
       {.collision = "media-first", .dcp = "/d", .media = "sdb"}},
      {"the last argument has no value", {"Ambrel", "--preview-dcp", "/d", "--preview-media"}, {.dcp = "/d"}},
      {"the first occurrence counts", {"Ambrel", "--preview-dcp", "/first", "--preview-dcp", "/second"}, {.dcp = "/first"}},
      {"the program's path is an argument too", {"--preview-dcp", "/d"}, {.dcp = "/d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(previewArguments(c.arguments), c.expected) << c.label;
}

TEST(PreviewArguments, AFoldersSizeIsItsRegularFilesWithoutFollowingLinks) {
  const morve::testing::TemporaryFolder folder("morve-preview-size");
  fs::create_directories(folder.path() / "DCP/sub");
  std::ofstream(folder.path() / "DCP/ASSETMAP.xml") << std::string(1000, 'x');
  std::ofstream(folder.path() / "DCP/sub/picture.mxf") << std::string(234, 'y');
  std::ofstream(folder.path() / "outside") << std::string(5000, 'z');
  fs::create_symlink(folder.path() / "outside", folder.path() / "DCP/link");
  // The 1000 and 234 bytes on two levels make 1234; following the link would add the 5000 bytes
  // outside and give 6234. A missing folder gives no size rather than zero.
  EXPECT_EQ(folderBytes((folder.path() / "DCP").string()), 1234);
  EXPECT_EQ(folderBytes((folder.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(folderBytes((folder.path() / "outside").string()), std::nullopt) << "a file is no folder";
}

// Without preview options the first appearance reads the drives twice (the
// window's search and the workspace's own listing); a locked workspace
// holds both back until its start-up inspection ends.
TEST(Launch, TheFirstAppearanceReadsTheDrivesWhenTheWorkspaceIsFree) {
  offscreenApplication();
  const ScriptedRunner runner;
  runner.write(Json::array({kMediaReply, kMediaReply}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  PreparationWindow window(workspace, stringsIn("en"), launchOptions({"Ambrel"}));
  window.show();
  // The count alone could be reached while the last reply is still on its way, so the workspace
  // must be idle as well before the candidates are looked at.
  ASSERT_TRUE(turnUntil([&] { return !workspace.requesting() && runner.requests().size() == 2; }));
  EXPECT_EQ(actionCounts(runner), (std::map<std::string, int>{{"media", 2}}));
  EXPECT_EQ(window.candidates().size(), 1u);
  window.hide();
  window.show();
  // Gives work queued by the second show the chance to run before the requests are counted again.
  QApplication::processEvents();
  EXPECT_EQ(runner.requests().size(), 2u) << "only the first appearance";
}

// "--preview-dcp" alone hands the folder to the runner and chooses no drive.
TEST(Launch, APreviewFolderAloneIsAddedThroughTheWorkspace) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  const Json folder = {{"reply",
                        {{"accepted", true},
                         {"items", {dcpItem(dcp.string())}},
                         {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}};
  // The replies stand in the order of the expected requests: the folder first, then the two
  // readings of the drives.
  runner.write(Json::array({folder, kMediaReply, kMediaReply}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  PreparationWindow window(workspace, stringsIn("en"),
                           launchOptions({"Ambrel", "--preview-dcp", dcp.string(), "--preview-media"}));
  window.show();
  ASSERT_TRUE(turnUntil([&] { return !workspace.locked() && runner.requests().size() == 3; }));
  EXPECT_EQ(actionCounts(runner), (std::map<std::string, int>{{"folder", 1}, {"media", 2}}));
  ASSERT_EQ(window.dcps().size(), 1u);
  EXPECT_EQ(window.dcps().front().path, dcp.string());
  EXPECT_TRUE(window.targetSerials().empty()) << "a last option without a value is ignored";
}

// The collision preview shows the folder as lying on the drive named, and
// never hands it to the runner: the drive is refused as a target with the
// sheet's warning, or not offered in the sheet; any other order changes
// nothing and does not fall back to adding the folder.
TEST(Launch, TheCollisionPreviewShowsTheFolderOnTheDriveAndTheDriveIsNoTarget) {
  offscreenApplication();
  const struct {
    const char* order;
    bool folderShown;
    bool warned;
    bool sheetOpen;
  } cases[] = {
      {"media-first", true, true, false},
      {"source-first-direct", true, true, false},
      {"source-first", true, false, true},
      {"another-order", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    std::ofstream(dcp / "ASSETMAP.xml") << std::string(4096, 'x');
    Json listed = kMediaReply;
    listed["reply"]["media"][0]["physicalID"]["mediaRegistryID"] = 1100;
    // Eight replies are more than any order here uses (four at most), so a surplus request has a
    // reply waiting and shows up in the count.
    runner.write(Json(8, listed));
    CanonicalWorkspace workspace(workspaceOptions(runner));
    const AlphaStrings strings = stringsIn("en");
    PreparationWindow window(workspace, strings,
                             launchOptions({"Ambrel", "--preview-collision", c.order, "--preview-dcp", dcp.string(),
                                            "--preview-media", "sdb"}));
    window.show();
    // Two readings belong to the launch itself, and an unknown order stays at two. The open sheet
    // adds one, which makes three for source-first; the orders that end in the warning take four.
    const std::size_t expected = c.warned ? 4 : 2 + (c.sheetOpen ? 1 : 0);
    // The count must be met exactly with nothing under way, so a request too many makes the wait
    // fail instead of passing unnoticed.
    ASSERT_TRUE(turnUntil([&] {
      return !workspace.requesting() && !workspace.preparationObservationInProgress() &&
             runner.requests().size() == expected;
    }));
    EXPECT_EQ(actionCounts(runner), (std::map<std::string, int>{{"media", static_cast<int>(expected)}}))
        << "no folder request";
    EXPECT_TRUE(window.targetSerials().empty());
    ASSERT_EQ(window.dcps().size(), c.folderShown ? 1u : 0u);
    if (c.folderShown) {
      EXPECT_EQ(window.dcps().front().path, dcp.string());
      // 4096 is the size of the one file written above; with no folder request made, it has to
      // come from the disk and not from a reply.
      EXPECT_EQ(window.dcps().front().bytes, 4096);
    }
    // Asks whether the line is hidden within the window, so the answer does not depend on the
    // window being on the screen.
    EXPECT_EQ(window.targetWarning()->isVisibleTo(&window), c.warned);
    if (c.warned) EXPECT_EQ(window.targetWarning()->text().toStdString(), strings.t("sourceOnMedia"));
    ASSERT_EQ(window.targetSheet() != nullptr, c.sheetOpen);
    if (c.sheetOpen) {
      // The search is by object name, and a missing box and a renamed one look alike here; the
      // next test clicks boxes of the same names and would fail if they changed.
      EXPECT_EQ(window.targetSheet()->findChild<QCheckBox*>(QString::fromStdString("tick-" + kTargetA)), nullptr)
          << "the folder's drive is not offered";
    }
  }
}

// A drive chosen before a folder on it was chosen is let go: erasing it
// would destroy the source.
TEST(Launch, AChosenDriveIsLetGoOnceAChosenFolderLiesOnIt) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  Json both = {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)};
  // Ties the folder to Stick B: the drive carries this number as its mediaRegistryID, and the
  // lookup below returns it for paths under the folder.
  const std::uint64_t stickB = 1200;
  both[0]["physicalID"]["mediaRegistryID"] = 1100;
  both[1]["physicalID"]["mediaRegistryID"] = stickB;
  const Json media = {{"reply", {{"accepted", true}, {"media", both}}}};
  const Json folder = {{"reply",
                        {{"accepted", true},
                         {"items", {dcpItem(dcp.string())}},
                         {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}};
  // Three readings of the drives, for the sheet and the choice made in it, come before the
  // folder's reply; the folder request is thus the fourth, with two more readings provided for
  // after it.
  runner.write(Json::array({media, media, media, folder, media, media}));
  CanonicalWorkspace::Options settings = workspaceOptions(runner);
  // Paths that begin with the folder's path lie on 1200 and all others on 1, which is neither
  // drive's number, so nothing else collides. The lambda holds dcp and stickB by reference; both
  // are declared before the workspace and so outlive it.
  settings.physicalRegistryIDs = [&](const std::string& path) {
    return std::optional<std::set<std::uint64_t>>(path.starts_with(dcp.string()) ? std::set<std::uint64_t>{stickB}
                                                                                  : std::set<std::uint64_t>{1});
  };
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = launchOptions({"Ambrel"});
  // Without the launch step, the requests counted below come from the sheet and the choice alone.
  options.launchOnAppear = false;
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  window.openTargetSheet();
  ASSERT_TRUE(turnUntil([&] { return idle() && window.candidates().size() == 2 && window.targetSheet() != nullptr; }));
  // This pointer is good only until the add button's click closes the sheet; afterwards the window
  // gives null.
  TargetMediaSheet* sheet = window.targetSheet();
  sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + kTargetA))->click();
  sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + kTargetB))->click();
  // The button may not be enabled at once, and Qt ignores a click on a disabled button, so
  // clicking early would choose nothing.
  ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
  sheet->addButton()->click();
  ASSERT_TRUE(turnUntil([&] { return idle() && runner.requests().size() == 3 && window.targetSheet() == nullptr; }));
  // Both drives have to be chosen first, in the order of their ticks; without Stick B among them
  // the later check would prove nothing.
  ASSERT_EQ(window.targetSerials(), (std::vector<std::string>{kTargetA, kTargetB}));

  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] { return idle() && !workspace.locked() && window.dcps().size() == 1; }));
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA}) << "stick B holds the folder";
  // The workspace's published order is checked beside the window's list, because a drive gone from
  // the window alone would still be a target in the workspace.
  EXPECT_EQ(publishedState(workspace)["orderedTargets"], Json(std::vector<std::string>{kTargetA}));
}

}  // namespace
}  // namespace morve::app::window

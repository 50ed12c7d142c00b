// The start button's readiness beyond the selection itself: nothing starts
// while the drives are being observed for a preparation, nor onto a drive
// the runner names a source.
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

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

// Runs a window and its workspace against a scripted runner and checks when ready() turns true or
// false and what the panel says meanwhile. Each test writes the runner's replies before it builds
// the workspace, listed in the order its own calls ask for them, so adding or moving a
// refreshMedia or addFolders call means changing the script too. Answers arrive through the event
// loop, so the tests wait with turnUntil until the workspace is idle and the expected rows are
// there, and judge readiness only then.
TEST(Readiness, NothingStartsWhileTheDrivesAreObservedNorOntoADriveThatIsASource) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  const Json both = {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)};
  // One reply each for the first refreshMedia, addFolders and the second refreshMedia. The last
  // one lists the same two drives again and adds only kTargetA's serial as a source, so nothing
  // else about the drives differs when readiness is judged at the end.
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", both}}}},
      {{"reply",
        {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
      {{"reply", {{"accepted", true}, {"media", both}, {"sourcePhysicalSerials", {kTargetA}}}}},
  }));
  CanonicalWorkspace::Options settings = testing::runnerWorkspace(runner);
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  window.refreshMedia();
  window.addFolders({dcp.string()});
  // Both halves are needed: a folder selection can still be pending while no request is running,
  // and a wait on requesting() alone could then end too early.
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  ASSERT_TRUE(turnUntil([&] { return idle() && window.dcps().size() == 1 && window.candidates().size() == 2; }));
  window.setTargetChosen(kTargetA, true);
  // Readiness is reached first, so that each false below comes from the observation or the source
  // mark and not from an incomplete selection.
  ASSERT_TRUE(turnUntil([&] { return window.ready(); }));

  // The token stands for this one observation and is handed back to end it. The event loop is not
  // turned between these steps, so ready() has to follow the workspace's state at once.
  const std::optional<Uuid> token = workspace.beginPreparationObservation();
  ASSERT_TRUE(token);
  EXPECT_FALSE(window.ready()) << "the drives are being observed";
  workspace.finishPreparationObservation(*token);
  EXPECT_TRUE(window.ready());

  window.refreshMedia();
  // Waiting for the serial itself shows that the third reply was taken in; being idle alone would
  // not tell it from the state before.
  ASSERT_TRUE(turnUntil([&] { return idle() && workspace.sourceSerials().contains(kTargetA); }));
  // The choice is kept, not dropped, when its drive becomes a source, so the refusal below cannot
  // come from an empty target list.
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA});
  EXPECT_FALSE(window.ready()) << "the chosen drive is now a source";
}

// A chosen selection that cannot start says why in the panel, in the
// window's language, never that a drive is still to be chosen: two DCP
// folders (a MORV writes one), a drive too small for the DCP.
TEST(Readiness, ASelectionThatCannotStartSaysWhyInThePanel) {
  offscreenApplication();
  struct Case {
    const char* name;
    int folders;
    // The DCP's picture, larger than the 4 GB drive for the second case.
    std::int64_t pictureBytes;
    const char* key;
  };
  // Each case leaves one obstacle. Two folders with pictures of 1,000,000 bytes fit the drive
  // easily, so only their number stands in the way; the single folder of 5,000,000,000 bytes fails
  // on size alone.
  const Case cases[] = {
      {"two DCP folders", 2, 1000000, "morvOneDcpDetail"},
      {"a drive too small", 1, 5000000000, "insufficientCapacity"},
  };
  for (const char* language : {"en", "ja"}) {
    // Runner, workspace and window are built anew for each of the four pairs of language and case,
    // so no selection or reply carries over.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(language) + ": " + c.name);
      const AlphaStrings strings = stringsIn(language);
      const ScriptedRunner runner;
      Json items = Json::array();
      Json rows = Json::array();
      std::vector<std::string> paths;
      // Counting from 1 gives FEATURE_1 with dcp-1 and FEATURE_2 with dcp-2. Folder, id and name
      // all differ, so the two items stand as separate packages.
      for (int n = 1; n <= c.folders; ++n) {
        const fs::path dcp = fs::path(runner.storage()) / ("FEATURE_" + std::to_string(n));
        fs::create_directories(dcp);
        Json item = dcpItem(dcp.string());
        item["id"] = "dcp-" + std::to_string(n);
        item["name"] = dcp.filename().string();
        // The index relies on dcpItem placing the picture third among its capacity entries; a
        // change of that order there has to be followed here.
        item["capacityEntries"][2]["size_bytes"] = c.pictureBytes;
        // The total is kept in step with the changed entry: 2,000,000 bytes for the first case and
        // 5,001,000,000 for the second.
        item["bytes"] = 1000000 + c.pictureBytes;
        items.push_back(item);
        rows.push_back({{"id", item["id"]}, {"name", item["name"]}});
        paths.push_back(dcp.string());
      }
      const Json stick = drive("sdb", "Stick A", kTargetA);
      runner.write(Json::array({
          {{"reply", {{"accepted", true}, {"media", {stick}}}}},
          {{"reply", {{"accepted", true}, {"items", items}, {"rows", rows}}}},
      }));
      CanonicalWorkspace workspace(testing::runnerWorkspace(runner));
      PreparationWindow window(workspace, strings, testing::quietWindow());
      window.show();
      window.refreshMedia();
      window.addFolders(paths);
      ASSERT_TRUE(turnUntil([&] {
        return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0 &&
               window.dcps().size() == static_cast<std::size_t>(c.folders) && window.candidates().size() == 1;
      }));
      window.setTargetChosen(kTargetA, true);
      ASSERT_TRUE(turnUntil([&] { return window.targetSerials().size() == 1 && !workspace.requesting(); }));
      EXPECT_TRUE(turnUntil([&] { return window.ovenDetail()->text().toStdString() == strings.t(c.key); }))
          << window.ovenDetail()->text().toStdString();
      EXPECT_FALSE(window.ready());
      EXPECT_FALSE(window.startButton()->isEnabled());
      // Holds the two texts apart in each language: if the reason and the request to choose a
      // drive read the same, the comparison above would pass without showing which one was meant.
      EXPECT_NE(window.ovenDetail()->text().toStdString(), strings.t("selectMediaDetail"));
    }
  }
}

// A source whose volume went is no source to start from; a folder chosen
// again is told anew and its identity holds. A folder the runner has not
// observed, or on a drive the window cannot tell, is no source either.
TEST(Readiness, TheSourcesIdentityIsToldAgainWhenTheSourcesChange) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  // Builds a whole reply around one folder. The name stays FEATURE_FTR while the id changes, so
  // the id tells which choice the window holds. The mount point is the runner's storage, the same
  // path that is unmounted below.
  const auto chosen = [&](const std::string& id) {
    const fs::path folder = dcp / id;
    fs::create_directories(folder);
    Json item = dcpItem(folder.string());
    item["id"] = id;
    item["sourceLocation"]["selection"] = {{"mount_point", runner.storage()}};
    return Json{{"reply",
                 {{"accepted", true},
                  {"media", {drive("sdb", "Stick A", kTargetA)}},
                  {"items", {item}},
                  {"rows", {{{"id", id}, {"name", "FEATURE_FTR"}}}}}}};
  };
  // Without its sourceLocation the item is a folder the runner has not observed.
  Json unobserved = chosen("dcp-3");
  unobserved["reply"]["items"][0].erase("sourceLocation");
  // The first reply carries both the drive and dcp-1, so refreshMedia alone fills the window; the
  // other two answer the addFolders calls.
  runner.write(Json::array({chosen("dcp-1"), chosen("dcp-2"), unobserved}));
  bool driveKnown = true;
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  // The flag is captured by reference, so flipping it later changes the answer of a workspace
  // already built. It is declared before the workspace and so outlives it.
  settings.physicalRegistryIDs = [&driveKnown](const std::string&) {
    return driveKnown ? std::optional<std::set<std::uint64_t>>({1}) : std::nullopt;
  };
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle() && window.dcps().size() == 1 && window.candidates().size() == 1; }));
  window.setTargetChosen(kTargetA, true);
  ASSERT_TRUE(turnUntil([&] { return window.ready(); }));

  // No reply is involved here: the notice alone, naming dcp-1's mount point, takes the readiness
  // away.
  workspace.sourceVolumeDidUnmount(runner.storage());
  QApplication::processEvents();
  EXPECT_FALSE(window.ready()) << "the source's volume went";
  window.addFolders({(dcp / "dcp-2").string()});
  // The new id in front shows that the second reply replaced dcp-1; a count of one would hold
  // before and after.
  ASSERT_TRUE(turnUntil([&] { return idle() && !workspace.locked() && window.dcps().front().id == "dcp-2"; }));
  EXPECT_TRUE(turnUntil([&] { return window.ready(); })) << "chosen again, the source holds";

  driveKnown = false;
  window.addFolders({(dcp / "dcp-3").string()});
  ASSERT_TRUE(turnUntil([&] { return idle() && !workspace.locked() && window.dcps().front().id == "dcp-3"; }));
  // A false cannot be waited for, as it may hold already; turning the events once gives the window
  // its chance to become ready wrongly.
  QApplication::processEvents();
  EXPECT_FALSE(window.ready()) << "a folder the runner has not observed";
}

// The runner observes a chosen folder later, under the same row: its new
// classification tells the window to judge the source's identity again.
TEST(Readiness, ANewClassificationOfTheSameSourceIsJudgedAgain) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  // Both replies keep the id, name, folder and drive. Only the location and the digest differ, so
  // the row itself gives no sign of a change.
  const auto answer = [&](bool observed, const std::string& digest) {
    Json item = dcpItem(dcp.string());
    if (!observed) item.erase("sourceLocation");
    item["sourceClassification"]["digest"] = digest;
    return Json{{"reply",
                 {{"accepted", true},
                  {"media", {drive("sdb", "Stick A", kTargetA)}},
                  {"items", {item}},
                  {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}};
  };
  runner.write(Json::array({answer(false, "first"), answer(true, "second")}));
  CanonicalWorkspace::Options settings = testing::runnerWorkspace(runner);
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle() && window.dcps().size() == 1 && window.candidates().size() == 1; }));
  window.setTargetChosen(kTargetA, true);
  QApplication::processEvents();
  EXPECT_FALSE(window.ready()) << "the folder is not observed yet";
  window.refreshMedia();
  // The workspace may look idle before the second refresh is sent, so the count of requests is
  // part of the wait.
  ASSERT_TRUE(turnUntil([&] { return idle() && runner.requests().size() == 2; }));
  EXPECT_TRUE(turnUntil([&] { return window.ready(); })) << "observed now, under the same row";
}

}  // namespace
}  // namespace morve::app::window

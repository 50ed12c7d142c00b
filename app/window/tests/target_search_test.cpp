// The target drives as the window keeps them: a drive that holds a chosen
// folder is no target, even when the runner did not name it a source; the
// screen's first appearance, the searches and the additions are timed in the
// system log; with a target chosen the drives are read again now and then,
// one search at a time.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/target_media_sheet.h"
#include "app/window/tests/window_fixture.h"
#include "platform/log.h"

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

QCheckBox* tick(const TargetMediaSheet* sheet, const std::string& serial) {
  return sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + serial));
}

// The end lines of the timing spans, counted by "operation result".
std::map<std::string, int> spanEnds(const LogCapture& log) {
  std::map<std::string, int> ends;
  for (const std::string& line : log.messages()) {
    if (!line.starts_with("end op=")) continue;
    const std::string operation = line.substr(7, line.find(' ', 7) - 7);
    const std::size_t at = line.find(" result=") + 8;
    ends[operation + " " + line.substr(at, line.find(' ', at) - at)] += 1;
  }
  return ends;
}

TEST(TargetSearch, ADriveHoldingAChosenFolderIsNeitherOfferedNorAdded) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  Json both = {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)};
  const std::uint64_t stickB = 1200;
  both[0]["physicalID"]["mediaRegistryID"] = 1100;
  both[1]["physicalID"]["mediaRegistryID"] = stickB;
  const Json media = {{"reply", {{"accepted", true}, {"media", both}}}};
  const Json folder = {{"reply",
                        {{"accepted", true},
                         {"items", {dcpItem(dcp.string())}},
                         {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}};
  runner.write(Json::array({media, folder, media, media, media, media, media, {{"holdUntil", runner.gate("search")}}, media}));
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  settings.requireStartupAdmission = [] {};
  settings.prepareOperationAdmission = [] {};
  // The folder lies on stick B; the system and the work storage on disk 1.
  settings.physicalRegistryIDs = [&](const std::string& path) {
    return std::optional<std::set<std::uint64_t>>(path.starts_with(dcp.string()) ? std::set<std::uint64_t>{stickB}
                                                                                  : std::set<std::uint64_t>{1});
  };
  CanonicalWorkspace workspace(settings);
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = testing::quietWindow();
  setLogDebug(true);
  const LogCapture log;
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.hide();
  window.show();
  const auto idle = [&] { return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0; };

  // Stick B is ticked before the folder on it is chosen: its addition is refused.
  window.openTargetSheet();
  ASSERT_TRUE(turnUntil([&] { return idle() && window.candidates().size() == 2 && window.targetSheet() != nullptr; }));
  TargetMediaSheet* sheet = window.targetSheet();
  // The 5-second search, fired by hand, reads nothing while no target is chosen.
  EXPECT_EQ(window.mediaSearchTimer()->interval(), 5000);
  window.searchMediaAgain();
  QApplication::processEvents();
  EXPECT_EQ(runner.requests().size(), 1u);
  tick(sheet, kTargetB)->click();
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] { return idle() && window.dcps().size() == 1; }));
  ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
  sheet->addButton()->click();
  ASSERT_TRUE(turnUntil([&] {
    return idle() && runner.requests().size() == 4 && window.targetSheet() == sheet && sheet->warningLine()->isVisible();
  }))
      << "the drive holding the folder is refused";
  EXPECT_EQ(sheet->warningLine()->text().toStdString(), strings.t("sourceOnMedia"));
  EXPECT_TRUE(window.targetSerials().empty());
  sheet->closeButton()->click();
  ASSERT_TRUE(turnUntil([&] { return window.targetSheet() == nullptr; }));

  // Opened again, the sheet no longer offers it; stick A is added.
  window.openTargetSheet();
  ASSERT_TRUE(turnUntil([&] { return idle() && runner.requests().size() == 5 && window.targetSheet() != nullptr; }));
  sheet = window.targetSheet();
  EXPECT_EQ(tick(sheet, kTargetB), nullptr) << "the folder's drive is not offered";
  ASSERT_NE(tick(sheet, kTargetA), nullptr);
  tick(sheet, kTargetA)->click();
  ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
  sheet->addButton()->click();
  ASSERT_TRUE(turnUntil([&] { return idle() && runner.requests().size() == 7 && window.targetSheet() == nullptr; }));
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA});

  // With a target chosen the tick reads the drives again; a tick while that
  // search is on its way adds none.
  window.searchMediaAgain();
  ASSERT_TRUE(turnUntil([&] { return workspace.requesting(); })) << "a target is chosen: the drives are read again";
  window.searchMediaAgain();
  QApplication::processEvents();
  runner.release("search");
  ASSERT_TRUE(turnUntil([&] { return idle() && runner.requests().size() == 8; }));
  QApplication::processEvents();
  EXPECT_FALSE(workspace.requesting()) << "nothing follows the search";
  EXPECT_EQ(runner.requests().size(), 8u) << "the second tick met the first search on its way";
  EXPECT_EQ(runner.requests().back()["action"], "media");
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA}) << "the target is still there";

  const std::map<std::string, int> ends = spanEnds(log);
  setLogDebug(false);
  // The chosen folder's selection is the workspace's own span.
  EXPECT_EQ(ends, (std::map<std::string, int>{{"viewStartup completed", 1},
                                               {"sourceSelection completed", 1},
                                               {"diskEnumeration completed", 5},
                                               {"targetAddition completed", 1},
                                               {"targetAddition failed", 1}}));
}

// The drives are read once more when the start-up inspection of the
// service ends and leaves the workspace free, by the window and by the
// workspace itself.
TEST(TargetSearch, TheDrivesAreReadAgainWhenTheStartupInspectionEnds) {
  offscreenApplication();
  const ScriptedRunner runner;
  const Json media = {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}};
  runner.write(Json::array({media, media}));
  std::promise<void> inspected;
  std::shared_future<void> answer = inspected.get_future().share();
  CanonicalWorkspace::Options settings;
  settings.storage = runner.storage();
  settings.runner = runner.command();
  settings.pipeTimeouts = app::testing::quickTimeouts();
  settings.inspectStartup = [answer](std::stop_token) {
    answer.wait();
    return Json{{"may_enter_existing_admission", true}};
  };
  CanonicalWorkspace workspace(settings);
  PreparationWindow::Options options = testing::quietWindow();
  PreparationWindow window(workspace, stringsIn("en"), options);
  window.show();
  workspace.inspectServiceOnStartup();
  ASSERT_TRUE(turnUntil([&] { return workspace.startupInspectionInProgress(); }));
  QApplication::processEvents();
  EXPECT_TRUE(runner.requests().empty());
  inspected.set_value();
  ASSERT_TRUE(turnUntil([&] {
    return !workspace.requesting() && window.candidates().size() == 1 && runner.requests().size() == 2;
  }));
  // The window's search, then the workspace's own listing.
  EXPECT_EQ(runner.requests()[0]["action"], "media");
  EXPECT_EQ(runner.requests()[1]["action"], "media");
}

}  // namespace
}  // namespace morve::app::window

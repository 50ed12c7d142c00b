// The window's gestures reach the preparation runner only through the
// workspace's operations: each request line the scripted runner receives
// carries the workspace's own envelope and follows the workspace's rules
// (a folder chosen twice in one go is sent once, a batch of folders holds
// the selection until it is through), and a gesture made while another
// request is in flight is sent after it, never lost.
#include <QApplication>
#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "platform/uuid.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using app::testing::kTargetA;
using app::testing::kTargetB;
using app::testing::ScriptedRunner;
using testing::drive;
using testing::offscreenApplication;
using testing::turnUntil;

bool idle(const CanonicalWorkspace& workspace) {
  return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0;
}

QPushButton* removeButton(const PreparationWindow& window, const std::string& accessibleName) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->accessibleName().toStdString() == accessibleName) return button;
  }
  return nullptr;
}

TEST(WindowRequests, EveryGestureIsSentByTheWorkspaceInItsOrder) {
  offscreenApplication();
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  const Json media = Json::array({drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)});
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", media}}}},
      {{"holdUntil", runner.gate("folder")}},
      {{"reply", {{"accepted", true}, {"items", {testing::dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}}}}}}},
      // A listing whose reply lists nothing leaves the window's drives as they were.
      {{"reply", {{"accepted", true}}}},
      {{"reply", {{"accepted", true}, {"items", Json::array()}, {"rows", Json::array()}}}},
  }));
  CanonicalWorkspace workspace(testing::startingWorkspace(runner));
  const AlphaStrings strings = testing::stringsIn("en");
  PreparationWindow window(workspace, strings, testing::quietWindow());
  window.show();

  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 2; }));

  // The same folder twice in one choice, and the drives asked for again
  // while the folder is on its way.
  window.addFolders({dcp.string(), dcp.string()});
  ASSERT_TRUE(turnUntil([&] { return workspace.requesting(); }));
  EXPECT_EQ(workspace.sources().pendingFolderSelections(), 1);
  EXPECT_TRUE(workspace.locked()) << "the folder batch holds the selection";
  window.refreshMedia();
  runner.release("folder");
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1 && runner.requests().size() == 3; }));
  EXPECT_EQ(window.candidates().size(), 2u);

  QPushButton* remove = removeButton(window, strings.format("removeDCPAccessibility", {std::string("FEATURE_FTR")}));
  ASSERT_NE(remove, nullptr);
  remove->click();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().empty(); }));

  const std::vector<Json> sent = runner.requests();
  ASSERT_EQ(sent.size(), 4u);
  struct Expected {
    std::string action;
    std::string member;
    Json value;
  };
  const std::vector<Expected> expected{
      {"media", "", nullptr}, {"folder", "path", dcp.string()}, {"media", "", nullptr}, {"exclude", "sourceId", "dcp-1"}};
  for (std::size_t at = 0; at < expected.size(); ++at) {
    SCOPED_TRACE(at);
    const Json& request = sent[at];
    EXPECT_EQ(request["action"], expected[at].action);
    if (!expected[at].member.empty()) EXPECT_EQ(request[expected[at].member], expected[at].value);
    // The workspace's envelope on every line.
    ASSERT_TRUE(request["requestId"].is_string());
    EXPECT_TRUE(Uuid::parse(request["requestId"].get<std::string>())) << request;
    EXPECT_TRUE(request["selectionGeneration"].is_number_integer()) << request;
    EXPECT_TRUE(request["selectionIdentity"].is_string()) << request;
  }
  EXPECT_NE(sent[0]["requestId"], sent[2]["requestId"]);
}

}  // namespace
}  // namespace morve::app::window

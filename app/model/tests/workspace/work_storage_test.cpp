// The choice of another work folder: the chooser and its title, the runner
// link closed before the switch, the next runner's session below the new
// folder, the choice kept for the next runs, and no chooser while work is
// selected or under way.
#include "app/model/canonical_workspace.h"
#include "app/model/testing/published_state.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/testing/temporary_folder.h"
#include "strings/localization.h"

namespace morve::app {
namespace {

using namespace testing;

// What the chooser was asked and what the workspace kept.
struct Choices {
  // Left empty, it makes the chooser report a cancelled choice. It is read at the moment the
  // chooser runs, so a test can change it after the workspace has been built.
  std::optional<std::string> answer;
  // One entry per opened chooser, so an empty list proves that none was shown.
  std::vector<std::string> titles;
  std::vector<std::string> stored;
  // Gains an entry whenever the workspace asks for a runner command, so its size also counts the
  // runner starts.
  std::vector<std::string> sessions;
};

// Wires the scripted runner and the recorder into the workspace's options. The callbacks hold
// `choices` by shared pointer, so the record stays alive as long as the workspace or the test
// still uses it.
CanonicalWorkspace::Options options(const ScriptedRunner& runner, const std::shared_ptr<Choices>& choices) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  const RunnerCommandFactory scripted = runner.command();
  // The session path is noted before the scripted factory gets it unchanged, which lets a test see
  // the folder without altering how the runner starts.
  result.runner = [scripted, choices](const std::string& session) {
    choices->sessions.push_back(session);
    return scripted(session);
  };
  result.pipeTimeouts = quickTimeouts();
  result.chooseDirectory = [choices](const std::string& title) {
    choices->titles.push_back(title);
    return choices->answer;
  };
  result.storeStorage = [choices](const std::string& folder) { choices->stored.push_back(folder); };
  return result;
}

bool idle(const CanonicalWorkspace& workspace) { return !workspace.requesting(); }

// Holds only for a direct child: "/tmp/x/session" is below "/tmp/x", but "/tmp/x/y/session" is
// not. The paths are compared as text elements, so a trailing slash on `folder` would make the
// comparison fail.
bool below(const std::string& session, const std::filesystem::path& folder) {
  return std::filesystem::path(session).parent_path() == folder;
}

const Json kMediaReply = {{"reply", {{"accepted", true}, {"media", Json::array()}}}};

TEST(WorkStorage, WithoutARunnerLinkTheFolderChangesAtOnceAndIsKept) {
  const ScriptedRunner runner(Json::array({kMediaReply}));
  const morve::testing::TemporaryFolder chosen("morve-work-storage");
  auto choices = std::make_shared<Choices>();
  CanonicalWorkspace workspace(options(runner, choices));
  ASSERT_TRUE(workspace.storageChoosable());

  // A cancelled chooser changes nothing.
  workspace.chooseStorage();
  // Comparing the whole list checks the localized title and also that the chooser was opened
  // exactly once.
  EXPECT_EQ(choices->titles, std::vector<std::string>{AlphaStrings().t("chooseWorkStorage")});
  EXPECT_EQ(workspace.storage(), runner.storage());
  EXPECT_TRUE(choices->stored.empty());

  // The same workspace now sees an accepted choice, because its callback reads this shared record
  // anew.
  choices->answer = chosen.path().string();
  workspace.chooseStorage();
  EXPECT_EQ(workspace.storage(), chosen.path().string());
  EXPECT_EQ(choices->stored, std::vector<std::string>{chosen.path().string()});
  EXPECT_TRUE(runner.requests().empty()) << "no runner was started for the choice";

  workspace.refreshMedia();
  // Both conditions are needed: the request must have reached the runner, and its reply must have
  // been handled before the session is examined.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 1; }));
  ASSERT_EQ(choices->sessions.size(), 1u);
  EXPECT_TRUE(below(choices->sessions[0], chosen.path())) << choices->sessions[0];
}

TEST(WorkStorage, ARunnerLinkIsClosedAndTheNextRunnerStartsBelowTheNewFolder) {
  // Each runner follows the script from its start: the first answers
  // "media" and "close", the second "media".
  const ScriptedRunner runner(Json::array({kMediaReply, {{"reply", {{"accepted", true}}}}}));
  const morve::testing::TemporaryFolder chosen("morve-work-storage");
  auto choices = std::make_shared<Choices>();
  choices->answer = chosen.path().string();
  CanonicalWorkspace workspace(options(runner, choices));
  workspace.refreshMedia();
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 1; }));
  // Without a live link here the test would only repeat the case above, where the folder changes
  // at once.
  ASSERT_TRUE(workspace.pipe());

  workspace.chooseStorage();
  // The old runner has to answer "close" first, so the new folder is awaited through the event
  // loop and not expected right after the call.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && workspace.storage() == chosen.path().string(); }));
  EXPECT_FALSE(workspace.pipe()) << "the old link is dropped";
  EXPECT_TRUE(morve::app::testing::errorDiagnostics(workspace).empty());
  EXPECT_EQ(choices->stored, std::vector<std::string>{chosen.path().string()});

  workspace.refreshMedia();
  // Three requests in total: "media" and "close" to the first runner, "media" to the second.
  ASSERT_TRUE(waitUntil([&] { return idle(workspace) && runner.requests().size() == 3; }));
  std::vector<std::string> actions;
  for (const Json& request : runner.requests()) actions.push_back(request["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"media", "close", "media"}));
  ASSERT_EQ(choices->sessions.size(), 2u);
  EXPECT_TRUE(below(choices->sessions[0], runner.storage())) << choices->sessions[0];
  EXPECT_TRUE(below(choices->sessions[1], chosen.path())) << choices->sessions[1];
}

TEST(WorkStorage, NoChooserWhileARequestIsInFlightOrWithoutAChooser) {
  const ScriptedRunner runner;
  // The gate holds back the reply, so the request stays in flight for as long as the checks below
  // need.
  runner.write(Json::array({{{"holdUntil", runner.gate("go")}}, kMediaReply}));
  const morve::testing::TemporaryFolder chosen("morve-work-storage");
  auto choices = std::make_shared<Choices>();
  choices->answer = chosen.path().string();
  CanonicalWorkspace workspace(options(runner, choices));
  workspace.refreshMedia();
  // The event loop has not turned yet; the request counts as under way as soon as `refreshMedia`
  // returns.
  ASSERT_TRUE(workspace.requesting());
  EXPECT_FALSE(workspace.storageChoosable());
  workspace.chooseStorage();
  EXPECT_TRUE(choices->titles.empty());
  EXPECT_EQ(workspace.storage(), runner.storage());
  // The held request is let through and finished before the second workspace is built on the same
  // runner.
  runner.release("go");
  ASSERT_TRUE(waitUntil([&] { return idle(workspace); }));

  auto withoutChooser = options(runner, choices);
  // An empty function stands for a host without a chooser. Calling it would throw
  // `std::bad_function_call`, so `chooseStorage` has to return before it gets that far.
  withoutChooser.chooseDirectory = nullptr;
  CanonicalWorkspace fixed(withoutChooser);
  EXPECT_FALSE(fixed.storageChoosable());
  fixed.chooseStorage();
  EXPECT_EQ(fixed.storage(), runner.storage());
}

}  // namespace
}  // namespace morve::app

// The workspace sends one runner request at a time: a gesture made while
// one is in flight waits in the workspace, in order, and goes out once the
// request has ended; and the main screen's clock tick polls the runner and
// tells the views each time.
#include "app/model/canonical_workspace.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/log.h"

namespace morve::app {
namespace {

using namespace testing;

CanonicalWorkspace::Options options(const ScriptedRunner& runner) {
  CanonicalWorkspace::Options result;
  result.storage = runner.storage();
  result.runner = runner.command();
  result.pipeTimeouts = quickTimeouts();
  result.recheckReplySeconds = 60;
  return result;
}

std::vector<std::string> actions(const ScriptedRunner& runner) {
  std::vector<std::string> result;
  for (const Json& request : runner.requests()) result.push_back(request["action"]);
  return result;
}

TEST(HeldGestures, WaitForTheRequestInFlightAndGoInTheOrderMade) {
  LogCapture log;
  const ScriptedRunner runner;
  const Json listed = Json::array({{{"wholeDisk", "sdb"}}});
  runner.write(Json::array({
      {{"holdUntil", runner.gate("first")}},
      {{"reply", {{"accepted", true}, {"media", Json::array()}}}},
      {{"reply", {{"accepted", true}, {"items", Json::array()}, {"rows", Json::array()}}}},
      {{"reply", {{"accepted", true}, {"media", listed}}}},
  }));
  CanonicalWorkspace workspace(options(runner));
  workspace.refreshMedia();
  ASSERT_TRUE(workspace.requesting());

  workspace.exclude("dcp-1");
  EXPECT_TRUE(workspace.gesturesQueued());
  EXPECT_FALSE(workspace.mediaListingQueued()) << "an exclusion lists no media";
  std::optional<Json> seen;
  workspace.listMedia([&](const Json* media) { seen = media != nullptr ? *media : Json(); });
  EXPECT_TRUE(workspace.mediaListingQueued());

  runner.release("first");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.gesturesQueued() && seen.has_value(); }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"media", "exclude", "media"}));
  EXPECT_EQ(*seen, listed) << "the held listing answers with its own reply";
  EXPECT_FALSE(workspace.mediaListingQueued());
}

TEST(HeldGestures, TheClockTickPollsTheRunningJobAndTellsTheViewsEachTime) {
  LogCapture log;
  const ScriptedRunner runner;
  const Json scope = operationScope({kTargetA, kTargetB});
  const Json copying{{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Copying"}}}};
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"holdUntil", runner.gate("status")}},
      {{"reply", copying}},
  }));
  CanonicalWorkspace workspace(options(runner));
  int ticks = 0;
  QObject::connect(&workspace, &CanonicalWorkspace::ticked, [&] { ++ticks; });
  workspace.setExecution(JobExecution::parallel);
  workspace.setOrderedTargets({kTargetA, kTargetB});
  workspace.observeSelectionIdentity("selection-1");
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && workspace.busy(); }));

  workspace.tick();
  EXPECT_EQ(ticks, 1);
  ASSERT_TRUE(workspace.requesting()) << "the tick asked for the job's status";
  // A tick while the status is in flight sends nothing more, but still
  // tells the views.
  workspace.tick();
  EXPECT_EQ(ticks, 2);
  runner.release("status");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && workspace.phase() == "Copying"; }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "status"}));
}

}  // namespace
}  // namespace morve::app

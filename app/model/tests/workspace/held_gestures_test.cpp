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
  std::optional<std::vector<std::string>> seen;
  workspace.listMedia([&](const std::vector<RunnerMessages::MediaEntry>* media) {
    seen.emplace();
    if (media != nullptr) {
      for (const RunnerMessages::MediaEntry& disk : *media) seen->push_back(disk.wholeDisk);
    }
  });
  EXPECT_TRUE(workspace.mediaListingQueued());

  runner.release("first");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.gesturesQueued() && seen.has_value(); }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"media", "exclude", "media"}));
  EXPECT_EQ(*seen, (std::vector<std::string>{"sdb"})) << "the held listing answers with its own reply";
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
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && runner_phase::text(workspace.phase()) == "Copying"; }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "status"}));
}

// The runner of a MORV asking its erase question, as each status poll
// tells it.
Json asking(const Json& scope, const Json& binding) {
  return {{"accepted", true},
          {"operationScope", scope},
          {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}};
}

Json ended(const Json& scope, const std::string& result) {
  return {{"accepted", true},
          {"operationScope", scope},
          {"live", {{"phase", result == "COMPLETE" ? "Complete" : "Cancelled"}}},
          {"result", {{"result", result}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}};
}

// Starts the job and turns the first status poll, which brings the erase
// question; then the next poll is sent and held in flight by the runner.
void askedWhileTheNextPollIsInFlight(CanonicalWorkspace& workspace) {
  workspace.commitStart();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && workspace.busy(); }));
  workspace.poll();
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && workspace.destructiveConfirmation().has_value(); }));
  workspace.poll();
  ASSERT_TRUE(workspace.requesting()) << "the status poll is in flight";
}

// The window closes the erase sheet once it is answered and asks no more:
// an answer given while the one-second status poll is in flight, and the
// Stop pressed after it, go out once the poll has ended, in that order.
TEST(HeldGestures, TheEraseAnswerGivenWhileTheStatusPollIsInFlightGoesOutAfterIt) {
  LogCapture log;
  const ScriptedRunner runner;
  const Json binding = confirmationBinding({kTargetA});
  const Json scope = operationScope({kTargetA}, "Serial");
  const Json formatting{{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Formatting"}}}};
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"reply", asking(scope, binding)}},
      {{"holdUntil", runner.gate("poll")}},
      {{"reply", asking(scope, binding)}},
      {{"reply", formatting}},
      {{"reply", formatting}},
  }));
  CanonicalWorkspace workspace(options(runner));
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  askedWhileTheNextPollIsInFlight(workspace);

  workspace.decideDestructiveConfirmation(true);
  EXPECT_TRUE(workspace.confirmationSubmitting()) << "the answer is on its way while it waits";
  workspace.cancel();
  runner.release("poll");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.gesturesQueued(); }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"start", "status", "status", "confirmation", "cancel"}));
  ASSERT_EQ(runner.requests().size(), 5u);
  EXPECT_EQ(runner.requests()[3]["reply"]["decision"], "CONFIRM");
  EXPECT_EQ(runner.requests()[3]["reply"]["requestDigest"], confirmationRequest(binding)["requestDigest"]);
  EXPECT_FALSE(workspace.confirmationSubmitting());
}

// The sequence of the hang, over and over in one workspace: each job's
// erase question answered (yes, then no, in turn) while a status poll is
// held in flight; every answer reaches the runner and every job ends.
TEST(HeldGestures, EveryEraseAnswerReachesTheRunnerRoundAfterRound) {
  LogCapture log;
  constexpr int kRounds = 12;
  const ScriptedRunner runner;
  const Json scope = operationScope({kTargetA}, "Serial");
  Json script = Json::array();
  std::vector<Json> bindings;
  for (int round = 0; round < kRounds; ++round) {
    Json binding = confirmationBinding({kTargetA});
    binding["requestId"] = "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F9" + std::to_string(10 + round);
    bindings.push_back(binding);
    script.push_back({{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}});
    script.push_back({{"reply", asking(scope, binding)}});
    script.push_back({{"holdUntil", runner.gate("poll-" + std::to_string(round))}});
    script.push_back({{"reply", asking(scope, binding)}});
    script.push_back({{"reply", ended(scope, round % 2 == 0 ? "COMPLETE" : "CANCELLED")}});
  }
  runner.write(script);
  CanonicalWorkspace workspace(options(runner));
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool confirm = round % 2 == 0;
    askedWhileTheNextPollIsInFlight(workspace);
    if (HasFatalFailure()) return;
    workspace.decideDestructiveConfirmation(confirm);
    runner.release("poll-" + std::to_string(round));
    ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.gesturesQueued(); }));
    const std::vector<Json> sent = runner.requests();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(4 * (round + 1)));
    EXPECT_EQ(sent.back()["action"], "confirmation");
    EXPECT_EQ(sent.back()["reply"]["decision"] == "CONFIRM", confirm) << sent.back();
    EXPECT_EQ(sent.back()["reply"]["requestDigest"], confirmationRequest(bindings[round])["requestDigest"]);
    ASSERT_FALSE(workspace.busy()) << "the job ended on its answer";
  }
}

// A start pressed while another request is in flight (here a media
// listing) is held, not refused as a locked workspace.
TEST(HeldGestures, AStartMadeWhileARequestIsInFlightGoesOutAfterIt) {
  LogCapture log;
  const ScriptedRunner runner;
  const Json scope = operationScope({kTargetA}, "Serial");
  runner.write(Json::array({
      {{"holdUntil", runner.gate("media")}},
      {{"reply", {{"accepted", true}, {"media", Json::array()}}}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
  }));
  CanonicalWorkspace workspace(options(runner));
  workspace.setOrderedTargets({kTargetA});
  workspace.observeSelectionIdentity("selection-1");
  workspace.refreshMedia();
  ASSERT_TRUE(workspace.requesting());
  workspace.commitStart();
  EXPECT_FALSE(workspace.busy()) << "nothing is started before the listing ends";
  runner.release("media");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting() && !workspace.gesturesQueued(); }));
  EXPECT_EQ(actions(runner), (std::vector<std::string>{"media", "start"}));
  EXPECT_TRUE(workspace.busy());
}

}  // namespace
}  // namespace morve::app

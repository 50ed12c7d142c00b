/*
 * Plays the part of the source cleanup session by hand, so that each stage of a
 * CanonicalWorkspace's panel can be held open and looked at. The held session only stores the
 * callbacks it is given; the tests call them in the order begin, prepared, finish, canCleanup,
 * closed, and check the workspace's state in between. A session counts as in progress from its
 * begin until it has closed or been cancelled, and the selection is held meanwhile. The last two
 * tests add a scripted runner whose reply waits at a gate, to cover requests that overlap a
 * session or follow it.
 */
#include <gtest/gtest.h>

#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"

namespace morve::app {
namespace {

using namespace testing;

// A session whose baseline and close end when the test says.
struct HeldSession final : SourceCleanupPanelSession {
  void prepare(std::function<void()> done) override { prepared = std::move(done); }
  void close(std::function<bool()> allowed, std::function<void()> done) override {
    canCleanup = std::move(allowed);
    closed = std::move(done);
  }
  void cancel() override { ++cancels; }

  // These are empty until the workspace has called prepare or close, and calling an empty
  // std::function throws, so a test may fire each one only after the step that stores it.
  std::function<void()> prepared;
  std::function<bool()> canCleanup;
  std::function<void()> closed;
  int cancels = 0;
};

struct Panel {
  explicit Panel(const ScriptedRunner& runner) {
    CanonicalWorkspace::Options settings;
    settings.storage = runner.storage();
    settings.runner = runner.command();
    settings.pipeTimeouts = quickTimeouts();
    settings.wallClock = [] { return 1.7e9; };
    // The workspace and the panel share each session, which lets a test fire its callbacks. The
    // list shows how many sessions were made, so a refused begin can be told from one that made a
    // session.
    settings.sourceCleanupSession = [this] {
      sessions.push_back(std::make_shared<HeldSession>());
      return sessions.back();
    };
    workspace = std::make_unique<CanonicalWorkspace>(settings);
  }
  // A held baseline's answer holds its session: let both go with the test.
  ~Panel() {
    // A destructor's body runs before the members go, so the callbacks are dropped while the
    // workspace they came from still exists.
    for (const std::shared_ptr<HeldSession>& session : sessions) {
      session->prepared = nullptr;
      session->canCleanup = nullptr;
      session->closed = nullptr;
    }
  }

  // Begins a session; the answer lands in `shown` (null for none).
  void begin() {
    // Only the flag is reset; `shown` keeps its earlier value until an answer arrives, so check
    // `answered` first.
    answered = false;
    workspace->beginSourceCleanupPanel([this](std::shared_ptr<SourceCleanupPanelSession> session) {
      answered = true;
      shown = std::move(session);
    });
  }

  std::vector<std::shared_ptr<HeldSession>> sessions;
  std::unique_ptr<CanonicalWorkspace> workspace;
  std::shared_ptr<SourceCleanupPanelSession> shown;
  bool answered = false;
};

TEST(SourceCleanupPanel, OneSessionAtATimeLocksTheSelectionUntilItsCloseLetsTheFoldersIn) {
  const ScriptedRunner runner;
  Panel panel(runner);
  panel.begin();
  EXPECT_FALSE(panel.answered) << "the baseline is still being taken";
  EXPECT_TRUE(panel.workspace->sourcePanelCleanupInProgress());
  EXPECT_TRUE(panel.workspace->locked());

  // The refusal comes within the call itself, as a null session, so no waiting is needed before
  // the flag is checked.
  bool secondAnswered = false;
  panel.workspace->beginSourceCleanupPanel([&](std::shared_ptr<SourceCleanupPanelSession> session) {
    secondAnswered = true;
    EXPECT_FALSE(session);
  });
  EXPECT_TRUE(secondAnswered);
  ASSERT_EQ(panel.sessions.size(), 1u) << "no second session while one runs";

  panel.sessions[0]->prepared();
  ASSERT_TRUE(panel.answered);
  EXPECT_EQ(panel.shown, panel.sessions[0]);

  // Finishing with a session the workspace did not hand out is answered false at once and leaves
  // the running one as it was.
  std::optional<bool> otherFinish;
  panel.workspace->finishSourceCleanupPanel(std::make_shared<HeldSession>(), [&](bool mayAdd) { otherFinish = mayAdd; });
  EXPECT_EQ(otherFinish, false);
  EXPECT_TRUE(panel.workspace->sourcePanelCleanupInProgress()) << "the stored session stays";

  std::optional<bool> mayAdd;
  panel.workspace->finishSourceCleanupPanel(panel.shown, [&](bool answer) { mayAdd = answer; });
  ASSERT_TRUE(panel.sessions[0]->canCleanup);
  EXPECT_TRUE(panel.sessions[0]->canCleanup());
  panel.sessions[0]->closed();
  EXPECT_EQ(mayAdd, true);
  EXPECT_FALSE(panel.workspace->sourcePanelCleanupInProgress());
  EXPECT_FALSE(panel.workspace->locked());
  EXPECT_EQ(panel.sessions[0]->cancels, 0);
}

TEST(SourceCleanupPanel, ASessionCancelledWhileItTookItsBaselineIsNeverShown) {
  const ScriptedRunner runner;
  Panel panel(runner);
  panel.begin();
  panel.workspace->cancelSourceCleanupPanel();
  EXPECT_EQ(panel.sessions[0]->cancels, 1);
  EXPECT_FALSE(panel.workspace->sourcePanelCleanupInProgress());
  // The late baseline still gets its answer, but with null. As `shown` starts out null, it is
  // `answered` that proves the callback ran.
  panel.sessions[0]->prepared();
  ASSERT_TRUE(panel.answered);
  EXPECT_FALSE(panel.shown);
  // Cancelling with no session is harmless.
  panel.workspace->cancelSourceCleanupPanel();
}

TEST(SourceCleanupPanel, ARequestInFlightAtCloseForbidsTheCleanupAndTheFolders) {
  const ScriptedRunner runner;
  runner.write(Json::array({{{"holdUntil", runner.gate("held")}}, {{"reply", {{"accepted", true}}}}}));
  Panel panel(runner);
  panel.begin();
  panel.sessions[0]->prepared();
  ASSERT_TRUE(panel.shown);
  std::optional<bool> mayAdd;
  panel.workspace->finishSourceCleanupPanel(panel.shown, [&](bool answer) { mayAdd = answer; });

  // A source request goes out while the session closes.
  panel.workspace->exclude("dcp-1");
  ASSERT_TRUE(panel.workspace->requesting());
  // The permission is worked out when it is asked for: nothing was in flight when finish was
  // called, yet the request sent since then turns it to false.
  EXPECT_FALSE(panel.sessions[0]->canCleanup());
  panel.sessions[0]->closed();
  EXPECT_EQ(mayAdd, false);
  EXPECT_FALSE(panel.workspace->sourcePanelCleanupInProgress());

  runner.release("held");
  ASSERT_TRUE(waitUntil([&] { return !panel.workspace->requesting(); }));
}

// The source medium's load ("ext") is told loading from its send until its
// reply, and is not sent while the folder panel's session runs.
TEST(SourceCleanupPanel, ASourceLoadWaitsForThePanelAndShowsWhenItBegan) {
  const ScriptedRunner runner;
  runner.write(Json::array({{{"holdUntil", runner.gate("held")}}, {{"reply", {{"accepted", true}}}}}));
  Panel panel(runner);
  panel.begin();
  panel.workspace->loadSource({.wholeDisk = "sdb"});
  EXPECT_FALSE(panel.workspace->requesting()) << "the selection is held while the panel is open";
  panel.sessions[0]->prepared();
  std::optional<bool> mayAdd;
  panel.workspace->finishSourceCleanupPanel(panel.shown, [&](bool answer) { mayAdd = answer; });
  panel.sessions[0]->closed();
  ASSERT_EQ(mayAdd, true);

  panel.workspace->loadSource({.wholeDisk = "sdb"});
  ASSERT_TRUE(panel.workspace->requesting());
  EXPECT_EQ(panel.workspace->sourceLoadingStartedAt(), std::optional<double>(1.7e9));
  runner.release("held");
  ASSERT_TRUE(waitUntil([&] { return !panel.workspace->requesting(); }));
  EXPECT_FALSE(panel.workspace->sourceLoadingStartedAt());
  // Two loads were asked for and one request went out, so the load refused during the session was
  // dropped, not queued for later.
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0]["action"], "ext");
  EXPECT_EQ(runner.requests()[0]["observation"], RunnerMessages::MediaEntry{.wholeDisk = "sdb"}.toJson());
  EXPECT_EQ(runner.requests()[0]["targetSerials"], Json::array());
}

}  // namespace
}  // namespace morve::app

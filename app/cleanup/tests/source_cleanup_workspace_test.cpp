// The cleanup session as the workspace opens and closes it around the DCP
// folder panel: the panel's directories reach it through its observer, and
// the workspace's permission is asked again before the second pass.
#include <gtest/gtest.h>

#include "app/cleanup/source_cleanup_session.h"
#include "app/cleanup/tests/manual_scheduling.h"
#include "app/model/canonical_workspace.h"
#include "app/model/tests/workspace/workspace_fixture.h"
#include "platform/log.h"

namespace morve::app {
namespace {

using namespace testing;

TEST(SourceCleanupWorkspace, TheWorkspacesSessionCleansOnlyWhileTheWorkspaceIsIdle) {
  application();
  ManualScheduling time;
  std::vector<SourceCleanupBindings> passes;
  SourceCleanupSessionSettings settings;
  settings.host.scheduling = time.scheduling();
  settings.mediaFolders = {"/media/"};
  // Each path is accepted with the same digest of 64 'a' characters, so the binding expected of
  // the first pass can be written out in full.
  settings.candidateProbe = [](const std::string& path, const SourceCleanupBudget&) {
    return std::optional(SourceCleanupCandidate{path, std::string(64, 'a')});
  };
  // Capture and run call `done` before they return, so neither leaves work of its own pending
  // between two steps of the manual clock.
  settings.capture = [](auto done) { done(SourceCleanupBaseline{1.0, {}}); };
  settings.run = [&](const SourceCleanupBindings& bindings, const SourceCleanupBaseline&,
                     std::shared_ptr<SourceCleanupBudget>, const SourceCleanupAttempts&, auto done) {
    passes.push_back(bindings);
    done(SourceCleanupAttempts{});
  };

  const ScriptedRunner runner;
  // The runner's reply waits for the gate "held", so the request that `exclude` sends stays in
  // flight until the test releases it.
  runner.write(Json::array({{{"holdUntil", runner.gate("held")}}, {{"reply", {{"accepted", true}}}}}));
  CanonicalWorkspace::Options options;
  options.storage = runner.storage();
  options.runner = runner.command();
  options.pipeTimeouts = quickTimeouts();
  // The factory refers to `settings`, which is declared before the workspace and so outlives it.
  options.sourceCleanupSession = [&] { return SourceCleanupSession::create(settings); };
  CanonicalWorkspace workspace(options);
  LogCapture log;

  std::shared_ptr<SourceCleanupPanelSession> shown;
  workspace.beginSourceCleanupPanel([&](std::shared_ptr<SourceCleanupPanelSession> session) { shown = session; });
  time.settle();
  ASSERT_TRUE(shown);
  const auto observer = SourceCleanupPanelObserver::of(shown);
  observer->observe(QUrl::fromLocalFile("/media/stick/DCP"));
  time.settle();
  observer->finish();

  std::optional<bool> mayAdd;
  workspace.finishSourceCleanupPanel(shown, [&](bool answer) { mayAdd = answer; });
  time.advance(0.01);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0], (SourceCleanupBindings{{"/media/stick/DCP", std::string(64, 'a')}}));

  // A source request goes out during the pause between the passes.
  workspace.exclude("dcp-1");
  ASSERT_TRUE(workspace.requesting());
  // At most a hundred steps of 0.01 are taken. Without an answer `mayAdd` stays empty, which
  // differs from false, so the check below fails instead of the test hanging.
  for (int step = 0; step < 100 && !mayAdd; ++step) time.advance(0.01);
  // The answer is sourceCleanupAllowed(), false here because the request is still in flight.
  EXPECT_EQ(mayAdd, false);
  EXPECT_EQ(passes.size(), 1u) << "no second pass while a request is in flight";
  EXPECT_FALSE(workspace.sourcePanelCleanupInProgress());
  const std::vector<std::string> lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SKIP_PANEL_NOT_IDLE count=0"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "PANEL_CLEANUP_END count=0"), lines.end());

  // The reply is let through and applied before the workspace goes, as its destructor waits for
  // the call running on the link's executor.
  runner.release("held");
  ASSERT_TRUE(waitUntil([&] { return !workspace.requesting(); }));
}

}  // namespace
}  // namespace morve::app

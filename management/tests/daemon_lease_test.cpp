// The real broker daemon, running from the installed product, honours the
// maintenance lease exactly as the management tools publish it: no new
// operation is bound while it is held, and the daemon serves again once it
// is cleared. A removal never proceeds while the daemon still runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "management/deployment_lock.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::management::testing {
namespace {

class RunningDaemon : public ManagedProduct {
 protected:
  void SetUp() override {
    ManagedProduct::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    daemon_ = startDaemon(root());
    ASSERT_TRUE(daemon_.has_value()) << "the daemon did not come up";
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->waitFor(std::chrono::seconds(30));
    }
  }

  CommandResult bindNewOperation() const { return management::testing::bindNewOperation(root()); }

  std::optional<ChildProcess> daemon_;
};

TEST_F(RunningDaemon, NoNewOperationIsBoundWhileTheLeaseIsHeldAndTheDaemonServesOnceItIsCleared) {
  ASSERT_EQ(bindNewOperation().status, 0) << "the daemon binds a new operation before any lease";

  MaintenanceLease lease("2026110902r1");
  lease.inhibitNewOperations();
  const CommandResult refused = bindNewOperation();
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderrBytes.find("V2_SIGNED_XPC_BROKER_REJECT outOfOrder"), std::string::npos)
      << refused.stdoutBytes << refused.stderrBytes;
  lease.clearCurrentInterlock();

  const CommandResult served = bindNewOperation();
  EXPECT_EQ(served.status, 0) << served.stderrBytes;
  EXPECT_TRUE(served.stdoutBytes.starts_with("v2_signed_xpc=PASS")) << served.stdoutBytes;
}

TEST_F(RunningDaemon, ARemovalWhileTheDaemonRunsChangesNothingAndLeavesItServing) {
  const auto before = treeSnapshot(at(kProduct));
  const CommandResult result = runVindle({"--uninstall"});
  EXPECT_EQ(result.status, 78);
  // The refusal names the daemon's process and program.
  EXPECT_TRUE(result.stderrBytes.starts_with("process ") &&
              result.stderrBytes.ends_with(" runs " + at(kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow").string() +
                                           "; end it (kill " + result.stderrBytes.substr(8, result.stderrBytes.find(' ', 8) - 8) +
                                           ") and try again\nNATIVE_BROKER_STILL_RUNNING\n"))
      << result.stderrBytes;
  EXPECT_EQ(differences(before, treeSnapshot(at(kProduct))), "");
  EXPECT_FALSE(fs::exists(at(kMaintenance + "/maintenance-active.json"))) << "the failed run's lease is cleared";
  EXPECT_EQ(bindNewOperation().status, 0) << "the daemon serves again";
}

// A registered daemon that runs while nobody is at the console may hold a
// job that only the console user's application can ask it about: the
// preflight (which the package runs before unpacking an upgrade) and the
// removal both refuse, naming the daemon's process and how to end it, and
// leave everything as it was, the daemon serving.
TEST_F(RunningDaemon, WithNobodyAtTheConsoleARunningDaemonIsNamedAndLeftServing) {
  ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status, 0);
  const auto before = treeSnapshot(root().path());
  const std::string pid = std::to_string(daemon_->pid());
  const std::string expected = "the daemon Quenlow runs (process " + pid +
                               ") and may hold a job, and nobody is logged in at the console to retire it: let its "
                               "job finish, then stop it (systemctl stop Quenlow.service) and try again\n"
                               "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER\n";
  for (const char* option : {"--preflight", "--uninstall"}) {
    const CommandResult refused = runVindle({option});
    EXPECT_EQ(refused.status, 78) << option;
    EXPECT_EQ(refused.stderrBytes, expected) << option;
  }
  EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
  EXPECT_EQ(bindNewOperation().status, 0) << "the daemon serves";
}

}  // namespace
}  // namespace morve::management::testing

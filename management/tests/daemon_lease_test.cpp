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

const std::string kRuntime = kProduct + "/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";

class RunningDaemon : public InstalledProduct {
 protected:
  void SetUp() override {
    InstalledProduct::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path log = at("/run/quenlow.log");
    const UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string daemon = at(kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow").string();
    daemon_.emplace(ChildProcess::spawn(
        daemon, {.arguments = {daemon, "--xpc-service"},
                 .environment = {"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root().path().string()},
                 .descriptors = {{2, logFd.get()}}}));
    const fs::path socket = at("/run/morve/Quenlow.Slot3.SourceXPC");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(socket) && !daemon_->poll() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(socket)) << "the daemon did not come up";
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->waitFor(std::chrono::seconds(30));
    }
  }

  // A new operation as the application's runtime client starts one: Corvath
  // as an ordinary user in a login session of its own binds it.
  CommandResult bindNewOperation() const {
    const std::string corvath = at(kRuntime + "/Contents/MacOS/Corvath").string();
    return command("/bin/sh",
                   {"-c", "echo 1500 > /proc/self/loginuid && exec setpriv --reuid=1500 --regid=1500 --clear-groups "
                          "env -i PATH=/usr/bin:/bin MORVE_SYSROOT=\"$1\" \"$2\" --signed-handshake",
                    "sh", root().path().string(), corvath},
                   std::chrono::seconds(120));
  }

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
  EXPECT_EQ(result.stderrBytes, "NATIVE_BROKER_STILL_RUNNING\n");
  EXPECT_EQ(differences(before, treeSnapshot(at(kProduct))), "");
  EXPECT_FALSE(fs::exists(at(kMaintenance + "/maintenance-active.json"))) << "the failed run's lease is cleared";
  EXPECT_EQ(bindNewOperation().status, 0) << "the daemon serves again";
}

}  // namespace
}  // namespace morve::management::testing

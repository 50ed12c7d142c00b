// The real broker daemon, running from the installed product, honours the
// maintenance lease exactly as the management tools publish it: no new
// operation is bound while it is held, and the daemon serves again once it
// is cleared. A removal never proceeds while the daemon still runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "management/deployment_lock.h"
#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/process.h"
#include "platform/system_program.h"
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
  const std::string said = result.stderrBytes;
  const std::string number = said.starts_with("process ") ? said.substr(8, said.find(' ', 8) - 8) : "0";
  EXPECT_TRUE(namesRunningProcess(said, std::stoll(number),
                                  at(kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow").string(),
                                  "NATIVE_BROKER_STILL_RUNNING"))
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
  ASSERT_EQ(command(systemProgram("systemctl"), {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status, 0);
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

// The daemon is the service's own process, the one serving its sockets: a
// user running the daemon's installed file beside it is named as a program
// with the advice that ends it, and once that program is gone the refusal
// names the daemon itself, as the service to stop.
TEST_F(RunningDaemon, AUserRunningTheDaemonsFileBesideTheDaemonIsNamedAsAProgram) {
  ASSERT_EQ(command(systemProgram("systemctl"), {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status,
            0);
  const fs::path quenlow = at(kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow");
  {
    const HeldProgram running(quenlow, 1500);
    const std::string pid = std::to_string(running.pid());
    const CommandResult refused = runVindle({"--preflight"});
    EXPECT_TRUE(namesRunningProcess(refused.stderrBytes, running.pid(), quenlow.string(), "MORVE_OR_NATIVE_PROCESS_RUNNING"))
        << refused.stderrBytes;
  }
  const CommandResult refused = runVindle({"--preflight"});
  EXPECT_EQ(refused.stderrBytes, "the daemon Quenlow runs (process " + std::to_string(daemon_->pid()) +
                                     ") and may hold a job, and nobody is logged in at the console to retire it: let "
                                     "its job finish, then stop it (systemctl stop Quenlow.service) and try again\n"
                                     "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER\n");
  EXPECT_EQ(bindNewOperation().status, 0) << "the daemon serves";
}

// With a user at the console the preflight asks the daemon's slots: one
// holding an operation stops it by name, even where no program of the
// product's files runs, and changes nothing; once the holder is gone the
// preflight passes. The holder is the runtime client started from the
// installed file, which is then replaced by a copy (as an interrupted
// installation leaves a program running from a file no longer the
// product's), held stopped while its operation is open.
TEST_F(RunningDaemon, WithAUserAtTheConsoleASlotHoldingWorkIsNamedBeforeAnythingChanges) {
  ASSERT_EQ(command(systemProgram("systemctl"), {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status, 0);
  seedConsoleUser(1500);
  const fs::path client = at(kRuntime + "/Contents/MacOS/Corvath");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ChildProcess held = ChildProcess::spawn(
      "/bin/sh", {.arguments = {"/bin/sh", "-c",
                                "echo 1500 > /proc/self/loginuid && exec setpriv --reuid=1500 --regid=1500 "
                                "--clear-groups env -i PATH=/usr/bin:/bin MORVE_SYSROOT=\"$1\" \"$2\" "
                                "--signed-lifecycle-hold",
                                "sh", root().path().string(), client.string()},
                  .environment = {"PATH=/usr/bin:/bin"},
                  .descriptors = {{1, writeEnd.get()}}});
  writeEnd.reset();
  // The operation is bound once the client says so; stopped there, it
  // keeps it open for as long as the test needs.
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && ::read(readEnd.get(), &c, 1) == 1) said.push_back(c);
  ASSERT_TRUE(said.starts_with("v2_signed_xpc=PASS operation=")) << said;
  ASSERT_TRUE(held.signal(SIGSTOP));
  const fs::path copy = client.string() + ".copy";
  fs::copy_file(client, copy);
  fs::permissions(copy, fs::status(client).permissions());
  fs::rename(copy, client);
  const CommandResult unseen = runVindle({"--preflight"});
  ASSERT_NE(unseen.stderrBytes.find("NATIVE_RETIREMENT_NOT_CONFIRMED"), std::string::npos)
      << "the process guard no longer sees the holder: " << unseen.stderrBytes;

  const auto before = treeSnapshot(root().path());
  const CommandResult refused = runVindle({"--preflight"});
  EXPECT_EQ(refused.status, 78);
  const std::regex named("slot [0-3] of the daemon Quenlow holds an operation of a program that still has it open: "
                         "let it finish \\(or cancel it in QEL DCP Morve v2\\), then try again\n"
                         "NATIVE_RETIREMENT_NOT_CONFIRMED\n");
  EXPECT_TRUE(std::regex_match(refused.stderrBytes, named)) << refused.stderrBytes;
  EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");

  held.signal(SIGKILL);
  held.waitFor(std::chrono::seconds(30));
  const CommandResult passed = runVindle({"--preflight"});
  EXPECT_EQ(passed.status, 0) << passed.stderrBytes;
  EXPECT_EQ(passed.stdoutBytes, "preflight=passed\n");
}

// The normal desktop: a user at the console and the daemon serving. The
// removal retires the daemon through that user's application, stops it
// (no service manager runs here, so the tool ends the daemon itself, as it
// does in a chroot or a container) and removes the product; nothing of the
// daemon serves afterwards.
TEST_F(RunningDaemon, WithAUserAtTheConsoleTheServingDaemonIsRetiredStoppedAndTheProductRemoved) {
  ASSERT_EQ(command(systemProgram("systemctl"), {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status,
            0);
  seedConsoleUser(1500);
  const CommandResult preflight = runVindle({"--preflight"});
  EXPECT_EQ(preflight.stdoutBytes, "preflight=passed\n") << preflight.stderrBytes;
  const CommandResult removed = runVindle({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  EXPECT_TRUE(daemon_->waitFor(std::chrono::seconds(60)).has_value()) << "the retired daemon was stopped";
  daemon_.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service"))));
  EXPECT_FALSE(fs::exists(at(kProduct)));
}

}  // namespace
}  // namespace morve::management::testing

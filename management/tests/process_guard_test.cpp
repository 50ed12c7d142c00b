// The process guard against real processes of a product installed below a
// temporary system root: the uninstaller that asked for the removal (and
// whatever stands between it and Vindle) is not in the way while another
// copy of it is; the earlier generation's programs are known by the files
// it installed, not by a folder's name; and a user who runs the daemon's
// file runs a program, not the service.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/system_program.h"

namespace morve::management::testing {
namespace {

constexpr uid_t kUser = 1500;

const std::string kKlevin = kProduct + "/Uninstall QEL DCP Morve.app/Contents/MacOS/Klevin";
const std::string kQuenlow = kRuntime + "/Contents/Library/PrivilegedHelperTools/Quenlow";

class ProcessGuard : public ManagedProduct {
 protected:
  fs::path klevin() const { return at(kKlevin); }

  // A copy of sleep at `location` in the root, a program anyone may run.
  fs::path sleepCopy(const std::string& location) const {
    const fs::path copy = at(location);
    fs::create_directories(copy.parent_path());
    for (fs::path folder = copy.parent_path(); folder != root().path(); folder = folder.parent_path()) {
      ::chmod(folder.c_str(), 0755);
    }
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copy;
  }
};

// Klevin waits on pkexec, which runs Vindle as root: the asking uninstaller
// is Vindle's parent (pkexec became Vindle), or its grandparent with a
// helper between. Another Klevin, not on Vindle's chain, is a running
// product program and is named; once it has gone, the asking one's removal
// goes through and takes the product with it.
TEST_F(ProcessGuard, TheAskingUninstallersChainIsNotCountedButAnotherUninstallerIs) {
  ASSERT_TRUE(fs::is_regular_file(klevin()));
  {
    const HeldProgram other(klevin(), kUser);
    AskingUninstaller asking(klevin(), kUser, {vindle(), "--uninstall"});
    const auto before = treeSnapshot(root().path());
    const CommandResult refused = asking.run();
    EXPECT_EQ(refused.stdoutBytes, "");
    EXPECT_TRUE(namesRunningProcess(refused.stderrBytes, other.pid(), klevin(), "MORVE_OR_NATIVE_PROCESS_RUNNING"));
    EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
  }
  AskingUninstaller asking(klevin(), kUser, {"/bin/sh", "-c", "\"$0\" --uninstall; exit $?", vindle()});
  const CommandResult removed = asking.run();
  EXPECT_EQ(removed.stderrBytes, "");
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  EXPECT_FALSE(fs::exists(at(kProduct)));
  EXPECT_FALSE(fs::exists(at(kManagement)));
}

// A user's copy of sleep in a folder named like a program of the earlier
// generation (or under such a name) stops nothing; that generation's
// program, where it installed it (in the uninstaller's bundle, in its own
// support folder), stops the removal and is named, whoever runs it.
TEST_F(ProcessGuard, AnEarlierGenerationsProgramIsKnownByItsInstalledFileNotByAName) {
  for (const std::string& lookalike : {std::string("/tmp/MorveRecoveryAgent/sleep"),
                                       std::string("/home/user/MorveMaintenanceEngine.app/MorveMaintenanceEngine")}) {
    const HeldProgram running(sleepCopy(lookalike), kUser);
    const CommandResult passed = runVindle({"--preflight"});
    EXPECT_EQ(passed.status, 0) << lookalike << ": " << passed.stderrBytes;
  }
  for (const std::string& installed :
       {kProduct + "/Uninstall QEL DCP Morve.app/Contents/Library/LoginItems/MorveRecoveryAgent.app/Contents/MacOS/"
                   "MorveRecoveryAgent",
        kMaintenance + "/MorveMaintenanceEngine"}) {
    const fs::path program = sleepCopy(installed);
    {
      const HeldProgram running(program, kUser);
      const CommandResult refused = runVindle({"--preflight"});
      EXPECT_EQ(refused.status, 78) << installed;
      EXPECT_TRUE(namesRunningProcess(refused.stderrBytes, running.pid(), program, "LEGACY_MANAGEMENT_PROCESS_RUNNING"));
    }
    fs::remove(program);
  }
}

// With the unit enabled and nobody at the console, a daemon that runs would
// be named as the service (to be stopped with systemctl). The daemon's file
// run by a user, or by root outside the service (neither listens on the
// service's sockets), is a program like any other: named with the advice
// that ends it.
TEST_F(ProcessGuard, TheDaemonsFileRunOutsideTheServiceIsNamedAsAProgram) {
  ASSERT_EQ(command(systemProgram("systemctl"), {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status,
            0);
  for (const std::optional<uid_t> user : {std::optional<uid_t>(kUser), std::optional<uid_t>()}) {
    const HeldProgram running(at(kQuenlow), user);
    for (const char* option : {"--preflight", "--uninstall"}) {
      const CommandResult refused = runVindle({option});
      EXPECT_EQ(refused.status, 78) << option;
      EXPECT_TRUE(namesRunningProcess(refused.stderrBytes, running.pid(), at(kQuenlow), "MORVE_OR_NATIVE_PROCESS_RUNNING"))
          << option;
    }
  }
  EXPECT_EQ(runVindle({"--preflight"}).status, 0) << "with nothing running";
}

}  // namespace
}  // namespace morve::management::testing

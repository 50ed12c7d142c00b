// The application's service options run by the management tools as the
// console user, against the real Ambrel installed below the system root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "management/management_error.h"
#include "management/native_boundary.h"
#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"

namespace morve::management::testing {
namespace {

TEST_F(ManagedProduct, TheApplicationsServiceOptionRunsAsTheConsoleUserAndItsReplyIsAccepted) {
  seedConsoleUser(1500);
  const ProductManifest manifest = ProductManifest::decode(generatedManifestText());
  const NativeBoundary boundary(manifest, installedCodeManifest());
  EXPECT_EQ(boundary.consoleUID(), 1500u);
  const CommandResult result = boundary.ownerCommand("--distribution-service-status");
  ASSERT_EQ(result.status, 0) << result.stdoutBytes << result.stderrBytes;
  const Json reply = boundary.ownerObject(result);
  EXPECT_EQ(reply["broker_response"], "NOT_QUERIED");
  EXPECT_EQ(reply["owner_bundle"], at(kProduct + "/QEL DCP Morve v2.app").string());
  EXPECT_TRUE(boundary.serviceAbsent());
  EXPECT_EQ(codeOf([&] { boundary.ownerCommand("--distribution-recover-service"); }), "OWNER_COMMAND");
}

TEST_F(ManagedProduct, OnlyAnOrdinaryConsoleUserRunsTheApplication) {
  const ProductManifest manifest = ProductManifest::decode(generatedManifestText());
  const NativeBoundary boundary(manifest, installedCodeManifest());
  EXPECT_EQ(codeOf([&] { boundary.consoleUID(); }), "LOGGED_IN_USER_REQUIRED") << "nobody at the seat";
  for (const uid_t uid : {0u, 999u, 65534u}) {
    seedConsoleUser(uid);
    EXPECT_EQ(codeOf([&] { boundary.ownerCommand("--distribution-service-status"); }), "LOGGED_IN_USER_REQUIRED")
        << uid;
  }
}

TEST_F(ManagedProduct, AChangedApplicationIsNeverRun) {
  seedConsoleUser(1500);
  std::ofstream(at(kProduct + "/QEL DCP Morve v2.app/Contents/MacOS/Ambrel"), std::ios::app | std::ios::binary) << '\0';
  const ProductManifest manifest = ProductManifest::decode(generatedManifestText());
  const NativeBoundary boundary(manifest, installedCodeManifest());
  EXPECT_EQ(codeOf([&] { boundary.ownerCommand("--distribution-service-status"); }), "CODE_SIGNATURE");
}

// With the daemon's unit enabled the application must prove the broker
// quiet before anything is removed; with no broker to ask it cannot, and the
// removal stops with nothing changed and the lease cleared again.
TEST_F(ManagedProduct, ARegisteredServiceTheApplicationCannotRetireStopsTheRemoval) {
  seedConsoleUser(1500);
  ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status, 0);
  const auto before = treeSnapshot(root().path());
  const CommandResult result = runVindle({"--uninstall"});
  EXPECT_EQ(result.status, 78);
  EXPECT_EQ(result.stderrBytes, "NATIVE_RETIREMENT_NOT_CONFIRMED\n");
  EXPECT_EQ(differences(before, treeSnapshot(root().path())), "");
}

// With nobody at the console (dpkg over SSH, unattended upgrades) and no
// daemon running, nothing holds work and nobody needs to be asked: the
// unit is disabled as root and the removal goes on.
TEST_F(ManagedProduct, WithNobodyAtTheConsoleTheUnitOfADaemonThatDoesNotRunIsRetiredAsRoot) {
  ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status, 0);
  const CommandResult preflight = runVindle({"--preflight"});
  EXPECT_EQ(preflight.status, 0) << preflight.stderrBytes;
  EXPECT_EQ(preflight.stdoutBytes, "preflight=passed\n");
  const CommandResult removed = runVindle({"--uninstall"});
  EXPECT_EQ(removed.status, 0) << removed.stderrBytes;
  EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service"))));
}

}  // namespace
}  // namespace morve::management::testing

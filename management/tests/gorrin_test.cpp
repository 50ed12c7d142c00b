// Gorrin over a stage laid out as the package leaves it: the preflight and
// its refusals, the fixed location, and an update over an installation
// whose old bundle holds an undeclared file.
#include <unistd.h>

#include <gtest/gtest.h>

#include "management/product_manifest.h"
#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/testing/test_files.h"
#include "platform/testing/test_limit.h"

namespace morve::management::testing {
namespace {

class Staged : public ManagedProduct {
 protected:
  void SetUp() override {
    ManagedProduct::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stage_ = ProductManifest::decode(generatedManifestText()).stagingRoot;
  }

  // The payload, Gorrin and the code manifest in the staging folder.
  void stageProduct() const {
    const fs::path stage = root().makeFolders(stage_);
    const fs::path payload = root().makeFolders(stage_ + "/Payload");
    const std::string product = MORVE_TEST_PRODUCT_STAGE;
    const fs::path payloadState = root().makeFolders(stage_ + "/Payload/var/lib");
    ASSERT_EQ(command("/bin/cp", {"-a", product + "/opt", payload.string()}).status, 0);
    ASSERT_EQ(command("/bin/cp", {"-a", product + "/var/lib/QEL DCP Morve v2", payloadState.string()}).status, 0);
    ASSERT_EQ(command("/bin/cp", {"-a", MORVE_TEST_GORRIN, (stage / "Gorrin").string()}).status, 0);
    ASSERT_EQ(command("/bin/cp", {"-a", product + "/var/lib/morve/code-manifest.json", stagedManifest()}).status, 0);
  }

  // Gorrin enabled the daemon's unit; the daemon disables it on the
  // application's retirement, which the test stands in for where no daemon
  // runs.
  void retireTheUnit() const {
    ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root().path().string(), "disable", "Quenlow.service"}).status, 0);
  }

  std::string gorrin() const { return at(stage_ + "/Gorrin").string(); }
  std::string stagedManifest() const { return at(stage_ + "/code-manifest.json").string(); }
  CommandResult runGorrin(const std::string& argument, const std::string& program = "") const {
    return command(program.empty() ? gorrin() : program, {argument},
                   morve::testing::withinTestLimit(std::chrono::seconds(300)));
  }

  std::string stage_;
};

TEST_F(Staged, ThePreflightAcceptsExactlyTheManifestsStage) {
  ASSERT_EQ(command(MORVE_TEST_GORRIN, {"--preinstall"}).stdoutBytes, "staging_preflight=true effects=false\n")
      << "nothing staged yet";
  stageProduct();
  EXPECT_EQ(runGorrin("--preinstall").stdoutBytes, "staging_preflight=true effects=false\n");
  TemporarySystemRoot::writeFile(at(stage_ + "/Payload/opt/QEL DCP Morve v2/Docs/stray.txt"), "x", 0644);
  const CommandResult refused = runGorrin("--preinstall");
  EXPECT_EQ(refused.status, 78);
  EXPECT_EQ(refused.stderrBytes, failureLines("UNEXPECTED_STAGING_ITEM"));
  EXPECT_EQ(runGorrin("--uninstall").stderrBytes, failureLines("FIXED_OPERATION_ONLY"));
  EXPECT_EQ(command(MORVE_TEST_GORRIN, {"--install"}).stderrBytes, failureLines("FIXED_EXECUTABLE_LOCATION_REQUIRED"));
}

TEST_F(Staged, AnUpdateKeepsAnUndeclaredFileUnderTheReplacementNameAndSaysSo) {
  TemporarySystemRoot::writeFile(at(kProduct + "/QEL DCP Morve v2.app/Contents/mine.txt"), "mine", 0644);
  stageProduct();
  const CommandResult partial = runGorrin("--install");
  EXPECT_EQ(partial.status, 1) << partial.stderrBytes;
  const Json reply = Json::parse(partial.stdoutBytes);
  EXPECT_EQ(reply["status"], "partial");
  EXPECT_FALSE(reply.contains("removalMode"));
  EXPECT_EQ(reply["remaining"],
            Json::parse(R"([".QEL DCP Morve v2.app.replacement",".QEL DCP Morve v2.app.replacement/Contents"])"));
  EXPECT_TRUE(fs::exists(at(kProduct + "/.QEL DCP Morve v2.app.replacement/Contents/mine.txt")));
  EXPECT_FALSE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/mine.txt")));
  EXPECT_TRUE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/MacOS/Ambrel")));
  EXPECT_FALSE(fs::exists(at(kMaintenance + "/maintenance-active.json")));

  // The next installation stops at that component until the file is gone.
  retireTheUnit();
  stageProduct();
  EXPECT_EQ(runGorrin("--install").stderrBytes, failureLines("UNLISTED_REPLACEMENT_ITEMS_RETAINED"));
  EXPECT_FALSE(fs::exists(at(kMaintenance + "/maintenance-active.json")));
  fs::remove(at(kProduct + "/.QEL DCP Morve v2.app.replacement/Contents/mine.txt"));
  const CommandResult installed = runGorrin("--install");
  EXPECT_EQ(installed.status, 0) << installed.stderrBytes;
  EXPECT_FALSE(fs::exists(at(kProduct + "/.QEL DCP Morve v2.app.replacement")));
  EXPECT_FALSE(fs::exists(at(stage_)));
}

// Builds before this one kept the code manifest in /etc/morve: the
// installed build is retired under it, and the installation's own, in
// /var/lib/morve, takes its place there.
TEST_F(Staged, AnInstallationOverABuildWithItsManifestInEtcMovesTheManifestToVarLib) {
  root().makeFolders("/etc/morve");
  fs::rename(at("/var/lib/morve/code-manifest.json"), at("/etc/morve/code-manifest.json"));
  fs::remove(at("/var/lib/morve"));
  stageProduct();
  const std::string staged = morve::testing::fileText(stagedManifest());
  const CommandResult installed = runGorrin("--install");
  ASSERT_EQ(installed.status, 0) << installed.stdoutBytes << installed.stderrBytes;
  EXPECT_EQ(morve::testing::fileText(at("/var/lib/morve/code-manifest.json")), staged);
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("/etc/morve")))) << "the older build's place is left empty, and goes";
}

}  // namespace
}  // namespace morve::management::testing

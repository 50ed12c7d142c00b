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

// A daemon that does not run holds no work and has nothing to confirm:
// with its unit enabled, whether nobody or a user is at the console (dpkg
// over SSH; the normal desktop), the preflight passes, the unit is
// disabled as root and the removal goes on, without asking the
// application (which could only answer that no daemon listens).
TEST_F(ManagedProduct, TheUnitOfADaemonThatDoesNotRunIsRetiredAsRootWhoeverIsAtTheConsole) {
  for (const bool userAtTheConsole : {false, true}) {
    SCOPED_TRACE(userAtTheConsole ? "a user at the console" : "nobody at the console");
    if (userAtTheConsole) {
      SetUp();  // a fresh tree, the product installed again
      ASSERT_FALSE(HasFatalFailure());
      seedConsoleUser(1500);
    }
    ASSERT_EQ(command("/usr/bin/systemctl", {"--root=" + root().path().string(), "enable", "Quenlow.service"}).status,
              0);
    const CommandResult preflight = runVindle({"--preflight"});
    EXPECT_EQ(preflight.status, 0) << preflight.stderrBytes;
    EXPECT_EQ(preflight.stdoutBytes, "preflight=passed\n");
    const CommandResult removed = runVindle({"--uninstall"});
    EXPECT_EQ(removed.status, 0) << removed.stderrBytes;
    EXPECT_NE(removed.stdoutBytes.find(R"("status":"removed")"), std::string::npos) << removed.stdoutBytes;
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("/etc/systemd/system/multi-user.target.wants/Quenlow.service"))));
  }
}

// The daemon's slot observation as the runtime client prints it: the first
// slot that is not ready is named with the work its flags show; anything
// but an observation of four slots is no answer at all.
TEST(SlotObservation, NamesTheFirstBusySlotAndItsWorkAndRefusesAnythingElse) {
  const auto observation = [](const std::string& slotOne) {
    std::string slots;
    for (int slot = 0; slot < 4; ++slot) {
      const std::string state = slot == 1 ? slotOne
                                          : R"("active":false,"coordinator":false,"cycleResetNeeded":false,)"
                                            R"("lifetime":false,"orphaned":false,"ready":true)";
      slots += (slot == 0 ? "" : ",") + std::string(R"({"slot":)") + std::to_string(slot) + "," + state + "}";
    }
    return R"({"schema":"morve_service_observation_v1","slots":4,"slotStates":[)" + slots + "]}";
  };
  const auto busy = [](const char* flag) {
    std::string state = R"("cycleResetNeeded":false,"ready":false)";
    for (const char* key : {"active", "coordinator", "lifetime", "orphaned"}) {
      state += ",\"" + std::string(key) + "\":" + (std::string(key) == flag ? "true" : "false");
    }
    return state;
  };
  const std::string idle = R"("active":false,"coordinator":false,"cycleResetNeeded":true,)"
                           R"("lifetime":false,"orphaned":false,"ready":true)";
  EXPECT_EQ(slotHoldingWork(observation(idle), "Quenlow"), std::nullopt);
  const struct {
    const char* flag;
    const char* work;
  } cases[] = {
      {"lifetime", "a running write or append (its carrier's guest)"},
      {"active", "an operation of a program that still has it open"},
      {"orphaned", "an operation whose program ended before it finished"},
      {"coordinator", "a batch's registration"},
      {"none", "work it has not released yet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotHoldingWork(observation(busy(c.flag)), "Quenlow"),
              "slot 1 of the daemon Quenlow holds " + std::string(c.work) +
                  ": let it finish (or cancel it in QEL DCP Morve v2), then try again")
        << c.flag;
  }
  const std::string three = R"({"schema":"morve_service_observation_v1","slots":3,"slotStates":[]})";
  for (const std::string& text : {std::string(""), std::string("not json"), std::string("[]"), three,
                                  observation(R"("active":false)"), observation(R"("ready":"yes")")}) {
    EXPECT_EQ(codeOf([&] { slotHoldingWork(text, "Quenlow"); }), "NATIVE_RETIREMENT_NOT_CONFIRMED") << text;
  }
}

}  // namespace
}  // namespace morve::management::testing

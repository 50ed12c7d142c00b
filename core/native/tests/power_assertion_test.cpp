/*
 * Checks takePowerAssertion against a private bus, a bus address nobody listens on, and a bus
 * where nobody answers as logind. Each test points the system bus at its own address first, then
 * passes a path that exists when systemd is to look present and is absent otherwise. The outcome
 * tells the cases apart: held with a valid inhibitor, noSleepManager, or failed when systemd looks
 * present but the bus cannot be reached.
 */
#include "core/native/power_assertion.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/native/tests/fake_logind.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

class PowerAssertionTest : public ::testing::Test {
 protected:
  // Builds a path in the test's own folder without creating anything there. The name must not be
  // `bus` or `bus.conf`, which FakeLogind puts in the same folder.
  std::string absent(const char* name) const { return (top_ / name).string(); }

  const testing::TemporaryFolder top_{"morve-power"};
};

TEST_F(PowerAssertionTest, HoldsLogindsIdleSleepInhibitorUntilClosed) {
  std::string whyNot;
  auto logind = testing::FakeLogind::start(top_.path(), whyNot);
  if (!logind) MORVE_SKIP_PRIVILEGED() << whyNot;
  const testing::SystemBusAddress bus(logind->address());

  PowerAssertion assertion = takePowerAssertion("V2 Alpha retained target ownership", absent("no-systemd"));
  ASSERT_EQ(assertion.outcome, PowerAssertion::Outcome::held);
  ASSERT_TRUE(assertion.inhibitor.valid());
  ASSERT_EQ(logind->count(), 1u);
  const auto request = logind->request(0);
  EXPECT_EQ(request.what, "sleep:idle");
  EXPECT_EQ(request.why, "V2 Alpha retained target ownership");
  EXPECT_EQ(request.mode, "block");
  EXPECT_FALSE(request.who.empty());
  EXPECT_TRUE(logind->stillHeld(0));

  // Closing the descriptor is the whole release: no further call goes to logind, whose kept end
  // then reads end of file.
  assertion.inhibitor.reset();
  EXPECT_TRUE(logind->waitForRelease(0, std::chrono::seconds(120))) << "the cap only turns a hang into a failure";
}

TEST_F(PowerAssertionTest, NoBusAndNoSystemdMeansNoSleepManager) {
  const testing::SystemBusAddress bus("unix:path=" + absent("no-bus"));
  LogCapture capture;
  const PowerAssertion assertion =
      takePowerAssertion("V2 Alpha retained target ownership", absent("no-systemd"));
  EXPECT_EQ(assertion.outcome, PowerAssertion::Outcome::noSleepManager);
  EXPECT_FALSE(assertion.inhibitor.valid());
  ASSERT_EQ(capture.messages().size(), 1u);
}

TEST_F(PowerAssertionTest, NoBusUnderSystemdIsAFailure) {
  const testing::SystemBusAddress bus("unix:path=" + absent("no-bus"));
  // The existing folder plays systemd's directory. That path alone turns the same dead bus from
  // noSleepManager into failed.
  const PowerAssertion assertion = takePowerAssertion("V2 Alpha retained target ownership", top_.string());
  EXPECT_EQ(assertion.outcome, PowerAssertion::Outcome::failed);
}

TEST_F(PowerAssertionTest, ABusWithoutLogindMeansNoSleepManager) {
  std::string whyNot;
  auto bus = testing::FakeLogind::start(top_.path(), whyNot, /*ownLogindName=*/false);
  if (!bus) MORVE_SKIP_PRIVILEGED() << whyNot;
  const testing::SystemBusAddress address(bus->address());
  LogCapture capture;
  // Even under systemd: logind is simply not there.
  const PowerAssertion assertion = takePowerAssertion("V2 Alpha retained target ownership", top_.string());
  EXPECT_EQ(assertion.outcome, PowerAssertion::Outcome::noSleepManager);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find("logind"), std::string::npos);
}

}  // namespace
}  // namespace morve

// The append as the user starts it: the entry launcher Wembry of the
// installed application bundle, run as an ordinary user in a login session,
// starts Marnock's append mode with its fixed environment, which appends DCP
// B onto a stick holding DCP A through the installed daemon. The launcher
// finds the product below the temporary system root because its own bundle
// lies there. Proven on the host: e2fsck clean, B byte for byte, every entry
// of A as it was, nothing staged left.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"

namespace morve::e2e {
namespace {

// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

class AppendFromEntryLauncherEndToEnd : public AppendRoad {
 protected:
  AppendFromEntryLauncherEndToEnd()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes), .added = addedDcp(kPictureBytes, kSoundBytes)}) {}
};

TEST_F(AppendFromEntryLauncherEndToEnd, WembryStartedByTheUserAppendsADcpOntoAStickHoldingOne) {
  ASSERT_TRUE(fs::exists(root_->app() / "Contents/Helpers/Wembry")) << "Wembry is not installed";
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspect"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  AppendJob job = appendJob(dcpB_, inspection.report, "append");
  job.fromEntryLauncher = true;
  const MarnockRun result = runMarnockAppend(*root_, job);
  ASSERT_EQ(result.status, 0) << result.output() << "daemon log:\n" << daemon_->log();
  EXPECT_TRUE(result.when("APPEND_REPORT result=COMPLETE").has_value()) << result.output();

  expectAppendedOntoFirstStick(dcpB_);
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e

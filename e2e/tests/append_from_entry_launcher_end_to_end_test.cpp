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
#include "platform/testing/privileged.h"

namespace morve::e2e {
namespace {

// The smallest drive the daemon takes, and small payloads: the time goes
// into the guests' boots.
constexpr std::uint64_t kStickBytes = 2ULL << 30;
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

std::vector<std::string> onlyInFirst(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> found;
  std::set_difference(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(found));
  return found;
}

TEST(AppendFromEntryLauncherEndToEnd, WembryStartedByTheUserAppendsADcpOntoAStickHoldingOne) {
  if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
  const InstalledRoot root(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
  if (!appendImagesInstalled(root)) {
    MORVE_SKIP_PRIVILEGED() << "the append guest images are not built";
  }
  ASSERT_TRUE(fs::exists(root.app() / "Contents/Helpers/Wembry")) << "Wembry is not installed";
  RunningDaemon daemon(root);
  const fs::path dcpA = generateDcp(root.sharedFolder("held") / "MORVE_E2E_HELD", "Morve held", kPictureBytes, kSoundBytes);
  const fs::path dcpB =
      generateDcp(root.sharedFolder("added") / "MORVE_E2E_ADDED", "Morve added", kPictureBytes, kSoundBytes);
  const ImageSticks sticks(root, 1, kStickBytes);
  writeStickHolding(root, sticks, 0, dcpA.parent_path(), "ext3");
  const std::vector<std::string> held = entriesOn(sticks.image(0));

  const InspectionRun inspection = inspectStick(root, sticks.names().front(), dcpB, "ext3", root.userFolder("inspect"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  AppendJob job;
  job.source = dcpB;
  job.target = sticks.names().front();
  job.inspection = inspection.report;
  job.work = root.userFolder("append");
  job.fromEntryLauncher = true;
  const MarnockRun result = runMarnockAppend(root, job);
  ASSERT_EQ(result.status, 0) << result.output() << "daemon log:\n" << daemon.log();
  EXPECT_TRUE(result.when("APPEND_REPORT result=COMPLETE").has_value()) << result.output();

  EXPECT_EQ(checkTarget(sticks.image(0), dcpB), "");
  const std::vector<std::string> now = entriesOn(sticks.image(0));
  EXPECT_EQ(onlyInFirst(held, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  const std::vector<std::string> added = onlyInFirst(now, held);
  EXPECT_FALSE(added.empty());
  for (const std::string& entry : added) {
    EXPECT_TRUE(entry.starts_with(dcpB.filename().string())) << "not of the added DCP: " << entry;
  }
  for (const std::string& entry : now) EXPECT_EQ(entry.find(".morve-append-"), std::string::npos) << entry;
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace morve::e2e

// A DCP on a USB stick as a MORV's source, over the installed product: the
// stick (an image file presented as a USB stick, holding ext3 with the DCP)
// captured read-only by the source reader Hathel through the broker's
// authorization service and the authorized-open tool, inspected by the real
// inspection guest, and the DCP classified and frozen from its listing and
// documents by Marnock run as an ordinary user in a login session, then
// written onto another stick by the daemon from the disk the reader lends
// the writer, verified, and proven on the host; the source stick left as
// it was and both released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "e2e/morv_road.h"
#include "platform/testing/privileged.h"

namespace morve::e2e {
namespace {

// The smallest drive the daemon takes.
constexpr std::uint64_t kStickBytes = 2ULL << 30;
// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 19;

class SourceStickEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = roadUnavailable(MORVE_E2E_BUILD_FOLDER)) MORVE_SKIP_PRIVILEGED() << *why;
    root_ = std::make_unique<InstalledRoot>(MORVE_E2E_BUILD_FOLDER, MORVE_E2E_CMAKE);
    daemon_ = std::make_unique<RunningDaemon>(*root_);
    dcp_ = generateDcp(root_->sharedFolder("stick") / "MORVE_E2E_STICK", "Morve stick", kPictureBytes, kSoundBytes);
    // sdb holds the source, sdc is the target.
    sticks_ = std::make_unique<ImageSticks>(*root_, 2, kStickBytes);
    writeStickHolding(*root_, *sticks_, 0, dcp_.parent_path(), "ext3");
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cout << "daemon log:\n" << daemon_->log();
  }

  MarnockRun run(bool checkOnly, const std::string& work) {
    MarnockJob job;
    job.sourceStick = sticks_->names()[0];
    job.targets = {sticks_->names()[1]};
    job.checkOnly = checkOnly;
    job.work = root_->userFolder(work);
    if (const char* accel = std::getenv("MORVE_CARRIER_ACCEL")) {
      job.settings.push_back(std::string("MORVE_CARRIER_ACCEL=") + accel);
    }
    MarnockRun result = runMarnock(*root_, job);
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output();
    return result;
  }

  std::unique_ptr<InstalledRoot> root_;
  std::unique_ptr<RunningDaemon> daemon_;
  std::unique_ptr<ImageSticks> sticks_;
  fs::path dcp_;
};

// The target's report line ("  target 1 (sdc): success, ...").
std::string reportLine(const MarnockRun& run) {
  for (const MarnockLine& line : run.lines) {
    if (line.text.starts_with("  target 1 (")) return line.text;
  }
  return {};
}

TEST_F(SourceStickEndToEnd, ADcpOnAStickIsCheckedAndWrittenOntoAnotherStickThroughTheSourceReaderAndVerified) {
  const std::string stickBefore = fileDigest(sticks_->image(0));

  const MarnockRun checked = run(true, "check");
  ASSERT_EQ(checked.status, 0) << checked.output();
  const std::string fits = "MORV source /dev/" + sticks_->names()[0] + " (the DCP " + dcp_.filename().string() + ") fits every target";
  EXPECT_TRUE(checked.when(fits).has_value()) << checked.output();

  const MarnockRun written = run(false, "run");
  EXPECT_EQ(written.status, 0) << written.output();
  const std::string line = reportLine(written);
  EXPECT_NE(line.find(": success"), std::string::npos) << line << "\n" << written.output();
  EXPECT_NE(line.find("verified"), std::string::npos) << line;
  EXPECT_EQ(line.find("not verified"), std::string::npos) << line;
  // The stick holds exactly the generated DCP: the target holds it byte for
  // byte, and passes the file system check.
  EXPECT_EQ(checkTarget(sticks_->image(1), dcp_), "") << written.output();

  EXPECT_EQ(fileDigest(sticks_->image(0)), stickBefore) << "the source stick is only read";
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{}) << "the reader let the stick go";
  EXPECT_EQ(sticks_->holdersAfter(1), std::vector<std::string>{});
}

}  // namespace
}  // namespace morve::e2e

// A drive the product brings back, over the installed product: a stick that
// holds ext3 with DCP A, Sabrette's report of it and Marnock's append mode
// appending DCP B as an ordinary user. While the writer's guest copies, its
// QEMU is killed: the file system is left with a journal to replay and the
// append's hidden stage holding part of B. The runtime client's cleanup
// phase must bring the drive back through the daemon: the journal replayed
// by the guest, the stage removed, every entry of A as it was, and the user
// told so. The drive is then proven on the host (e2fsck -fn, every entry,
// no stage) and takes the user's next append from another login session.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"

namespace morve::e2e {
namespace {

constexpr std::uint64_t kHeldPictureBytes = 3ULL << 20;
constexpr std::uint64_t kHeldSoundBytes = 1ULL << 20;
// Large enough that the writer is still copying when its progress shows
// (a count every 4 MiB); the next append brings a small DCP C of its own.
constexpr std::uint64_t kAddedPictureBytes = 32ULL << 20;
constexpr std::uint64_t kAddedSoundBytes = 1ULL << 20;

// "APPEND_PHASE 1 WRITER <done>/<total> BYTES" with something, not all, copied.
bool writerPartlyCopied(const std::string& text) {
  const std::string head = "APPEND_PHASE 1 WRITER ";
  if (!text.starts_with(head) || !text.ends_with(" BYTES")) return false;
  const std::string counts = text.substr(head.size(), text.size() - head.size() - 6);
  const std::size_t slash = counts.find('/');
  if (slash == std::string::npos) return false;
  const std::uint64_t done = std::stoull(counts.substr(0, slash));
  const std::uint64_t total = std::stoull(counts.substr(slash + 1));
  return done > 0 && done < total;
}

class AppendDriveBroughtBack : public AppendRoad {
 protected:
  AppendDriveBroughtBack()
      : AppendRoad({.held = heldDcp(kHeldPictureBytes, kHeldSoundBytes),
                    .added = addedDcp(kAddedPictureBytes, kAddedSoundBytes),
                    .sticks = 1}) {}
};

TEST_F(AppendDriveBroughtBack, AWriterGuestKilledWhileCopyingLeavesADriveTheCleanupBringsBack) {
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspect-b"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;

  const AppendJob job = appendJob(dcpB_, inspection.report, "append-b");
  std::atomic<bool> killedQemu{false};
  const MarnockRun run = runMarnockAppend(*root_, job, [&](const MarnockLine& line) {
    if (killedQemu || !writerPartlyCopied(line.text)) return;
    const std::optional<pid_t> client = appendClientOf(job.work);
    if (!client) return;
    for (const pid_t qemu : descendantsOf(*client, "qemu-system")) {
      ::kill(qemu, SIGKILL);
      killedQemu = true;
    }
  });
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output();
  ASSERT_TRUE(killedQemu) << "the writer's guest was never seen copying\n" << run.output();
  EXPECT_NE(run.status, 0) << run.output();

  // The user is told what was done to the drive.
  EXPECT_TRUE(run.when("APPEND_PHASE_VERDICT 5 CLEANUP ACCEPTED").has_value()) << run.output() << run.clientLogs;
  EXPECT_TRUE(run.when("the append ended FAILED_PRE_COMMIT; the drive was brought back: its journal was replayed, "
                       "the unfinished copy removed, and everything it held before is unchanged")
                  .has_value())
      << run.output() << run.clientLogs;
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});

  // Proven on the host: the file system clean with no journal left to
  // replay (e2fsck -fn before anything mounts it), every entry of A as it
  // was, nothing of B and no stage.
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "");
  EXPECT_EQ(entriesOn(sticks_->image(0)), held_);

  // The user logs in again and appends a small DCP onto the same drive.
  const fs::path dcpC = generateDcp(root_->sharedFolder("next") / "MORVE_E2E_NEXT", "Morve next", kHeldPictureBytes,
                                    kHeldSoundBytes, "C_");
  const InspectionRun next =
      inspectStick(*root_, sticks_->names().front(), dcpC, "ext3", root_->userFolder("inspect-next"));
  ASSERT_EQ(next.status, 0) << next.errors << next.output;
  AppendJob again = appendJob(dcpC, next.report, "append-next");
  again.freshLogin = true;
  const MarnockRun appended = runMarnockAppend(*root_, again);
  ASSERT_EQ(appended.status, 0) << appended.output() << appended.clientLogs;
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpC), "");
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "");
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e

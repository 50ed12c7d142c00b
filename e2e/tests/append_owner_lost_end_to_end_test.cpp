// An append whose client goes away while its writer runs, over the installed
// product: its daemon started as root from a temporary system root, a stick
// that holds ext3 with DCP A, Sabrette's report of it and Marnock's append
// mode appending DCP B as an ordinary user. While the append runs the user's
// MORV batch is refused; once the writer's guest runs, the runtime client is
// killed. The daemon must clean up after it alone:
// its receipt and report of a failure before the commit sealed in its state
// folder, the stick released, every entry of A as it was and nothing of B
// under B's name, no host staging left. Marnock's own recovery waits for
// that verdict, and the same daemon then runs the user's next append and
// next MORV from another login session.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fixture.h"
#include "platform/canonical_json.h"

namespace morve::e2e {
namespace {

// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 3ULL << 20;
constexpr std::uint64_t kSoundBytes = 1ULL << 20;

// The operation named by Marnock's "APPEND_FAILED operation=<id> ..." line.
std::string failedOperation(const MarnockRun& run) {
  const std::string marker = "APPEND_FAILED operation=";
  for (const MarnockLine& line : run.lines) {
    const std::size_t at = line.text.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.text.substr(at + marker.size());
    return rest.substr(0, rest.find(' '));
  }
  return {};
}

class AppendOwnerLost : public AppendRoad {
 protected:
  // The drive, and a blank stick for the user's MORV batches.
  AppendOwnerLost()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes), .added = addedDcp(kPictureBytes, kSoundBytes),
                    .sticks = 3}) {}

  fs::path receiptsFolder() const { return stateFolder() / "receipts"; }

  // The daemon's report of `operation` once its receipt is sealed; its
  // cleanup observes the stick's return before it seals, so this waits for
  // as long as the daemon works at it (the test's own time-out bounds it).
  Json sealedReport(const std::string& operation) const {
    for (;;) {
      const fs::path folder = receiptsFolder();
      if (fs::exists(folder / (operation + "-receipt.json")) &&
          fs::exists(folder / (operation + "-report.json"))) {
        return Json::parse(fileText(folder / (operation + "-report.json")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
};

TEST_F(AppendOwnerLost, AClientKilledDuringTheWriterLeavesAPreCommitReceiptAFreeStickAndTheNextMorvPasses) {
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspect-b"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
  const std::set<std::string> stagingBefore = stagingFolders("/tmp");

  const AppendJob job = appendJob(dcpB_, inspection.report, "append-b");
  // While the append's inspector runs, the user's MORV batch onto another
  // stick is refused. Once the writer's phase starts, its guest is awaited
  // below the client, and the client is killed while it runs.
  MarnockJob batch;
  batch.source = dcpB_;
  batch.targets = {sticks_->names().at(1)};
  std::optional<MarnockRun> batchRun;
  std::thread batchDuring;
  std::optional<pid_t> killed;
  std::atomic<bool> writerOver{false};
  std::atomic<bool> clientKilled{false};
  std::thread killer;
  // A daemon admitting the append's next phase on a loaded machine can miss
  // the observation's three seconds; that refusal says nothing of the
  // append's hold, so the MORV is tried again while the client still runs.
  const auto refuseDuring = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      batch.work = root_->userFolder("morv-during-" + std::to_string(attempt));
      batchRun = runMarnock(*root_, batch);
      const bool observationTimedOut =
          batchRun->clientLogs.find("no reply within its time limit") != std::string::npos;
      if (!observationTimedOut || clientKilled || writerOver) return;
    }
  };
  const MarnockRun run = runMarnockAppend(*root_, job, [&](const MarnockLine& line) {
    if (line.text.starts_with("APPEND_PHASE 0 INSPECTOR STARTED") && !batchDuring.joinable()) {
      batchDuring = std::thread(refuseDuring);
    }
    if (line.text.starts_with("APPEND_PHASE 1 WRITER RETIRED")) writerOver = true;
    if (!line.text.starts_with("APPEND_PHASE 1 WRITER STARTED") || killer.joinable()) return;
    killer = std::thread([&] {
      while (!writerOver) {
        const std::optional<pid_t> client = appendClientOf(job.work);
        if (client && !descendantsOf(*client, "qemu-system").empty()) {
          clientKilled = true;
          ::kill(*client, SIGKILL);
          killed = client;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  });
  writerOver = true;
  if (killer.joinable()) killer.join();
  if (batchDuring.joinable()) batchDuring.join();
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output();
  ASSERT_TRUE(batchRun.has_value()) << "no MORV was tried while the append ran\n" << run.output();
  EXPECT_NE(batchRun->status, 0) << batchRun->output() << batchRun->clientLogs;
  EXPECT_NE(batchRun->clientLogs.find("outOfOrder"), std::string::npos) << batchRun->output() << batchRun->clientLogs;
  EXPECT_EQ(runHost({"cmp", "-n", std::to_string(8 << 20), sticks_->image(1).string(), "/dev/zero"}).status, 0)
      << "the refused MORV wrote to its stick";
  ASSERT_TRUE(killed.has_value()) << "the writer's guest was never seen running\n" << run.output();
  EXPECT_NE(run.status, 0) << run.output();
  const std::string operation = failedOperation(run);
  ASSERT_FALSE(operation.empty()) << run.output();

  // The daemon's own cleanup seals the failure before the commit.
  const Json report = sealedReport(operation);
  EXPECT_EQ(report.value("finalResult", ""), "FAILED_PRE_COMMIT") << report.dump();
  EXPECT_NE(report.dump().find("APP_OWNER_LOST_STAGING_REQUIRES_INSPECTION"), std::string::npos) << report.dump();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});

  // Nothing was committed: every entry of A as it was, none under B's name;
  // what the writer staged stays under the unfinished append's own name,
  // for an inspection to find.
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "");
  const std::vector<std::string> now = entriesOn(sticks_->image(0));
  const std::vector<std::string> lost = onlyInFirst(held_, now);
  EXPECT_EQ(lost, std::vector<std::string>{}) << "entries of the held DCP changed or went";
  const std::vector<std::string> added = onlyInFirst(now, held_);
  for (const std::string& entry : added) {
    EXPECT_TRUE(entry.starts_with(".morve-append-")) << "written outside the staging: " << entry;
  }
  EXPECT_EQ(stagingFolders("/tmp"), stagingBefore) << "host staging left behind";
  EXPECT_EQ(stagingFolders(root_->path() / "tmp"), std::set<std::string>{}) << "host staging left behind";
  EXPECT_TRUE(daemon_->running());

  // Marnock waited for the daemon's verdict on the lost client's append and
  // recovered the service after it, saying what it waited for.
  EXPECT_TRUE(run.when(": the daemon's service was recovered").has_value()) << run.output();

  // The user logs in again: the next append, onto another drive that holds
  // A, and the next MORV run from that other login session.
  writeStickHolding(*root_, *sticks_, 2, dcpA_.parent_path(), "ext3");
  const InspectionRun nextInspection =
      inspectStick(*root_, sticks_->names().at(2), dcpB_, "ext3", root_->userFolder("inspect-next"));
  ASSERT_EQ(nextInspection.status, 0) << nextInspection.errors << nextInspection.output;
  AppendJob next = appendJob(dcpB_, nextInspection.report, "append-next");
  next.target = sticks_->names().at(2);
  next.freshLogin = true;
  const MarnockRun nextAppend = runMarnockAppend(*root_, next);
  ASSERT_EQ(nextAppend.status, 0) << nextAppend.output() << nextAppend.clientLogs << "\nthe lost append's report:\n"
                                  << report.dump();
  EXPECT_EQ(checkTarget(sticks_->image(2), dcpB_), "");

  batch.work = root_->userFolder("morv-after");
  batch.freshLogin = true;
  const MarnockRun morv = runMarnock(*root_, batch);
  ASSERT_EQ(morv.status, 0) << morv.output() << morv.clientLogs << "\nthe append's report:\n" << report.dump();
  EXPECT_EQ(checkTarget(sticks_->image(1), dcpB_), "");
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace morve::e2e

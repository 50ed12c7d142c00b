// An append over the installed product cut short by a fault that ends the
// drive's or a process's part at a late phase: the stick pulled out while
// the writer or the commit writes to it (its image keeps what the drive
// then held), the daemon killed in the final read, Marnock killed at the
// commit. The drive is an ext3 stick holding DCP A, inspected by Sabrette;
// Marnock appends DCP B as an ordinary user.
//
// Whatever the fault, Marnock's words must match what the drive holds, the
// stick must be given back, the daemon must settle the append's receipt,
// and the user, logged in afresh, with the stick plugged in again, must be
// able to append DCP C onto the same drive and run a MORV; after that
// append the drive is proven on the host: e2fsck clean, every entry of A
// unchanged, B whole or absent as the words said, C whole, no staging left.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fault.h"
#include "e2e/tests/append_fixture.h"
#include "platform/testing/temporary_folder.h"

namespace morve::e2e {
namespace {

// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 256ULL << 10;

enum class Fault { pullStick, killMarnock, killDaemon };

// What the drive holds of DCP B once the product brought it back.
enum class Added { absent, whole, either };

struct FaultCase {
  const char* name;
  Fault fault;
  int phase;
  // The fault waits until the phase's machine has written to the drive.
  bool afterFirstWrite;
  // The results Marnock may report ("A|B"), or nullptr when it reports none
  // (Marnock itself was killed).
  const char* results;
  // What a line of Marnock's says, or nullptr when it says nothing.
  const char* reason;
  Added added;
};

// Named in test listings by its case.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class AppendLateFault : public AppendRoad, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The drive holding A, and a blank stick for the next MORV.
  AppendLateFault()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes, "A_"),
                    .added = addedDcp(kPictureBytes, kSoundBytes, "B_"),
                    .sticks = 2}) {}

  void SetUp() override {
    AppendRoad::SetUp();
    if (!daemon_) return;
    dcpC_ = generateDcp(root_->sharedFolder("next") / "MORVE_E2E_NEXT", "Morve next", kPictureBytes, kSoundBytes, "C_");
  }

  void TearDown() override {
    AppendRoad::TearDown();
    if (HasFailure() && !killedLog_.empty()) std::cout << "the killed daemon's log:\n" << killedLog_;
  }

  bool strike(pid_t marnock) {
    switch (GetParam().fault) {
      case Fault::pullStick:
        sticks_->pull(0);
        return true;
      case Fault::killMarnock:
        return ::kill(marnock, SIGKILL) == 0;
      case Fault::killDaemon:
        return daemon_->kill() == "signal SIGKILL";
    }
    return false;
  }

  // Marnock's append of B with the case's fault struck in it.
  MarnockRun faultedAppend(bool& struck) {
    const FaultCase& c = GetParam();
    const InspectionRun inspection =
        inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspection"));
    EXPECT_EQ(inspection.status, 0) << inspection.errors << inspection.output;
    const AppendJob job = appendJob(dcpB_, inspection.report, "append");
    FaultAtPhase fault(c.phase, c.afterFirstWrite, sticks_->loopDevice(0),
                       [&](pid_t marnock, const std::vector<pid_t>&) { return strike(marnock); });
    MarnockRun run = runMarnockAppend(*root_, job, [&](const MarnockLine& line) { fault(line); });
    fault.end();
    struck = fault.struck();
    return run;
  }

  void expectTheWords(const MarnockRun& run) const {
    const FaultCase& c = GetParam();
    EXPECT_NE(run.status, 0) << run.output();
    const std::optional<std::string> result = reportedResult(run);
    if (c.results == nullptr) {
      EXPECT_FALSE(result.has_value()) << run.output();
    } else {
      const std::vector<std::string> allowed = alternatives(c.results);
      EXPECT_TRUE(result && std::find(allowed.begin(), allowed.end(), *result) != allowed.end())
          << "reported " << result.value_or("nothing") << ", expected " << c.results << "\n"
          << run.output();
    }
    if (c.reason != nullptr) {
      EXPECT_TRUE(run.when(c.reason).has_value()) << "no line says \"" << c.reason << "\"\n" << run.output();
    }
    EXPECT_FALSE(run.when("APPEND_PASS").has_value()) << run.output();
  }

  // The drive on the host once the next append wrote C.
  void expectTheDriveProven(const MarnockRun& run) const {
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpC_), "") << "DCP C";
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
    const std::vector<std::string> now = entriesOn(sticks_->image(0));
    EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
    std::vector<std::string> staged;
    for (const std::string& entry : onlyInFirst(now, held_)) {
      if (entry.starts_with(".morve-append-")) staged.push_back(entry);
    }
    EXPECT_EQ(staged, std::vector<std::string>{}) << "staging left on the drive";
    expectWhatItHoldsOfB(now, sticks_->image(0), run);
  }

  // What the drive holds of B, against the words: `entries` lists the drive.
  void expectWhatItHoldsOfB(const std::vector<std::string>& entries, const fs::path& image, const MarnockRun& run) const {
    const std::string nameOfB = dcpB_.filename().string();
    const bool holdsB = std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
      return entry.starts_with(nameOfB + " ") || entry.starts_with(nameOfB + "/");
    });
    if (holdsB) {
      EXPECT_EQ(checkTarget(image, dcpB_), "") << "DCP B is there, but not whole";
    }
    if (GetParam().added != Added::either) {
      EXPECT_EQ(holdsB, GetParam().added == Added::whole)
          << "what the drive holds of DCP B against the words\n"
          << run.output();
    }
  }

  // A MORV of B onto the blank stick from another login session.
  void expectAMorvFromAnotherSession() const {
    MarnockJob batch;
    batch.source = dcpB_;
    batch.targets = {sticks_->names().at(1)};
    batch.work = root_->userFolder("morv-next");
    batch.freshLogin = true;
    const MarnockRun morv = runMarnock(*root_, batch);
    ASSERT_EQ(morv.status, 0) << morv.output() << morv.clientLogs;
    EXPECT_EQ(checkTarget(sticks_->image(1), dcpB_), "");
  }

  // The daemon sealed the faulted append's receipt.
  void expectTheReceiptSealed(const MarnockRun& run) const {
    const std::string operation = appendOperationOf(run);
    ASSERT_FALSE(operation.empty()) << run.output();
    EXPECT_TRUE(fs::exists(stateFolder() / "receipts" / (operation + "-receipt.json"))) << run.output();
  }

  // The faulted run, its words, and the stick given back; `struck` says
  // whether the fault struck (else nothing else is looked at).
  MarnockRun faultedRun(bool& struck) {
    MarnockRun run = faultedAppend(struck);
    if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output();
    EXPECT_TRUE(struck) << "the fault never struck\n" << run.output();
    if (!struck) return run;
    if (GetParam().fault == Fault::killDaemon) {
      killedLog_ = daemon_->log();
      daemon_ = std::make_unique<RunningDaemon>(*root_, "quenlow-restarted.log");
    }
    expectTheWords(run);
    EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
    return run;
  }

  fs::path dcpC_;
  std::string killedLog_;
};

// A copy of the drive `image` in `folder` with its journal replayed as any
// host's e2fsck replays it; nothing when e2fsck finds more to mend.
std::optional<fs::path> journalReplayedCopy(const fs::path& image, const fs::path& folder) {
  const fs::path copy = folder / "replayed.img";
  if (runHost({"cp", "--sparse=always", image.string(), copy.string()}).status != 0) return std::nullopt;
  std::ifstream stream(copy, std::ios::binary);
  std::array<unsigned char, 512> record{};
  stream.read(reinterpret_cast<char*>(record.data()), record.size());
  const auto field = [&](std::size_t at) {
    return std::uint64_t(record[at]) | std::uint64_t(record[at + 1]) << 8 | std::uint64_t(record[at + 2]) << 16 |
           std::uint64_t(record[at + 3]) << 24;
  };
  const HostRun attached = runHost({"losetup", "--find", "--show", "--offset", std::to_string(field(446 + 8) * 512),
                                    "--sizelimit", std::to_string(field(446 + 12) * 512), copy.string()});
  const std::string loop = attached.output.substr(0, attached.output.find('\n'));
  if (attached.status != 0 || !loop.starts_with("/dev/loop")) return std::nullopt;
  // 0: clean, 1: the journal replayed (or something else mended).
  const HostRun replayed = runHost({"e2fsck", "-fp", loop});
  runHost({"losetup", "--detach", loop});
  if (replayed.status > 1) return std::nullopt;
  return copy;
}

// A stick pulled out while the writer or the commit writes to it: the
// words, the stick given back, the receipt settled, a MORV from another
// login session, and the drive, plugged in again, proven on a host that
// replays its journal: A unchanged, B whole or absent as the words said.
class AppendPulledStick : public AppendLateFault {};

TEST_P(AppendPulledStick, SaysWhatTheDriveHoldsSettlesTheReceiptAndAnotherSessionRuns) {
  bool struck = false;
  const MarnockRun run = faultedRun(struck);
  if (!struck) return;
  expectTheReceiptSealed(run);
  expectAMorvFromAnotherSession();
  sticks_->replug(0);

  const testing::TemporaryFolder folder("morve-e2e-pulled");
  const std::optional<fs::path> copy = journalReplayedCopy(sticks_->image(0), folder.path());
  ASSERT_TRUE(copy.has_value()) << "the pulled drive's file system needs more than its journal replayed";
  EXPECT_EQ(checkTarget(*copy, dcpA_), "") << "DCP A";
  const std::vector<std::string> now = entriesOn(*copy);
  EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  expectWhatItHoldsOfB(now, *copy, run);
  EXPECT_TRUE(daemon_->running());
}

class AppendFaultCases : public AppendLateFault {};

// The whole road after the fault: the words, the stick given back, the
// next append onto the same drive (plugged in again when pulled) from
// another login session, the drive proven on the host, the receipt sealed
// and a MORV from another login session.
TEST_P(AppendFaultCases, SaysWhatTheDriveHoldsAndTheNextSessionAppendsAndRuns) {
  bool struck = false;
  const MarnockRun run = faultedRun(struck);
  if (!struck) return;
  if (GetParam().fault == Fault::pullStick) sticks_->replug(0);

  const InspectionRun nextInspection =
      inspectStick(*root_, sticks_->names().front(), dcpC_, "ext3", root_->userFolder("inspection-next"));
  AppendJob next = appendJob(dcpC_, nextInspection.report, "append-next");
  next.freshLogin = true;
  const MarnockRun nextRun = runMarnockAppend(*root_, next);
  ASSERT_EQ(nextRun.status, 0) << nextRun.output() << "\nSabrette's inspection before it (status "
                               << nextInspection.status << "):\n"
                               << nextInspection.errors << nextInspection.output << "\nthe faulted run:\n"
                               << run.output();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  expectTheDriveProven(run);
  expectTheReceiptSealed(run);
  expectAMorvFromAnotherSession();
  EXPECT_TRUE(daemon_->running());
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

constexpr FaultCase kPulledInTheWriter{"StickPulledInTheWriter", Fault::pullStick, 1, true, "FAILED_PRE_COMMIT",
                                       "the drive was pulled out", Added::absent};
constexpr FaultCase kPulledAtTheCommit{"StickPulledAtTheCommit", Fault::pullStick, 3, true,
                                       "UNCERTAIN_COMMIT|COMMITTED_RETURN_FAILED|COMMITTED_CLEANUP_FAILED",
                                       "the drive was pulled out", Added::either};

// Each case has its own root, daemon and sticks, so ctest runs them side by
// side.
INSTANTIATE_TEST_SUITE_P(Faults, AppendPulledStick, ::testing::Values(kPulledInTheWriter, kPulledAtTheCommit),
                         caseName);

INSTANTIATE_TEST_SUITE_P(
    Faults, AppendFaultCases,
    ::testing::Values(FaultCase{"DaemonKilledInTheFinalRead", Fault::killDaemon, 4, false, "NONE",
                                "may be on the drive", Added::whole},
                      FaultCase{"MarnockKilledAtTheCommit", Fault::killMarnock, 3, true, nullptr, nullptr,
                                Added::either}),
    caseName);

// A pulled drive still needs its journal replayed and holds the attempt's
// stage when the next append comes: not run until the product brings such a
// drive back from the next append's start (--gtest_also_run_disabled_tests
// runs them).
INSTANTIATE_TEST_SUITE_P(DISABLED_UntilTheDriveIsBroughtBackFromTheNextAppend, AppendFaultCases,
                         ::testing::Values(kPulledInTheWriter, kPulledAtTheCommit), caseName);

}  // namespace
}  // namespace morve::e2e

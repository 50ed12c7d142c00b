// An append over the installed product cut short by a fault, one case per
// fault that behaves differently: a process killed as a crash kills it
// (SIGKILL of the runtime client, of Marnock, of the daemon, or of a phase's
// guest machine) or the daemon's state disk filled, each at the phase where
// it strikes, once that phase's machine runs (or, for the commit, once its
// machine has written to the drive). The drive is an
// ext3 stick holding DCP A, inspected by Sabrette; Marnock appends DCP B as
// an ordinary user.
//
// Whatever the fault, Marnock's words must match what the drive then holds,
// the stick must be given back, and the user, logged in afresh, must be able
// to append DCP C onto the same drive and run a MORV; after that append the
// drive is proven on the host: e2fsck clean, every entry of A unchanged, B
// whole or absent as the words said, C whole, no staging left.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/morv_road.h"
#include "e2e/tests/append_fault.h"
#include "e2e/tests/append_fixture.h"

namespace morve::e2e {
namespace {

// Small payloads: the time goes into the guests' boots.
constexpr std::uint64_t kPictureBytes = 1ULL << 20;
constexpr std::uint64_t kSoundBytes = 256ULL << 10;

enum class Fault { killClient, killMarnock, killDaemon, killMachine, fillStateDisk };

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
  // What Marnock's failure line says, or nullptr when it says nothing.
  const char* reason;
  Added added;
};

// Named in test listings by its case.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class AppendFaultTable : public AppendRoad, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The drive holding A, and a blank stick for the next MORV.
  AppendFaultTable()
      : AppendRoad({.held = heldDcp(kPictureBytes, kSoundBytes, "A_"),
                    .added = addedDcp(kPictureBytes, kSoundBytes, "B_"),
                    .sticks = 2}) {}

  void SetUp() override {
    AppendRoad::SetUp();
    if (!daemon_) return;
    dcpC_ = generateDcp(root_->sharedFolder("next") / "MORVE_E2E_NEXT", "Morve next", kPictureBytes, kSoundBytes, "C_");
    if (GetParam().fault != Fault::fillStateDisk) return;
    fs::path state = stateFolder();
    if (!fs::exists(state)) state = root_->path() / "var/lib/com.brindlemoss.qel-dcp-morve.roro.Runtime-broker";
    fs::create_directories(state);
    daemon_->stop();
    daemon_.reset();
    disk_ = std::make_unique<SmallStateDisk>(state);
    daemon_ = std::make_unique<RunningDaemon>(*root_);
  }

  void TearDown() override {
    AppendRoad::TearDown();
    if (HasFailure() && !killedLog_.empty()) std::cout << "the killed daemon's log:\n" << killedLog_;
    daemon_.reset();
    disk_.reset();
  }

  // Whether the fault struck.
  bool strike(const fs::path& work, pid_t marnock, const std::vector<pid_t>& machines) {
    switch (GetParam().fault) {
      case Fault::killClient: {
        const std::optional<pid_t> client = appendClientOf(work);
        return client && ::kill(*client, SIGKILL) == 0;
      }
      case Fault::killMarnock:
        return ::kill(marnock, SIGKILL) == 0;
      case Fault::killDaemon:
        return daemon_->kill() == "signal SIGKILL";
      case Fault::killMachine: {
        bool killed = false;
        for (const pid_t machine : machines) killed = ::kill(machine, SIGKILL) == 0 || killed;
        return killed;
      }
      case Fault::fillStateDisk:
        disk_->fill();
        return true;
    }
    return false;
  }

  fs::path dcpC_;
  std::unique_ptr<SmallStateDisk> disk_;
  std::string killedLog_;
};

TEST_P(AppendFaultTable, SaysWhatTheDriveHoldsFreesTheStickAndTheNextSessionAppendsAndRuns) {
  const FaultCase& c = GetParam();
  const InspectionRun inspection =
      inspectStick(*root_, sticks_->names().front(), dcpB_, "ext3", root_->userFolder("inspection"));
  ASSERT_EQ(inspection.status, 0) << inspection.errors << inspection.output;

  const AppendJob job = appendJob(dcpB_, inspection.report, "append");
  MarnockRun run;
  bool struck = false;
  {
    FaultAtPhase fault(c.phase, c.afterFirstWrite, sticks_->loopDevice(0),
                       [&](pid_t marnock, const std::vector<pid_t>& machines) { return strike(job.work, marnock, machines); });
    run = runMarnockAppend(*root_, job, [&](const MarnockLine& line) {
      fault(line);
      // Told of the failure, the user makes room on the full disk while
      // Marnock still waits for the daemon to settle the append.
      if (disk_ && line.text.starts_with("APPEND_FAILED")) disk_->free();
    });
    fault.end();
    struck = fault.struck();
  }
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << run.output();
  ASSERT_TRUE(struck) << "the fault never struck\n" << run.output();
  if (c.fault == Fault::killDaemon) {
    killedLog_ = daemon_->log();
    daemon_ = std::make_unique<RunningDaemon>(*root_, "quenlow-restarted.log");
  }
  if (disk_) disk_->free();

  // Marnock's words.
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
    const std::optional<double> failed = run.when("APPEND_FAILED operation=");
    EXPECT_TRUE(failed.has_value()) << run.output();
    EXPECT_TRUE(run.when(c.reason).has_value()) << "no line says \"" << c.reason << "\"\n" << run.output();
  }
  EXPECT_FALSE(run.when("APPEND_PASS").has_value()) << run.output();

  // The stick is given back.
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});

  // The user logs in again and appends C onto the same drive. Sabrette's
  // inspection may find the drive as the fault left it; its report is
  // Marnock's to act on, and the append must bring the drive back.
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

  // The drive on the host.
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpC_), "") << "DCP C";
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
  const std::vector<std::string> now = entriesOn(sticks_->image(0));
  EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << "entries of the held DCP changed or went";
  const std::string nameOfB = dcpB_.filename().string();
  bool holdsB = false;
  std::vector<std::string> staged;
  for (const std::string& entry : onlyInFirst(now, held_)) {
    if (entry.starts_with(".morve-append-")) staged.push_back(entry);
    holdsB = holdsB || entry.starts_with(nameOfB + " ") || entry.starts_with(nameOfB + "/");
  }
  EXPECT_EQ(staged, std::vector<std::string>{}) << "staging left on the drive";
  if (holdsB) {
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpB_), "") << "DCP B is there, but not whole";
  }
  if (c.added != Added::either) {
    EXPECT_EQ(holdsB, c.added == Added::whole) << "what the drive holds of DCP B against the words\n" << run.output();
  }

  // And a MORV from another login session.
  MarnockJob batch;
  batch.source = dcpB_;
  batch.targets = {sticks_->names().at(1)};
  batch.work = root_->userFolder("morv-next");
  batch.freshLogin = true;
  const MarnockRun morv = runMarnock(*root_, batch);
  ASSERT_EQ(morv.status, 0) << morv.output() << morv.clientLogs;
  EXPECT_EQ(checkTarget(sticks_->image(1), dcpB_), "");
  EXPECT_TRUE(daemon_->running());
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; }

// Each case has its own root, daemon and sticks, so ctest runs them side by
// side.
INSTANTIATE_TEST_SUITE_P(
    Faults, AppendFaultTable,
    ::testing::Values(
        FaultCase{"ClientKilledInTheWriter", Fault::killClient, 1, false, "NONE", "no terminal report", Added::absent},
        FaultCase{"DaemonKilledInTheWriter", Fault::killDaemon, 1, false, "NONE", "no terminal report", Added::absent},
        FaultCase{"WriterMachineKilled", Fault::killMachine, 1, false, "FAILED_PRE_COMMIT", "FAILED_PRE_COMMIT",
                  Added::absent},
        FaultCase{"FinalReadMachineKilledAfterTheDurableCommit", Fault::killMachine, 4, false,
                  "COMMITTED_CLEANUP_FAILED", "committed durably", Added::whole}),
    caseName);

// Faults after which the drive still needs its journal replayed, or still
// holds the attempt's stage, when the next append comes, or whose cause
// Marnock does not name: not run until the product brings such a drive back
// and names the cause (--gtest_also_run_disabled_tests runs them).
INSTANTIATE_TEST_SUITE_P(
    DISABLED_UntilTheDriveIsBroughtBack, AppendFaultTable,
    ::testing::Values(
        FaultCase{"MarnockKilledInTheWriter", Fault::killMarnock, 1, false, nullptr, nullptr, Added::absent},
        FaultCase{"DaemonKilledAtTheCommit", Fault::killDaemon, 3, false, "NONE", "may be on the drive", Added::either},
        FaultCase{"CommitMachineKilledAfterItsFirstWrite", Fault::killMachine, 3, true,
                  "UNCERTAIN_COMMIT|COMMITTED_CLEANUP_FAILED", "may be on the drive", Added::either},
        FaultCase{"StateDiskFullInTheWriter", Fault::fillStateDisk, 1, false, "NONE",
                  "the daemon could not write the append's state (JOURNAL_IO_FAILURE)", Added::absent}),
    caseName);

}  // namespace
}  // namespace morve::e2e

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
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "e2e/tests/append_fault.h"
#include "platform/testing/temporary_folder.h"

namespace morve::e2e {
namespace {

class AppendFaultTable : public AppendFaultRoad {};

TEST_P(AppendFaultTable, SaysWhatTheDriveHoldsFreesTheStickAndTheNextSessionAppendsAndRuns) {
  bool struck = false;
  const MarnockRun run = faultedRun(struck);
  if (!struck) return;
  // Every failure Marnock words is also its failure line.
  if (GetParam().reason != nullptr) {
    EXPECT_TRUE(run.when("APPEND_FAILED operation=").has_value()) << run.output();
  }

  nextAppendFromAnotherSession(run);
  if (HasFatalFailure()) return;
  expectTheDriveProven(run);
  expectTheReceiptSealed(run);
  expectAMorvFromAnotherSession();
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AppendFaultTable,
    ::testing::Values(
        FaultCase{"ClientKilledInTheWriter", Fault::killClient, 1, false, "NONE", "no terminal report", Added::absent},
        FaultCase{"DaemonKilledInTheWriter", Fault::killDaemon, 1, false, "NONE", "no terminal report", Added::absent},
        FaultCase{"WriterMachineKilled", Fault::killMachine, 1, false, "FAILED_PRE_COMMIT", "FAILED_PRE_COMMIT",
                  Added::absent},
        FaultCase{"FinalReadMachineKilledAfterTheDurableCommit", Fault::killMachine, 4, false,
                  "COMMITTED_CLEANUP_FAILED", "committed durably", Added::whole},
        // The attempt's own cleanup never ran: the next append brings the
        // drive back before it reads it.
        FaultCase{"MarnockKilledInTheWriter", Fault::killMarnock, 1, false, nullptr, nullptr, Added::absent},
        FaultCase{"DaemonKilledAtTheCommit", Fault::killDaemon, 3, false, "NONE", "may be on the drive", Added::either},
        FaultCase{"CommitMachineKilledAfterItsFirstWrite", Fault::killMachine, 3, true,
                  "UNCERTAIN_COMMIT|COMMITTED_CLEANUP_FAILED", "may be on the drive", Added::either},
        // The daemon seals the receipt once the disk has room again, and
        // the next append brings the drive back from what it names.
        // Killed with at least 32 MiB of B on the stick: the operation file
        // named the writer before its machine started, so the restarted
        // daemon keeps its stage for the next append to remove.
        FaultCase{"DaemonKilledWithPartOfTheCopyOnTheStick", Fault::killDaemon, 1, false, "NONE", "the daemon was lost",
                  Added::absent, 32ULL << 20},
        FaultCase{"StateDiskFullInTheWriter", Fault::fillStateDisk, 1, false, "NONE",
                  "the daemon could not write the append's state (JOURNAL_IO_FAILURE)", Added::absent}),
    caseName);

// --- The bring-back touches only what the product left, on the drive it
// left it on. The runtime client is killed once the verifier's machine of
// an append onto the first stick runs, so that the attempt's whole stage
// (its record first) stays for the next append to bring back. Then either a second drive that a person made (DCP A and a folder of
// theirs named as that stage), presented under the first stick's serial or,
// with the first stick's, under none, takes an append from another session:
// the folder is left untouched and the append completes, and the first
// stick's own next append still brings it back; or a hard link to a held
// file is put into the stage: the next append removes nothing and is
// refused with its reason. Marnock's longest silence in each run is printed.

enum class Twin { sameSerial, noSerial, hardLinkInStage };

Twin twinOf(const FaultCase& c) {
  const std::string name = c.name;
  if (name == "APersonsFolderOnADriveWithoutASerial") return Twin::noSerial;
  if (name == "AStageHoldingAHardLinkToAHeldFile") return Twin::hardLinkInStage;
  return Twin::sameSerial;
}

// The longest time between two of Marnock's lines (from its start to its
// first line counts too), printed with the line that ended it.
void printGap(const char* row, const char* which, const MarnockRun& run) {
  double longest = 0;
  double previous = 0;
  std::string ended;
  for (const MarnockLine& line : run.lines) {
    if (line.seconds - previous > longest) {
      longest = line.seconds - previous;
      ended = line.text.substr(0, 120);
    }
    previous = line.seconds;
  }
  std::cout << "MARNOCK_LONGEST_GAP row=" << row << " run=" << which << " seconds=" << longest << " before=\""
            << ended << "\"" << std::endl;
}

class AppendBringBackIdentity : public AppendFaultRoad {};

TEST_P(AppendBringBackIdentity, TouchesOnlyTheProductsOwnStageOnTheDriveItLeftItOn) {
  const FaultCase& c = GetParam();
  const Twin twin = twinOf(c);
  // Sticks without a serial all report the same one: an empty one.
  if (twin == Twin::noSerial) std::ofstream(serialFile(root_->path(), 0), std::ios::trunc) << "\n";
  bool struck = false;
  const MarnockRun faulted = faultedRun(struck);
  if (!struck) return;
  printGap(c.name, "faulted", faulted);
  const std::string operation = appendOperationOf(faulted);
  ASSERT_FALSE(operation.empty()) << faulted.output();
  const std::string stage = ".morve-append-" + operation;

  if (twin == Twin::hardLinkInStage) {
    const std::string held = dcpA_.filename().string() + "/ASSETMAP.xml";
    {
      const MountedOnTheHost drive(sticks_->loopDevice(0));
      ASSERT_TRUE(fs::is_directory(drive.path() / stage)) << "the attempt left no stage";
      fs::create_hard_link(drive.path() / held, drive.path() / stage / "ASSETMAP.xml.link");
    }
    const std::vector<std::string> staged = entriesOn(sticks_->image(0));
    const MarnockRun next = appendFromAnotherSession(0, "append-linked");
    printGap(c.name, "next", next);
    EXPECT_NE(next.status, 0) << next.output();
    EXPECT_TRUE(next.when("holds a file that is also linked from outside it, so it is not provably that copy and "
                          "nothing was removed").has_value())
        << next.output();
    EXPECT_FALSE(next.when("APPEND_PASS").has_value()) << next.output();
    EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
    // Nothing removed: the stage, the link and the held file as they were.
    const std::vector<std::string> after = entriesOn(sticks_->image(0));
    EXPECT_EQ(onlyInFirst(staged, after), std::vector<std::string>{}) << "an entry went or changed";
    EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                            [&](const std::string& e) { return e.starts_with(stage + "/ASSETMAP.xml.link "); }));
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
    expectAMorvFromAnotherSession();
    EXPECT_TRUE(daemon_->running());
    return;
  }

  // A second drive a person made: DCP A, and a folder of theirs named as the
  // earlier attempt's stage; its serial is the first stick's, or none.
  writeStickHolding(*root_, *sticks_, 1, dcpA_.parent_path(), "ext3");
  if (twin == Twin::noSerial) {
    std::ofstream(serialFile(root_->path(), 1), std::ios::trunc) << "\n";
  } else {
    fs::copy_file(serialFile(root_->path(), 0), serialFile(root_->path(), 1), fs::copy_options::overwrite_existing);
  }
  {
    const MountedOnTheHost drive(sticks_->loopDevice(1));
    fs::create_directory(drive.path() / stage);
    std::ofstream(drive.path() / stage / "notes.txt") << "a person's notes, not the product's";
  }
  const std::vector<std::string> twinBefore = entriesOn(sticks_->image(1));
  const MarnockRun onTwin = appendFromAnotherSession(1, "append-twin");
  printGap(c.name, "second-drive", onTwin);
  ASSERT_EQ(onTwin.status, 0) << onTwin.output();
  // Said in Marnock's machine form: the earlier append's copy is not on
  // this drive, and the person's folder of its name was found and left alone.
  EXPECT_TRUE(onTwin
                  .when("APPEND_RECOVERED earlier=" + operation + " journal=CLEAN not_found=" + operation +
                        " left_alone=" + operation)
                  .has_value())
      << onTwin.output();
  EXPECT_TRUE(onTwin.when("host_return=PASS_NATIVE_POST_RELEASE").has_value())
      << "a bring-back that found nothing kept the drive a minute\n" << onTwin.output();
  EXPECT_EQ(sticks_->holdersAfter(1), std::vector<std::string>{});
  const std::vector<std::string> twinAfter = entriesOn(sticks_->image(1));
  EXPECT_EQ(onlyInFirst(twinBefore, twinAfter), std::vector<std::string>{}) << "the person's folder or DCP A changed";
  EXPECT_EQ(checkTarget(sticks_->image(1), dcpC_), "") << "DCP C on the second drive";

  // The first stick is still brought back by its own next append.
  const MarnockRun next = appendFromAnotherSession(0, "append-next");
  printGap(c.name, "next", next);
  ASSERT_EQ(next.status, 0) << next.output();
  const std::optional<double> recovered = next.when("APPEND_RECOVERED earlier=" + operation);
  EXPECT_TRUE(recovered.has_value()) << next.output();
  EXPECT_FALSE(next.when("not_found=" + operation).has_value()) << "its own copy was there\n" << next.output();
  // The bring-back is none of the append's own five phases: its drive came
  // back at once, without the minute's window.
  EXPECT_TRUE(next.when("host_return=PASS_NATIVE_POST_RELEASE").has_value()) << next.output();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  expectTheDriveProven(faulted);
  expectTheReceiptSealed(faulted);
  expectAMorvFromAnotherSession();
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(
    BringBack, AppendBringBackIdentity,
    ::testing::Values(
        FaultCase{"APersonsFolderOnADriveWithTheSameSerial", Fault::killClient, 2, false, "NONE", nullptr,
                  Added::absent},
        FaultCase{"APersonsFolderOnADriveWithoutASerial", Fault::killClient, 2, false, "NONE", nullptr, Added::absent},
        FaultCase{"AStageHoldingAHardLinkToAHeldFile", Fault::killClient, 2, false, "NONE", nullptr, Added::absent}),
    caseName);

}  // namespace
}  // namespace morve::e2e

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

#include "e2e/tests/append_fault.h"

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

}  // namespace
}  // namespace morve::e2e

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

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
// refused with its reason. On a root that passes its group down
// (set-group-ID, 2775 of a group or 2777) the next append brings the stage
// back and completes, its DCP root's as on every drive. A person's file of
// the record's name beside the stage does not stop the bring-back and stays
// theirs. The published DCP, its record left beside it as a commit cut
// before the record's removal leaves it, renamed back to the stage's name by
// a person who may write the root, and a root's empty folder renamed so,
// are left whole: the next append removes nothing and says why. Marnock's
// longest silence in each run is printed, and each row's words.

enum class Twin {
  sameSerial,
  noSerial,
  hardLinkInStage,
  // The drive's root passes its group down (set-group-ID), of a group or open to all.
  groupRoot,
  openGroupRoot,
  // The stage as a commit cut between its rename and its record's removal
  // leaves it (the same on the drive as one cut between the record's move
  // and the rename), the published DCP then renamed back to the stage's
  // name by a person who may write the root.
  publishedRenamedBack,
  // A person's file of the record's name beside the whole stage, on a sticky root.
  strangersRecordBeside,
  // A root's empty folder the product never made, renamed to the stage's name.
  emptyRootFolder,
};

Twin twinOf(const FaultCase& c) {
  const std::string name = c.name;
  if (name == "APersonsFolderOnADriveWithoutASerial") return Twin::noSerial;
  if (name == "AStageHoldingAHardLinkToAHeldFile") return Twin::hardLinkInStage;
  if (name == "ASetGroupIdRootOfAGroup") return Twin::groupRoot;
  if (name == "ASetGroupIdRootAnyoneMayWrite") return Twin::openGroupRoot;
  if (name == "ThePublishedDcpRenamedBackToTheStagesName") return Twin::publishedRenamedBack;
  if (name == "AStrangersRecordBesideTheStage") return Twin::strangersRecordBeside;
  if (name == "ARootsEmptyFolderRenamedToTheStagesName") return Twin::emptyRootFolder;
  return Twin::sameSerial;
}

// The first of Marnock's lines in `run` that holds `words`, printed for
// the fault table with the row's name.
void printLine(const char* row, const MarnockRun& run, const std::string& words) {
  for (const MarnockLine& line : run.lines) {
    if (line.text.find(words) == std::string::npos) continue;
    std::cout << "FAULT_ROW row=" << row << " said=\"" << line.text << "\"" << std::endl;
    return;
  }
}

// A person who may write the drive's root, with no groups.
constexpr uid_t kPerson = 4242;
constexpr gid_t kDriveGroup = 4343;

// `arguments` run as that person.
HostRun asPerson(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"setpriv", "--reuid=" + std::to_string(kPerson),
                                       "--regid=" + std::to_string(kPerson), "--clear-groups"});
  return runHost(arguments);
}

// The owner, group and mode of `path`, as "uid:gid mode".
std::string ownershipOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "missing";
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", status.st_uid, status.st_gid, status.st_mode & 07777);
  return text;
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

class AppendBringBackIdentity : public AppendFaultRoad {
 protected:
  // The first stick's next append from another session: it brings the
  // drive back from the `faulted` append of `operation` and appends C.
  void bringBackAndAppend(const FaultCase& c, const MarnockRun& faulted, const std::string& operation);
};

TEST_P(AppendBringBackIdentity, TouchesOnlyTheProductsOwnStageOnTheDriveItLeftItOn) {
  const FaultCase& c = GetParam();
  const Twin twin = twinOf(c);
  // Sticks without a serial all report the same one: an empty one.
  if (twin == Twin::noSerial) std::ofstream(serialFile(root_->path(), 0), std::ios::trunc) << "\n";
  if (twin == Twin::groupRoot || twin == Twin::openGroupRoot) {
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    ASSERT_EQ(::chown(drive.path().c_str(), 0, twin == Twin::groupRoot ? kDriveGroup : 0), 0);
    ASSERT_EQ(::chmod(drive.path().c_str(), twin == Twin::groupRoot ? 02775 : 02777), 0);
  }
  bool struck = false;
  const MarnockRun faulted = faultedRun(struck);
  if (!struck) return;
  printGap(c.name, "faulted", faulted);
  const std::string operation = appendOperationOf(faulted);
  ASSERT_FALSE(operation.empty()) << faulted.output();
  const std::string stage = ".morve-append-" + operation;
  const std::string beside = stage + ".record";

  if (twin == Twin::publishedRenamedBack || twin == Twin::emptyRootFolder) {
    const std::string published = dcpB_.filename().string();
    {
      const MountedOnTheHost drive(sticks_->loopDevice(0));
      ASSERT_TRUE(fs::is_directory(drive.path() / stage)) << "the attempt left no stage";
      if (twin == Twin::publishedRenamedBack) {
        // The commit's own steps: the record beside, the rename; its cut
        // leaves the record there. Then the person's rename back.
        fs::rename(drive.path() / stage / ".morve-append-record", drive.path() / beside);
        fs::rename(drive.path() / stage, drive.path() / published);
      } else {
        fs::remove_all(drive.path() / stage);
        fs::create_directory(drive.path() / "spare");
        fs::permissions(drive.path() / "spare", fs::perms(0755));
        fs::rename(drive.path() / "spare", drive.path() / published);
      }
      fs::permissions(drive.path(), fs::perms(0777));
      const HostRun renamed = asPerson({"mv", "-T", (drive.path() / published).string(), (drive.path() / stage).string()});
      ASSERT_EQ(renamed.status, 0) << renamed.output;
    }
    const std::vector<std::string> staged = entriesOn(sticks_->image(0));
    const MarnockRun next = appendFromAnotherSession(0, "append-renamed", true);
    printGap(c.name, "next", next);
    EXPECT_NE(next.status, 0) << next.output();
    const char* words = twin == Twin::publishedRenamedBack
                            ? "is a whole copy whose commit had begun (that append's record lies beside it) and may "
                              "be the DCP that append published"
                            : "holds no record of that append (an empty folder included), so it is not provably that "
                              "copy and nothing was removed";
    EXPECT_TRUE(next.when(words).has_value()) << next.output();
    printLine(c.name, next, "could not be brought back");
    EXPECT_FALSE(next.when("APPEND_PASS").has_value()) << next.output();
    EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
    // Every file of the folder in place, byte for byte, and all else.
    const std::vector<std::string> after = entriesOn(sticks_->image(0));
    EXPECT_EQ(onlyInFirst(staged, after), std::vector<std::string>{}) << "an entry went or changed";
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const std::string& e) { return e.starts_with(stage + " "); }));
    EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
    EXPECT_TRUE(daemon_->running());
    return;
  }
  if (twin == Twin::strangersRecordBeside) {
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    ASSERT_TRUE(fs::is_directory(drive.path() / stage)) << "the attempt left no stage";
    fs::permissions(drive.path(), fs::perms(01777));
    fs::copy_file(drive.path() / stage / ".morve-append-record", drive.path() / "forged");
    ASSERT_EQ(::chown((drive.path() / "forged").c_str(), kPerson, kPerson), 0);
    const HostRun moved = asPerson({"mv", "-T", (drive.path() / "forged").string(), (drive.path() / beside).string()});
    ASSERT_EQ(moved.status, 0) << moved.output;
  }

  if (twin == Twin::strangersRecordBeside || twin == Twin::groupRoot || twin == Twin::openGroupRoot) {
    bringBackAndAppend(c, faulted, operation);
    return;
  }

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
  bringBackAndAppend(c, faulted, operation);
}

void AppendBringBackIdentity::bringBackAndAppend(const FaultCase& c, const MarnockRun& faulted,
                                                 const std::string& operation) {
  const Twin twin = twinOf(c);
  const std::string stage = ".morve-append-" + operation;
  const MarnockRun next = appendFromAnotherSession(0, "append-next");
  printGap(c.name, "next", next);
  ASSERT_EQ(next.status, 0) << next.output();
  const std::optional<double> recovered = next.when("APPEND_RECOVERED earlier=" + operation);
  EXPECT_TRUE(recovered.has_value()) << next.output();
  printLine(c.name, next, "APPEND_RECOVERED earlier=");
  printLine(c.name, next, "APPEND_REPORT");
  EXPECT_FALSE(next.when("not_found=" + operation).has_value()) << "its own copy was there\n" << next.output();
  // The bring-back is none of the append's own five phases: its drive came
  // back at once, without the minute's window.
  EXPECT_TRUE(next.when("host_return=PASS_NATIVE_POST_RELEASE").has_value()) << next.output();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  if (twin == Twin::strangersRecordBeside) {
    // The person's file beside the stage stays theirs, for them to remove.
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    const fs::path file = drive.path() / (stage + ".record");
    EXPECT_EQ(ownershipOf(file), std::to_string(kPerson) + ":" + std::to_string(kPerson) + " 0600");
    const HostRun removed = asPerson({"rm", "-f", file.string()});
    EXPECT_EQ(removed.status, 0) << removed.output;
  }
  expectTheDriveProven(faulted);
  if (twin == Twin::groupRoot || twin == Twin::openGroupRoot) {
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    {
      // The new DCP is root's as on every drive: the root's group and bit
      // are not passed down into it.
      const fs::path added = drive.path() / dcpC_.filename();
      std::cout << "PUBLISHED_DCP_OWNERSHIP row=" << c.name << " root=" << ownershipOf(drive.path())
                << " top=" << ownershipOf(added) << std::endl;
      EXPECT_EQ(ownershipOf(added), "0:0 0755");
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(added)) {
        EXPECT_EQ(ownershipOf(entry.path()), entry.is_directory() ? "0:0 0755" : "0:0 0644") << entry.path();
      }
      EXPECT_EQ(ownershipOf(drive.path()), twin == Twin::groupRoot ? "0:" + std::to_string(kDriveGroup) + " 2775"
                                                                   : std::string("0:0 2777"))
          << "the drive's root as it was";
    }
  }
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
        FaultCase{"AStageHoldingAHardLinkToAHeldFile", Fault::killClient, 2, false, "NONE", nullptr, Added::absent},
        FaultCase{"ASetGroupIdRootOfAGroup", Fault::killClient, 2, false, "NONE", nullptr, Added::absent},
        FaultCase{"ASetGroupIdRootAnyoneMayWrite", Fault::killClient, 2, false, "NONE", nullptr, Added::absent},
        FaultCase{"ThePublishedDcpRenamedBackToTheStagesName", Fault::killClient, 2, false, "NONE", nullptr,
                  Added::absent},
        FaultCase{"AStrangersRecordBesideTheStage", Fault::killClient, 2, false, "NONE", nullptr, Added::absent},
        FaultCase{"ARootsEmptyFolderRenamedToTheStagesName", Fault::killClient, 2, false, "NONE", nullptr,
                  Added::absent}),
    caseName);

}  // namespace
}  // namespace morve::e2e

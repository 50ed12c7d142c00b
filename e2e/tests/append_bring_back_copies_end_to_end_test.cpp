// The bring-back of an append cut short, against what people do with the
// drive it left. The drive is an ext3 stick holding DCP A, inspected by
// Sabrette; Marnock appends DCP B as an ordinary user, whose runtime client
// is killed once part of B is on the stick: the file system is left with a
// journal to replay and the append's hidden stage, for the next append to
// bring back. Then either:
// - the drive's root is one everyone may write (a shared drive), and the
//   user, on their own computer, renames the product's stage aside, renames
//   another user's folder to the stage's name and writes a record of their
//   own beside it: the next append removes nothing and is refused with its
//   reason; or
// - the drive is copied byte for byte (as cinemas copy drives, under the
//   same serial) and the copy is brought back first: the original, plugged
//   in after it, is brought back too.
// Each drive is proven on the host with e2fsck -fn. Marnock's words are
// printed for the closing figures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "core/model/append_events.h"
#include "e2e/tests/append_fault.h"
#include "platform/bytes.h"
#include "platform/crypto.h"

namespace morve::e2e {
namespace {

// The user whose folder is on the shared drive (not the session user).
constexpr uid_t kOtherUser = 4343;
const std::string kOtherUsersFolder = "Rushes";

// Part of B on the stick when the client is killed: B is half again as large.
constexpr std::uint64_t kOnTheStick = 4ULL << 20;

// Marnock's line that says what became of the drive, for the closing figures.
void sayWords(const char* row, const char* run, const MarnockRun& marnock) {
  for (const MarnockLine& line : marnock.lines) {
    if (line.text.starts_with("APPEND FAILED") || line.text.starts_with("APPEND_RECOVERED") ||
        line.text.starts_with("APPEND_FAILED") || line.text.find("brought back") != std::string::npos) {
      std::cout << "MARNOCK_WORDS row=" << row << " run=" << run << " " << line.text << std::endl;
    }
  }
}

// The file system UUID of the stick's partition, as anyone may read it.
std::string filesystemUuidOf(const std::string& device) {
  const HostRun listing = runHost({"blkid", "-p", "-o", "value", "-s", "UUID", "--offset", "1048576", device});
  return listing.output.substr(0, listing.output.find('\n'));
}

// Runs `script` with sh as the session user (who may write the drive's root).
HostRun asTheSessionUser(const std::string& script, const fs::path& folder) {
  return runHost({"setpriv", "--reuid=" + std::to_string(kSessionUser), "--regid=" + std::to_string(kSessionUser),
                  "--clear-groups", "sh", "-c", "cd '" + folder.string() + "' && " + script});
}

// The road's faulted run, with what Marnock said.
class AppendFaultOnTheStick : public AppendFaultRoad {
 protected:
  // The faulted append's operation; empty when the fault never struck or
  // Marnock named none (a failure either way).
  std::string faultedOperation() {
    bool struck = false;
    faulted_ = faultedRun(struck);
    if (!struck) return {};
    sayWords(GetParam().name, "faulted", faulted_);
    const std::string operation = appendOperationOf(faulted_);
    EXPECT_FALSE(operation.empty()) << faulted_.output();
    return operation;
  }

  MarnockRun faulted_;
};

class AppendForgedStage : public AppendFaultOnTheStick {};

TEST_P(AppendForgedStage, RemovesNothingOfAnotherUsersAndSaysWhy) {
  const FaultCase& c = GetParam();
  {
    // A shared drive: a root everyone may write, another user's folder on it.
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    ASSERT_EQ(::chmod(drive.path().c_str(), 0777), 0);
    const fs::path folder = drive.path() / kOtherUsersFolder;
    fs::create_directories(folder / "day1");
    std::ofstream(folder / "day1" / "take1.mov") << std::string(64 << 10, 't');
    std::ofstream(folder / "notes.txt") << "another user's notes";
    for (const fs::path& path : {folder, folder / "day1", folder / "day1" / "take1.mov", folder / "notes.txt"}) {
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
  }
  const std::string operation = faultedOperation();
  if (operation.empty()) return;
  const std::string stage = std::string(append_events::kStagingPrefix) + operation;

  {
    // The user, on their own computer, puts the other user's folder where
    // the stage was and writes a record of their own beside it, naming
    // every entry of that folder (the file system's UUID anyone may read).
    const MountedOnTheHost drive(sticks_->loopDevice(0));
    ASSERT_TRUE(fs::is_directory(drive.path() / stage)) << "the attempt left no stage";
    const HostRun moved = asTheSessionUser(
        "mv '" + stage + "' 'aside' && mv '" + kOtherUsersFolder + "' '" + stage + "'", drive.path());
    ASSERT_EQ(moved.status, 0) << moved.output;
    // The stage set aside holds the start of B's copy, a DCP the read
    // inspection refuses on its own as unfinished: the person takes it off
    // the drive (on their own computer, where they may), so that the next
    // append reaches the bring-back and its proof.
    fs::remove_all(drive.path() / "aside");
    struct stat folder {};
    ASSERT_EQ(::stat((drive.path() / stage).c_str(), &folder), 0);
    std::string record = "MORVE_APPEND_STAGE_V2\noperation=" + operation + "\nfilesystem=" +
                         filesystemUuidOf(sticks_->loopDevice(0)) + "\nstage=" + std::to_string(folder.st_ino) + "\n";
    for (const auto& [path, isFolder] : std::vector<std::pair<std::string, bool>>{
             {"day1", true}, {"day1/take1.mov", false}, {"notes.txt", false}}) {
      record += std::string(isFolder ? "folder=" : "file=") + lowerHex(asBytes(path)) + "\n";
    }
    const HostRun written = runHost({"setpriv", "--reuid=" + std::to_string(kSessionUser),
                                     "--regid=" + std::to_string(kSessionUser), "--clear-groups", "sh", "-c",
                                     "umask 077 && printf '%s' \"$1\" > \"$0\"",
                                     (drive.path() / (stage + ".record")).string(), record});
    ASSERT_EQ(written.status, 0) << written.output;
  }
  const std::vector<std::string> forged = entriesOn(sticks_->image(0));

  const MarnockRun next = appendFromAnotherSession(0, "append-forged");
  sayWords(c.name, "next", next);
  EXPECT_NE(next.status, 0) << next.output();
  EXPECT_TRUE(next.when("the folder named as its unfinished copy is not a folder the product made (not root's, or "
                        "not of the mode the product gives it), so it is not provably that copy and nothing was "
                        "removed")
                  .has_value())
      << next.output();
  EXPECT_FALSE(next.when("APPEND_PASS").has_value()) << next.output();
  EXPECT_EQ(sticks_->holdersAfter(0), std::vector<std::string>{});
  // Proven on the host: e2fsck -fn clean, A whole, and nothing removed or
  // changed: the other user's folder and the record.
  EXPECT_EQ(checkTarget(sticks_->image(0), dcpA_), "") << "DCP A";
  EXPECT_EQ(onlyInFirst(forged, entriesOn(sticks_->image(0))), std::vector<std::string>{}) << "an entry went or changed";
  expectAMorvFromAnotherSession();
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(BringBack, AppendForgedStage,
                         ::testing::Values(FaultCase{"AnotherUsersFolderRenamedToTheStageOnASharedRoot",
                                                     Fault::killClient, 1, false, "NONE", nullptr, Added::absent,
                                                     kOnTheStick}),
                         caseName);

class AppendDriveCopy : public AppendFaultOnTheStick {};

TEST_P(AppendDriveCopy, TheCopyBroughtBackFirstLeavesTheOriginalToBeBroughtBackToo) {
  const FaultCase& c = GetParam();
  const std::string operation = faultedOperation();
  if (operation.empty()) return;

  // The faulted drive copied byte for byte onto the second stick, which is
  // plugged in under the same serial.
  runHost({"blockdev", "--flushbufs", sticks_->loopDevice(0)});
  const HostRun copied = runHost({"cp", "--sparse=always", sticks_->image(0).string(), sticks_->image(1).string()});
  ASSERT_EQ(copied.status, 0) << copied.output;
  replugStick(*root_, *sticks_, 1);
  fs::copy_file(serialFile(root_->path(), 0), serialFile(root_->path(), 1), fs::copy_options::overwrite_existing);

  const auto expectBroughtBack = [&](std::size_t index, const char* which) {
    const MarnockRun run = appendFromAnotherSession(index, std::string("append-") + which, true);
    sayWords(c.name, which, run);
    ASSERT_EQ(run.status, 0) << which << "\n" << run.output();
    EXPECT_TRUE(run.when("APPEND_RECOVERED earlier=" + operation + " journal=REPLAYED").has_value())
        << which << "\n" << run.output();
    EXPECT_FALSE(run.when("not_found=" + operation).has_value()) << which << ": its stage was there\n" << run.output();
    EXPECT_EQ(sticks_->holdersAfter(index), std::vector<std::string>{});
    // Proven on the host: e2fsck -fn clean, A and C whole, no stage, nothing of B.
    EXPECT_EQ(checkTarget(sticks_->image(index), dcpC_), "") << which << ": DCP C";
    EXPECT_EQ(checkTarget(sticks_->image(index), dcpA_), "") << which << ": DCP A";
    const std::vector<std::string> now = entriesOn(sticks_->image(index));
    EXPECT_EQ(onlyInFirst(held_, now), std::vector<std::string>{}) << which << ": entries of the held DCP changed";
    for (const std::string& entry : now) EXPECT_FALSE(entry.starts_with(".morve-append-")) << which << ": " << entry;
    EXPECT_FALSE(listsB(now)) << which;
  };
  expectBroughtBack(1, "copy");
  if (HasFatalFailure()) return;
  expectBroughtBack(0, "original");
  expectTheReceiptSealed(faulted_);
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(BringBack, AppendDriveCopy,
                         ::testing::Values(FaultCase{"ACopyOfTheDriveBroughtBackFirst", Fault::killClient, 1, false,
                                                     "NONE", nullptr, Added::absent, kOnTheStick}),
                         caseName);

}  // namespace
}  // namespace morve::e2e

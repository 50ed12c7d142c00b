/*
 * Checks the rules by which an append record holds a target and lends descriptors of it phase by
 * phase. A loan goes through ap_borrow, ap_sender_closed, the carrier's exit and ap_finish in that
 * order, and ap_close ends the record with a receipt. runPhase packs the loan's steps together;
 * tests that look between them write them out. One fixture works on a temporary regular file, the
 * other on a claimed loop device and needs root; both hold the key and the records, so TearDown
 * can close what a test left open.
 */
#include "core/native/append_ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/native/native.h"
#include "core/native/testing/captured_stick.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using morve::ChildProcess;
using morve::UniqueFd;
using morve::testing::CapturedStick;
using morve::testing::FakeUsbDisk;
using morve::testing::LoopDevice;

// Both identifiers are 36 characters of lowercase hex and dashes, a form ap_key_valid accepts; the
// refusal cases below start from them and spoil a character or two.
constexpr const char* kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kAttempt = "9b2d7c1e-5a4f-4e3b-8c2d-1f0e9d8c7b6a";
constexpr uint64_t kFileBytes = 1u << 20;
constexpr uint64_t kLoopBytes = 64ull << 20;

template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  // The field is zeroed whole first, because keys are compared with memcmp and leftovers behind a
  // short text would make equal keys differ. Text of N characters or more fills the field and
  // leaves no terminator.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Every call gives the same bytes, so a test can spoil one copy and still compare with another.
// Each digest repeats its own letter, so two fields mixed up would change the key.
ap_key testKey() {
  ap_key key{};
  setText(key.target.operation_uuid, kOperation);
  setText(key.target.target_digest, std::string(64, 'a'));
  setText(key.target.generation_digest, std::string(64, 'b'));
  setText(key.attempt, kAttempt);
  setText(key.source, std::string(64, 'c'));
  setText(key.profile, std::string(64, 'd'));
  return key;
}

// A running carrier: a real process and the broker's remote record of it.
class Carrier {
 public:
  // The process is started before its record is made, as the record needs the pid. A failed
  // creation is only noted by the EXPECT; the constructor cannot stop the test, which then goes on
  // with a null record.
  explicit Carrier(const v2_carrier_binding& binding, std::optional<int> holding = std::nullopt)
      : binding_(binding), process_(start(holding)) {
    EXPECT_EQ(v2_remote_carrier_create(process_.pid(), &binding_, &record_), V2_REMOTE_CARRIER_CREATED);
  }
  // The process is ended before its record is released. After handOver the append record does the
  // release, and a second one here would hit a record that is no longer this object's.
  ~Carrier() {
    exit();
    if (ours_) v2_remote_carrier_release(&record_, &binding_);
  }
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  v2_remote_carrier* record() const { return record_; }

  // May be called more than once: tests call it to end the carrier at a chosen moment, and the
  // destructor calls it again. The wait matters as much as the signal, since it returns only when
  // the process is really gone.
  void exit() {
    if (process_.status()) return;
    process_.signal(SIGKILL);
    process_.wait();
  }

  // The append record keeps the carrier record from here and releases it.
  void handOver() { ours_ = false; }

 private:
  // Holds `holding` (when given) as its descriptor 3 until killed.
  static ChildProcess start(std::optional<int> holding) {
    morve::SpawnRequest request;
    request.arguments = {"sleep", "600"};
    request.environment = morve::minimalEnvironment();
    // The child gets its own copy as descriptor 3, so the file stays open there after this process
    // closes `holding`.
    if (holding) request.descriptors.push_back({3, *holding});
    return ChildProcess::spawn("/bin/sleep", request);
  }

  // A copy, because creation and release both take its address and the caller's binding may be
  // gone by then.
  v2_carrier_binding binding_;
  ChildProcess process_;
  v2_remote_carrier* record_ = nullptr;
  // True while the destructor has to release record_.
  bool ours_ = true;
};

// One phase whole, the way the append engine runs it: lend to a running
// carrier, report the broker's copy closed, see the carrier exit, retire.
// The borrow's result when it fails, else the finish's.
int32_t runPhase(ap_record* record, const ap_key& key, int32_t phase, int32_t success = 1) {
  Carrier carrier(key.target);
  int32_t fd = -1;
  const int32_t lent = ap_borrow(record, &key, phase, carrier.record(), &fd);
  // A refused loan takes nothing over, so the carrier's destructor still ends the process and
  // releases its record.
  if (lent != AP_OK) return lent;
  EXPECT_EQ(ap_sender_closed(record, &key, fd), AP_OK);
  carrier.exit();
  const int32_t finished = ap_finish(record, &key, phase, carrier.record(), success);
  // AP_RELEASE_FAILED counts as taken over too: the phase is retired and its carrier record kept,
  // and what failed was the release of an earlier one. After other results the carrier still
  // releases its own record.
  if (finished == AP_OK || finished == AP_RELEASE_FAILED) carrier.handOver();
  return finished;
}

ap_state_snapshot snapshotOf(ap_record* record, const ap_key& key) {
  ap_state_snapshot snapshot{};
  // Needs an open record and its right key. A refusal is noted as a failure here, and the values
  // returned then mean nothing.
  EXPECT_EQ(ap_snapshot(record, &key, &snapshot), AP_OK);
  return snapshot;
}

// How many descriptors of this process are open on the file `device`,
// `inode`.
int descriptorsOn(dev_t device, ino_t inode) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    // stat follows the /proc link to the open file itself, so duplicates and separate opens of one
    // inode are all counted, whatever path they came from.
    if (::stat(entry.path().c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) ++count;
  }
  return count;
}

// A closed descriptor gives -1 & O_ACCMODE, which is 3 and so equals neither O_RDONLY (0) nor
// O_RDWR (2); a comparison with either fails as it should.
int accessMode(int fd) { return ::fcntl(fd, F_GETFL) & O_ACCMODE; }

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// errno of a one-byte write at offset 0, 0 when it succeeds.
int writeError(int fd) {
  // The owned file is all zeros after ftruncate, so a successful write leaves its content the
  // same. On the loop device this is called only for read-only descriptors. pwrite does not move
  // the offset that duplicates share.
  const char byte = 0;
  return ::pwrite(fd, &byte, 1, 0) == 1 ? 0 : errno;
}

// ---------------------------------------------------------------------------
// An owned regular file (no privileges needed)

class AppendOwnedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The pid separates test processes running side by side, the counter the tests within one.
    // O_EXCL makes a leftover file of the same name fail the setup, so that no old content is
    // used.
    path_ = fs::temp_directory_path() /
            ("append-owned-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    file_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid()) << std::strerror(errno);
    // Sets the size to 1048576 bytes. The size belongs to what a record checks about its file, so
    // it has to be right before accept().
    ASSERT_EQ(::ftruncate(file_.get(), kFileBytes), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(file_.get(), &status), 0);
    // Device and inode together identify the file, which lets descriptorsOnFile() count its open
    // descriptors without the path.
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }

  void TearDown() override {
    // By reference, because ap_close clears the pointer it is given. Slots that a test has closed
    // are already null and are merely refused, so the results are not looked at.
    for (ap_record*& record : records_) {
      ap_close_receipt receipt{};
      ap_close(&record, &key_, &receipt);
    }
    file_.reset();
    fs::remove(path_);
  }

  // A new record of the file; closed at the end of the test if still open.
  ap_record*& accept() {
    // The caller gets the slot itself, not a copy of the pointer: when a test passes its address
    // to ap_close, the slot turns null and TearDown has nothing left to close. With a copy,
    // TearDown would hand over a stale pointer.
    records_.push_back(nullptr);
    EXPECT_EQ(ap_accept_owned(file_.get(), &key_, &records_.back()), AP_OK);
    return records_.back();
  }

  int descriptorsOnFile() const { return descriptorsOn(device_, inode_); }

  ap_key key_ = testKey();
  fs::path path_;
  UniqueFd file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::deque<ap_record*> records_;  // stable addresses for accept()'s references
};

// Each case starts from the valid key and spoils one detail, so a refusal can have only that
// cause. The second half keeps the key valid and varies the descriptor and the pointers.
TEST_F(AppendOwnedFile, AcceptanceRefusesInvalidKeysAndDescriptors) {
  struct Case {
    const char* what;
    std::function<void(ap_key&)> change;
  };
  // The indexes mark edges of the fields: a UUID has its first dash at 8 and its last character at
  // 35, a digest has its last character at 63 and its terminator at 64.
  const std::vector<Case> keys = {
      {"uppercase operation", [](ap_key& k) { k.target.operation_uuid[0] = 'F'; }},
      {"operation without its dash", [](ap_key& k) { k.target.operation_uuid[8] = '0'; }},
      {"dash moved in the attempt", [](ap_key& k) { std::swap(k.attempt[8], k.attempt[9]); }},
      {"attempt with a letter beyond f", [](ap_key& k) { k.attempt[0] = 'g'; }},
      {"attempt of 35 characters", [](ap_key& k) { k.attempt[35] = 0; }},
      {"uppercase target digest", [](ap_key& k) { k.target.target_digest[3] = 'A'; }},
      {"short generation digest", [](ap_key& k) { k.target.generation_digest[63] = 0; }},
      {"source without terminator", [](ap_key& k) { k.source[64] = 'c'; }},
      {"non-hex profile", [](ap_key& k) { k.profile[10] = 'x'; }},
  };
  for (const Case& c : keys) {
    ap_key key = testKey();
    c.change(key);
    EXPECT_FALSE(ap_key_valid(&key)) << c.what;
    // Starts as a junk pointer that is not null, so the check below can tell a cleared out place
    // from one left untouched.
    ap_record* record = reinterpret_cast<ap_record*>(&key);
    EXPECT_EQ(ap_accept_owned(file_.get(), &key, &record), AP_INVALID) << c.what;
    EXPECT_EQ(record, nullptr) << c.what << ": the out record is cleared on entry";
  }
  EXPECT_TRUE(ap_key_valid(&key_));

  const UniqueFd readOnly(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd directory(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ap_record* record = nullptr;
  EXPECT_EQ(ap_accept_owned(readOnly.get(), &key_, &record), AP_INVALID) << "read-only file";
  EXPECT_EQ(ap_accept_owned(directory.get(), &key_, &record), AP_INVALID) << "directory";
  EXPECT_EQ(ap_accept_owned(-1, &key_, &record), AP_INVALID) << "negative descriptor";
  EXPECT_EQ(ap_accept_owned(file_.get(), nullptr, &record), AP_INVALID) << "no key";
  EXPECT_EQ(ap_accept_owned(file_.get(), &key_, nullptr), AP_INVALID) << "no out place";
  EXPECT_EQ(record, nullptr);
  // The two are file_ and readOnly; the directory is another inode. A refused acceptance that had
  // kept a duplicate would raise the count.
  EXPECT_EQ(descriptorsOnFile(), 2) << "only the test's own descriptors";
}

TEST_F(AppendOwnedFile, RunsTheFivePhasesInOrderAndClosesWithAReceipt) {
  ap_record*& record = accept();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(descriptorsOnFile(), 2) << "the caller's descriptor and the record's master";
  // Each round is a full loan with a carrier of its own, since ap_finish accepts only a carrier
  // that has exited.
  for (int32_t phase = AP_PHASE_INSPECTOR; phase <= AP_PHASE_FINAL_READ; ++phase) {
    ASSERT_EQ(runPhase(record, key_, phase), AP_OK) << "phase " << phase;
  }
  const ap_state_snapshot snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.owned, 1);
  // Phases count from 0, so after the fifth the next is 5, one past the final read, and no
  // ordinary phase is left to lend.
  EXPECT_EQ(snapshot.next_phase, 5);
  EXPECT_EQ(snapshot.borrowed_phase, -1);
  EXPECT_EQ(snapshot.retired_phases, 5);
  EXPECT_EQ(snapshot.identity_valid, 1);
  EXPECT_EQ(snapshot.size, kFileBytes);

  // The last carrier record is the record's until the close.
  Carrier last(key_.target);
  int32_t fd = -1;
  // All phases succeeded, so there is nothing to clean up. The refused carrier stays with the
  // test, whose Carrier object releases it.
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_CLEANUP, last.record(), &fd), AP_CONFLICT)
      << "no cleanup for an attempt that did not fail";

  // ap_close clears `record`, so the old address is kept to show further down that a closed record
  // is refused.
  const ap_record* closedRecord = record;
  // Times taken on both sides bracket the close, as the exact second cannot be known in advance.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  ap_close_receipt receipt{};
  ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(std::memcmp(&receipt.key, &key_, sizeof key_), 0);
  EXPECT_GE(receipt.closed_at, before);
  EXPECT_LE(receipt.closed_at, after);
  EXPECT_EQ(receipt.owned, 1);
  EXPECT_EQ(receipt.retired_phases, 5);
  EXPECT_EQ(receipt.cancelled, 0);
  EXPECT_EQ(receipt.failed, 0);
  EXPECT_EQ(receipt.consumers_closed, 1);
  EXPECT_EQ(receipt.master_closed, 1);
  // A regular file carries no claim, so the two release flags stay 0 even though the close
  // succeeded.
  EXPECT_EQ(receipt.da_released, 0);
  EXPECT_EQ(receipt.exlock_released, 0);
  EXPECT_EQ(descriptorsOnFile(), 1) << "the master is closed";
  ap_state_snapshot afterClose{};
  EXPECT_EQ(ap_snapshot(const_cast<ap_record*>(closedRecord), &key_, &afterClose), AP_REFUSED);
}

// Tries each count of finished phases from 0 to 5 against each request from -1 to 6, first with no
// loan outstanding and then with one. After two finished phases, for example, only phase 2 may be
// lent.
TEST_F(AppendOwnedFile, AdmitsOnlyTheNextPhaseInOrder) {
  for (int32_t done = 0; done <= 5; ++done) {
    SCOPED_TRACE("after " + std::to_string(done) + " finished phases");
    ap_record*& record = accept();
    for (int32_t phase = 0; phase < done; ++phase) ASSERT_EQ(runPhase(record, key_, phase), AP_OK);
    for (int32_t asked = -1; asked <= 6; ++asked) {
      // Skips the one request that is allowed. With five phases done there is no such request, so
      // all eight are refused.
      if (asked == done && done <= AP_PHASE_FINAL_READ) continue;
      Carrier carrier(key_.target);
      // Starts at 77 so that the -1 written on refusal is visible; a caller can then not mistake
      // an old number for a lent descriptor.
      int32_t fd = 77;
      EXPECT_EQ(ap_borrow(record, &key_, asked, carrier.record(), &fd), AP_CONFLICT) << "phase " << asked;
      EXPECT_EQ(fd, -1);
    }
    const ap_state_snapshot snapshot = snapshotOf(record, key_);
    EXPECT_EQ(snapshot.next_phase, done) << "refusals change nothing";
    EXPECT_EQ(snapshot.borrowed_phase, -1);
    EXPECT_EQ(snapshot.failed, 0);
    if (done > AP_PHASE_FINAL_READ) continue;

    // While one borrow is outstanding every other is refused, the same
    // phase included.
    Carrier carrier(key_.target);
    int32_t lent = -1;
    ASSERT_EQ(ap_borrow(record, &key_, done, carrier.record(), &lent), AP_OK);
    for (int32_t asked = -1; asked <= 6; ++asked) {
      Carrier other(key_.target);
      int32_t fd = 77;
      EXPECT_EQ(ap_borrow(record, &key_, asked, other.record(), &fd), AP_CONFLICT) << "phase " << asked;
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(snapshotOf(record, key_).borrowed_phase, done);
    // The loan is completed so that TearDown can close the record: ap_close answers AP_CONFLICT
    // while a loan is outstanding.
    EXPECT_EQ(ap_sender_closed(record, &key_, lent), AP_OK);
    carrier.exit();
    EXPECT_EQ(ap_finish(record, &key_, done, carrier.record(), 1), AP_OK);
    carrier.handOver();
  }
}

// Lets each of the five phases fail in turn. After a failure the record refuses the phases that
// would have followed and lends the cleanup once.
TEST_F(AppendOwnedFile, AFailedPhaseLeavesOnlyOneCleanup) {
  for (int32_t failing = AP_PHASE_INSPECTOR; failing <= AP_PHASE_FINAL_READ; ++failing) {
    SCOPED_TRACE("phase " + std::to_string(failing) + " fails");
    ap_record*& record = accept();
    for (int32_t phase = 0; phase < failing; ++phase) ASSERT_EQ(runPhase(record, key_, phase), AP_OK);
    // Reporting a failed phase is itself a valid finish and returns AP_OK; the failure shows in
    // the snapshot and later in the receipt.
    ASSERT_EQ(runPhase(record, key_, failing, /*success=*/0), AP_OK);
    EXPECT_EQ(snapshotOf(record, key_).failed, 1);
    for (int32_t asked = -1; asked <= 6; ++asked) {
      if (asked == AP_PHASE_CLEANUP) continue;
      Carrier carrier(key_.target);
      int32_t fd = 77;
      EXPECT_EQ(ap_borrow(record, &key_, asked, carrier.record(), &fd), AP_CONFLICT) << "phase " << asked;
    }
    // Cleanup writes: it is lent the read-write master.
    Carrier cleaner(key_.target);
    int32_t fd = -1;
    ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_CLEANUP, cleaner.record(), &fd), AP_OK);
    EXPECT_EQ(accessMode(fd), O_RDWR);
    EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
    cleaner.exit();
    ASSERT_EQ(ap_finish(record, &key_, AP_PHASE_CLEANUP, cleaner.record(), 1), AP_OK);
    cleaner.handOver();
    // The first cleanup succeeded, and still a second is refused: the permission is used up by the
    // loan, whatever its outcome.
    EXPECT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_CONFLICT) << "cleanup is lent once";

    ap_close_receipt receipt{};
    ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
    EXPECT_EQ(receipt.failed, 1);
    EXPECT_EQ(receipt.cancelled, 0);
    // Counts the phases before the failure, the failed one and the cleanup. If phase 2 fails, that
    // is 2 + 1 + 1 = 4.
    EXPECT_EQ(receipt.retired_phases, failing + 2);
  }
}

// A recovery of earlier attempts is one read-write CLEANUP before the
// inspector, allowed only before any phase; the five then run as ever, and
// the attempt's own CLEANUP after a failure is still there.
TEST_F(AppendOwnedFile, ARecoveryLendsOneCleanupBeforeTheInspectorAndLeavesTheOwnCleanup) {
  ap_record*& record = accept();
  EXPECT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_CONFLICT) << "no recovery allowed yet";
  // Has to come before the first loan, as the refusal further down shows. It only permits the
  // cleanup; the loan itself follows the usual steps.
  ASSERT_EQ(ap_allow_recovery(record, &key_), AP_OK);
  Carrier cleaner(key_.target);
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_CLEANUP, cleaner.record(), &fd), AP_OK);
  EXPECT_EQ(accessMode(fd), O_RDWR);
  EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
  cleaner.exit();
  ASSERT_EQ(ap_finish(record, &key_, AP_PHASE_CLEANUP, cleaner.record(), 1), AP_OK);
  cleaner.handOver();
  // The recovery does not count as a step in the order: the inspector is still next.
  EXPECT_EQ(snapshotOf(record, key_).next_phase, AP_PHASE_INSPECTOR);
  EXPECT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_CONFLICT) << "the recovery is lent once";
  EXPECT_EQ(ap_allow_recovery(record, &key_), AP_CONFLICT) << "not after a phase";

  ASSERT_EQ(runPhase(record, key_, AP_PHASE_INSPECTOR), AP_OK);
  ASSERT_EQ(runPhase(record, key_, AP_PHASE_WRITER, /*success=*/0), AP_OK);
  ASSERT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_OK) << "the attempt's own cleanup";
  ap_close_receipt receipt{};
  ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
  // The four are the recovery's cleanup, the inspector, the failed writer and the attempt's own
  // cleanup.
  EXPECT_EQ(receipt.retired_phases, 4);

  // Allowed, but a first phase lent ends it.
  ap_record*& second = accept();
  ASSERT_EQ(ap_allow_recovery(second, &key_), AP_OK);
  ASSERT_EQ(runPhase(second, key_, AP_PHASE_INSPECTOR), AP_OK);
  // The inspector's loan ended the permission, and since nothing failed there is no cleanup of the
  // attempt's own either.
  EXPECT_EQ(runPhase(second, key_, AP_PHASE_CLEANUP), AP_CONFLICT);
}

TEST_F(AppendOwnedFile, ReadingPhasesAreLentReadOnlyDescriptors) {
  ap_record*& record = accept();
  for (int32_t phase = AP_PHASE_INSPECTOR; phase <= AP_PHASE_FINAL_READ; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    Carrier carrier(key_.target);
    int32_t fd = -1;
    ASSERT_EQ(ap_borrow(record, &key_, phase, carrier.record(), &fd), AP_OK);
    // A lent number of 0, 1 or 2 would collide with the standard streams.
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(closeOnExec(fd));
    struct stat status {};
    // fstat shows that the lent descriptor leads to the same inode, so a read-only loan is another
    // way into the same file and not a copy of its content.
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_dev, device_);
    EXPECT_EQ(status.st_ino, inode_);
    char byte = 1;
    EXPECT_EQ(::pread(fd, &byte, 1, 0), 1) << "every phase reads";
    if (ap_phase_reads_only(phase)) {
      EXPECT_EQ(accessMode(fd), O_RDONLY);
      // EBADF is what pwrite reports for a descriptor not open for writing, so the kernel enforces
      // the read-only loan and the carrier's good conduct is not needed.
      EXPECT_EQ(writeError(fd), EBADF);
    } else {
      EXPECT_EQ(accessMode(fd), O_RDWR);
      EXPECT_EQ(writeError(fd), 0);
    }
    EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
    // ap_sender_closed closes the descriptor itself. A caller must not close it as well, since the
    // number may belong to another file by then.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the broker's copy is closed";
    carrier.exit();
    ASSERT_EQ(ap_finish(record, &key_, phase, carrier.record(), 1), AP_OK);
    carrier.handOver();
  }
  EXPECT_FALSE(ap_phase_reads_only(AP_PHASE_CLEANUP));
}

TEST_F(AppendOwnedFile, ACancelFailsTheAttemptUntilCommitHasFinished) {
  struct Case {
    int32_t finishedBefore;  // phases finished when the cancel comes
    bool duringNext;         // the next phase is lent at the cancel
    int32_t expected;
    bool failedAtOnce;
    bool failedAfterwards;
  };
  // Builds eleven cases: a cancel after 0 to 5 finished phases, and one during each of the five.
  std::vector<Case> cases;
  for (int32_t done = 0; done <= 5; ++done) {
    // `done` counts finished phases, so the next phase has the number `done`. The commit is
    // unfinished exactly while that number is at most AP_PHASE_COMMIT.
    const bool beforeCommitFinished = done <= AP_PHASE_COMMIT;
    cases.push_back({done, false, AP_OK, beforeCommitFinished, beforeCommitFinished});
    if (done > AP_PHASE_FINAL_READ) continue;
    // A commit already lent is the exception before its end: the cancel reports AP_COMMIT_RUNS_ON
    // and the attempt is not failed.
    const bool commit = done == AP_PHASE_COMMIT;
    cases.push_back({done, true, commit ? AP_COMMIT_RUNS_ON : AP_OK, beforeCommitFinished && !commit,
                     beforeCommitFinished && !commit});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("cancel " + std::string(c.duringNext ? "during phase " : "after phases: ") +
                 std::to_string(c.finishedBefore));
    ap_record*& record = accept();
    for (int32_t phase = 0; phase < c.finishedBefore; ++phase) ASSERT_EQ(runPhase(record, key_, phase), AP_OK);
    int32_t next = c.finishedBefore;
    if (c.duringNext) {
      Carrier carrier(key_.target);
      int32_t fd = -1;
      ASSERT_EQ(ap_borrow(record, &key_, next, carrier.record(), &fd), AP_OK);
      EXPECT_EQ(ap_cancel(record, &key_), c.expected);
      EXPECT_EQ(snapshotOf(record, key_).failed, c.failedAtOnce ? 1 : 0);
      EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
      carrier.exit();
      // The phase in progress may still finish with success after the cancel. That success does
      // not undo a failure the cancel has caused, which the snapshot below confirms.
      ASSERT_EQ(ap_finish(record, &key_, next, carrier.record(), 1), AP_OK);
      carrier.handOver();
      ++next;
    } else {
      EXPECT_EQ(ap_cancel(record, &key_), c.expected);
      EXPECT_EQ(snapshotOf(record, key_).failed, c.failedAtOnce ? 1 : 0);
    }
    const ap_state_snapshot snapshot = snapshotOf(record, key_);
    // The cancel is recorded in every case, also where it comes too late to fail the attempt. A
    // receipt can thus say cancelled and not failed.
    EXPECT_EQ(snapshot.cancelled, 1);
    EXPECT_EQ(snapshot.failed, c.failedAfterwards ? 1 : 0);
    // A failed attempt refuses its next phase and lends the cleanup. Otherwise the attempt carries
    // on, with the next phase as the proof where one is left.
    if (c.failedAfterwards) {
      if (next <= AP_PHASE_FINAL_READ) {
        EXPECT_EQ(runPhase(record, key_, next), AP_CONFLICT);
      }
      EXPECT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_OK);
    } else if (next <= AP_PHASE_FINAL_READ) {
      EXPECT_EQ(runPhase(record, key_, next), AP_OK) << "the attempt runs on";
    }
    ap_close_receipt receipt{};
    ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
    EXPECT_EQ(receipt.cancelled, 1);
    EXPECT_EQ(receipt.failed, c.failedAfterwards ? 1 : 0);
  }
}

TEST_F(AppendOwnedFile, FinishWaitsForTheSendersCloseAndTheCarriersExit) {
  ap_record*& record = accept();
  Carrier carrier(key_.target);
  Carrier stranger(key_.target);
  // The stranger has exited already, so a later refusal can only be due to its not being the
  // carrier the phase was lent to.
  stranger.exit();
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_OK);
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_CONFLICT)
      << "the broker's copy is still open and the carrier runs";

  // The number must match the outstanding loan exactly. Anything else is refused before a close,
  // or the call could shut an unrelated file of this process.
  EXPECT_EQ(ap_sender_closed(record, &key_, fd + 1), AP_REFUSED) << "not the lent descriptor";
  EXPECT_EQ(ap_sender_closed(record, &key_, -1), AP_REFUSED);
  EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
  EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_REFUSED) << "already closed";
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_CONFLICT)
      << "the carrier still runs";

  carrier.exit();
  // The sender's copy is closed and the right carrier has exited by now, so each refusal here
  // comes from its one wrong argument. A wrong carrier or phase gives AP_CONFLICT; a flag other
  // than 0 or 1, or a null carrier, gives AP_REFUSED.
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, stranger.record(), 1), AP_CONFLICT)
      << "a carrier that was not lent the phase";
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_WRITER, carrier.record(), 1), AP_CONFLICT) << "another phase";
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 2), AP_REFUSED) << "flag 2";
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, nullptr, 1), AP_REFUSED) << "no carrier";
  EXPECT_EQ(snapshotOf(record, key_).borrowed_phase, AP_PHASE_INSPECTOR) << "refusals change nothing";

  ASSERT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_OK);
  carrier.handOver();
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_CONFLICT) << "twice";
  EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_REFUSED) << "no borrow outstanding";
  // After a finish the append record owns the carrier record, but the old pointer can still be
  // polled to see whether that record is alive.
  EXPECT_EQ(v2_remote_carrier_poll(carrier.record(), &key_.target), V2_REMOTE_CARRIER_EXITED)
      << "the last carrier record is kept until the next finish";
  // Finishing the writer puts its carrier record in the place of the inspector's, which is
  // released at that moment.
  ASSERT_EQ(runPhase(record, key_, AP_PHASE_WRITER), AP_OK);
  EXPECT_EQ(v2_remote_carrier_poll(carrier.record(), &key_.target), V2_REMOTE_CARRIER_INVALID)
      << "and released there";
}

TEST_F(AppendOwnedFile, AKeyDifferingInOneByteIsRefusedByEveryOperation) {
  ap_record*& record = accept();
  ASSERT_EQ(runPhase(record, key_, AP_PHASE_INSPECTOR), AP_OK);
  Carrier carrier(key_.target);
  int32_t lent = -1;
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_WRITER, carrier.record(), &lent), AP_OK);

  struct Field {
    const char* name;
    std::size_t offset;
    char replacement;
  };
  // The fields and positions vary between first, middle and last bytes, so a comparison that stops
  // early or skips a field would let a case through. The operation, for example, ends in 1 and
  // gets a 0.
  const std::vector<Field> fields = {
      {"operation", offsetof(ap_key, target) + offsetof(v2_carrier_binding, operation_uuid) + 35, '0'},
      {"target digest", offsetof(ap_key, target) + offsetof(v2_carrier_binding, target_digest) + 5, 'e'},
      {"generation", offsetof(ap_key, target) + offsetof(v2_carrier_binding, generation_digest), 'e'},
      {"attempt", offsetof(ap_key, attempt) + 0, '8'},
      {"source", offsetof(ap_key, source) + 63, 'e'},
      {"profile", offsetof(ap_key, profile) + 31, 'e'},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    ap_key other = key_;
    reinterpret_cast<char*>(&other)[field.offset] = field.replacement;
    // The changed key is still well formed, so the refusals below come from the mismatch and not
    // from the format check.
    ASSERT_TRUE(ap_key_valid(&other));
    ASSERT_NE(std::memcmp(&other, &key_, sizeof other), 0);
    int32_t fd = 77;
    ap_state_snapshot snapshot{};
    ap_close_receipt receipt{};
    EXPECT_EQ(ap_borrow(record, &other, AP_PHASE_WRITER, carrier.record(), &fd), AP_REFUSED);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ap_sender_closed(record, &other, lent), AP_REFUSED);
    EXPECT_EQ(ap_finish(record, &other, AP_PHASE_WRITER, carrier.record(), 1), AP_REFUSED);
    EXPECT_EQ(ap_cancel(record, &other), AP_REFUSED);
    EXPECT_EQ(ap_snapshot(record, &other, &snapshot), AP_REFUSED);
    // With the right key this close would give AP_CONFLICT because of the outstanding loan.
    // AP_REFUSED shows that the key is judged first, so a wrong key learns nothing about the
    // state.
    EXPECT_EQ(ap_close(&record, &other, &receipt), AP_REFUSED);
    EXPECT_NE(record, nullptr);
  }
  const ap_state_snapshot snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.cancelled, 0);
  EXPECT_EQ(snapshot.borrowed_phase, AP_PHASE_WRITER);
  EXPECT_EQ(accessMode(lent), O_RDWR) << "the lent copy is still open";
  EXPECT_EQ(ap_sender_closed(record, &key_, lent), AP_OK);
  carrier.exit();
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_WRITER, carrier.record(), 1), AP_OK);
  carrier.handOver();
}

TEST_F(AppendOwnedFile, AMasterThatLostItsIdentityIsNeverLent) {
  ap_record*& record = accept();
  ASSERT_EQ(runPhase(record, key_, AP_PHASE_INSPECTOR), AP_OK);
  // Grows the file by 4096 to 1052672 bytes behind the record's back. Inode and device stay the
  // same, so the size alone breaks the identity.
  ASSERT_EQ(::ftruncate(file_.get(), kFileBytes + 4096), 0);
  ap_state_snapshot snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.identity_valid, 0);
  EXPECT_EQ(snapshot.failed, 0) << "a snapshot only looks";
  Carrier carrier(key_.target);
  int32_t fd = 77;
  // The loan is where the loss has an effect: it is refused and marks the attempt failed, while
  // the snapshot before it left the record as it was.
  EXPECT_EQ(ap_borrow(record, &key_, AP_PHASE_WRITER, carrier.record(), &fd), AP_REFUSED);
  EXPECT_EQ(fd, -1);
  snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.failed, 1);
  EXPECT_EQ(snapshot.borrowed_phase, -1);
  // After an ordinary failure the cleanup would be lent. Here it is refused as well, because it
  // would write to a file that is no longer the one accepted.
  EXPECT_EQ(ap_borrow(record, &key_, AP_PHASE_CLEANUP, carrier.record(), &fd), AP_REFUSED)
      << "not even to clean up";
  ap_close_receipt receipt{};
  // Losing the identity does not block the close, or the master descriptor would stay open for as
  // long as the process runs.
  ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
  EXPECT_EQ(receipt.failed, 1);
  EXPECT_EQ(descriptorsOnFile(), 1);
}

TEST_F(AppendOwnedFile, CloseWithABorrowOutstandingReleasesNothing) {
  ap_record*& record = accept();
  Carrier carrier(key_.target);
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_OK);
  ap_close_receipt receipt{};
  // Refused as a whole: the pointer stays set and the master open, so the loan can still be
  // finished and the close repeated.
  EXPECT_EQ(ap_close(&record, &key_, &receipt), AP_CONFLICT);
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(descriptorsOnFile(), 3) << "caller, master and the lent copy";
  EXPECT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
  // Closing the sender's copy is not enough, because the carrier holds the target until its exit
  // has been seen by ap_finish.
  EXPECT_EQ(ap_close(&record, &key_, &receipt), AP_CONFLICT) << "until the phase is finished";
  carrier.exit();
  ASSERT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_OK);
  carrier.handOver();
  EXPECT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
  EXPECT_EQ(receipt.retired_phases, 1);
  EXPECT_EQ(descriptorsOnFile(), 1);
}

TEST_F(AppendOwnedFile, ABrokenRecordIsStillClosedAndLetsEverythingGo) {
  ap_record*& record = accept();
  // The engine releases the carrier record it handed over: when the record
  // comes to release it at the next finish, it is gone.
  v2_remote_carrier* first = nullptr;
  {
    Carrier carrier(key_.target);
    int32_t fd = -1;
    ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_OK);
    ASSERT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
    carrier.exit();
    ASSERT_EQ(ap_finish(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_OK);
    carrier.handOver();
    // Only the address is kept. After handOver the Carrier's destructor leaves the record alone,
    // so it is still alive when the block ends.
    first = carrier.record();
  }
  // Breaks ownership on purpose: this carrier record belongs to the append record by now, and its
  // next finish will try to release it again.
  ASSERT_EQ(v2_remote_carrier_release(&first, &key_.target), V2_REMOTE_CARRIER_RELEASED);

  Carrier second(key_.target);
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record, &key_, AP_PHASE_WRITER, second.record(), &fd), AP_OK);
  ASSERT_EQ(ap_sender_closed(record, &key_, fd), AP_OK);
  second.exit();
  EXPECT_EQ(ap_finish(record, &key_, AP_PHASE_WRITER, second.record(), 1), AP_RELEASE_FAILED);
  // The failed finish has still taken this carrier over, so the test must not release it; the
  // close below does that.
  second.handOver();
  const ap_state_snapshot snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.borrowed_phase, -1) << "the phase is retired all the same";
  EXPECT_EQ(snapshot.retired_phases, 2);
  EXPECT_EQ(snapshot.failed, 1);
  EXPECT_EQ(snapshot.identity_valid, 0) << "a broken record's master is not trusted";
  // The attempt has failed, which would normally open the way to a cleanup. A broken record lends
  // nothing at all, hence AP_REFUSED.
  EXPECT_EQ(runPhase(record, key_, AP_PHASE_CLEANUP), AP_REFUSED);

  ap_close_receipt receipt{};
  // A preset 9 makes it visible that the receipt is zeroed although the close reports a failure.
  receipt.owned = 9;
  EXPECT_EQ(ap_close(&record, &key_, &receipt), AP_RELEASE_FAILED);
  // AP_RELEASE_FAILED with a null record means the record is gone and cannot be closed again. The
  // pointer, not the result, tells a caller whether another try is possible.
  EXPECT_EQ(record, nullptr) << "closed, though not cleanly";
  EXPECT_EQ(receipt.owned, 0) << "no receipt for a broken attempt";
  EXPECT_EQ(descriptorsOnFile(), 1) << "the master is closed";
  EXPECT_EQ(v2_remote_carrier_poll(second.record(), &key_.target), V2_REMOTE_CARRIER_INVALID)
      << "the last carrier record is released";
}

TEST_F(AppendOwnedFile, AForkedChildIsRefusedEverything) {
  ap_record*& record = accept();
  Carrier carrier(key_.target);
  // The child gets a copy of the memory, so the record's address is valid there too. It has to be
  // refused all the same, or two processes would manage one master.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed EXPECT in the child would not reach the parent, so the child counts wrong answers,
    // at most six, and returns the count as its exit status. It leaves through _exit, which runs
    // no destructors; the Carrier's would kill the process the parent still uses.
    int failures = 0;
    int32_t fd = 77;
    ap_state_snapshot snapshot{};
    ap_close_receipt receipt{};
    // A second variable is passed to the close, so the child can check afterwards that its pointer
    // was not cleared.
    ap_record* inherited = record;
    failures += ap_borrow(record, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd) != AP_REFUSED;
    failures += fd != -1;
    failures += ap_cancel(record, &key_) != AP_REFUSED;
    failures += ap_snapshot(record, &key_, &snapshot) != AP_REFUSED;
    failures += ap_close(&inherited, &key_, &receipt) != AP_REFUSED;
    failures += inherited != record;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed ends by a signal and is caught here, before its status is read as a
  // count.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refusals that did not come";
  const ap_state_snapshot snapshot = snapshotOf(record, key_);
  EXPECT_EQ(snapshot.cancelled, 0);
  EXPECT_EQ(snapshot.identity_valid, 1);
  EXPECT_EQ(runPhase(record, key_, AP_PHASE_INSPECTOR), AP_OK) << "the parent's record is untouched";
}

// Passes a closed record, an address that was never a record, and null to the operations. They
// must be told apart from live records by address alone, since reading the closed one would touch
// freed memory.
TEST_F(AppendOwnedFile, FreedAndForeignRecordsAreRefusedNeverRead) {
  ap_record*& record = accept();
  ap_record* freed = record;
  ap_close_receipt receipt{};
  ASSERT_EQ(ap_close(&record, &key_, &receipt), AP_OK);
  ap_key notARecord = testKey();
  ap_record* forged = reinterpret_cast<ap_record*>(&notARecord);
  Carrier carrier(key_.target);
  for (ap_record* unknown : {freed, forged, static_cast<ap_record*>(nullptr)}) {
    int32_t fd = 77;
    ap_state_snapshot snapshot{};
    // Filling with 0xff makes each field non-zero, so a zero afterwards can only have been written
    // by the refused call.
    std::memset(&snapshot, 0xff, sizeof snapshot);
    std::memset(&receipt, 0xff, sizeof receipt);
    EXPECT_EQ(ap_borrow(unknown, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_REFUSED);
    EXPECT_EQ(fd, -1);
    // The number 3 may be a real open descriptor of this process; the refusal has to come before
    // anything is closed.
    EXPECT_EQ(ap_sender_closed(unknown, &key_, 3), AP_REFUSED);
    EXPECT_EQ(ap_finish(unknown, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_REFUSED);
    EXPECT_EQ(ap_cancel(unknown, &key_), AP_REFUSED);
    EXPECT_EQ(ap_snapshot(unknown, &key_, &snapshot), AP_REFUSED);
    EXPECT_EQ(snapshot.owned, 0);
    EXPECT_EQ(snapshot.size, 0u) << "the snapshot is zeroed";
    ap_record* address = unknown;
    EXPECT_EQ(ap_close(&address, &key_, &receipt), AP_REFUSED);
    // A refused close leaves the caller's pointer as it was. Only a close that ends the record
    // clears it.
    EXPECT_EQ(address, unknown);
    EXPECT_EQ(receipt.closed_at, 0u) << "the receipt is zeroed";
  }
  EXPECT_EQ(ap_close(nullptr, &key_, &receipt), AP_REFUSED);
  EXPECT_EQ(std::memcmp(&notARecord, &key_, sizeof key_), 0) << "the forged record was never written";
}

// ---------------------------------------------------------------------------
// A captured target: a real loop device described as the USB stick sdb,
// claimed, with the broker's retained live descriptor

class AppendCapturedTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to attach and claim a loop device";
    std::string whyNot;
    // Operation and digests are the same ones testKey() uses. Capture compares the target in the
    // key with both bindings, so changing one side alone makes every capture fail.
    stick_ = CapturedStick::create(kLoopBytes, kOperation, std::string(64, 'a'), std::string(64, 'b'), whyNot);
    if (!stick_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
  }

  void TearDown() override {
    // The record goes before the stick, because it holds the claim and a descriptor on the loop
    // device. AP_RELEASE_FAILED is tolerated here; AP_CONFLICT means a test forgot to finish a
    // loan.
    if (record_ != nullptr) {
      ap_close_receipt receipt{};
      EXPECT_NE(ap_close(&record_, &key_, &receipt), AP_CONFLICT) << "a test left a borrow outstanding";
    }
    stick_.reset();
  }

  // Passes the addresses of the stick's two handles: on success both are cleared and the record
  // owns what they stood for, on refusal the stick keeps them.
  int32_t capture() { return ap_take_captured(&liveHandle(), &claimHandle(), &fdBinding(), &claimBinding(), &key_, &record_); }

  alpha_live_fd*& liveHandle() { return stick_->live(); }
  v2_phaseb_da_handle*& claimHandle() { return stick_->claim(); }
  const alpha_fd_binding& fdBinding() const { return stick_->fdBinding(); }
  const v2_phaseb_da_binding& claimBinding() const { return stick_->claimBinding(); }
  // EBUSY while the claim is held and 0 once it is free. The tests use it to check the claim at
  // the device itself, independently of what a receipt says.
  int exclusiveOpenError() const { return stick_->exclusiveOpenError(); }

  ap_key key_ = testKey();
  std::unique_ptr<CapturedStick> stick_;
  ap_record* record_ = nullptr;
};

TEST_F(AppendCapturedTarget, CaptureRefusesWhatIsNotExactlyThisTarget) {
  struct Case {
    const char* what;
    std::function<void(alpha_fd_binding&, v2_phaseb_da_binding&, ap_key&)> change;
    int32_t expected;
  };
  // The expected results fall into three groups: AP_INVALID for a malformed argument, AP_REFUSED
  // when the bindings and the key disagree with each other, and AP_NO_RESOURCE when they agree but
  // do not fit the handles.
  const std::vector<Case> cases = {
      {"an invalid key", [](auto&, auto&, ap_key& k) { k.profile[0] = 'D'; }, AP_INVALID},
      {"an invalid claim binding", [](auto&, v2_phaseb_da_binding& c, auto&) { setText(c.whole_disk, "sdb1"); },
       AP_INVALID},
      {"a descriptor binding of another generation",
       [](alpha_fd_binding& f, auto&, auto&) { f.generation_digest[0] = 'e'; }, AP_REFUSED},
      {"a claim binding of another operation",
       [](auto&, v2_phaseb_da_binding& c, auto&) { c.operation_uuid[35] = '0'; }, AP_REFUSED},
      {"a key of another target", [](auto&, auto&, ap_key& k) { k.target.target_digest[0] = 'e'; }, AP_REFUSED},
      {"bindings of different sizes", [](auto&, v2_phaseb_da_binding& c, auto&) { c.exact_bytes -= 512; },
       AP_REFUSED},
      {"a live descriptor bound otherwise", [](alpha_fd_binding& f, auto&, auto&) { f.expected_rdev += 1; },
       AP_NO_RESOURCE},
      {"a claim of another medium",
       [](auto&, v2_phaseb_da_binding& c, auto&) { c.expected_media_registry_id += 1; }, AP_NO_RESOURCE},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so one change does not carry over into the next.
    alpha_fd_binding fd = fdBinding();
    v2_phaseb_da_binding claim = claimBinding();
    ap_key key = key_;
    c.change(fd, claim, key);
    ap_record* record = reinterpret_cast<ap_record*>(&key);
    EXPECT_EQ(ap_take_captured(&liveHandle(), &claimHandle(), &fd, &claim, &key, &record), c.expected) << c.what;
    EXPECT_EQ(record, nullptr) << c.what;
    // A caller that is refused still has to release its handles itself, so a refusal must not take
    // either of them.
    EXPECT_NE(liveHandle(), nullptr) << c.what << ": the caller keeps its handles";
    EXPECT_NE(claimHandle(), nullptr) << c.what;
  }
  v2_phaseb_da_handle* noClaim = nullptr;
  EXPECT_EQ(ap_take_captured(&liveHandle(), &noClaim, &fdBinding(), &claimBinding(), &key_, &record_), AP_INVALID);

  // Only a broker running as root captures a target.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changes the effective user in the child alone; the parent stays root. Exit status 2 means
    // the change itself failed, 1 that the capture was not refused as expected.
    if (::seteuid(65534) != 0) ::_exit(2);
    ::_exit(capture() == AP_INVALID && liveHandle() != nullptr && record_ == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a process not running as root was not refused with 1";
  // The same handles now succeed, which shows that the refusals before used nothing up.
  EXPECT_EQ(capture(), AP_OK);
}

TEST_F(AppendCapturedTarget, RunsEveryPhaseAndGivesTheClaimBackAgainstProofs) {
  // Capture clears the stick's handles, so their addresses are saved now for the checks after the
  // close.
  alpha_live_fd* live = liveHandle();
  v2_phaseb_da_handle* claim = claimHandle();
  ASSERT_EQ(capture(), AP_OK);
  EXPECT_EQ(liveHandle(), nullptr) << "the record owns the live descriptor";
  EXPECT_EQ(claimHandle(), nullptr) << "and the claim";
  ap_state_snapshot snapshot = snapshotOf(record_, key_);
  // Here 0 means a captured device; a record made by ap_accept_owned reports 1.
  EXPECT_EQ(snapshot.owned, 0);
  EXPECT_EQ(snapshot.identity_valid, 1);
  EXPECT_EQ(snapshot.size, kLoopBytes);
  EXPECT_EQ(exclusiveOpenError(), EBUSY);

  for (int32_t phase = AP_PHASE_INSPECTOR; phase <= AP_PHASE_FINAL_READ; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    Carrier carrier(key_.target);
    int32_t fd = -1;
    ASSERT_EQ(ap_borrow(record_, &key_, phase, carrier.record(), &fd), AP_OK);
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(closeOnExec(fd));
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_TRUE(S_ISBLK(status.st_mode));
    // st_rdev names the device a node stands for, while st_dev would name the file system that
    // holds the node.
    EXPECT_EQ(status.st_rdev, stick_->loop().device());
    if (ap_phase_reads_only(phase)) {
      EXPECT_EQ(accessMode(fd), O_RDONLY);
      EXPECT_EQ(writeError(fd), EBADF);
    } else {
      // Only the mode is checked here, so the test writes nothing to the device.
      EXPECT_EQ(accessMode(fd), O_RDWR);
    }
    ASSERT_EQ(ap_sender_closed(record_, &key_, fd), AP_OK);
    carrier.exit();
    ASSERT_EQ(ap_finish(record_, &key_, phase, carrier.record(), 1), AP_OK);
    carrier.handOver();
  }
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "the claim holds through every phase";

  ap_close_receipt receipt{};
  ASSERT_EQ(ap_close(&record_, &key_, &receipt), AP_OK);
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(receipt.owned, 0);
  EXPECT_EQ(receipt.retired_phases, 5);
  EXPECT_EQ(receipt.consumers_closed, 1);
  EXPECT_EQ(receipt.master_closed, 1);
  // Both flags are 1 only for a captured target whose claim was given back; the owned file's
  // receipt had 0 in both.
  EXPECT_EQ(receipt.da_released, 1);
  EXPECT_EQ(receipt.exlock_released, 1);
  EXPECT_EQ(receipt.target_vanished, 0);
  EXPECT_EQ(std::memcmp(&receipt.key, &key_, sizeof key_), 0);
  EXPECT_EQ(exclusiveOpenError(), 0) << "the claim is given back";
  // The saved addresses are refused now, so the close really ended both handles and did not merely
  // clear the caller's pointers.
  EXPECT_EQ(alpha_live_fd_revalidate(live, &fdBinding()), ALPHA_LIVE_FD_REFUSED) << "the live descriptor is closed";
  EXPECT_EQ(v2_phaseb_da_revalidate(claim), V2_PHASEB_DA_IDENTITY) << "the claim handle is freed";
}

// A stick pulled out while its append holds it: the close still releases
// everything and says the disk vanished, so the append can be sealed.
TEST_F(AppendCapturedTarget, AStickPulledOutWhileClaimedClosesWithAReceiptThatSaysSo) {
  ASSERT_EQ(capture(), AP_OK);
  ASSERT_EQ(runPhase(record_, key_, AP_PHASE_INSPECTOR), AP_OK);
  ASSERT_EQ(runPhase(record_, key_, AP_PHASE_WRITER), AP_OK);
  stick_->pullOut();

  ap_close_receipt receipt{};
  // A vanished disk is no release failure: the result is AP_OK and the release flags are 1, and
  // target_vanished alone tells this close from an ordinary one.
  ASSERT_EQ(ap_close(&record_, &key_, &receipt), AP_OK);
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(receipt.target_vanished, 1);
  EXPECT_EQ(receipt.retired_phases, 2);
  EXPECT_EQ(receipt.master_closed, 1);
  EXPECT_EQ(receipt.da_released, 1);
  EXPECT_EQ(receipt.exlock_released, 1);
  EXPECT_EQ(exclusiveOpenError(), 0) << "nothing holds the disk any more";
}

TEST_F(AppendCapturedTarget, ACopyStillOpenKeepsTheClaimUntilItIsGone) {
  ASSERT_EQ(capture(), AP_OK);
  ASSERT_EQ(runPhase(record_, key_, AP_PHASE_INSPECTOR), AP_OK);
  // The writer passes its descriptor on to a process that outlives it.
  Carrier writer(key_.target);
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record_, &key_, AP_PHASE_WRITER, writer.record(), &fd), AP_OK);
  // Has to start before ap_sender_closed, which closes fd. The heir is lent nothing, so the append
  // record does not know that it holds a copy.
  Carrier heir(key_.target, fd);
  ASSERT_EQ(ap_sender_closed(record_, &key_, fd), AP_OK);
  writer.exit();
  // The finish asks only about the carrier that was lent the phase, so it succeeds although a copy
  // lives on. The copy comes to light at the close.
  ASSERT_EQ(ap_finish(record_, &key_, AP_PHASE_WRITER, writer.record(), 1), AP_OK);
  writer.handOver();

  ap_close_receipt receipt{};
  // The record stays set here, unlike after the close of a broken record, so the same call can be
  // repeated once the copy is gone.
  EXPECT_EQ(ap_close(&record_, &key_, &receipt), AP_RELEASE_FAILED);
  EXPECT_NE(record_, nullptr) << "kept for another try";
  EXPECT_EQ(receipt.da_released, 0);
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "no claim is given back while a copy is open";

  heir.exit();
  // No new loan or finish is needed for the second try; the heir's end is the only thing that
  // changed in between.
  ASSERT_EQ(ap_close(&record_, &key_, &receipt), AP_OK);
  EXPECT_EQ(record_, nullptr);
  EXPECT_EQ(receipt.retired_phases, 2);
  EXPECT_EQ(receipt.da_released, 1);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(AppendCapturedTarget, CloseWithABorrowOutstandingKeepsTheClaim) {
  ASSERT_EQ(capture(), AP_OK);
  Carrier carrier(key_.target);
  int32_t fd = -1;
  ASSERT_EQ(ap_borrow(record_, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_OK);
  ap_close_receipt receipt{};
  EXPECT_EQ(ap_close(&record_, &key_, &receipt), AP_CONFLICT);
  EXPECT_NE(record_, nullptr);
  EXPECT_EQ(exclusiveOpenError(), EBUSY);
  // The identity still holds after the refused close, so the master was not shut on the way to
  // AP_CONFLICT.
  EXPECT_EQ(snapshotOf(record_, key_).identity_valid, 1) << "nothing was released";
  ASSERT_EQ(ap_sender_closed(record_, &key_, fd), AP_OK);
  carrier.exit();
  ASSERT_EQ(ap_finish(record_, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_OK);
  carrier.handOver();
  EXPECT_EQ(ap_close(&record_, &key_, &receipt), AP_OK);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

// A record may be closed without a single loan, so a broker that gives up right after the capture
// can still return the claim.
TEST_F(AppendCapturedTarget, NoPhaseLentStillClosesBeforeAnyHandOff) {
  ASSERT_EQ(capture(), AP_OK);
  ap_close_receipt receipt{};
  ASSERT_EQ(ap_close(&record_, &key_, &receipt), AP_OK);
  EXPECT_EQ(receipt.retired_phases, 0);
  EXPECT_EQ(receipt.da_released, 1);
  EXPECT_EQ(exclusiveOpenError(), 0);
}

TEST_F(AppendCapturedTarget, ABrokenRecordStillGivesTheClaimBack) {
  ASSERT_EQ(capture(), AP_OK);
  v2_remote_carrier* first = nullptr;
  {
    Carrier carrier(key_.target);
    int32_t fd = -1;
    ASSERT_EQ(ap_borrow(record_, &key_, AP_PHASE_INSPECTOR, carrier.record(), &fd), AP_OK);
    ASSERT_EQ(ap_sender_closed(record_, &key_, fd), AP_OK);
    carrier.exit();
    ASSERT_EQ(ap_finish(record_, &key_, AP_PHASE_INSPECTOR, carrier.record(), 1), AP_OK);
    carrier.handOver();
    // Same break as in the owned-file test: the address is kept so that the carrier record can be
    // released behind the append record's back.
    first = carrier.record();
  }
  ASSERT_EQ(v2_remote_carrier_release(&first, &key_.target), V2_REMOTE_CARRIER_RELEASED);
  // runPhase hands its carrier over on this result too, so the close below is what releases it.
  EXPECT_EQ(runPhase(record_, key_, AP_PHASE_WRITER), AP_RELEASE_FAILED);
  EXPECT_EQ(snapshotOf(record_, key_).identity_valid, 0);

  ap_close_receipt receipt{};
  EXPECT_EQ(ap_close(&record_, &key_, &receipt), AP_RELEASE_FAILED);
  EXPECT_EQ(record_, nullptr) << "closed, though not cleanly";
  EXPECT_EQ(receipt.da_released, 0) << "no receipt";
  // The receipt stays zeroed because the attempt cannot be vouched for, yet the device is free
  // again. The receipt alone therefore does not show whether the claim is still held.
  EXPECT_EQ(exclusiveOpenError(), 0) << "the claim is not held until the broker exits";
}

}  // namespace

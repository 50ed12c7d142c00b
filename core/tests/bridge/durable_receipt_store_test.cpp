// The write-once receipt store: one file per receipt, never replaced, one
// receipt per job, owner-checked folder, nothing half-written that counts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/bridge/durable_receipt_store.h"
#include "core/tests/bridge/bridge_fixture.h"
#include "platform/testing/privileged.h"
#include "platform/testing/syscall_fault.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using namespace bridge_testing;

// Reads the bytes untranslated and in full. A file that cannot be opened gives an empty string
// instead of an error, so a missing receipt shows up as a mismatch in the comparison that follows.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory iterator promises no order, so the names are sorted to let tests compare the whole
// vector. Names that start with a dot are listed too, which is how a leftover ".pending-" file
// becomes visible. A missing folder throws.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary root, and the receipt folder beneath it does not exist until a
// test makes it or store() does. Calling store() again opens the same folder anew, as a restarted
// process would.
class ReceiptStore : public ::testing::Test {
 protected:
  std::filesystem::path returns() const { return root_ / "returns"; }
  S4DurableReceiptStore store() const { return S4DurableReceiptStore(returns(), ::getuid()); }
  // Spells out the naming rule the tests rely on: the receipt's own id plus ".json", directly
  // inside the folder.
  std::filesystem::path fileOf(const S4CleanupReceipt& receipt) const {
    return returns() / (receipt.receiptId + ".json");
  }
  // True for an evidence refusal alone. A persist that succeeds, or one refused with another code,
  // gives false.
  bool refused(const S4DurableReceiptStore& store, const S4CleanupReceipt& receipt) const {
    return refusalOf([&] { store.persist(receipt); }) == S4ReceiptErrorCode::evidence;
  }

  TemporaryFolder root_;
  BatchSpec spec_ = batch_testing::batch(2);
  // Built from spec_, so it has to stay declared after it: members are initialised in declaration
  // order.
  S4JobContext job_ = contextFor(spec_, 0);
};

TEST_F(ReceiptStore, WritesAReceiptOnceUnderItsIdOwnerOnly) {
  const S4DurableReceiptStore receipts = store();
  struct stat folder {};
  // lstat looks at the name itself and would report a link as a link. The fixture made no folder,
  // so this also shows that opening the store created it.
  ASSERT_EQ(::lstat(returns().c_str(), &folder), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // special bit would fail the comparison as well.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  receipts.persist(receipt);
  EXPECT_EQ(namesIn(returns()), std::vector<std::string>{receipt.receiptId + ".json"});
  struct stat file {};
  ASSERT_EQ(::lstat(fileOf(receipt).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, ::getuid());
  // A second link would mean that the temporary name still points at the same file.
  EXPECT_EQ(file.st_nlink, 1u);
  EXPECT_EQ(readText(fileOf(receipt)), receipt.toJson().dump());
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), receipt);
  // The other job of the same batch has no receipt, so the lookup must select by operation id and
  // not return whatever file it finds.
  EXPECT_EQ(receipts.receiptFor(contextFor(spec_, 1).key.operationId), std::nullopt);
}

TEST_F(ReceiptStore, NeverReplacesAReceipt) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  receipts.persist(receipt);
  const std::string first = readText(fileOf(receipt));
  S4CleanupReceipt rewritten = receipt;
  rewritten.result = "failed";
  // Even the identical receipt is refused: persist is not idempotent, and a caller that repeats it
  // gets an error.
  EXPECT_TRUE(refused(receipts, receipt));
  EXPECT_TRUE(refused(receipts, rewritten));
  // Job 1 has no receipt yet, so the one-receipt-per-job rule cannot be what refuses this one. The
  // id it shares with the first receipt is the remaining cause.
  S4CleanupReceipt otherJob = rewritten;
  otherJob.context = contextFor(spec_, 1);
  EXPECT_TRUE(refused(receipts, otherJob)) << "the name is taken whatever the receipt says";
  EXPECT_EQ(readText(fileOf(receipt)), first);
  EXPECT_EQ(namesIn(returns()).size(), 1u);
}

TEST_F(ReceiptStore, NeverWritesAFailureBesideASuccessOfTheSameJob) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt success = cleanReceipt(job_, 100.0);
  receipts.persist(success);
  EXPECT_TRUE(refused(receipts, failedReturnReceipt(job_, 101.0)));
  EXPECT_EQ(namesIn(returns()), std::vector<std::string>{success.receiptId + ".json"});

  // The same rule in the opposite order: once a failure is written, a later success for that job
  // is refused and the lookup still returns the failure.
  const S4JobContext other = contextFor(spec_, 1);
  const S4CleanupReceipt failure = failedReturnReceipt(other, 101.0);
  receipts.persist(failure);
  EXPECT_TRUE(refused(receipts, cleanReceipt(other, 102.0)));
  EXPECT_EQ(receipts.receiptFor(other.key.operationId), failure);
}

// A directory read that fails once looked like the end of the folder: the
// job's receipt went unseen and a second one was written.
TEST_F(ReceiptStore, AFolderThatCannotBeReadWholeIsRefusedNotTakenForEmpty) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt success = cleanReceipt(job_, 100.0);
  receipts.persist(success);
  std::optional<S4ReceiptErrorCode> refusal;
  std::optional<S4ReceiptErrorCode> lookup;
  std::string detail;
  // The store is opened and the first receipt written before the fault starts, so what fails
  // inside is the directory read that persist and receiptFor both need. The lookup is caught by
  // hand because refusalOf yields the code without the detail.
  ASSERT_TRUE(testing::runWithFailingCall(SYS_getdents64, EIO, [&] {
    refusal = refusalOf([&] { receipts.persist(failedReturnReceipt(job_, 101.0)); });
    try {
      receipts.receiptFor(job_.key.operationId);
    } catch (const S4ReceiptError& error) {
      lookup = error.code();
      detail = error.detail();
    }
  }));
  EXPECT_EQ(refusal, S4ReceiptErrorCode::evidence);
  EXPECT_EQ(lookup, S4ReceiptErrorCode::evidence);
  EXPECT_NE(detail.find("EIO"), std::string::npos) << detail;
  // Listing the folder reads the directory too, so it has to wait until the injected fault is
  // over.
  EXPECT_EQ(namesIn(returns()), std::vector<std::string>{success.receiptId + ".json"});
}

// A failed flush is reported with its step and errno, and leaves neither
// the final name nor the temporary behind.
TEST_F(ReceiptStore, AFailedFlushKeepsItsStepAndErrnoAndLeavesNothing) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  std::optional<S4ReceiptErrorCode> refusal;
  std::string text;
  std::string detail;
  ASSERT_TRUE(testing::runWithFailingCall(SYS_fsync, EIO, [&] {
    try {
      receipts.persist(receipt);
    } catch (const S4ReceiptError& error) {
      refusal = error.code();
      text = error.what();
      detail = error.detail();
    }
  }));
  EXPECT_EQ(refusal, S4ReceiptErrorCode::evidence);
  // what() carries just the name of the code. The failing step and the errno are found in
  // detail(), which is what a log needs to show.
  EXPECT_EQ(text, "evidence");
  EXPECT_NE(detail.find("fsync"), std::string::npos) << detail;
  EXPECT_NE(detail.find("EIO"), std::string::npos) << detail;
  EXPECT_TRUE(namesIn(returns()).empty());
  // The failed attempt used up neither the receipt's id nor the job's single place, so the very
  // same receipt can be written on a second try.
  receipts.persist(receipt);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), receipt);
}

TEST_F(ReceiptStore, OpeningTheFolderRemovesWhatInterruptedWritesLeft) {
  // Opened once just to create the folder, so that files can be planted in it before the next
  // opening.
  store();
  const std::string stale = ".pending-" + Uuid::random().uppercase();
  // Shares the prefix but has no UUID after it. The clean-up must match the whole pattern and
  // leave such a file alone.
  const std::string foreign = ".pending-note";
  writeFile(returns() / stale, "half a rec");
  writeFile(returns() / foreign, "not ours");
  const S4DurableReceiptStore reopened = store();
  EXPECT_EQ(namesIn(returns()), std::vector<std::string>{foreign});
}

TEST_F(ReceiptStore, RefusesAnIdThatIsNotUuidTextAndWritesNothing) {
  const S4DurableReceiptStore receipts = store();
  S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  // Joined to the folder, this id would name escape.json one level up, beside the receipt folder.
  // The id must therefore be checked before any path is built from it.
  receipt.receiptId = "../escape";
  EXPECT_TRUE(refused(receipts, receipt));
  EXPECT_TRUE(namesIn(returns()).empty());
}

TEST_F(ReceiptStore, BoundsTheEncodingAt16383Bytes) {
  const S4DurableReceiptStore receipts = store();
  S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  // Set to an empty string, not left out, so that the key and both quotes are already counted in
  // the base size.
  receipt.terminalReason = "";
  const std::size_t base = receipt.toJson().dump().size();
  // An 'x' needs no JSON escape, so each one adds exactly one byte. With a base of 600 and a limit
  // of 16383 the filler is 15784 long and the encoding 16384, one byte too many; removing one
  // character lands exactly on the limit.
  receipt.terminalReason = std::string(S4DurableReceiptStore::kMaxReceiptBytes + 1 - base, 'x');
  EXPECT_TRUE(refused(receipts, receipt));
  EXPECT_TRUE(namesIn(returns()).empty());
  receipt.terminalReason->pop_back();
  ASSERT_EQ(receipt.toJson().dump().size(), S4DurableReceiptStore::kMaxReceiptBytes);
  receipts.persist(receipt);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), receipt);
}

TEST_F(ReceiptStore, RefusesAFolderOthersCouldReachAtCreationAndLater) {
  ASSERT_EQ(::mkdir(returns().c_str(), 0750), 0);
  // mkdir applies the umask to its mode: a umask of 077 would turn 0750 into 0700 and make the
  // folder acceptable. chmod sets the bits regardless of it.
  ASSERT_EQ(::chmod(returns().c_str(), 0750), 0);
  EXPECT_EQ(refusalOf([&] { store(); }), S4ReceiptErrorCode::evidence);
  EXPECT_EQ(refusalOf([&] { S4DurableReceiptStore(returns(), ::getuid() + 1); }), S4ReceiptErrorCode::evidence);

  ASSERT_EQ(::chmod(returns().c_str(), 0700), 0);
  const S4DurableReceiptStore receipts = store();
  // Search permission for others is enough to be refused. The store was opened while the folder
  // was still 0700, so persist has to check the folder again and not rely on the check made at
  // opening.
  ASSERT_EQ(::chmod(returns().c_str(), 0701), 0);
  EXPECT_TRUE(refused(receipts, cleanReceipt(job_, 100.0)));
  EXPECT_TRUE(namesIn(returns()).empty());
}

TEST_F(ReceiptStore, RefusesAFolderReachedThroughALink) {
  // The link's destination is a proper owner-only folder, which leaves the link itself as the
  // reason for refusal.
  const std::filesystem::path real = root_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), returns().c_str()), 0);
  EXPECT_EQ(refusalOf([&] { store(); }), S4ReceiptErrorCode::evidence);

  ASSERT_EQ(::unlink(returns().c_str()), 0);
  const S4DurableReceiptStore receipts = store();
  // Swaps the folder for a link after the store was opened. The path still resolves to an
  // acceptable folder, yet persist must notice the change and write nothing through the link.
  ASSERT_EQ(::rename(returns().c_str(), (root_ / "moved").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), returns().c_str()), 0);
  EXPECT_TRUE(refused(receipts, cleanReceipt(job_, 100.0)));
  EXPECT_TRUE(namesIn(real).empty());
}

TEST_F(ReceiptStore, LeavesALinkAtTheFinalNameInPlace) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  const std::filesystem::path elsewhere = root_ / "elsewhere.json";
  writeFile(elsewhere, "planted");
  ASSERT_EQ(::symlink(elsewhere.c_str(), fileOf(receipt).c_str()), 0);
  EXPECT_TRUE(refused(receipts, receipt));
  EXPECT_TRUE(std::filesystem::is_symlink(fileOf(receipt)));
  EXPECT_EQ(readText(elsewhere), "planted");
  // The one name left is the planted link itself, since the listing does not follow it.
  EXPECT_EQ(namesIn(returns()).size(), 1u) << "no temporary left behind";
}

// A crash mid-write leaves only a temporary name; whatever it holds, it is
// no receipt, and the job's receipt can still be written.
TEST_F(ReceiptStore, NeverCountsWhatACrashedWriteLeftBehind) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  const std::string bytes = receipt.toJson().dump();
  writeFile(returns() / (".pending-" + Uuid::random().uppercase()), bytes.substr(0, bytes.size() / 2));
  // This file holds the complete, valid encoding. It still does not count, because the name
  // decides and not the content.
  writeFile(returns() / (".pending-" + Uuid::random().uppercase()), bytes);
  ::chmod((returns() / namesIn(returns())[0]).c_str(), 0600);
  ::chmod((returns() / namesIn(returns())[1]).c_str(), 0600);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), std::nullopt);

  // This receipt has an id of its own; otherwise its file would occupy the name that the persist
  // below needs.
  S4CleanupReceipt torn = cleanReceipt(job_, 100.0);
  writeFile(fileOf(torn), torn.toJson().dump().substr(0, 100));
  ::chmod(fileOf(torn).c_str(), 0600);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), std::nullopt) << "a torn file under a final name";

  // The torn file stays in the folder under a well-formed name, and it must not block the job's
  // real receipt.
  receipts.persist(receipt);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), receipt);
}

TEST_F(ReceiptStore, CountsNoFileOfAnotherOwnerOrNamedForAnotherReceipt) {
  const S4DurableReceiptStore receipts = store();
  const S4CleanupReceipt receipt = cleanReceipt(job_, 100.0);
  // The name is well formed and the content is a valid receipt, but the id inside is not the one
  // in the name.
  const std::filesystem::path misnamed = returns() / (freshId() + ".json");
  writeFile(misnamed, receipt.toJson().dump());
  ::chmod(misnamed.c_str(), 0600);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), std::nullopt);
  ::unlink(misnamed.c_str());
  // Now the name and content agree, so the mode alone decides. After the change from 0640 to 0600
  // the same store finds the receipt, which shows that the file is judged at each lookup.
  writeFile(fileOf(receipt), receipt.toJson().dump());
  ::chmod(fileOf(receipt).c_str(), 0640);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), std::nullopt) << "readable by its group";
  ::chmod(fileOf(receipt).c_str(), 0600);
  EXPECT_EQ(receipts.receiptFor(job_.key.operationId), receipt);
}

// The read-back finds the file owned by its writer, not by the store's
// owner: the persist fails, and the file it linked must not stay behind
// looking like a receipt.
TEST_F(ReceiptStore, RemovesTheFinalFileWhenTheReadBackFails) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to give the folder to another owner";
  constexpr uid_t kOther = 4242;
  ASSERT_EQ(::mkdir(returns().c_str(), 0700), 0);
  ASSERT_EQ(::chown(returns().c_str(), kOther, 0), 0);
  // The process runs as root, so the folder passes the owner check for kOther while the file that
  // persist creates belongs to root. That mismatch is what the read-back trips over.
  const S4DurableReceiptStore receipts(returns(), kOther);
  EXPECT_TRUE(refused(receipts, cleanReceipt(job_, 100.0)));
  EXPECT_TRUE(namesIn(returns()).empty());
}

}  // namespace
}  // namespace morve

// Cleanup receipt admission, failure receipts and the service lifetime.
#include <gtest/gtest.h>

#include <functional>

#include "core/bridge/receipt_admission.h"
#include "core/bridge/service_lifetime.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;
using Code = S4ReceiptErrorCode;

// Wraps one admission built for a batch of two jobs and turns its throwing calls into values a
// test can compare. The tests start from a sound receipt, break one thing and read back the code,
// and they share one rule: an id is spent only when its receipt is admitted.
class ReceiptAdmission : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so spec_ must stay declared before contexts_ and
  // contexts_ before admission_, since each is built from the one before it.
  ReceiptAdmission() : spec_(batch_testing::batch(2)), contexts_(contextsFor(spec_)), admission_(kEpoch, contexts_) {}

  const S4JobContext& job() const { return contexts_[0]; }

  // Returns nullopt when accept admits the receipt, which also spends its id on the shared
  // admission. Only S4ReceiptError is turned into a code; another exception escapes and fails the
  // test.
  std::optional<Code> refusal(const S4CleanupReceipt& receipt, double now = 100.0) {
    try {
      admission_.accept(receipt, job(), now);
      return std::nullopt;
    } catch (const S4ReceiptError& error) {
      return error.code();
    }
  }

  // The same wrapper for closedFailure, the separate entry for a job whose host return failed. It
  // works on the same admission_, so a test can offer one receipt to both entries in turn.
  std::optional<Code> failureRefusal(const S4CleanupReceipt& receipt, double now = 100.0) {
    try {
      admission_.closedFailure(receipt, job(), now);
      return std::nullopt;
    } catch (const S4ReceiptError& error) {
      return error.code();
    }
  }

  BatchSpec spec_;
  std::vector<S4JobContext> contexts_;
  S4ReceiptAdmission admission_;
};

TEST_F(ReceiptAdmission, TurnsASoundReceiptIntoTheJobsReturnProof) {
  const S4CleanupReceipt receipt = cleanReceipt(job(), 100.0);
  const ReturnProof proof = admission_.accept(receipt, job(), 100.0);
  EXPECT_EQ(proof.handleId, job().masterHandleId);
  EXPECT_EQ(proof.receiptId, receipt.receiptId);
  EXPECT_EQ(proof.kind, job().target.kind);
  EXPECT_TRUE(proof.valid());
  EXPECT_TRUE(admission_.consumed(receipt.receiptId));
}

TEST_F(ReceiptAdmission, RefusesEachBrokenReceiptWithItsCase) {
  // Has the full 64 characters, so the digest case below can fail only on letter case and not on
  // length.
  const std::string upperDigest(64, 'A');
  const struct {
    const char* label;
    std::function<void(S4CleanupReceipt&)> edit;
    Code expected;
  } cases[] = {
      {"another job's context", [&](S4CleanupReceipt& r) { r.context = contexts_[1]; }, Code::binding},
      {"context differs in freeze digest", [](S4CleanupReceipt& r) { r.context.freezeDigest = "x"; }, Code::binding},
      {"another epoch", [](S4CleanupReceipt& r) { r.providerEpoch = freshId(); }, Code::binding},
      {"another schema", [](S4CleanupReceipt& r) { r.schema = "s4_native_cleanup_receipt_v2"; }, Code::binding},
      {"issued 30.5 s ago", [](S4CleanupReceipt& r) { r.issuedAt = 69.5; }, Code::stale},
      {"issued after now", [](S4CleanupReceipt& r) { r.issuedAt = 100.1; }, Code::stale},
      {"issued at NaN", [](S4CleanupReceipt& r) { r.issuedAt = std::nan(""); }, Code::stale},
      {"receipt id not a UUID", [](S4CleanupReceipt& r) { r.receiptId = "receipt-1"; }, Code::duplicate},
      {"master still open", [](S4CleanupReceipt& r) { r.masterClosed = false; }, Code::resources},
      {"service still owns the job", [](S4CleanupReceipt& r) { r.serviceJobOwnershipReleased = false; },
       Code::resources},
      {"host return incomplete", [](S4CleanupReceipt& r) { r.hostReturnComplete = false; }, Code::hostReturn},
      {"not durable", [](S4CleanupReceipt& r) { r.durable = false; }, Code::evidence},
      {"source changed", [](S4CleanupReceipt& r) { r.sourceUnchanged = false; }, Code::evidence},
      {"unknown result", [](S4CleanupReceipt& r) { r.result = "skipped"; }, Code::evidence},
      {"upper-case digest", [&](S4CleanupReceipt& r) { r.nativeProofDigest = upperDigest; }, Code::evidence},
      {"empty timestamp", [](S4CleanupReceipt& r) { r.timestamp.clear(); }, Code::evidence},
      {"captureOnly result for a morv job", [](S4CleanupReceipt& r) { r.result = "captureOnly"; }, Code::evidence},
  };
  // Each case edits a fresh sound receipt, so the expected code comes from that one edit and not
  // from an earlier case, although the admission is shared.
  for (const auto& c : cases) {
    S4CleanupReceipt receipt = cleanReceipt(job(), 100.0);
    c.edit(receipt);
    EXPECT_EQ(refusal(receipt), c.expected) << c.label;
    // A refusal must leave the id unspent; otherwise a corrected receipt with the same id would
    // later be turned away as a duplicate.
    EXPECT_FALSE(admission_.consumed(receipt.receiptId)) << c.label;
  }
}

// The age, now minus issuedAt, may run from 0 to 30 seconds with both ends included. Issued at
// 100, a receipt passes at 100 and at 130; at 130.5 it is too old, and at 99.9 its age is -0.1,
// which is also stale. The first two calls both succeed because cleanReceipt gives each receipt
// its own id.
TEST_F(ReceiptAdmission, KeepsTheWindowClosedAtBothEnds) {
  EXPECT_EQ(refusal(cleanReceipt(job(), 100.0), 100.0), std::nullopt);
  EXPECT_EQ(refusal(cleanReceipt(job(), 100.0), 130.0), std::nullopt);
  EXPECT_EQ(refusal(cleanReceipt(job(), 100.0), 130.5), Code::stale);
  EXPECT_EQ(refusal(cleanReceipt(job(), 100.0), 99.9), Code::stale);
}

TEST_F(ReceiptAdmission, AdmitsEachReceiptOnceAndChecksTimeFirst) {
  const S4CleanupReceipt receipt = cleanReceipt(job(), 100.0);
  EXPECT_EQ(refusal(receipt, 100.0), std::nullopt);
  EXPECT_EQ(refusal(receipt, 110.0), Code::duplicate);
  // At 131 the receipt is both spent and 31 seconds old. Getting stale rather than duplicate shows
  // that the time check runs before the lookup of spent ids.
  EXPECT_EQ(refusal(receipt, 131.0), Code::stale);
}

TEST_F(ReceiptAdmission, ARefusedReceiptKeepsItsIdUsable) {
  S4CleanupReceipt receipt = cleanReceipt(job(), 100.0);
  receipt.vmStopped = false;
  EXPECT_EQ(refusal(receipt), Code::resources);
  // The repeat gives the same code and not duplicate, so the first refusal recorded nothing. Once
  // vmStopped is true again, the same id is admitted.
  EXPECT_EQ(refusal(receipt), Code::resources);
  receipt.vmStopped = true;
  EXPECT_EQ(refusal(receipt), std::nullopt);
}

// The job's mode decides which word means a good end: captureOnly for a captureOnly job, success
// for the fixture's jobs. Both modes also take failed and cancelled. The captureOnly jobs need an
// admission of their own because the mode is part of the registered context.
TEST_F(ReceiptAdmission, HoldsResultsToTheJobsMode) {
  const std::vector<S4JobContext> captureOnly = contextsFor(spec_, "captureOnly");
  S4ReceiptAdmission admission(kEpoch, captureOnly);
  for (const char* result : {"captureOnly", "failed", "cancelled"}) {
    EXPECT_NO_THROW(admission.accept(cleanReceipt(captureOnly[0], 100.0, result), captureOnly[0], 100.0)) << result;
  }
  EXPECT_THROW(admission.accept(cleanReceipt(captureOnly[0], 100.0, "success"), captureOnly[0], 100.0),
               S4ReceiptError);
  for (const char* result : {"success", "failed", "cancelled"}) {
    EXPECT_EQ(refusal(cleanReceipt(job(), 100.0, result)), std::nullopt) << result;
  }
}

TEST_F(ReceiptAdmission, RefusesAJobOutsideTheBatchWhateverElseItHolds) {
  // The third job of a three-job batch, while the admission knows a batch of two. The receipt
  // agrees with the job passed beside it, so the refusal rests on the job not being registered.
  const S4JobContext stranger = contextFor(batch_testing::batch(3), 2);
  const S4CleanupReceipt receipt = cleanReceipt(stranger, 100.0);
  EXPECT_THROW(admission_.accept(receipt, stranger, 100.0), S4ReceiptError);
}

TEST_F(ReceiptAdmission, AdmitsAReleasedJobsFailedReturnOnlyAsAFailure) {
  const S4CleanupReceipt failed = failedReturnReceipt(job(), 100.0);
  // The order matters: accept refuses the receipt without spending its id, closedFailure then
  // admits it and spends it, and the repeat is refused. This entry reports a spent id as evidence,
  // where accept would say duplicate.
  EXPECT_EQ(refusal(failed), Code::hostReturn);
  EXPECT_EQ(failureRefusal(failed), std::nullopt);
  EXPECT_EQ(failureRefusal(failed), Code::evidence) << "spent";

  // The failure entry takes a receipt only if the host return is incomplete, the result is not
  // success and the claims are released. Each variant below breaks one of these on a fresh
  // receipt.
  S4CleanupReceipt completed = failedReturnReceipt(job(), 100.0);
  completed.hostReturnComplete = true;
  EXPECT_EQ(failureRefusal(completed), Code::evidence);
  S4CleanupReceipt success = failedReturnReceipt(job(), 100.0);
  success.result = "success";
  EXPECT_EQ(failureRefusal(success), Code::evidence);
  S4CleanupReceipt open = failedReturnReceipt(job(), 100.0);
  open.daClaimReleased = false;
  EXPECT_EQ(failureRefusal(open), Code::evidence);
  // Aged 40 seconds at the default now of 100, so past the window. The failure entry reports this
  // as evidence, not as stale.
  S4CleanupReceipt old = failedReturnReceipt(job(), 60.0);
  EXPECT_EQ(failureRefusal(old), Code::evidence);
  S4CleanupReceipt upper = failedReturnReceipt(job(), 100.0);
  upper.nativeProofDigest = std::string(64, 'A');
  EXPECT_EQ(failureRefusal(upper), std::nullopt) << "the failure entry looks only at the digest's length";
}

// The operation id must be unique within a batch, so the constructor itself throws and no
// admission exists with an ambiguous job.
TEST_F(ReceiptAdmission, RefusesContextsThatShareAnOperation) {
  std::vector<S4JobContext> twice = {contexts_[0], contexts_[0]};
  EXPECT_THROW(S4ReceiptAdmission(kEpoch, twice), S4ReceiptError);
}

// An operation closes once both its receipt and its client's exit have been recorded, and the
// service may unregister once all operations of a non-empty batch have closed.
TEST(ServiceLifetime, ClosesAnOperationOnlyWithBothReceiptAndExit) {
  const BatchSpec spec = batch_testing::batch(3);
  const std::vector<S4JobContext> contexts = contextsFor(spec);
  S4ServiceLifetime lifetime(contexts);
  // An exit for an unknown operation is ignored: it neither throws nor counts towards closing
  // anything.
  lifetime.clientExited("not-in-the-batch");
  lifetime.receiptAccepted(contexts[1]);
  EXPECT_TRUE(lifetime.closedOperationIds().empty());
  lifetime.clientExited(contexts[1].key.operationId);
  EXPECT_EQ(lifetime.closedOperationIds(), std::vector<std::string>{contexts[1].key.operationId});
  // contexts[1] is already closed here, so its second pass also shows that repeated events do no
  // harm: the closed count still ends at 3. Before the last pass two of three are closed, and
  // unregistering is still refused.
  for (const S4JobContext& context : contexts) {
    EXPECT_FALSE(lifetime.mayUnregister());
    lifetime.receiptAccepted(context);
    lifetime.clientExited(context.key.operationId);
  }
  EXPECT_TRUE(lifetime.mayUnregister());
  EXPECT_EQ(lifetime.closedOperationIds().size(), 3u);
  // With no jobs, "all closed" would hold trivially, so the empty batch is refused explicitly.
  EXPECT_FALSE(S4ServiceLifetime({}).mayUnregister());
}

}  // namespace
}  // namespace morve

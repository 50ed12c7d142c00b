// The return observer: one minute of closed ownership and unchanged
// topology before the success receipt; a failure receipt when the
// observation fails with ownership closed.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/bridge/return_observer.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;

// Time is passed into each sample call, so a minute of observation takes no real waiting. Only
// differences from this start matter.
constexpr double kT0 = 5000.0;
// One false field is enough to make the ownership count as open.
const S4OwnershipObservation kOpen{true, true, true, false, true, true, true};

// Drives an observer with a scripted witness, a real receipt store in a temporary folder and
// hand-made times. The witness and store are shared with the observer, so a test can change what
// is seen next and read back what was stored.
class ReturnObserver : public ::testing::Test {
 protected:
  ReturnObserver()
      : job_(contextFor(batch_testing::batch(1), 0)),
        witness_(std::make_shared<ScriptedWitness>()),
        store_(std::make_shared<S4DurableReceiptStore>(folder_ / "returns", ::getuid())),
        observer_(job_, kEpoch, witness_, store_) {}

  // Samples every five seconds from `from` to `to`, both included.
  void sampleEvery5(double from, double to, const std::optional<std::string>& reason = std::nullopt) {
    // Steps of 5 from these whole numbers are exact in a double, so the end time is reached and
    // included: 5000 to 5055 gives twelve samples.
    for (double t = from; t <= to; t += 5) observer_.sample(t, "success", reason);
  }

  // Reads from the store, not from the observer, to show that the receipt was really persisted.
  std::optional<S4CleanupReceipt> stored() const { return store_->receiptFor(job_.key.operationId); }

  // Call this last, because it takes one more sample. After a failure the observer is finished,
  // and that sample must be refused as evidence. The digest covers the fixed failure reason in the
  // place where a success has the topology.
  void expectFailureReceipt(double issuedAt) {
    ASSERT_TRUE(observer_.receipt());
    const S4CleanupReceipt& receipt = *observer_.receipt();
    EXPECT_FALSE(receipt.hostReturnComplete);
    EXPECT_EQ(receipt.result, "failed");
    EXPECT_EQ(receipt.terminalReason, "HOST_RETURN_FAILED");
    EXPECT_EQ(receipt.issuedAt, issuedAt);
    EXPECT_EQ(receipt.nativeProofDigest, sha256Hex(job_.key.operationId + ":HOST_RETURN_FAILED:" + kEpoch));
    EXPECT_EQ(stored(), receipt);
    EXPECT_EQ(refusalOf([&] { observer_.sample(issuedAt + 1, "success", std::nullopt); }),
              S4ReceiptErrorCode::evidence);
  }

  TemporaryFolder folder_;
  S4JobContext job_;
  std::shared_ptr<ScriptedWitness> witness_;
  std::shared_ptr<S4DurableReceiptStore> store_;
  S4ReturnObserver observer_;
};

TEST_F(ReturnObserver, PersistsTheSuccessReceiptAfterOneMinuteOfCleanSamples) {
  // The last of these samples is only 55 seconds after the first, so no receipt may exist yet; the
  // one at 60 completes the minute.
  sampleEvery5(kT0, kT0 + 55);
  EXPECT_FALSE(observer_.receipt());
  EXPECT_FALSE(stored());
  observer_.sample(kT0 + 60, "success", std::nullopt);
  ASSERT_TRUE(observer_.receipt());
  const S4CleanupReceipt& receipt = *observer_.receipt();
  EXPECT_EQ(receipt.schema, "s4_native_cleanup_receipt_v1");
  EXPECT_TRUE(receipt.allClosed());
  EXPECT_TRUE(receipt.hostReturnComplete && receipt.durable && receipt.sourceUnchanged);
  EXPECT_EQ(receipt.hostReturnAttempted, true);
  EXPECT_EQ(receipt.issuedAt, kT0 + 60);
  EXPECT_EQ(receipt.result, "success");
  EXPECT_EQ(receipt.terminalReason, "success") << "no reason: the result stands in";
  EXPECT_EQ(receipt.nativeProofDigest, sha256Hex(job_.key.operationId + ":" + witness_->topology + ":" + kEpoch));
  EXPECT_EQ(receipt.context, job_);
  EXPECT_EQ(receipt.providerEpoch, kEpoch);
  // Parsing and printing the id again gives the same text, so it is a UUID already in lower case.
  EXPECT_EQ(receipt.receiptId, Uuid::parse(receipt.receiptId)->lowercase());
  EXPECT_EQ(stored(), receipt);

  const int calls = witness_->ownershipCalls;
  observer_.sample(kT0 + 65, "success", std::nullopt);
  EXPECT_EQ(witness_->ownershipCalls, calls) << "a finished observation asks nothing more";
}

TEST_F(ReturnObserver, StartsTheWindowAtTheFirstClosedObservation) {
  // The samples at 0, 5 and 10 see open ownership, so the window starts at 15. At 70 only 55
  // seconds have passed, and 75 completes the minute. The receipt takes its result from that last
  // sample, cancelled, not from the earlier ones that said success.
  witness_->script = {kOpen, kOpen, kOpen};
  sampleEvery5(kT0, kT0 + 10);
  sampleEvery5(kT0 + 15, kT0 + 70, std::string("BATCH_CANCEL"));
  EXPECT_FALSE(observer_.receipt());
  observer_.sample(kT0 + 75, "cancelled", std::string("BATCH_CANCEL"));
  ASSERT_TRUE(observer_.receipt());
  EXPECT_EQ(observer_.receipt()->terminalReason, "BATCH_CANCEL");
  EXPECT_EQ(observer_.receipt()->result, "cancelled");
}

TEST_F(ReturnObserver, FailsWhenOwnershipReopensForMoreThanFiveSeconds) {
  sampleEvery5(kT0, kT0 + 5);
  // The open samples at 10 and 15 do not throw. The one at 20 sees closed ownership again, but 15
  // seconds after the last good sample at 5, and fails. Ownership is closed at that moment, so a
  // failure receipt can be written.
  witness_->script = {kOpen, kOpen};
  sampleEvery5(kT0 + 10, kT0 + 15);
  EXPECT_THROW(observer_.sample(kT0 + 20, "success", std::nullopt), V2HostReturnWindowError);
  EXPECT_TRUE(observer_.failed());
  expectFailureReceipt(kT0 + 20);
}

TEST_F(ReturnObserver, FailsWhenThePendingTopologyOutlastsTheSpacing) {
  sampleEvery5(kT0, kT0 + 5);
  witness_->pending = true;
  // Nothing counts while the topology is pending, so the sample at 25 comes 20 seconds after the
  // last one that did, and the gap is noticed only then.
  sampleEvery5(kT0 + 10, kT0 + 20);
  EXPECT_FALSE(observer_.failed()) << "a pending topology only waits";
  witness_->pending = false;
  EXPECT_THROW(observer_.sample(kT0 + 25, "success", std::nullopt), V2HostReturnWindowError);
  expectFailureReceipt(kT0 + 25);
}

TEST_F(ReturnObserver, FailsWhenTheTopologyDrifts) {
  sampleEvery5(kT0, kT0 + 30);
  // The next sample is on time, 5 seconds after the last, so the changed topology is the only
  // cause and the error carries the drift code.
  witness_->topology = sha256Hex(std::string_view("repartitioned"));
  try {
    observer_.sample(kT0 + 35, "success", std::nullopt);
    FAIL() << "accepted a drift";
  } catch (const V2HostReturnWindowError& error) {
    EXPECT_EQ(error.code(), V2HostReturnWindowErrorCode::drift);
  }
  expectFailureReceipt(kT0 + 35);
}

TEST_F(ReturnObserver, WritesNoReceiptWhenOwnershipIsOpenAtTheFailure) {
  witness_->topologyError = true;
  // The first answer is closed, which lets the sample go on to the topology that throws. The
  // second, asked while handling that failure, is open, so no receipt may claim that the resources
  // were released.
  witness_->script = {S4OwnershipObservation{true, true, true, true, true, true, true}, kOpen};
  EXPECT_THROW(observer_.sample(kT0, "success", std::nullopt), std::runtime_error);
  EXPECT_TRUE(observer_.failed());
  EXPECT_FALSE(observer_.receipt());
  EXPECT_FALSE(stored());
  EXPECT_EQ(refusalOf([&] { observer_.sample(kT0 + 5, "success", std::nullopt); }), S4ReceiptErrorCode::evidence);
}

TEST_F(ReturnObserver, WritesAFailureReceiptWhenTheStoreRefusesTheSuccess) {
  sampleEvery5(kT0, kT0 + 55);
  // The reason alone fills the store's limit, so the receipt around it must exceed it. The failure
  // receipt uses its own short reason instead and fits.
  const std::string oversized(S4DurableReceiptStore::kMaxReceiptBytes, 'x');
  EXPECT_EQ(refusalOf([&] { observer_.sample(kT0 + 60, "success", oversized); }), S4ReceiptErrorCode::evidence);
  expectFailureReceipt(kT0 + 60);
}

// The constructor checks the operation id, so a bad job is refused as binding before any sample is
// taken.
TEST_F(ReturnObserver, RefusesAJobWhoseOperationIsNotUuidText) {
  S4JobContext odd = job_;
  odd.key.operationId = "operation-7";
  EXPECT_EQ(refusalOf([&] { S4ReturnObserver(odd, kEpoch, witness_, store_); }), S4ReceiptErrorCode::binding);
}

}  // namespace
}  // namespace morve

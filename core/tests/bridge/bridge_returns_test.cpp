// Individual reports, cleanup receipts and returns through the batch engine.
#include <gtest/gtest.h>

#include <functional>

#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;
using Code = S4ReceiptErrorCode;
using Strings = std::vector<std::string>;

// Drives a batch through the bridge and checks what closes a job: its report, its cleanup receipt
// and the return that brings them together. The helpers turn a refusal into its code, so nullopt
// means that the call went through. Reports and returns are judged against the job's state, which
// is why the tests first move jobs along with start, activate, writerDone, verified or
// toReturning. A receipt may be held ahead of time with admit or arrive with giveBack. Time is
// passed in as an offset from kStart, so no test has to wait.
class BridgeReturns : public ::testing::Test, protected BridgeHarness {
 protected:
  std::optional<Code> sendReport(const S4IndividualReport& notice, double now = kStart) {
    return refusalOf([&] { bridge->nativeReport(notice, now); });
  }
  std::optional<Code> admit(const S4CleanupReceipt& receipt, double now = kStart) {
    return refusalOf([&] { bridge->admitCleanup(receipt, now); });
  }
  // Without a reference the caller claims nothing about the report, and the bridge falls back on
  // the one stored for the job.
  std::optional<Code> giveBack(const S4CleanupReceipt& receipt, std::optional<ReportReference> reference = std::nullopt,
                               double now = kStart) {
    return refusalOf([&] { bridge->nativeReturned(receipt, reference, now); });
  }
  S4IndividualReport notice(int n, Outcome outcome, double issuedAt = kStart) {
    return reportFor(job(n), outcome, reports.path(), issuedAt);
  }
};

TEST_F(BridgeReturns, ClosesAJobWithItsReportAndCleanupReceipt) {
  start(1);
  toReturning(0);
  const S4IndividualReport success = notice(0, Outcome::success);
  ASSERT_EQ(sendReport(success), std::nullopt);
  const S4CleanupReceipt receipt = cleanReceipt(job(0), kStart);
  ASSERT_EQ(admit(receipt), std::nullopt);
  EXPECT_EQ(state(0), JobState::returning) << "held until the return";
  ASSERT_EQ(giveBack(receipt, success.reference, kStart + 100), std::nullopt) << "a held receipt does not age";
  EXPECT_EQ(state(0), JobState::complete);
  EXPECT_EQ(record(0).report, success.reference);
  bridge->lifetime().clientExited(job(0).key.operationId);
  EXPECT_TRUE(bridge->lifetime().mayUnregister());
}

TEST_F(BridgeReturns, RefusesAReportThatDoesNotFitTheJob) {
  // Two jobs run so that the foreign operation id used further down is a real one from the same
  // batch, not an invented value.
  start(2, "Parallel");
  activate(0);
  activate(1);
  writerDone(0);
  EXPECT_EQ(sendReport(notice(0, Outcome::success)), Code::binding) << "still verifying";
  // Verification is what settles the job as a success; from here on the outcome, age, operation
  // and file of the report are tested one at a time.
  verified(0);
  EXPECT_EQ(sendReport(notice(0, Outcome::failed)), Code::binding) << "the job succeeded";
  EXPECT_EQ(sendReport(notice(0, Outcome::success, kStart - 31)), Code::binding) << "too old";
  S4IndividualReport otherOperation = notice(0, Outcome::success);
  otherOperation.reference.operationId = job(1).key.operationId;
  EXPECT_EQ(sendReport(otherOperation), Code::binding);
  S4IndividualReport badFile = notice(0, Outcome::success);
  badFile.reportSHA256 = proofDigest();
  EXPECT_EQ(sendReport(badFile), Code::evidence) << "the file check's own error";
  // The five refusals above did not use up the job's one report: the correct one is still accepted
  // here, and then no second one.
  EXPECT_EQ(sendReport(notice(0, Outcome::success)), std::nullopt);
  EXPECT_EQ(sendReport(notice(0, Outcome::success)), Code::binding) << "one report per operation";
}

TEST_F(BridgeReturns, SharesEventIdsBetweenCallbacksAndReports) {
  start(1);
  activate(0);
  const S4NativeCallback stage = callback(job(0), "stage", kStart, "FORMATTING");
  bridge->nativeCallback(stage, kStart);
  writerDone(0);
  verified(0);
  // The report is right in everything but its event id, which the stage callback has already used,
  // so the refusal can come from nothing else.
  S4IndividualReport reused = notice(0, Outcome::success);
  reused.eventId = stage.eventId;
  EXPECT_EQ(sendReport(reused), Code::binding);
}

TEST_F(BridgeReturns, HoldsOneCleanupReceiptPerReturningJob) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  writerDone(1);
  verified(1);
  EXPECT_EQ(admit(cleanReceipt(job(0), kStart)), Code::binding) << "job 0 is active";
  const S4CleanupReceipt held = cleanReceipt(job(1), kStart);
  EXPECT_EQ(admit(held), std::nullopt);
  EXPECT_EQ(admit(cleanReceipt(job(1), kStart)), Code::duplicate);
  // With the report in place a missing report cannot be the cause, so the refusal below is down to
  // the receipt, which differs from the held one in its timestamp alone.
  ASSERT_EQ(sendReport(notice(1, Outcome::success)), std::nullopt);
  S4CleanupReceipt different = held;
  different.timestamp = "2025-01-31T09:30:01Z";
  EXPECT_EQ(giveBack(different), Code::binding);
}

TEST_F(BridgeReturns, RequiresTheReportOfASuccessfulMorvJob) {
  start(1);
  toReturning(0);
  EXPECT_EQ(giveBack(cleanReceipt(job(0), kStart)), Code::evidence);
  bridge->nativeReport(notice(0, Outcome::success), kStart);
  EXPECT_EQ(giveBack(cleanReceipt(job(0), kStart, "failed")), Code::evidence) << "receipt says failed";
  // Operation and outcome are right and just the path differs, so the reference is compared as a
  // whole with the stored one.
  const ReportReference other{job(0).key.operationId, "/elsewhere.txt", Outcome::success};
  EXPECT_EQ(giveBack(cleanReceipt(job(0), kStart), other), Code::evidence) << "another reference";
  // The three refused returns have left the job open: a correct receipt still completes it.
  EXPECT_EQ(giveBack(cleanReceipt(job(0), kStart)), std::nullopt) << "the stored reference travels";
  EXPECT_EQ(state(0), JobState::complete);
  EXPECT_NE(record(0).report, other);
}

TEST_F(BridgeReturns, ReturnsAFailedJobWithoutAReport) {
  start(1);
  activate(0);
  bridge->nativeCallback(callback(job(0), "fatal", kStart, "TARGET_IO_FAILURE"), kStart);
  ASSERT_EQ(state(0), JobState::returning);
  EXPECT_EQ(giveBack(cleanReceipt(job(0), kStart, "failed")), std::nullopt);
  EXPECT_EQ(state(0), JobState::failed);
  EXPECT_FALSE(record(0).report);
}

TEST_F(BridgeReturns, FailsASerialJobsIncompleteHostReturnAndSendsTheNextRelease) {
  start(2);
  activate(0);
  bridge->nativeCallback(callback(job(0), "cancel", kStart), kStart);
  // take() hands over the messages since the last take. Job 1 is due for release too, but in a
  // Serial batch its release is held back until job 0 is settled.
  EXPECT_EQ(channel->take(), (Strings{"writer:0", "cancel:0", "release:0"})) << "release 1 waits its turn";
  // The refusal still changes state: the call ends with hostReturn, and job 0 has moved to
  // recovery, which lets the waiting release go out.
  EXPECT_EQ(giveBack(failedReturnReceipt(job(0), kStart)), Code::hostReturn);
  EXPECT_EQ(state(0), JobState::recoveryRequired);
  EXPECT_EQ(record(0).reason, "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(channel->take(), Strings{"release:1"});
}

// The job's one receipt is spent on the failed return: a Serial job that was
// still running must not be left `returning`, waiting for another.
TEST_F(BridgeReturns, PutsASerialJobWhoseReturnFailedWhileRunningIntoRecovery) {
  start(2);
  activate(0);
  // Clears the messages of the start, so that the last expectation lists just what the failed
  // return set off.
  channel->take();
  EXPECT_EQ(giveBack(failedReturnReceipt(job(0), kStart)), Code::hostReturn);
  EXPECT_EQ(state(0), JobState::recoveryRequired);
  EXPECT_EQ(record(0).reason, "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(record(1).reason, "STOP_REMAINING_QUEUE");
  EXPECT_EQ(channel->take(), (Strings{"cancel:0", "release:0", "release:1"}));
}

TEST_F(BridgeReturns, BlocksOnlyTheParallelJobWhoseHostReturnFailed) {
  start(2, "Parallel");
  activate(0);
  activate(1);
  bridge->nativeCallback(callback(job(0), "cancel", kStart, "TARGET_CANCEL"), kStart);
  EXPECT_EQ(giveBack(failedReturnReceipt(job(0), kStart)), Code::hostReturn);
  EXPECT_EQ(state(0), JobState::recoveryRequired);
  // The record names the failed return and not the TARGET_CANCEL that came with the callback. A
  // failure class is treated differently and stays, as the next test shows.
  EXPECT_EQ(record(0).reason, "NATIVE_HOST_RETURN_FAILED");
  EXPECT_EQ(state(1), JobState::active);
}

// A target that failed for its own class and whose stick could then not be
// given back (it was pulled out) stands in recovery under that class.
TEST_F(BridgeReturns, AFailedJobWhoseHostReturnFailsKeepsItsClass) {
  for (const std::string policy : {"Parallel", "Serial"}) {
    SCOPED_TRACE(policy);
    start(2, policy);
    activate(0);
    // In a Serial batch job 1 has to wait for job 0, so it can be activated, and later expected to
    // be active, under Parallel alone.
    if (policy == "Parallel") activate(1);
    bridge->nativeCallback(callback(job(0), "fatal", kStart, "TARGET_CARRIER_FAILURE"), kStart);
    EXPECT_EQ(giveBack(failedReturnReceipt(job(0), kStart)), Code::hostReturn);
    EXPECT_EQ(state(0), JobState::recoveryRequired);
    EXPECT_EQ(record(0).reason, "TARGET_CARRIER_FAILURE");
    if (policy == "Parallel") {
      EXPECT_EQ(state(1), JobState::active);
    }
  }
}

TEST_F(BridgeReturns, RefusesAReturnTheSchedulerRefusedWhenItComesAgain) {
  start(1, "Serial", "captureOnly");
  bridge->scheduler().cancel(kStart);
  ASSERT_EQ(state(0), JobState::returning);
  const S4CleanupReceipt receipt = cleanReceipt(job(0), kStart, "captureOnly");
  ASSERT_EQ(admit(receipt), std::nullopt);
  // No report was stored for this job, so there is nothing to compare the reference with
  // beforehand. The receipt itself was admitted, and the refusal comes late enough to put the job
  // into recovery, unlike the wrong reference in the test of the successful job, which left that
  // job returnable.
  const ReportReference wrong{job(0).key.operationId, "/report.txt", Outcome::success};
  EXPECT_EQ(giveBack(receipt, wrong), Code::evidence);
  EXPECT_EQ(state(0), JobState::recoveryRequired);
  EXPECT_EQ(record(0).reason, "HOST_RETURN_OR_REPORT_REJECTED");
  EXPECT_EQ(giveBack(receipt), Code::evidence) << "the adapter has seen the receipt id";
}

// The broker writes one cleanup receipt per job: once the job's own receipt
// is past its window the return can never be closed, so the job is put in
// recovery and its release slot is freed.
TEST_F(BridgeReturns, PutsAJobWhoseOnlyCleanupReceiptExpiredIntoRecovery) {
  start(2);
  activate(0);
  bridge->nativeCallback(callback(job(0), "cancel", kStart), kStart);
  channel->take();
  // This receipt is both expired and of another epoch. The answer is binding and not stale, so the
  // epoch is judged before the age; otherwise a receipt that is not the job's own could push it
  // into recovery.
  S4CleanupReceipt forged = cleanReceipt(job(0), kStart - 31, "cancelled");
  forged.providerEpoch = freshId();
  EXPECT_EQ(admit(forged), Code::binding);
  EXPECT_EQ(state(0), JobState::returning) << "a receipt of another epoch changes nothing";

  EXPECT_EQ(admit(cleanReceipt(job(0), kStart - 31, "cancelled")), Code::stale);
  EXPECT_EQ(state(0), JobState::recoveryRequired);
  EXPECT_EQ(record(0).reason, "NATIVE_CLEANUP_RECEIPT_EXPIRED");
  EXPECT_EQ(channel->take(), Strings{"release:1"});

  // Were it fresh, this receipt would give hostReturn and the reason NATIVE_HOST_RETURN_FAILED. At
  // 40 seconds old its age wins. nativeReturned reports that as evidence, where admitCleanup said
  // stale.
  EXPECT_EQ(giveBack(failedReturnReceipt(job(1), kStart - 40)), Code::evidence);
  EXPECT_EQ(state(1), JobState::recoveryRequired) << "an expired failure receipt too";
  EXPECT_EQ(record(1).reason, "NATIVE_CLEANUP_RECEIPT_EXPIRED");
}

TEST_F(BridgeReturns, KeepsAReceiptSpentOnAReturnThatCameTooEarly) {
  start(1);
  activate(0);
  const S4CleanupReceipt early = cleanReceipt(job(0), kStart);
  EXPECT_EQ(giveBack(early), Code::evidence) << "the job is still active";
  writerDone(0);
  verified(0);
  // The report must be fresh on its own account, so it is issued at kStart + 40. The receipt dates
  // from kStart and would be too old by now, since 31 seconds already is; it passes because the
  // refused early return had kept it.
  bridge->nativeReport(notice(0, Outcome::success, kStart + 40), kStart + 40);
  EXPECT_EQ(giveBack(early, std::nullopt, kStart + 40), std::nullopt);
  EXPECT_EQ(state(0), JobState::complete);
}

TEST_F(BridgeReturns, RefusesForgedAndReplayedReportsAndReceipts) {
  const struct {
    const char* label;
    std::function<void(S4IndividualReport&, S4CleanupReceipt&)> forge;
    // A report is answered with binding in all three cases, while a receipt outside the window has
    // its own code, so the table holds the receipt's code alone.
    Code receiptCode;
  } cases[] = {
      {"wrong epoch",
       [](S4IndividualReport& p, S4CleanupReceipt& q) { p.providerEpoch = q.providerEpoch = freshId(); },
       Code::binding},
      {"wrong job context",
       [](S4IndividualReport& p, S4CleanupReceipt& q) {
         p.context.freezeDigest = q.context.freezeDigest = "other";
       },
       Code::binding},
      {"outside the window",
       [](S4IndividualReport& p, S4CleanupReceipt& q) { p.issuedAt = q.issuedAt = kStart + 0.5; }, Code::stale},
  };
  for (const auto& c : cases) {
    start(1);
    toReturning(0);
    S4IndividualReport report = notice(0, Outcome::success);
    S4CleanupReceipt receipt = cleanReceipt(job(0), kStart);
    c.forge(report, receipt);
    EXPECT_EQ(sendReport(report), Code::binding) << c.label;
    EXPECT_EQ(admit(receipt), c.receiptCode) << c.label;
    // The third case is dated half a second ahead of now. It is stale like an expired receipt, but
    // the job stays returning, whereas the expired one in the test above ended in recovery.
    EXPECT_EQ(state(0), JobState::returning) << c.label;
  }

  // A new batch for the replays: here both records are valid and are refused because they were
  // already used, and the completed job stays as it is.
  start(1);
  toReturning(0);
  const S4IndividualReport report = notice(0, Outcome::success);
  const S4CleanupReceipt receipt = cleanReceipt(job(0), kStart);
  ASSERT_EQ(sendReport(report), std::nullopt);
  ASSERT_EQ(giveBack(receipt), std::nullopt);
  EXPECT_EQ(sendReport(report), Code::binding) << "replayed report";
  EXPECT_EQ(giveBack(receipt), Code::duplicate) << "replayed receipt";
  EXPECT_EQ(state(0), JobState::complete);
}

}  // namespace
}  // namespace morve

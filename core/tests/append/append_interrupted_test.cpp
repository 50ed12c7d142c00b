// The appends a lost daemon left open, sealed at its next start.
#include "core/append/append_interrupted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/append/append_durable.h"
#include "core/model/append_phase.h"
#include "core/tests/append/append_test_support.h"
#include "platform/canonical_json.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Binary mode keeps the bytes as written, for exact comparison. A file that cannot be opened reads
// as empty, which the parse in readJson then rejects by throwing.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json readJson(const fs::path& path) { return Json::parse(fileText(path)); }

// An open consumer keeps closedAt at its default, which marks its phase as not finished.
AppendConsumerRecord consumer(std::string phase, bool closed, bool accepted) {
  AppendConsumerRecord record;
  record.consumerId = Uuid::random().lowercase();
  record.phase = std::move(phase);
  record.accepted = accepted;
  if (closed) record.closedAt = "2026-12-28T04:00:00Z";
  return record;
}

// The report as the daemon last wrote it while `running` was under way.
AppendDispatchReport reportWhile(const std::string& running, AppendCommitState commitState = AppendCommitState::preCommit) {
  // Walks the run phases in order and stops at the running one: earlier phases are closed and
  // accepted, the running one is neither, and later ones are absent.
  AppendDispatchReport report;
  report.binding = append_test::bindingFor(1 << 30);
  report.scope = "PHYSICAL";
  report.authorizationCount = 1;
  report.commitState = commitState;
  // Derived from the commit state so that the two cannot disagree: true for commitDurable alone.
  report.durability = commitState == AppendCommitState::commitDurable;
  report.hostReturn = "PENDING";
  for (const std::string_view phase : append_phase::kRunIds) {
    const bool current = running == phase;
    report.consumers.push_back(consumer(std::string(phase), !current, !current));
    // Breaking after the push leaves the running phase as the last entry, which admittedOnly below
    // relies on when it pops the back.
    if (current) break;
  }
  return report;
}

// The temporary folder plays the state folder: operation files lie at its top, receipts and
// reports under receipts/, and each name carries the operation id.
class AppendInterrupted : public ::testing::Test {
 protected:
  fs::path operationFile(const AppendDispatchReport& report) const {
    return folder_.path() / ("operation-" + report.binding.operationId + ".json");
  }
  // The operation file as the daemon wrote it, naming the phases
  // `admitted` (none: a file written before phases were named).
  void record(const AppendDispatchReport& report, const std::vector<std::string>& admitted = {}) const {
    // The operation id appears in the file name, the document and the report. The foreign file in
    // a later test breaks just that agreement.
    Json document{{"action", "status"},
                        {"attemptId", report.binding.attemptId},
                        {"operationId", report.binding.operationId},
                        {"report", toJson(report)},
                        {"timestamp", appendTime()}};
    // The key is left out rather than written as an empty list, so the first four rows of the
    // table below cover the form without it.
    if (!admitted.empty()) document[std::string(kAppendAdmittedPhasesKey)] = admitted;
    appendPersist(asBytes(canonicalJson(document, CanonicalForm::platformWriter)), operationFile(report));
  }
  fs::path receiptOf(const AppendDispatchReport& report) const {
    return folder_.path() / "receipts" / (report.binding.operationId + "-receipt.json");
  }
  fs::path reportOf(const AppendDispatchReport& report) const {
    return folder_.path() / "receipts" / (report.binding.operationId + "-report.json");
  }

  TemporaryFolder folder_;
};

// Six operations lie in one folder and are sealed by one call. With the commit neither running nor
// admitted the result is FAILED_PRE_COMMIT, with it running or admitted UNCERTAIN_COMMIT, and
// after a durable commit COMMITTED_CLEANUP_FAILED.
TEST_F(AppendInterrupted, EachOpenOperationIsSealedWithTheResultItsCommitStateCallsFor) {
  struct Case {
    const char* what;
    AppendDispatchReport last;
    std::string result;
    AppendCommitState commitState;
    std::optional<std::string> stagingCleanup;
    std::vector<std::string> admitted = {};
  };
  // Lost once `phase` was admitted, before its machine enrolled.
  const auto admittedOnly = [](const std::string& phase) {
    AppendDispatchReport report = reportWhile(phase);
    // Drops the open consumer, so every consumer left is closed and accepted and only the admitted
    // list tells that the phase had begun. For COMMIT the report ends at the phase before it, yet
    // the result expected is uncertain.
    report.consumers.pop_back();
    return report;
  };
  // Only the inspection row expects no staging cleanup; from the writer's admission on, the
  // staging is expected to be kept for recovery.
  const std::vector<Case> cases = {
      {"lost in the inspection", reportWhile("INSPECTOR"), "FAILED_PRE_COMMIT", AppendCommitState::preCommit, std::nullopt},
      {"lost in the writer", reportWhile("WRITER"), "FAILED_PRE_COMMIT", AppendCommitState::preCommit, "FAILED_RETAIN_FOR_RECOVERY"},
      {"lost in the commit", reportWhile("COMMIT"), "UNCERTAIN_COMMIT", AppendCommitState::uncertainCommit,
       "FAILED_RETAIN_FOR_RECOVERY"},
      {"lost in the final read", reportWhile("FINAL_READ", AppendCommitState::commitDurable), "COMMITTED_CLEANUP_FAILED",
       AppendCommitState::commitDurable, "FAILED_RETAIN_FOR_RECOVERY"},
      {"lost once the writer was admitted, before it enrolled", admittedOnly("WRITER"), "FAILED_PRE_COMMIT",
       AppendCommitState::preCommit, "FAILED_RETAIN_FOR_RECOVERY", {"WRITER"}},
      {"lost once the commit was admitted, before it enrolled", admittedOnly("COMMIT"), "UNCERTAIN_COMMIT",
       AppendCommitState::uncertainCommit, "FAILED_RETAIN_FOR_RECOVERY", {"WRITER", "COMMIT"}},
  };
  for (const Case& c : cases) record(c.last, c.admitted);

  const std::vector<AppendInterruptedSeal> sealed = sealInterruptedAppends(folder_.path());
  ASSERT_EQ(sealed.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AppendDispatchReceipt receipt = receiptFromJson(readJson(receiptOf(c.last)));
    const AppendDispatchReport report = reportFromJson(readJson(reportOf(c.last)));
    EXPECT_EQ(receipt.terminalReason, c.result);
    EXPECT_EQ(receipt.commitState, c.commitState);
    EXPECT_EQ(receipt.binding, c.last.binding);
    EXPECT_EQ(receipt.hostReturnResult, "FAILED");
    EXPECT_TRUE(receipt.masterClosed);
    EXPECT_FALSE(receipt.allBorrowersClosed) << "nothing proves a carrier's copy closed";
    EXPECT_EQ(receipt.exlockReleased, std::optional(false));
    EXPECT_TRUE(isAppendLowercaseUuidText(receipt.receiptId));
    // The receipt is stored twice, alone and inside the report, and both must hold the same value.
    // This one is an ASSERT because the next line dereferences it.
    ASSERT_TRUE(report.receipt);
    EXPECT_EQ(*report.receipt, receipt);
    EXPECT_EQ(report.finalResult, c.result);
    EXPECT_EQ(report.hostReturn, "FAILED");
    EXPECT_NE(std::find(report.diagnostics.begin(), report.diagnostics.end(), kAppendBrokerLost),
              report.diagnostics.end());
    const auto cleanup = report.staging.find("cleanup");
    // A missing cleanup key is turned into nullopt before the comparison, so the end iterator is
    // not read.
    EXPECT_EQ(cleanup == report.staging.end() ? std::nullopt : std::optional(cleanup->second), c.stagingCleanup);
    // Found by operation id, so the test does not depend on the order of the returned seals.
    EXPECT_TRUE(std::any_of(sealed.begin(), sealed.end(), [&](const AppendInterruptedSeal& each) {
      return each.operationId == c.last.binding.operationId && each.terminalReason == c.result;
    }));
  }

  // Sealed once: the next start finds nothing open and changes no file.
  const std::string receiptBefore = fileText(receiptOf(cases[1].last));
  EXPECT_TRUE(sealInterruptedAppends(folder_.path()).empty());
  // Compared as bytes, so a rewrite that changed only an id or a time would show as well.
  EXPECT_EQ(fileText(receiptOf(cases[1].last)), receiptBefore);
}

// Four operation files, one seal expected: the finished operation, the file whose name and report
// disagree and the broken JSON are passed over without an error.
TEST_F(AppendInterrupted, ASealedOperationAndAForeignFileAreLeftAndALostReportIsWrittenFromItsReceipt) {
  // Sealed by its dispatcher, as the operation file says.
  AppendDispatchReport done = reportWhile("FINAL_READ", AppendCommitState::commitDurable);
  done.finalResult = "COMPLETE";
  done.receipt = appendInterruptedReport(done, Uuid::random().lowercase(), appendTime()).receipt;
  record(done);
  // A file whose report names another operation.
  AppendDispatchReport foreign = reportWhile("WRITER");
  record(foreign);
  // record() names the file after the report's own operation. Renaming it afterwards gives the
  // mismatch while the content stays well formed.
  fs::rename(operationFile(foreign), folder_.path() / ("operation-" + Uuid::random().lowercase() + ".json"));
  // Not a report at all.
  std::ofstream(folder_.path() / ("operation-" + Uuid::random().lowercase() + ".json")) << "{\"report\":";
  // The dispatcher sealed COMPLETE and wrote its receipt; the daemon was
  // lost before the report that embeds it.
  AppendDispatchReport complete = reportWhile("FINAL_READ", AppendCommitState::commitDurable);
  record(complete);
  // Built only to get a receipt that matches this operation's binding; the three assignments below
  // turn it into the one of a completed append.
  AppendDispatchReceipt receipt = *appendInterruptedReport(complete, Uuid::random().lowercase(), appendTime()).receipt;
  receipt.terminalReason = "COMPLETE";
  receipt.commitState = AppendCommitState::commitDurable;
  receipt.hostReturnResult = "PASS_CANONICAL_60S";
  // No sealing has run in this folder yet, so nothing has made receipts/ so far.
  fs::create_directory(folder_.path() / "receipts");
  appendPersist(asBytes(appendDocumentText(toJson(receipt))), receiptOf(complete));

  const std::vector<AppendInterruptedSeal> sealed = sealInterruptedAppends(folder_.path());
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].operationId, complete.binding.operationId);
  EXPECT_EQ(sealed[0].terminalReason, "COMPLETE");
  const AppendDispatchReport report = reportFromJson(readJson(reportOf(complete)));
  // The receipt found on disk decides the report. Sealed anew, an append lost in the final read
  // would say COMMITTED_CLEANUP_FAILED and FAILED, as in the test above.
  EXPECT_EQ(report.receipt, receipt);
  EXPECT_EQ(report.finalResult, "COMPLETE");
  EXPECT_EQ(report.hostReturn, "PASS_CANONICAL_60S");
  EXPECT_FALSE(fs::exists(receiptOf(done)));
  EXPECT_FALSE(fs::exists(receiptOf(foreign)));
}

TEST_F(AppendInterrupted, AStateFolderThatRefusesTheReceiptIsAReceiptErrorWithItsStep) {
  const AppendDispatchReport last = reportWhile("WRITER");
  record(last);
  // A file where the receipts folder belongs.
  std::ofstream(folder_.path() / "receipts") << "";
  try {
    sealInterruptedAppends(folder_.path());
    // Reached only when nothing was thrown; it records the failure and returns from the test.
    FAIL() << "sealed into a file";
  } catch (const AppendDispatchError& error) {
    // The refusal has to arrive as a dispatch error. A plain filesystem exception would pass this
    // handler and fail the test.
    EXPECT_EQ(error.code(), AppendDispatchErrorCode::receipt);
    EXPECT_FALSE(error.detail().empty());
  }
}

}  // namespace
}  // namespace morve

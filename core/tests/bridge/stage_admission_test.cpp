// The stage admission's ordered guards and the diagnostic each attempt
// leaves.
#include <gtest/gtest.h>

#include <functional>

#include "core/bridge/stage_admission.h"
#include "core/bridge/stage_guard_diagnostic.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;
using Code = S4ReceiptErrorCode;

// Sends stage receipts through one admission and looks at both results of an attempt: the refusal
// code and the diagnostic that lists which guards ran. The guards run in a fixed order and stop at
// the first failure, so the diagnostic shows how far a receipt got.
class StageAdmission : public ::testing::Test {
 protected:
  // contexts_ is built from spec_, and admission_ from contexts_, so the declaration order of the
  // members must stay as it is.
  StageAdmission() : spec_(batch_testing::batch(2)), contexts_(contextsFor(spec_)), admission_(kEpoch, contexts_) {}

  // The refusal and the diagnostic of one attempt.
  std::pair<std::optional<Code>, Json> attempt(const S4NativeStageReceipt& receipt, double now = 100.0) {
    std::optional<Code> code;
    try {
      admission_.accept(receipt, now);
    } catch (const S4ReceiptError& error) {
      code = error.code();
    }
    return {code, *admission_.lastDiagnostic()};
  }

  BatchSpec spec_;
  std::vector<S4JobContext> contexts_;
  S4StageReceiptAdmission admission_;
};

TEST_F(StageAdmission, AdmitsASoundWriterReceiptAfterFourteenPassedGuards) {
  const auto [code, diagnostic] = attempt(writerReceipt(contexts_[0], 100.0));
  EXPECT_EQ(code, std::nullopt);
  EXPECT_TRUE(diagnostic["firstFailedGuard"].is_null());
  // Eleven common guards, from the epoch to the replay check, plus three on the writer's proof. A
  // kind that passes adds no entry; STAGE_KIND is listed only when it fails.
  EXPECT_EQ(diagnostic["checks"].size(), 14u);
  for (const auto& [guard, held] : diagnostic["checks"].items()) EXPECT_TRUE(held.get<bool>()) << guard;
  EXPECT_EQ(diagnostic["schema"], "s4_stage_guard_diagnostic_v1");
  EXPECT_EQ(diagnostic["kind"], "writer");
  EXPECT_EQ(diagnostic["limitSeconds"], 30.0);
  EXPECT_EQ(diagnostic["replayAlreadySeen"], false);
}

TEST_F(StageAdmission, RefusesAReplayButNotAReceiptRefusedEarlier) {
  const S4NativeStageReceipt receipt = writerReceipt(contexts_[0], 100.0);
  ASSERT_EQ(attempt(receipt).first, std::nullopt);
  const auto [code, diagnostic] = attempt(receipt);
  EXPECT_EQ(code, Code::binding);
  EXPECT_EQ(diagnostic["firstFailedGuard"], "STAGE_EVENT_REPLAY");
  EXPECT_EQ(diagnostic["replayAlreadySeen"], true);

  // Issued at 60 and offered at 100, the receipt is 40 seconds old and expires before its event id
  // is recorded.
  const S4NativeStageReceipt early = writerReceipt(contexts_[1], 60.0);
  EXPECT_EQ(attempt(early).second["firstFailedGuard"], "STAGE_EXPIRED");
  // The copy keeps the event id and changes only the time, so its admission shows that the expired
  // attempt did not use up the id.
  S4NativeStageReceipt again = early;
  again.issuedAt = 100.0;
  EXPECT_EQ(attempt(again).first, std::nullopt) << "a refused receipt's event id stays usable";
}

// Each edit breaks a single guard. Failures up to and including the kind are reported as binding,
// failures in the proof itself as evidence.
TEST_F(StageAdmission, NamesTheFirstFailedGuardOfEachBrokenReceipt) {
  const struct {
    const char* label;
    std::function<void(S4NativeStageReceipt&)> edit;
    const char* guard;
    Code expected;
  } cases[] = {
      {"another epoch", [](S4NativeStageReceipt& r) { r.providerEpoch = freshId(); }, "STAGE_EPOCH", Code::binding},
      {"operation not registered", [](S4NativeStageReceipt& r) { r.context.key.operationId = freshId(); },
       "STAGE_CONTEXT", Code::binding},
      {"captureOnly context", [](S4NativeStageReceipt& r) { r.context.mode = "captureOnly"; }, "STAGE_CONTEXT",
       Code::binding},
      {"event id not a UUID", [](S4NativeStageReceipt& r) { r.eventId = "event-7"; }, "STAGE_EVENT_UUID",
       Code::binding},
      {"issued at infinity", [](S4NativeStageReceipt& r) { r.issuedAt = INFINITY; }, "STAGE_ISSUED_NONFINITE",
       Code::binding},
      {"issued in the future", [](S4NativeStageReceipt& r) { r.issuedAt = 100.001; }, "STAGE_FUTURE",
       Code::binding},
      {"issued 30.5 s ago", [](S4NativeStageReceipt& r) { r.issuedAt = 69.5; }, "STAGE_EXPIRED", Code::binding},
      {"63-character digest", [](S4NativeStageReceipt& r) { r.nativeProofDigest.pop_back(); }, "STAGE_PROOF_LENGTH",
       Code::binding},
      {"upper-case digest", [](S4NativeStageReceipt& r) { r.nativeProofDigest[5] = 'A'; }, "STAGE_PROOF_HEX",
       Code::binding},
      {"kind verifier", [](S4NativeStageReceipt& r) { r.kind = "verifier"; }, "STAGE_KIND", Code::binding},
      {"writer without proof", [](S4NativeStageReceipt& r) { r.writer.reset(); }, "STAGE_WRITER_PRESENT",
       Code::evidence},
      {"writer proof incomplete", [](S4NativeStageReceipt& r) { r.writer->vmStopped = false; },
       "STAGE_WRITER_VALID", Code::evidence},
      {"writer with a verifier proof",
       [](S4NativeStageReceipt& r) { r.verifier = batch_testing::validVerification(); }, "STAGE_NO_VERIFIER_PROOF",
       Code::evidence},
  };
  for (const auto& c : cases) {
    S4NativeStageReceipt receipt = writerReceipt(contexts_[0], 100.0);
    c.edit(receipt);
    const auto [code, diagnostic] = attempt(receipt);
    EXPECT_EQ(code, c.expected) << c.label;
    EXPECT_EQ(diagnostic["firstFailedGuard"], c.guard) << c.label;
    EXPECT_EQ(diagnostic["checks"][c.guard], false) << c.label;
    // The guards recorded besides the failed one must all have held, which shows that the case
    // failed for its own reason and that no earlier guard was skipped over.
    for (const auto& [guard, held] : diagnostic["checks"].items()) {
      if (guard != c.guard) {
        EXPECT_TRUE(held.get<bool>()) << c.label << " " << guard;
      }
    }
  }
}

// The kind selects which proof must be present and valid, and the other kind's proof must then be
// absent. A receipt that carries both is refused even if each would be valid alone.
TEST_F(StageAdmission, ChoosesTheProofGuardsByKind) {
  S4NativeStageReceipt incomplete = verifyReceipt(contexts_[0], 100.0);
  incomplete.verifier->guestReadOnly = false;
  EXPECT_EQ(attempt(incomplete).second["firstFailedGuard"], "STAGE_VERIFIER_VALID");
  S4NativeStageReceipt both = verifyReceipt(contexts_[0], 100.0);
  both.writer = batch_testing::validBarrier();
  EXPECT_EQ(attempt(both).second["firstFailedGuard"], "STAGE_NO_WRITER_PROOF");
  S4NativeStageReceipt wrongKind = writerReceipt(contexts_[0], 100.0);
  // Not an accepted kind, although the proof member has that name. The diagnostic shows INVALID
  // instead of repeating the text, and no proof guard runs, because it is the kind that would
  // choose them.
  wrongKind.kind = "verifier";
  const auto [code, diagnostic] = attempt(wrongKind);
  EXPECT_EQ(diagnostic["kind"], "INVALID");
  EXPECT_EQ(diagnostic["checks"].size(), 12u) << "eleven passed guards and the kind";
  EXPECT_EQ(attempt(verifyReceipt(contexts_[0], 100.0)).first, std::nullopt);
}

TEST_F(StageAdmission, KeepsTheWindowClosedAtBothEnds) {
  // An age of exactly 30 seconds still passes; 69.99 makes it 30.01 and is refused.
  EXPECT_EQ(attempt(writerReceipt(contexts_[0], 70.0)).first, std::nullopt);
  EXPECT_EQ(attempt(writerReceipt(contexts_[0], 69.99)).first, Code::binding);
  // Comparisons with NaN are false, so a range check alone could let it through. The clock value
  // therefore has a guard of its own.
  EXPECT_EQ(attempt(writerReceipt(contexts_[0], 100.0), std::nan("")).second["firstFailedGuard"],
            "STAGE_NOW_NONFINITE");
}

TEST_F(StageAdmission, ListsTheContextFieldsThatDiffer) {
  S4NativeStageReceipt stranger = writerReceipt(contexts_[0], 100.0);
  stranger.context.key.operationId = freshId();
  // With no registered context to compare against, a single marker stands in for the list of
  // fields.
  EXPECT_EQ(attempt(stranger).second["contextMismatchFields"], Json::array({"operationNotRegistered"}));
  S4NativeStageReceipt refrozen = writerReceipt(contexts_[0], 100.0);
  // The digest is changed first but listed second, so the list follows the admission's own field
  // order and not the order of the edits.
  refrozen.context.freezeDigest = "other";
  refrozen.context.masterHandleId = "other";
  EXPECT_EQ(attempt(refrozen).second["contextMismatchFields"], Json::array({"masterHandleId", "freezeDigest"}));
  EXPECT_FALSE(attempt(writerReceipt(contexts_[0], 100.0)).second.contains("contextMismatchFields"));
}

// The job is registered as captureOnly, so the context guard passes and the mode guard refuses it.
// In the table above the mode differs from the registered one, and there the context guard fails
// first.
TEST_F(StageAdmission, RefusesARegisteredCaptureOnlyJobByItsMode) {
  const std::vector<S4JobContext> captureOnly = contextsFor(spec_, "captureOnly");
  S4StageReceiptAdmission admission(kEpoch, captureOnly);
  EXPECT_THROW(admission.accept(writerReceipt(captureOnly[0], 100.0), 100.0), S4ReceiptError);
  EXPECT_EQ((*admission.lastDiagnostic())["firstFailedGuard"], "STAGE_MODE");
}

TEST_F(StageAdmission, KeepsBothEpochsInTheDiagnosticOfAWrongEpoch) {
  S4NativeStageReceipt receipt = writerReceipt(contexts_[0], 100.0);
  receipt.providerEpoch = "not-an-epoch";
  // The epoch is the first guard, so it is the only entry in checks. The bad text is replaced by a
  // marker and not copied into the diagnostic.
  const Json diagnostic = attempt(receipt).second;
  EXPECT_EQ(diagnostic["expectedEpoch"], kEpoch);
  EXPECT_EQ(diagnostic["actualEpoch"], "INVALID_UUID");
  EXPECT_EQ(diagnostic["checks"], (Json{{"STAGE_EPOCH", false}}));
}

// A valid UUID comes out in lower case, so two spellings of one id compare equal; text without
// hyphens is not accepted as one. JSON has no number for NaN or infinity, so such times become
// null and finite ones pass unchanged.
TEST(StageGuardDiagnostic, NormalisesIdentifiersAndTimes) {
  EXPECT_EQ(S4StageGuardDiagnostic::uuid("5F0C1E8E-7A43-4D2B-9D0A-3C1F2B4E6A70"), kEpoch);
  EXPECT_EQ(S4StageGuardDiagnostic::uuid("5f0c1e8e7a434d2b9d0a3c1f2b4e6a70"), "INVALID_UUID");
  EXPECT_TRUE(S4StageGuardDiagnostic::finite(std::nan("")).is_null());
  EXPECT_TRUE(S4StageGuardDiagnostic::finite(-INFINITY).is_null());
  EXPECT_EQ(S4StageGuardDiagnostic::finite(2.5), 2.5);
}

}  // namespace
}  // namespace morve

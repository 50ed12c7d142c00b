// JSON forms of the batch messages: job context, cleanup receipt, stage
// receipt, native callback and individual report.
#include <gtest/gtest.h>

#include "core/batch/batch_coding.h"
#include "core/tests/bridge/bridge_fixture.h"

namespace morve {
namespace {

using namespace bridge_testing;

// Checks how the batch messages turn into JSON and back, mostly by encoding a sample, changing or
// erasing one member and decoding the result. The samples come from the fixture's builders and are
// built around the context that sampleContext() makes. A refused decode is expected as
// BatchCodingError, and a faithful one as a record equal to the sample. No state passes between
// the tests, but sampleContext() is called afresh for the comparisons, so two calls have to give
// equal contexts.
S4JobContext sampleContext() { return contextFor(batch_testing::batch(2), 1); }

TEST(JobContextJson, RoundTripsAndWritesOnlyItsSixMembers) {
  Json object = sampleContext().toJson();
  object["extra"] = "ignored";
  const S4JobContext decoded = S4JobContext::fromJson(object);
  EXPECT_EQ(decoded, sampleContext());
  const Json written = decoded.toJson();
  EXPECT_EQ(written.size(), 6u);
  EXPECT_FALSE(written.contains("extra"));
}

TEST(JobContextJson, RefusesMistypedOrMissingMembersButNoValues) {
  Json slotAsText = sampleContext().toJson();
  slotAsText["slot"] = "0";
  EXPECT_THROW(S4JobContext::fromJson(slotAsText), BatchCodingError);
  // Being a number is not enough: 1.5 is refused and not cut down to slot 1.
  Json fractionalSlot = sampleContext().toJson();
  fractionalSlot["slot"] = 1.5;
  EXPECT_THROW(S4JobContext::fromJson(fractionalSlot), BatchCodingError);
  Json withoutMode = sampleContext().toJson();
  withoutMode.erase("mode");
  EXPECT_THROW(S4JobContext::fromJson(withoutMode), BatchCodingError);
  // Decoding judges presence and type, not content, so a caller that needs a usable mode cannot
  // rely on fromJson to refuse an empty one.
  Json emptyMode = sampleContext().toJson();
  emptyMode["mode"] = "";
  EXPECT_EQ(S4JobContext::fromJson(emptyMode).mode, "");
}

TEST(JobContextJson, ComparesEveryField) {
  // One change sits inside the nested target and the other directly in the context, so equality
  // has to reach into target as well.
  S4JobContext otherGeneration = sampleContext();
  otherGeneration.target.generation = sha256Hex(std::string_view("moved"));
  S4JobContext otherFreeze = sampleContext();
  otherFreeze.freezeDigest = "other";
  EXPECT_NE(otherGeneration, sampleContext());
  EXPECT_NE(otherFreeze, sampleContext());
}

TEST(CleanupReceiptJson, WritesEighteenMembersWithoutTheOptionalOnes) {
  S4CleanupReceipt receipt = cleanReceipt(sampleContext(), 100.0);
  // Both optional members are cleared because an absent one is left out of the object and not
  // written as null; one that was still set would raise the count above 18.
  receipt.terminalReason.reset();
  receipt.hostReturnAttempted.reset();
  const Json written = receipt.toJson();
  EXPECT_EQ(written.size(), 18u);
  EXPECT_EQ(S4CleanupReceipt::fromJson(written), receipt);
}

TEST(CleanupReceiptJson, ReadsNullOptionalsAsAbsent) {
  S4CleanupReceipt receipt = cleanReceipt(sampleContext(), 100.0);
  receipt.terminalReason.reset();
  Json withNull = receipt.toJson();
  withNull["terminalReason"] = nullptr;
  EXPECT_EQ(S4CleanupReceipt::fromJson(withNull), receipt);
}

TEST(CleanupReceiptJson, RefusesAMissingOrMistypedRequiredMember) {
  Json missing = cleanReceipt(sampleContext(), 100.0).toJson();
  missing.erase("durable");
  EXPECT_THROW(S4CleanupReceipt::fromJson(missing), BatchCodingError);
  Json mistyped = cleanReceipt(sampleContext(), 100.0).toJson();
  mistyped["durable"] = "true";
  EXPECT_THROW(S4CleanupReceipt::fromJson(mistyped), BatchCodingError);
}

TEST(CleanupReceiptJson, AllClosedLooksOnlyAtTheSevenReleaseFlags) {
  S4CleanupReceipt receipt = cleanReceipt(sampleContext(), 100.0);
  // One open release flag is enough to make allClosed() false.
  receipt.serviceJobOwnershipReleased = false;
  EXPECT_FALSE(receipt.allClosed());
  receipt = cleanReceipt(sampleContext(), 100.0);
  // None of these three counts towards allClosed(), so a true result says nothing about a finished
  // host return, an unchanged source or durability.
  receipt.hostReturnComplete = receipt.sourceUnchanged = receipt.durable = false;
  EXPECT_TRUE(receipt.allClosed());
  S4CleanupReceipt later = receipt;
  later.issuedAt = 100.5;
  EXPECT_NE(later, receipt);
}

TEST(StageReceiptJson, ReadsAbsentProofsAndRequiresTheDigest) {
  const S4NativeStageReceipt receipt = writerReceipt(sampleContext(), 100.0);
  EXPECT_FALSE(receipt.toJson().contains("verifier"));
  Json object = receipt.toJson();
  // Absence comes in two forms here: writer has no key and verifier is null. Both decode to an
  // empty proof.
  object.erase("writer");
  object["verifier"] = nullptr;
  const S4NativeStageReceipt decoded = S4NativeStageReceipt::fromJson(object);
  EXPECT_FALSE(decoded.writer);
  EXPECT_FALSE(decoded.verifier);
  object.erase("nativeProofDigest");
  EXPECT_THROW(S4NativeStageReceipt::fromJson(object), BatchCodingError);
}

TEST(NativeCallbackJson, WritesNoNullAndRoundTrips) {
  const S4NativeCallback stage = callback(sampleContext(), "stage", 100.0, "COPYING");
  const Json written = stage.toJson();
  EXPECT_EQ(written.size(), 6u);
  EXPECT_FALSE(written.contains("progress"));
  EXPECT_EQ(carried(stage), stage);
  // The reverse of the stage sample: progress is set and the reason is empty, where the stage had
  // a reason and no progress.
  const S4NativeCallback progress =
      callback(sampleContext(), "progress", 100.0, std::nullopt, JobProgress{"writer", 5, 10});
  EXPECT_EQ(carried(progress), progress);
}

// A failure's true cause travels with its "fatal" callback as a code beside
// the reason, and a callback without one writes none.
TEST(NativeCallbackJson, CarriesAFailuresCauseBesideItsReason) {
  S4NativeCallback fatal = callback(sampleContext(), "fatal", 100.0, std::string(kClientFailureAfterCapture));
  EXPECT_FALSE(fatal.toJson().contains("cause"));
  fatal.cause = "SOURCE_DRIFT";
  const Json written = fatal.toJson();
  EXPECT_EQ(written["cause"], "SOURCE_DRIFT");
  EXPECT_EQ(written["reason"], kClientFailureAfterCapture);
  EXPECT_EQ(carried(fatal), fatal);
  Json mistyped = written;
  mistyped["cause"] = 7;
  EXPECT_THROW(S4NativeCallback::fromJson(mistyped), BatchCodingError);
}

TEST(NativeCallbackJson, DecodesLooselyButRefusesABrokenProgress) {
  Json object = callback(sampleContext(), "reboot", 100.0).toJson();
  object["progress"] = nullptr;
  // An integer is accepted as a time, so 12 decodes as 12.0.
  object["issuedAt"] = 12;
  const S4NativeCallback decoded = S4NativeCallback::fromJson(object);
  EXPECT_EQ(decoded.kind, "reboot");
  EXPECT_FALSE(decoded.progress);
  EXPECT_EQ(decoded.issuedAt, 12.0);
  // A progress that is present must be whole: this one lacks totalBytes, and the next has its
  // three members but a negative byte count.
  object["progress"] = Json{{"phase", "writer"}, {"completedBytes", 1}};
  EXPECT_THROW(S4NativeCallback::fromJson(object), BatchCodingError);
  object["progress"] = Json{{"phase", "writer"}, {"completedBytes", -1}, {"totalBytes", 2}};
  EXPECT_THROW(S4NativeCallback::fromJson(object), BatchCodingError);
  // The bad progress is removed first, so that the missing issuedAt is the one ground left for
  // refusal.
  object.erase("progress");
  object.erase("issuedAt");
  EXPECT_THROW(S4NativeCallback::fromJson(object), BatchCodingError);
}

TEST(IndividualReportJson, RequiresEveryMemberWithItsType) {
  TemporaryFolder folder;
  const S4IndividualReport report = reportFor(sampleContext(), Outcome::success, folder.path(), 100.0);
  EXPECT_EQ(carried(report), report);
  Json textTime = report.toJson();
  textTime["issuedAt"] = "100";
  EXPECT_THROW(S4IndividualReport::fromJson(textTime), BatchCodingError);
  Json missing = report.toJson();
  missing.erase("issuedAt");
  EXPECT_THROW(S4IndividualReport::fromJson(missing), BatchCodingError);
}

}  // namespace
}  // namespace morve

// JSON forms and validity of the records that travel around the scheduler:
// keys, reports, grants and receipts, proofs, job records, snapshots and
// the adapter's records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/batch/aggregate_result.h"
#include "core/batch/batch_coding.h"
#include "core/batch/golden_adapter_records.h"
#include "core/batch/grants.h"
#include "core/batch/job_record.h"
#include "core/batch/proofs.h"
#include "core/batch/scheduler_action.h"
#include "core/tests/batch/batch_fixture.h"

namespace morve {
namespace {

using namespace batch_testing;

// The record type cannot be deduced and must be given, as in reads<JobRecord>(json). Only
// BatchCodingError counts as a refusal; another exception escapes and fails the test.
template <typename Record>
bool reads(const Json& value) {
  try {
    Record::fromJson(value);
    return true;
  } catch (const BatchCodingError&) {
    return false;
  }
}

// Unlike a job specification, a key tolerates foreign members. Equality includes the attempt, so a
// callback of another attempt at the same job does not match.
TEST(CallbackKeyTest, IgnoresExtraKeysAndNeedsAllFour) {
  const CallbackKey key{kBatchId, uuidText(1, 0), uuidText(2, 0), uuidText(3, 0)};
  Json encoded = key.toJson();
  EXPECT_EQ(encoded.size(), 4u);
  encoded["slot"] = 1;
  EXPECT_EQ(CallbackKey::fromJson(encoded), key);
  encoded.erase("attemptId");
  EXPECT_FALSE(reads<CallbackKey>(encoded));

  CallbackKey otherAttempt = key;
  otherAttempt.attemptId = uuidText(9, 0);
  EXPECT_NE(otherAttempt, key);
}

TEST(ReportReferenceTest, ReadsOnlyLowerCaseResults) {
  const ReportReference report{uuidText(3, 0), "artifact", Outcome::success};
  Json encoded = report.toJson();
  EXPECT_EQ(encoded.size(), 3u);
  EXPECT_EQ(ReportReference::fromJson(encoded), report);
  encoded["result"] = "SUCCESS";
  EXPECT_FALSE(reads<ReportReference>(encoded));
}

// Decoding judges types and presence only: two authorization events and an empty epoch are read,
// and so is an unknown key. Numbers are not converted, so "1", 1.5 and true are refused where a
// number of the right kind is due.
TEST(BatchAuthorizationReceiptTest, ReadsShapeOnlyAndRefusesWrongTypes) {
  // The scheduler needs no preparation here, because the receipt takes only its batch identifier
  // and set digest.
  const SerialScheduler scheduler(batch(1));
  const Json encoded = receiptFor(scheduler).toJson();

  Json twoEvents = encoded;
  twoEvents["authorizationEvents"] = 2;
  twoEvents["providerEpoch"] = "";
  twoEvents["extra"] = true;
  EXPECT_TRUE(reads<BatchAuthorizationReceipt>(twoEvents)) << "content is the scheduler's to judge";

  const std::function<void(Json&)> refused[] = {
      [](Json& j) { j.erase("executionDeadline"); },
      [](Json& j) { j["authorizationEvents"] = "1"; },
      [](Json& j) { j["authorizationEvents"] = 1.5; },
      [](Json& j) { j["captureDeadline"] = true; },
      [](Json& j) { j["key"] = nullptr; j["batchId"] = nullptr; },
  };
  for (const auto& change : refused) {
    Json changed = encoded;
    change(changed);
    EXPECT_FALSE(reads<BatchAuthorizationReceipt>(changed)) << changed.dump();
  }
}

TEST(CapturedAuthorityTest, RoundTripsWithNestedRecords) {
  const SerialScheduler scheduler(batch(1));
  const CapturedAuthority authority = authorityFor(scheduler.grants()[0], 0);
  const CapturedAuthority decoded = CapturedAuthority::fromJson(authority.toJson());
  EXPECT_EQ(decoded.key, authority.key);
  EXPECT_EQ(decoded.target, authority.target);
  EXPECT_EQ(decoded.handleId, authority.handleId);
  // A nested target is as strict about missing fields as one read alone: without its kind the
  // whole authority is refused.
  Json withoutTargetKind = authority.toJson();
  withoutTargetKind["target"].erase("kind");
  EXPECT_FALSE(reads<CapturedAuthority>(withoutTargetKind));
  EXPECT_EQ(TargetGrant::fromJson(scheduler.grants()[0].toJson()), scheduler.grants()[0]);
}

// Each flag is cleared alone on a proof that is otherwise complete, so a flag that valid() forgets
// shows up at once. A new flag has to be added to its list here, or its absence from valid() goes
// unnoticed.
TEST(ProofTest, CountsOnlyWithEveryFlagSet) {
  EXPECT_TRUE(validBarrier().valid());
  for (bool WriterBarrier::*flag :
       {&WriterBarrier::copyAndGoldenFlushComplete, &WriterBarrier::goldenTranscriptAccepted, &WriterBarrier::vmStopped,
        &WriterBarrier::consumerClosed, &WriterBarrier::exactConsumerExitObserved, &WriterBarrier::writerLeaseRetired,
        &WriterBarrier::masterRevalidated}) {
    WriterBarrier barrier = validBarrier();
    barrier.*flag = false;
    EXPECT_FALSE(barrier.valid());
  }
  EXPECT_TRUE(validVerification().valid());
  for (bool VerificationProof::*flag :
       {&VerificationProof::goldenVerifyAccepted, &VerificationProof::separateVerifier,
        &VerificationProof::guestReadOnly, &VerificationProof::vmStopped, &VerificationProof::consumerClosed,
        &VerificationProof::exactConsumerExitObserved}) {
    VerificationProof proof = validVerification();
    proof.*flag = false;
    EXPECT_FALSE(proof.valid());
  }
  for (bool ReturnProof::*flag : {&ReturnProof::allConsumersExited, &ReturnProof::masterClosed,
                                  &ReturnProof::exclusivityReleased, &ReturnProof::durableReturn,
                                  &ReturnProof::sourceUnchanged}) {
    ReturnProof proof = returnProof(0, "r");
    proof.*flag = false;
    EXPECT_FALSE(proof.valid());
  }
  // Empty texts and another resource kind still give a valid proof, because valid() looks at the
  // five flags and nothing else. A caller that relies on it alone would take a return for the
  // wrong handle.
  ReturnProof bare{"", "", ResourceKind::ownedFile, true, true, true, true, true};
  EXPECT_TRUE(bare.valid()) << "handle, receipt and kind are the scheduler's to check";
}

// A number is not taken for a flag, and a missing flag is refused instead of being read as false.
// A damaged record therefore never turns into a proof that merely looks incomplete.
TEST(ProofTest, ReadsOnlyBooleanFlags) {
  Json barrier = validBarrier().toJson();
  barrier["vmStopped"] = 1;
  EXPECT_FALSE(reads<WriterBarrier>(barrier));
  barrier = validBarrier().toJson();
  barrier.erase("writerLeaseRetired");
  EXPECT_FALSE(reads<WriterBarrier>(barrier));
  Json proof = returnProof(0, "r").toJson();
  EXPECT_TRUE(reads<ReturnProof>(proof));
  proof["kind"] = "Physical";
  EXPECT_FALSE(reads<ReturnProof>(proof));
}

// The comparison covers the whole object, so an optional field that has no value must be left out,
// not written as null. cancelPending and cancelledBeforeStart belong to those; the three other
// flags are written even while false.
TEST(JobRecordTest, StartsWithOnlyItsRequiredKeys) {
  const JobRecord record(job(0));
  const Json encoded = record.toJson();
  EXPECT_EQ(encoded, (Json{{"spec", job(0).toJson()},
                           {"state", "queued"},
                           {"consumed", false},
                           {"resourcesReleased", false},
                           {"durableReturn", false},
                           {"lastSequence", 0}}));
}

TEST(JobRecordTest, RoundTripsEveryOptionalFieldAndReadsNullAsAbsent) {
  JobRecord record(job(1));
  record.state = JobState::recoveryRequired;
  record.outcome = Outcome::failed;
  record.reason = "HOST_RETURN_OR_REPORT_REJECTED";
  record.report = ReportReference{job(1).operationId, "a", Outcome::failed};
  record.handleId = "h";
  record.cancelPending = true;
  record.cancelledBeforeStart = true;
  // 11 done out of 10 survives the round trip: the record carries progress as given and does not
  // judge it.
  record.progress = JobProgress{"writer", 11, 10};
  record.nativePhase = "COPYING";
  record.lastSequence = 7;
  record.startedAt = 1.25;
  record.endedAt = 9.5;
  const Json encoded = record.toJson();
  // Comparing the encodings covers every written field at once, including the nested specification
  // and report.
  EXPECT_EQ(JobRecord::fromJson(encoded).toJson(), encoded);

  // Null and absent are the same on reading, but writing knows only the absent form, so the null
  // does not come back.
  Json nulled = encoded;
  nulled["outcome"] = nullptr;
  nulled["progress"] = nullptr;
  const JobRecord decoded = JobRecord::fromJson(nulled);
  EXPECT_FALSE(decoded.outcome);
  EXPECT_FALSE(decoded.progress);
  EXPECT_FALSE(decoded.toJson().contains("outcome"));
}

// The sequence is required and unsigned. A negative or fractional number is refused, not wrapped
// or cut, since a changed sequence would put the job's count of events wrong.
TEST(JobRecordTest, RefusesABadSequenceOrState) {
  const Json encoded = JobRecord(job(0)).toJson();
  const std::function<void(Json&)> refused[] = {
      [](Json& j) { j.erase("lastSequence"); },
      [](Json& j) { j["lastSequence"] = -1; },
      [](Json& j) { j["lastSequence"] = 1.5; },
      [](Json& j) { j["state"] = "Queued"; },
      [](Json& j) { j["state"] = 0; },
      [](Json& j) { j["outcome"] = "SUCCESS"; },
  };
  for (const auto& change : refused) {
    Json changed = encoded;
    change(changed);
    EXPECT_FALSE(reads<JobRecord>(changed)) << changed.dump();
  }
}

// JSON has no NaN. Writing must fail with invalidValue, because a null in its place would later be
// read as a job that has not started.
TEST(JobRecordTest, WritingRefusesATimeJsonCannotHold) {
  JobRecord record(job(0));
  record.startedAt = std::numeric_limits<double>::quiet_NaN();
  try {
    record.toJson();
    FAIL() << "a NaN time was written";
  } catch (const BatchCodingError& error) {
    EXPECT_EQ(error.code(), BatchCodingErrorCode::invalidValue);
  }
}

// Two actions that differ only in the attempt are different actions. Empty values are still
// written, the handle as "" and the actions as an empty array, so a reader finds the keys in both
// cases.
TEST(SchedulerActionTest, ComparesTheWholeKeyAndWritesEmptyActionLists) {
  const SchedulerAction action{"releaseCapture", CallbackKey{kBatchId, "j", "a", "o"}, ""};
  SchedulerAction otherAttempt = action;
  otherAttempt.key.attemptId = "b";
  EXPECT_NE(action, otherAttempt);
  EXPECT_EQ(SchedulerAction::fromJson(action.toJson()), action);
  EXPECT_EQ(action.toJson()["handleId"], "");
  EXPECT_EQ(ReturnDisposition{}.toJson(), (Json{{"accepted", false}, {"actions", Json::array()}}));
}

// The limit is 4 although the batch has two jobs, so it comes from the policy and not from the job
// count. With nothing active, activeJobIds is an empty array while the single activeJobId is left
// out.
TEST(SchedulerSnapshotTest, NewBatchLeavesOutTimesAndActiveJob) {
  const SerialScheduler scheduler(batch(2, "Parallel"));
  const Json encoded = scheduler.snapshot().toJson();
  EXPECT_FALSE(encoded.contains("activeJobId"));
  EXPECT_EQ(encoded["activeJobIds"], Json::array());
  EXPECT_EQ(encoded["maxActiveJobs"], 4);
  EXPECT_EQ(encoded["state"], "preparing");
  for (const char* absent : {"startedAt", "endedAt", "totalElapsed"}) {
    EXPECT_FALSE(encoded["aggregate"].contains(absent)) << absent;
  }
  EXPECT_EQ(encoded["aggregate"]["finalResult"], "preparing");
  EXPECT_EQ(encoded["aggregate"]["targetCount"], 2);
  EXPECT_EQ(SchedulerSnapshot::fromJson(encoded).toJson(), encoded);

  // One damaged job refuses the whole snapshot; the reader does not drop the job and carry on.
  Json badJob = encoded;
  badJob["aggregate"]["jobs"][1].erase("durableReturn");
  EXPECT_FALSE(reads<SchedulerSnapshot>(badJob));
}

// The null reason reads as absent and the foreign key is dropped, which leaves key, routeToken,
// eventId and type: four members. The empty eventId is accepted here and refused only by the
// adapter.
TEST(AdapterEventTest, KeepsAbsentMembersAbsent) {
  const Json minimal{{"key", CallbackKey{kBatchId, "j", "a", "o"}.toJson()},
                     {"routeToken", "T"},
                     {"eventId", ""},
                     {"type", "stage"},
                     {"reason", nullptr},
                     {"extra", 1}};
  const AdapterEvent event = AdapterEvent::fromJson(minimal);
  EXPECT_FALSE(event.writer || event.verifier || event.returned || event.report || event.progress || event.reason);
  EXPECT_EQ(event.toJson().size(), 4u);

  AdapterEvent full = event;
  full.returned = returnProof(0, "r");
  full.progress = JobProgress{"writer", 1, 2};
  full.reason = "X";
  EXPECT_EQ(AdapterEvent::fromJson(full.toJson()).toJson(), full.toJson());
}

// Reading asks only that the token is a text. Whether it belongs to the route is decided when the
// adapter receives an event.
TEST(AdapterRouteTest, NeedsATextToken) {
  const AdapterRoute route{CallbackKey{kBatchId, "j", "a", "o"}, "TOKEN"};
  EXPECT_EQ(AdapterRoute::fromJson(route.toJson()), route);
  Json withoutToken = route.toJson();
  withoutToken.erase("routeToken");
  EXPECT_FALSE(reads<AdapterRoute>(withoutToken));
  withoutToken["routeToken"] = 5;
  EXPECT_FALSE(reads<AdapterRoute>(withoutToken));
}

// A port acts on the target in its context, so a target that lacks one field refuses the whole
// context.
TEST(GoldenSingleTargetContextTest, NeedsAWholeTarget) {
  const GoldenSingleTargetContext context{"o", "h", target(0), "EXT3", "LABEL", "p"};
  EXPECT_EQ(GoldenSingleTargetContext::fromJson(context.toJson()), context);
  Json partial = context.toJson();
  partial["target"].erase("logicalSector");
  EXPECT_FALSE(reads<GoldenSingleTargetContext>(partial));
  const GoldenPortCommand command{"startWriter", context};
  EXPECT_EQ(GoldenPortCommand::fromJson(command.toJson()).context, context);
}

}  // namespace
}  // namespace morve

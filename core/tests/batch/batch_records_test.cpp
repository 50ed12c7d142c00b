/*
 * Checks how job, target and batch specifications are read from JSON, and how the policy, kind and
 * state enumerations map to their raw texts. The decoding tests start from a valid encoding made
 * by the fixture, change it and compare either the decoded value or the error's code, text and
 * path. Strictness depends on the level: a job and its target refuse keys they do not know, while
 * a batch, or a target decoded alone, ignores them. The enumeration tests hold the texts to an
 * exact match and fix the slot count of each policy and the terminal state of each outcome.
 */
#include "core/batch/batch_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/batch/batch_coding.h"
#include "core/batch/job_states.h"
#include "core/tests/batch/batch_fixture.h"

namespace morve {
namespace {

using batch_testing::job;
using batch_testing::target;

// Copies of what the error held, since the error itself is gone once the catch block ends.
struct Refusal {
  BatchCodingErrorCode code;
  std::string text;
  std::string path;
};

// An empty result means the decoding succeeded. Only BatchCodingError counts as a refusal; an
// exception of another type passes through and fails the test.
template <typename Decode>
std::optional<Refusal> refusalOf(Decode decode) {
  try {
    decode();
  } catch (const BatchCodingError& error) {
    return Refusal{error.code(), error.what(), error.path()};
  }
  return std::nullopt;
}

TEST(JobSpecDecodingTest, RefusesForeignSettingsBeforeReadingAnyValue) {
  // The cases with two faults fix the order of checks: a foreign key wins over a missing field, at
  // job level and inside the target. The numeric cases sit just past the limits, 2^64 for the
  // capacity and 2^32 for the sector; the next test covers the largest values that still fit.
  const struct {
    const char* label;
    std::function<void(Json&)> change;
    BatchCodingErrorCode code;
    const char* text;
  } cases[] = {
      {"extra key", [](Json& j) { j["mode"] = "append"; }, BatchCodingErrorCode::dataCorrupted,
       "JOB_SETTING_OVERRIDE_FORBIDDEN"},
      {"extra key holding null", [](Json& j) { j["mode"] = nullptr; }, BatchCodingErrorCode::dataCorrupted,
       "JOB_SETTING_OVERRIDE_FORBIDDEN"},
      {"extra key and a missing field",
       [](Json& j) {
         j["mode"] = "x";
         j.erase("jobId");
       },
       BatchCodingErrorCode::dataCorrupted, "JOB_SETTING_OVERRIDE_FORBIDDEN"},
      {"key in another letter case",
       [](Json& j) {
         // A renamed key counts as foreign, not as a missing jobId, so keys are matched with their
         // letter case.
         j["JobId"] = j["jobId"];
         j.erase("jobId");
       },
       BatchCodingErrorCode::dataCorrupted, "JOB_SETTING_OVERRIDE_FORBIDDEN"},
      {"target carries a setting and humanName is missing",
       [](Json& j) {
         j["target"]["serial"] = "ABC";
         j.erase("humanName");
       },
       BatchCodingErrorCode::dataCorrupted, "TARGET_SETTING_OVERRIDE_FORBIDDEN"},
      {"no target", [](Json& j) { j.erase("target"); }, BatchCodingErrorCode::keyNotFound,
       "keyNotFound at target"},
      {"null target", [](Json& j) { j["target"] = nullptr; }, BatchCodingErrorCode::valueNotFound,
       "valueNotFound at target"},
      {"text target", [](Json& j) { j["target"] = "sdb"; }, BatchCodingErrorCode::typeMismatch,
       "typeMismatch at target"},
      {"number as jobId", [](Json& j) { j["jobId"] = 5; }, BatchCodingErrorCode::typeMismatch,
       "typeMismatch at jobId"},
      {"kind in another case", [](Json& j) { j["target"]["kind"] = "Physical"; },
       BatchCodingErrorCode::dataCorrupted, "dataCorrupted at target.kind"},
      {"negative capacity", [](Json& j) { j["target"]["capacity"] = -1; }, BatchCodingErrorCode::dataCorrupted,
       "dataCorrupted at target.capacity"},
      {"fractional capacity", [](Json& j) { j["target"]["capacity"] = 1.5; },
       BatchCodingErrorCode::dataCorrupted, "dataCorrupted at target.capacity"},
      {"capacity past 64 bits", [](Json& j) { j["target"]["capacity"] = Json::parse("18446744073709551616"); },
       BatchCodingErrorCode::dataCorrupted, "dataCorrupted at target.capacity"},
      {"sector past 32 bits", [](Json& j) { j["target"]["logicalSector"] = 4294967296ULL; },
       BatchCodingErrorCode::dataCorrupted, "dataCorrupted at target.logicalSector"},
      {"number as flag", [](Json& j) { j["target"]["external"] = 1; }, BatchCodingErrorCode::typeMismatch,
       "typeMismatch at target.external"},
      {"capacity as text", [](Json& j) { j["target"]["capacity"] = "1024000"; },
       BatchCodingErrorCode::typeMismatch, "typeMismatch at target.capacity"},
  };
  for (const auto& c : cases) {
    // Each case gets a new encoding, so one change cannot leak into the next case.
    Json encoded = job(0).toJson();
    c.change(encoded);
    const auto refusal = refusalOf([&] { JobSpec::fromJson(encoded); });
    ASSERT_TRUE(refusal) << c.label;
    EXPECT_EQ(refusal->code, c.code) << c.label;
    EXPECT_EQ(refusal->text, c.text) << c.label;
  }
}

// UINT64_MAX has no exact double; a decoder that went through one would end up at 2^64. The
// capacity therefore has to be read as an integer from end to end.
TEST(JobSpecDecodingTest, ReadsTheWholeUnsignedRanges) {
  Json encoded = job(0).toJson();
  encoded["target"]["capacity"] = UINT64_MAX;
  encoded["target"]["logicalSector"] = UINT32_MAX;
  const JobSpec decoded = JobSpec::fromJson(encoded);
  EXPECT_EQ(decoded.target.capacity, UINT64_MAX);
  EXPECT_EQ(decoded.target.logicalSector, UINT32_MAX);
}

// The counts are fixed on purpose: a field added to either encoding must be added here too, and to
// the keys the strict decoder accepts.
TEST(JobSpecDecodingTest, RoundTripsWithExactlyItsKeys) {
  const JobSpec original = job(2);
  const Json encoded = original.toJson();
  EXPECT_EQ(encoded.size(), 6u);
  EXPECT_EQ(encoded["target"].size(), 8u);
  EXPECT_EQ(JobSpec::fromJson(encoded), original);
}

// The same "serial" key that makes a job refuse its target is ignored here, so the strict check
// belongs to the job's decoding and not to the target's.
TEST(TargetIdentityTest, AloneIgnoresForeignKeysAndComparesEveryField) {
  Json encoded = target(1).toJson();
  encoded["serial"] = "ABC";
  EXPECT_EQ(TargetIdentity::fromJson(encoded), target(1));

  TargetIdentity otherKind = target(1);
  otherKind.kind = ResourceKind::ownedFile;
  TargetIdentity otherGeneration = target(1);
  otherGeneration.generation = batch_testing::digest("other");
  EXPECT_NE(otherKind, target(1));
  EXPECT_NE(otherGeneration, target(1));
}

TEST(BatchSpecDecodingTest, IgnoresBatchLevelExtrasButHoldsEveryJobToItsKeys) {
  Json encoded = batch_testing::batch(2).toJson();
  encoded["slot"] = 3;
  // The batch keeps the policy as it was written. "serial" decodes here although
  // batchExecutionPolicyFromText refuses it, so a decoded batch does not yet have a usable policy.
  encoded["executionPolicy"] = "serial";
  const BatchSpec decoded = BatchSpec::fromJson(encoded);
  EXPECT_EQ(decoded.executionPolicy, "serial");
  EXPECT_FALSE(decoded.toJson().contains("slot"));

  encoded["jobs"][1]["target"]["mode"] = "x";
  const auto refusal = refusalOf([&] { BatchSpec::fromJson(encoded); });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "TARGET_SETTING_OVERRIDE_FORBIDDEN");
  // A forbidden setting reports the job as its path, even though the key sat in that job's target;
  // a missing field below is named down to the field.
  EXPECT_EQ(refusal->path, "jobs[1]");

  // The job is replaced first, because the foreign key left in its target would otherwise be
  // reported before the missing transport.
  encoded["jobs"][1] = job(1).toJson();
  encoded["jobs"][1]["target"].erase("transport");
  const auto missing = refusalOf([&] { BatchSpec::fromJson(encoded); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text, "keyNotFound at jobs[1].target.transport");
}

// An empty list is a matter for later checks; decoding accepts it.
TEST(BatchSpecDecodingTest, DecodesAnEmptyJobList) {
  Json encoded = batch_testing::batch(1).toJson();
  encoded["jobs"] = Json::array();
  EXPECT_TRUE(BatchSpec::fromJson(encoded).jobs.empty());
}

TEST(BatchSpecDecodingTest, RefusesTextThatRepeatsAKeyOrIsNoJson) {
  const std::string text = batch_testing::batch(1).toJson().dump();
  EXPECT_EQ(BatchSpec::fromJsonText(text).jobs.size(), 1u);
  // Dropping the opening brace and putting a new one with its own batchId in front gives an object
  // that holds batchId twice. It is still well formed, so the refusal must come from a check for
  // repeated keys.
  const std::string repeated = "{\"batchId\":\"a\"," + text.substr(1);
  for (const std::string& refused : {repeated, std::string("{\"batchId\":"), std::string("[]")}) {
    const auto refusal = refusalOf([&] { BatchSpec::fromJsonText(refused); });
    ASSERT_TRUE(refusal) << refused;
  }
}

// Nothing is trimmed or folded to another letter case, and the empty text is refused as well. The
// limits of 1 and 4 are the numbers of jobs that may be active at once.
TEST(BatchExecutionPolicyTest, ParsesOnlyTheExactRawTexts) {
  EXPECT_EQ(batchExecutionPolicyFromText("Serial"), BatchExecutionPolicy::serial);
  EXPECT_EQ(batchExecutionPolicyFromText("Parallel"), BatchExecutionPolicy::parallel);
  EXPECT_EQ(maxActiveJobs(BatchExecutionPolicy::serial), 1);
  EXPECT_EQ(maxActiveJobs(BatchExecutionPolicy::parallel), 4);
  for (const char* refused : {"serial", "PARALLEL", "Serial ", ""}) {
    EXPECT_EQ(batchExecutionPolicyFromText(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(resourceKindFromText("ownedFile"), ResourceKind::ownedFile);
  EXPECT_EQ(resourceKindFromText("physical"), ResourceKind::physical);
  EXPECT_EQ(resourceKindFromText("Physical"), std::nullopt);
}

// The loops cover what the kAll lists hold, so a new enumeration value is tested only once it is
// in its list.
TEST(JobStatesTest, EveryCaseRoundTripsThroughItsRawText) {
  for (const JobState state : kAllJobStates) EXPECT_EQ(jobStateFromText(text(state)), state);
  for (const BatchState state : kAllBatchStates) EXPECT_EQ(batchStateFromText(text(state)), state);
  for (const Outcome outcome : kAllOutcomes) EXPECT_EQ(outcomeFromText(text(outcome)), outcome);
  EXPECT_EQ(text(JobState::recoveryRequired), "recoveryRequired");
}

// Some texts belong to one enumeration only: "ready" is no job state and "waiting" no batch state,
// so a mixed-up field is refused instead of read as something similar.
TEST(JobStatesTest, RefusesNearMissesAndTheOtherEnumerationsTexts) {
  for (const char* refused : {"Queued", "recovery_required", "RecoveryRequired", "ready", "preparing", ""}) {
    EXPECT_EQ(jobStateFromText(refused), std::nullopt) << refused;
  }
  for (const char* refused : {"waiting", "queued", "Running", "skipped"}) {
    EXPECT_EQ(batchStateFromText(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(outcomeFromText("SUCCESS"), std::nullopt);
}

// Success is the one outcome whose state has a different name, complete.
TEST(JobStatesTest, EachOutcomeSettlesInItsOwnTerminalState) {
  EXPECT_EQ(terminalState(Outcome::success), JobState::complete);
  EXPECT_EQ(terminalState(Outcome::failed), JobState::failed);
  EXPECT_EQ(terminalState(Outcome::cancelled), JobState::cancelled);
  EXPECT_EQ(terminalState(Outcome::skipped), JobState::skipped);
}

}  // namespace
}  // namespace morve

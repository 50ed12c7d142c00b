// The presented result Tarrow builds from Marnock's end of each target and
// the report writer's record of its operation: what the application checks
// and shows, its times as the record measured them.
#include "preparation-runner/morv_report.h"

#include <gtest/gtest.h>

#include "app-records/presented_result.h"

namespace morve::runner {
namespace {

using Json = nlohmann::json;

constexpr const char* kBatch = "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9";

// A record of an operation that passed the stages it names, with their
// seconds.
Json record(const std::string& operation, std::initializer_list<std::pair<const char*, double>> passed,
            std::initializer_list<const char*> startedOnly = {}) {
  Json document{{"schema", "morve_single_media_diagnostic_v1"},
                {"operation_id", operation},
                {"operation_started_at", "2026-12-19T12:00:00Z"},
                {"operation_completed_at", "2026-12-19T12:01:35Z"},
                {"total_seconds", 95.2}};
  for (const auto& [stage, seconds] : passed) {
    document[std::string(stage) + "_started_at"] = "2026-12-19T12:00:01Z";
    document[std::string(stage) + "_result"] = "PASS";
    document[std::string(stage) + "_seconds"] = seconds;
  }
  for (const char* stage : startedOnly) document[std::string(stage) + "_started_at"] = "2026-12-19T12:00:40Z";
  return document;
}

PresentedTarget target(int n, const std::string& result, std::optional<Json> diagnostic, std::uint64_t copied,
                       std::uint64_t verified) {
  const std::string operation = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c5" + std::to_string(n);
  return {.operationId = operation,
          .model = "Stick " + std::to_string(n),
          .capacity = 3'000'000'000ULL,
          .result = result,
          .copiedBytes = copied,
          .verifiedBytes = verified,
          .diagnostic = std::move(diagnostic)};
}

PresentedBatch batchOf(std::vector<PresentedTarget> targets) {
  return {.batchId = kBatch,
          .dcpNames = {"Feature_FTR"},
          .filesystem = "EXT3",
          .startedAt = "2026-12-19T11:59:00Z",
          .completedAt = "2026-12-19T12:02:00Z",
          .targets = std::move(targets)};
}

const std::string kFirst = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50";
const std::string kSecond = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c51";

// The stages outside the record's format, copy and verify join the timings
// from Marnock's stage times, a stage it never reached as not observed, and
// the application reads the document.
TEST(PresentedMorvResult, MarnocksOtherStageTimesJoinTheTimings) {
  PresentedTarget timed = target(0, "success", record(kFirst, {{"format", 4.4}, {"copy", 61.5}, {"verify", 20.0}}), 8192, 8192);
  MorvStageTimes::Clock clock;
  clock.began(MorvStageTimes::Stage::preparing, 100);
  clock.began(MorvStageTimes::Stage::formatting, 103.4);
  clock.began(MorvStageTimes::Stage::givingBack, 130);
  timed.stages = clock.until(192);
  const std::optional<Json> document = presentedMorvResult(batchOf({timed}));
  ASSERT_TRUE(document.has_value());
  const Json& timings = (*document)["reports"][0]["timings"];
  EXPECT_EQ(timings["preparing"], "00:00:03");
  EXPECT_TRUE(timings["starting"].is_null()) << timings;
  EXPECT_EQ(timings["givingBack"], "00:01:02");
  EXPECT_EQ(timings["copy"], "00:01:02") << "the record's own times stay";
  EXPECT_NO_THROW(app::RoroMorvPresentedResult::fromData(document->dump()));
  // Without Marnock's times the three are not observed.
  const std::optional<Json> untimed = presentedMorvResult(batchOf({target(0, "success", record(kFirst, {{"format", 4.4}, {"copy", 61.5}, {"verify", 20.0}}), 8192, 8192)}));
  ASSERT_TRUE(untimed.has_value());
  EXPECT_TRUE((*untimed)["reports"][0]["timings"]["givingBack"].is_null());
}

TEST(PresentedMorvResult, TellsEachTargetsEndWithTheStagesAndTimesItsRecordHolds) {
  const Json done = record(kFirst, {{"format", 4.4}, {"copy", 61.5}, {"verify", 20.0}});
  const struct {
    const char* what;
    std::vector<PresentedTarget> targets;
    const char* result;
    // Per target: format, copy, verify results; copy and total times.
    std::vector<std::vector<Json>> expected;
  } cases[] = {
      {"both written",
       {target(0, "success", done, 8192, 8192),
        target(1, "success", record(kSecond, {{"format", 3}, {"copy", 60}, {"verify", 19}}), 8192, 8192)},
       "SUCCESS",
       {{"PASS", "PASS", "PASS", "00:01:02", "00:01:35"}, {"PASS", "PASS", "PASS", "00:01:00", "00:01:35"}}},
      {"one cancelled while copying",
       {target(0, "success", done, 8192, 8192), target(1, "cancelled", record(kSecond, {{"format", 3}}, {"copy"}), 4096, 0)},
       "CANCELLED",
       {{"PASS", "PASS", "PASS", "00:01:02", "00:01:35"}, {"PASS", "UNKNOWN", "UNKNOWN", nullptr, "00:01:35"}}},
      {"one failed while copying",
       {target(0, "success", done, 8192, 8192), target(1, "failed", record(kSecond, {{"format", 3}}, {"copy"}), 4096, 0)},
       "FAILED",
       {{"PASS", "PASS", "PASS", "00:01:02", "00:01:35"}, {"PASS", "FAIL", "UNKNOWN", nullptr, "00:01:35"}}},
      {"one skipped without a record",
       {target(0, "success", done, 8192, 8192), target(1, "skipped", std::nullopt, 0, 0)},
       "CANCELLED",
       {{"PASS", "PASS", "PASS", "00:01:02", "00:01:35"}, {"UNKNOWN", "UNKNOWN", "UNKNOWN", nullptr, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Json> document = presentedMorvResult(batchOf(c.targets));
    ASSERT_TRUE(document);
    // The application takes it as it is.
    const app::RoroMorvPresentedResult presented = app::RoroMorvPresentedResult::fromData(document->dump());
    EXPECT_EQ(presented.result(), c.result);
    ASSERT_EQ(presented.reports().size(), c.expected.size());
    for (std::size_t n = 0; n < c.expected.size(); ++n) {
      const Json& job = (*document)["reports"][n];
      EXPECT_EQ(job["operationId"], c.targets[n].operationId);
      EXPECT_EQ(job["target"], c.targets[n].model);
      EXPECT_EQ(job["dcpNames"], Json::array({"Feature_FTR"}));
      EXPECT_EQ(job["formatResult"], c.expected[n][0]) << job;
      EXPECT_EQ(job["copyResult"], c.expected[n][1]) << job;
      EXPECT_EQ(job["verifyResult"], c.expected[n][2]) << job;
      EXPECT_EQ(job["timings"]["copy"], c.expected[n][3]) << job;
      EXPECT_EQ(job["timings"]["total"], c.expected[n][4]) << job;
      EXPECT_EQ(job["copiedBytes"], c.targets[n].copiedBytes);
      // Only a passed verify tells how it was done.
      EXPECT_EQ(presented.reports()[n].verifyDetails.has_value(), c.expected[n][2] == "PASS") << job;
      const bool recorded = c.targets[n].diagnostic.has_value();
      EXPECT_EQ(job["startedAt"], recorded ? "2026-12-19T12:00:00Z" : "2026-12-19T11:59:00Z");
    }
  }
}

// The window's report names what Marnock's does: the drive's device, its
// volume label, Serial or Parallel, the product's version and build from the
// record, and a failure's true cause from Marnock; a read-back that passed
// before the failure passed. A success carries no cause.
TEST(PresentedMorvResult, CarriesTheDriveTheProductAndAFailuresCause) {
  Json facts = record(kFirst, {{"format", 4}, {"copy", 60}, {"verify", 20}});
  facts.update({{"target_bsd_locator", "sdb"}, {"volume_label", "FEATURE"}, {"execution_policy", "Parallel"},
                {"app_version", "2.0"}, {"build", "2026110902r1"}});
  PresentedTarget failed = target(0, "failed", facts, 8192, 8192);
  failed.verified = true;
  failed.cause = "SOURCE_DRIFT";
  PresentedTarget passed = target(1, "success", facts, 8192, 8192);
  passed.cause = "SOURCE_DRIFT";
  const std::optional<Json> document = presentedMorvResult(batchOf({failed, passed}));
  ASSERT_TRUE(document);
  const Json& job = (*document)["reports"][0];
  EXPECT_EQ(job["disk"], "sdb");
  EXPECT_EQ(job["volumeLabel"], "FEATURE");
  EXPECT_EQ(job["executionPolicy"], "Parallel");
  EXPECT_EQ(job["version"], "2.0");
  EXPECT_EQ(job["build"], "2026110902r1");
  EXPECT_EQ(job["cause"], "SOURCE_DRIFT");
  EXPECT_EQ(job["verifyResult"], "PASS");
  EXPECT_EQ(job["capacity"], 3'000'000'000ULL);
  EXPECT_FALSE((*document)["reports"][1].contains("cause"));
  const app::RoroMorvPresentedResult presented = app::RoroMorvPresentedResult::fromData(document->dump());
  EXPECT_EQ(presented.reports()[0].cause, "SOURCE_DRIFT");
  EXPECT_EQ(presented.reports()[0].disk, "sdb");
  // Without a record the keys are left out, never empty.
  const std::optional<Json> bare = presentedMorvResult(batchOf({target(0, "failed", std::nullopt, 0, 0)}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)["reports"][0].contains("disk"));
}

// A success the record does not bear out would make the application refuse
// the whole document: there is none then, and the result goes without it.
TEST(PresentedMorvResult, IsLeftOutWhenARecordDoesNotBearOutASuccess) {
  const struct {
    const char* what;
    PresentedTarget target;
  } cases[] = {
      {"no record", target(0, "success", std::nullopt, 8192, 8192)},
      {"no verify in the record", target(0, "success", record(kFirst, {{"format", 1}, {"copy", 2}}), 8192, 8192)},
      {"fewer bytes read back than copied",
       target(0, "success", record(kFirst, {{"format", 1}, {"copy", 2}, {"verify", 3}}), 8192, 4096)},
  };
  for (const auto& c : cases) EXPECT_FALSE(presentedMorvResult(batchOf({c.target}))) << c.what;
}

}  // namespace
}  // namespace morve::runner

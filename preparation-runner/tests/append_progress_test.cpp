// Marnock's append lines as Tarrow reads them into the status answer: the
// live phase and bytes while it runs, and the result the application checks
// and presents once it ended.
#include "preparation-runner/append_progress.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app-records/presented_result.h"

namespace morve::runner {
namespace {

using Json = nlohmann::json;

// Feeds scripted Marnock lines to an AppendProgress and checks its two outputs: live(), the phase,
// bytes and wait while the run goes on, and result(), the ended append as the application receives
// it. One object takes all lines of a test in order, so live() can be checked between any two
// batches and earlier lines still count. Each result's report is dumped to text and parsed by the
// application's own reader, so a report that reader refuses fails here. The plan below is shared
// and constant; the expected disk "sdb" comes from it, as no fed line names a drive.
const AppendReportPlan kPlan{"1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9",
                             "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50",
                             "SECOND_FTR",
                             "Stick (sdb)",
                             4000000000ULL,
                             "EXT3",
                             "2026-12-19T12:00:00Z",
                             "sdb"};

// Each call must hold whole lines, as an unfinished one is not joined to the next call's text.
// Lines go in without their newline and without a time; a test of timings calls line() with its
// seconds itself.
void feed(AppendProgress& progress, const std::string& lines) {
  std::istringstream stream(lines);
  for (std::string line; std::getline(stream, line);) progress.line(line);
}

// Ends in a newline so that a report line can be appended directly. Verdicts alone make no
// success: the last row of the table below feeds them all and still expects FAILED.
const std::string kVerdicts =
    "APPEND_PHASE_VERDICT 0 INSPECTOR ACCEPTED\n"
    "APPEND_PHASE_VERDICT 1 WRITER ACCEPTED\n"
    "APPEND_PHASE_VERDICT 2 VERIFIER ACCEPTED\n"
    "APPEND_PHASE_VERDICT 3 COMMIT ACCEPTED\n"
    "APPEND_PHASE_VERDICT 4 FINAL_READ ACCEPTED\n";

TEST(AppendProgress, FollowsThePhasesAndEndsInAPresentedResultTheApplicationAccepts) {
  AppendProgress progress;
  // Whole objects are compared, so this also proves that no byte or wait member appears before the
  // first line.
  EXPECT_EQ(progress.live().toJson(), (Json{{"phase", "Append READ Preparation"}}));
  feed(progress, "APPEND_STAGE PREPARING\nAPPEND_PHASE 0 INSPECTOR STARTED\n");
  EXPECT_EQ(progress.live().toJson(), (Json{{"phase", "Append Existing Metadata"}}));
  feed(progress, "APPEND_PHASE 0 INSPECTOR RETIRED\nAPPEND_PHASE 1 WRITER STARTED\nAPPEND_PHASE 1 WRITER 1024/4096 BYTES\n");
  EXPECT_EQ(progress.live().toJson(), (Json{{"phase", "Copying"}, {"completedBytes", 1024}, {"totalBytes", 4096}}));
  // Phase 1 is still running here, so the count 9/10 of phase 2 must not replace 1024/4096.
  feed(progress, "APPEND_PHASE 2 VERIFIER 9/10 BYTES\n");
  EXPECT_EQ(progress.live().toJson()["completedBytes"], 1024) << "bytes of a phase that is not running are not shown";
  // A new phase starts without counts: neither the writer's 1024/4096 nor the early 9/10 may show
  // under "Verifying".
  feed(progress, "APPEND_PHASE 2 VERIFIER STARTED\n");
  EXPECT_EQ(progress.live().toJson(), (Json{{"phase", "Verifying"}}));
  feed(progress, "APPEND_PHASE 3 COMMIT STARTED\n" + kVerdicts +
                     "APPEND_REPORT result=COMPLETE bytes=4096 seconds=12.3 commit=COMMIT_DURABLE "
                     "host_return=PASS_NATIVE_POST_RELEASE\n");
  // All verdicts and a COMPLETE report are in by now, yet the result stays empty until the
  // APPEND_PASS line.
  EXPECT_FALSE(progress.result(kPlan, "2026-12-19T12:00:13Z")) << "no result before Marnock's last line";
  feed(progress, "APPEND_PASS operation=5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50\n");
  const auto result = progress.result(kPlan, "2026-12-19T12:00:13Z");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->toJson()["result"], "COMPLETE");
  EXPECT_EQ(result->toJson()["resourceRecoveryComplete"], true);
  const auto presented = app::RoroMorvPresentedResult::fromData(result->toJson()["morvReport"].dump());
  EXPECT_EQ(presented.operation(), "APPEND");
  EXPECT_EQ(result->toJson()["morvReport"]["reports"][0]["appendDetails"],
            (Json{{"existingMetadataInventory", "PASS"}, {"commit", "Durable"}, {"finalRead", "PASS"},
                  {"hostReturn", "Complete"}}));
  // The total follows the report's seconds=12.3, cut to whole seconds; the 13 s between the plan's
  // time and the end time given to result() would read 00:00:13.
  EXPECT_EQ(result->toJson()["morvReport"]["reports"][0]["timings"]["total"], "00:00:12");
  // The report names the drive and how its read-back was proven, as a
  // MORV's does.
  const app::RoroMorvPresentedResult::Job& job = presented.reports().front();
  EXPECT_EQ(job.disk, "sdb");
  EXPECT_EQ(job.executionPolicy, "Serial");
  ASSERT_TRUE(job.verifyDetails.has_value());
  EXPECT_EQ(job.verifyDetails->method, "TARGET_READBACK");
  // The only verifier count fed was 9/10, so 4096 cannot come from it; it matches the report's
  // bytes=4096.
  EXPECT_EQ(job.verifyDetails->verifiedBytes, 4096u);
}

// A wait shows in the live state in Marnock's words, and told apart as its
// word and seconds, while it is the last thing Marnock said, and goes once
// the run moves on.
TEST(AppendProgress, ShowsTheRunsWaitUntilItMovesOn) {
  AppendProgress progress;
  feed(progress, "APPEND_PHASE 1 WRITER STARTED\nAPPEND_PHASE 1 WRITER 1024/4096 BYTES\n"
                 "APPEND_WAITING COPY_STALLED waited=30 limit=120\n");
  // The wait is added to the writer's phase and counts and does not replace them.
  EXPECT_EQ(progress.live().toJson(), (Json{{"phase", "Copying"},
                                   {"completedBytes", 1024},
                                   {"totalBytes", 4096},
                                   {"waiting", "the copy has not moved for 30 s; it is stopped after 120 s"},
                                   {"wait", {{"kind", "COPY_STALLED"}, {"waitedSeconds", 30}, {"limitSeconds", 120}}}}));
  feed(progress, "APPEND_STAGE HOST_RETURNING\nAPPEND_WAITING HOST_RETURN waited=10 limit=180\n");
  EXPECT_EQ(progress.live().toJson()["waiting"],
            "giving the drive back to this computer (about a minute; 10 s so far, at most 180 s)");
  EXPECT_EQ(progress.live().wait,
            (RunnerMessages::LiveWait{.kind = "HOST_RETURN", .waitedSeconds = 10, .limitSeconds = 180}));
  // Any later line that is no wait should do; a verdict starts no phase, so this shows that the
  // wait does not last until the next phase.
  feed(progress, "APPEND_PHASE_VERDICT 0 INSPECTOR ACCEPTED\n");
  for (const char* member : {"waiting", "wait"}) {
    EXPECT_FALSE(progress.live().toJson().contains(member)) << member << " " << progress.live().toJson();
  }
}

// Each phase's time runs from its start to its retirement as the lines
// came; a phase that never retired has none.
TEST(AppendProgress, TimesEachPhaseFromItsStartToItsRetirement) {
  AppendProgress progress;
  // Only differences matter, so the clock may start at 100: the writer's 103 to 164 is 61 s, or
  // 00:01:01, and the verifier's 164 to 3764 is 3600 s, or 01:00:00. FINAL_READ starts but never
  // retires, which gives the null below.
  const std::pair<double, const char*> lines[] = {
      {100, "APPEND_PHASE 0 INSPECTOR STARTED"}, {103, "APPEND_PHASE 0 INSPECTOR RETIRED"},
      {103, "APPEND_PHASE 1 WRITER STARTED"},    {164, "APPEND_PHASE 1 WRITER RETIRED"},
      {164, "APPEND_PHASE 2 VERIFIER STARTED"},  {3764, "APPEND_PHASE 2 VERIFIER RETIRED"},
      {3764, "APPEND_PHASE 3 COMMIT STARTED"},   {3766, "APPEND_PHASE 3 COMMIT RETIRED"},
      {3766, "APPEND_PHASE 4 FINAL_READ STARTED"}};
  for (const auto& [seconds, line] : lines) progress.line(line, seconds);
  // The total is again the report's own: 3700.2 s is 01:01:40, while the phase lines span only
  // 3666 s.
  feed(progress, kVerdicts +
                     "APPEND_REPORT result=COMPLETE bytes=4096 seconds=3700.2 commit=COMMIT_DURABLE "
                     "host_return=PASS_NATIVE_POST_RELEASE\nAPPEND_PASS operation=x\n");
  const auto result = progress.result(kPlan, "2026-12-19T13:01:40Z");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->toJson()["morvReport"]["reports"][0]["timings"],
            (Json{{"copy", "00:01:01"}, {"verify", "01:00:00"}, {"commit", "00:00:02"}, {"finalRead", nullptr},
                  {"total", "01:01:40"}}));
  // The application must also accept a report whose finalRead time is null.
  EXPECT_NO_THROW(app::RoroMorvPresentedResult::fromData(result->toJson()["morvReport"].dump()));
}

// How an append that did not complete is told.
struct EndCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  bool cancelRequested;
  std::string lines;
  std::string result;
  // The whole text after "reason=", spaces and parentheses included.
  std::string diagnostic;
};

class AppendProgressEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(AppendProgressEnd, IsAFailureOrACancelTheApplicationAccepts) {
  AppendProgress progress;
  // Told before any line, as a user's cancel precedes the end it causes.
  if (GetParam().cancelRequested) progress.cancelRequested();
  feed(progress, GetParam().lines);
  const auto result = progress.result(kPlan, "2026-12-19T12:00:13Z");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->toJson()["result"], GetParam().result);
  EXPECT_EQ(result->toJson()["diagnostic"], GetParam().diagnostic);
  EXPECT_NO_THROW(app::RoroMorvPresentedResult::fromData(result->toJson()["morvReport"].dump()));
  // The job's entry in the report has its own word for success, SUCCESS, where the outer result
  // says COMPLETE, so it is checked separately.
  EXPECT_NE(result->toJson()["morvReport"]["reports"][0]["result"], "SUCCESS");
}

// The first two rows feed the same lines and differ only in the cancel flag, which alone turns
// FAILED into CANCELLED. The third has no APPEND_REPORT line and must still give a result. In the
// fourth, APPEND_FAILED outweighs a COMPLETE report.
INSTANTIATE_TEST_SUITE_P(
    Table, AppendProgressEnd,
    ::testing::Values(
        EndCase{"CancelledBeforeTheCommit", true,
                "APPEND_REPORT result=FAILED_PRE_COMMIT bytes=4096 seconds=3 commit=NONE host_return=PASS\n"
                "APPEND_FAILED operation=x reason=FAILED_PRE_COMMIT\n",
                "CANCELLED", "FAILED_PRE_COMMIT"},
        EndCase{"StoppedBeforeTheCommitWithoutACancel", false,
                "APPEND_REPORT result=FAILED_PRE_COMMIT bytes=4096 seconds=3 commit=NONE host_return=PASS\n"
                "APPEND_FAILED operation=x reason=FAILED_PRE_COMMIT\n",
                "FAILED", "FAILED_PRE_COMMIT"},
        EndCase{"RefusedForWhatTheDriveHolds", false,
                "APPEND_FAILED operation=x reason=daemon refused (APPEND_ALREADY_ON_TARGET)\n", "FAILED",
                "daemon refused (APPEND_ALREADY_ON_TARGET)"},
        EndCase{"ACompleteReportWithoutThePassLineIsNoSuccess", false,
                kVerdicts + "APPEND_REPORT result=COMPLETE bytes=4096 seconds=3 commit=COMMIT_DURABLE host_return=PASS\n"
                            "APPEND_FAILED operation=x reason=CLIENT_STATUS_1\n",
                "FAILED", "CLIENT_STATUS_1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morve::runner

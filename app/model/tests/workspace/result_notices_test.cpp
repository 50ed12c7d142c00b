/*
 * Checks which result notice is on show as lists of notices come in, and how stage durations are
 * read from a finished job's record. The presentation tests drive one object through a sequence of
 * synchronize, dismiss and didDismiss calls, so each expectation depends on the calls before it.
 * The timing tests are independent: each builds a record and asks for its timings by operation and
 * outcome.
 */
#include <gtest/gtest.h>

#include "app/model/result_notices.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// Fills only the target half of the notice and leaves the summary empty; summaryNotice does the
// reverse. The tests tell notices apart by id alone.
CanonicalMultipleResultNotice targetNotice(const std::string& id) {
  return {CanonicalTargetNotice{id, std::string(64, 'a'), "FAILED", "E"}, std::nullopt};
}

CanonicalMultipleResultNotice summaryNotice(const std::string& id) {
  CanonicalBatchSummary summary;
  summary.id = id;
  return {std::nullopt, summary};
}

TEST(MultipleResultPresentation, ShowsOneNoticeAtATimeAndASummaryFirst) {
  CanonicalMultipleResultPresentation presentation;
  // With the last flag true, target notices are held back; the summary at the end of this test is
  // shown under the same flag.
  presentation.synchronize({targetNotice("t1"), targetNotice("t2")}, false, true);
  EXPECT_FALSE(presentation.current());

  presentation.synchronize({targetNotice("t1"), targetNotice("t2")}, false, false);
  ASSERT_TRUE(presentation.current());
  EXPECT_EQ(presentation.current()->id(), "t1");
  // A notice on show stays there though the new list no longer holds it; only a dismissal takes it
  // away.
  presentation.synchronize({targetNotice("t2")}, false, false);
  EXPECT_EQ(presentation.current()->id(), "t1");

  EXPECT_FALSE(presentation.dismiss("t2"));
  EXPECT_EQ(presentation.current()->id(), "t1");
  EXPECT_TRUE(presentation.dismiss("t1"));
  // Between dismiss and didDismiss nothing is shown, not even a waiting summary. didDismiss then
  // hands back the closed id once, and a second call gives nothing.
  presentation.synchronize({summaryNotice("s")}, false, false);
  EXPECT_FALSE(presentation.current());
  EXPECT_EQ(presentation.didDismiss(), std::optional<std::string>("t1"));
  EXPECT_EQ(presentation.didDismiss(), std::nullopt);

  presentation.synchronize({targetNotice("t2"), summaryNotice("s")}, false, true);
  ASSERT_TRUE(presentation.current());
  EXPECT_EQ(presentation.current()->id(), "s");
}

TEST(MultipleResultPresentation, AllRowsClosedDismissesTheShownNotice) {
  CanonicalMultipleResultPresentation presentation;
  presentation.synchronize({targetNotice("t1")}, false, false);
  // The second flag starts the dismissal by itself, with no dismiss call, and dismissalID names
  // the notice until didDismiss ends it. The same list given again afterwards neither shows nor
  // dismisses it a second time.
  presentation.synchronize({targetNotice("t1")}, true, false);
  EXPECT_FALSE(presentation.current());
  EXPECT_EQ(presentation.dismissalID(), std::optional<std::string>("t1"));
  presentation.didDismiss();
  presentation.synchronize({targetNotice("t1")}, true, false);
  EXPECT_FALSE(presentation.current());
  EXPECT_FALSE(presentation.dismissalID());
}

Json record(const Json& stages) {
  Json result{{"schema", "morve_single_media_diagnostic_v1"},
              {"operation_id", "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b"},
              {"final_result", "SUCCESS"}};
  // A merge patch removes a key whose value is null, so the Json() case below is a record with no
  // "copy_seconds" at all.
  result.merge_patch(stages);
  return result;
}

TEST(CompletionTimings, ReadsEachUsableStageRoundedToTheSecond) {
  // The operation is asked for in upper case while the record has it in lower case, and still
  // matches. 59.5 seconds round up to 60, giving 00:01:00; 86399.5 round to 86400, giving
  // 24:00:00, as hours do not wrap into days.
  const auto timings = CanonicalCompletionTimings::diagnostic(
      record({{"format_seconds", 3600}, {"copy_seconds", 59.5}, {"verify_seconds", 0}, {"total_seconds", 86399.5}}),
      "0F6E1C3A-7B2D-4E8F-9A1B-2C3D4E5F6A7B", "SUCCESS");
  const std::map<std::string, std::string> expected{
      {"format", "01:00:00"}, {"copy", "00:01:00"}, {"verify", "00:00:00"}, {"total", "24:00:00"}};
  EXPECT_EQ(timings.measured, expected);
  EXPECT_TRUE(timings.notPerformed.empty());

  for (const Json& unusable : {Json(-1), Json(31536000), Json(true), Json("10"), Json()}) {
    const auto left = CanonicalCompletionTimings::diagnostic(record({{"copy_seconds", unusable}}),
                                                             "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b", "SUCCESS");
    EXPECT_FALSE(left.measured.contains("copy")) << unusable;
  }
  // The largest accepted value, one below the 31536000 refused above: 8759 hours are 31532400
  // seconds, and 59 minutes 59 seconds add 3599.
  EXPECT_EQ(CanonicalCompletionTimings::diagnostic(record({{"copy_seconds", 31535999}}),
                                                   "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b", "SUCCESS")
                .measured.at("copy"),
            "8759:59:59");
}

TEST(CompletionTimings, ARecordOfAnotherOperationOrOutcomeGivesNothing) {
  const Json stages{{"copy_seconds", 5}};
  // The outcome is compared with regard to case, unlike the operation's identifier: "success" does
  // not match "SUCCESS".
  EXPECT_TRUE(CanonicalCompletionTimings::diagnostic(record(stages), "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b", "success")
                  .measured.empty());
  EXPECT_TRUE(CanonicalCompletionTimings::diagnostic(record(stages), "1f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b", "SUCCESS")
                  .measured.empty());
  Json foreign = record(stages);
  foreign["schema"] = "morve_single_media_diagnostic_v2";
  EXPECT_TRUE(CanonicalCompletionTimings::diagnostic(foreign, "0f6e1c3a-7b2d-4e8f-9a1b-2c3d4e5f6a7b", "SUCCESS")
                  .measured.empty());
}

}  // namespace
}  // namespace morve::app

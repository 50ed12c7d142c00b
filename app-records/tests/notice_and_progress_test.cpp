/*
 * Checks the records that tell the user how an operation ended and how far it has come. The notice
 * tests feed result documents to a gate that remembers which endings it has let through, so the
 * order of calls within a test matters. The others are independent: they check the strict proof of
 * a cancelled authorization, the raw names of stages, and the arithmetic of progress and remaining
 * time.
 */
#include <gtest/gtest.h>

#include "app-records/morv_progress.h"
#include "app-records/terminal_notice.h"
#include "app-records/tests/records_test_support.h"

namespace morve::app {
namespace {

using nlohmann::json;

class Notices : public ::testing::Test {
 protected:
  testing::ShippedTablesBundle bundle_;
  // Must stay below bundle_: members are initialised in the order of declaration, and this one
  // reads the bundle's path.
  AlphaStrings strings_{"en", bundle_.path()};
};

TEST_F(Notices, GateLetsEachEndingThroughOnce) {
  RoroTerminalNoticeGate gate;
  // None of these four gives a notice: there is no result, the result is not text, the operation
  // succeeded, or recovery is still pending. The number 1 is enough to count as pending.
  EXPECT_FALSE(gate.observe(json::object(), "MORV"));
  EXPECT_FALSE(gate.observe(json{{"result", 1}}, "MORV"));
  EXPECT_FALSE(gate.observe(json{{"result", "COMPLETE"}}, "MORV"));
  EXPECT_FALSE(gate.observe(json{{"result", "FAILED"}, {"recoveryPending", 1}}, "MORV"));

  const auto cancelled = gate.observe(json{{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}}, "MORV");
  ASSERT_TRUE(cancelled);
  // The first member is the key: evidence, operation and kind. CURRENT_OPERATION stands in for the
  // evidence the document lacks.
  EXPECT_EQ(*cancelled, (RoroTerminalNotice{"CURRENT_OPERATION|MORV|cancelled", RoroTerminalNotice::Kind::cancelled,
                                            "MORV", "", true}));
  // Without proof of recovery this is not taken as a repeat of the cancellation above: it passes
  // the gate and carries a diagnostic of its own.
  const auto unproven = gate.observe(json{{"result", "CANCELLED"}}, "MORV");
  ASSERT_TRUE(unproven);
  EXPECT_EQ(unproven->diagnostic, "RESOURCE_RECOVERY_NOT_PROVEN");

  const json failed = {{"result", "FAILED"}, {"resourceRecoveryComplete", true}, {"diagnostic", "COPY: x"}, {"evidence", "e1"}};
  const auto notice = gate.observe(failed, "MORV");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->detail(strings_).starts_with(strings_.t("operationFailureRetryAction") + "\n\nTechnical detail: COPY: x"));
  // The same document gives no second notice until reset() makes the gate forget what it has let
  // through.
  EXPECT_FALSE(gate.observe(failed, "MORV"));
  gate.reset();
  EXPECT_TRUE(gate.observe(failed, "MORV"));
  json unknown = failed;
  unknown.erase("resourceRecoveryComplete");
  // New evidence makes this a new ending. Without it, the gate could take the document for the one
  // it has just let through.
  unknown["evidence"] = "e2";
  EXPECT_TRUE(gate.observe(unknown, "MORV")->detail(strings_).starts_with(strings_.t("operationFailureUnknownAction")));
  EXPECT_EQ(gate.observe(json{{"result", "FAILED"}, {"evidence", "e3"}}, "APPEND")->title(strings_),
            strings_.t("operationAppendFailureTitle"));
}

TEST_F(Notices, ReportsAreOfferedUnlessRecoveryIsPending) {
  EXPECT_TRUE(RoroTerminalNoticeGate::allowsFailureReport(std::nullopt));
  EXPECT_TRUE(RoroTerminalNoticeGate::allowsFailureReport(json{{"result", 3}}));
  // Pending is read loosely here, with the number 1 accepted as true, and a RECOVERY_PENDING
  // result blocks the report without any flag. A result that is not text is simply ignored in the
  // line above.
  EXPECT_FALSE(RoroTerminalNoticeGate::allowsFailureReport(json{{"recoveryPending", 1}}));
  EXPECT_FALSE(RoroTerminalNoticeGate::allowsFailureReport(json{{"result", "RECOVERY_PENDING"}}));
  // Both flags are true, and the advice must then be the one for a recovery under way.
  EXPECT_EQ(RoroOperationFailurePresentation::resolve("MORV", true, true, "d", strings_).nextAction,
            strings_.t("operationFailureRecoveringAction"));
}

// The complete document that accepts() agrees to. Tests spoil copies of it one value at a time, so
// every value here has to be right.
json cleanCancellation() {
  return {{"result", "CANCELLED"}, {"operation", "MORV"}, {"cancellationReason", "USER_AUTHORIZATION_CANCEL"},
          {"authorizationCancelProof",
           {{"schema", "morve_prewrite_authorization_cancel_v1"}, {"api", "AuthorizationCopyRights"}, {"osStatus", -60006},
            {"targetSerials", {"ALPHA_1", "ALPHA_2"}}, {"clientsExited", 2}, {"credentialTransferStarted", false},
            {"schedulerCreated", false}, {"physicalCapturePossible", false}, {"preAuthorizationClientsClosed", true},
            {"nativeQuiescent", true}}},
          {"resourceRecoveryComplete", true}, {"recoveryPending", false}, {"coordinatorExited", true},
          {"sourceSnapshotComplete", true}, {"sourceReleased", true}, {"MORVExecuted", false}, {"Authorization", 1},
          {"physicalCapture", 0}, {"FORMAT", 0}, {"COPY", 0}};
}

TEST(AuthorizationCancellation, AcceptsOnlyTheWholeProof) {
  const std::vector<std::string> targets{"ALPHA_1", "ALPHA_2"};
  EXPECT_TRUE(RoroAuthorizationCancellation::accepts(cleanCancellation(), targets));
  // The targets must match the proof's list in order, not just as a set. An empty list, five
  // targets and a repeated target are refused as well.
  EXPECT_FALSE(RoroAuthorizationCancellation::accepts(cleanCancellation(), {"ALPHA_2", "ALPHA_1"}));
  EXPECT_FALSE(RoroAuthorizationCancellation::accepts(cleanCancellation(), {}));
  EXPECT_FALSE(RoroAuthorizationCancellation::accepts(cleanCancellation(), {"A", "B", "C", "D", "E"}));
  EXPECT_FALSE(RoroAuthorizationCancellation::accepts(cleanCancellation(), {"ALPHA_1", "ALPHA_1"}));
  // Types count as much as values: true does not pass for a count of 2 or 1, 0 does not pass for
  // false, and a number in quotes is no number. A missing COPY is not read as 0.
  const std::vector<std::function<void(json&)>> breaks = {
      [](json& r) { r["operation"] = "APPEND"; },
      [](json& r) { r["authorizationCancelProof"]["osStatus"] = "-60006"; },
      [](json& r) { r["authorizationCancelProof"]["clientsExited"] = true; },
      [](json& r) { r["recoveryPending"] = 0; },
      [](json& r) { r["Authorization"] = true; },
      [](json& r) { r.erase("COPY"); },
      [](json& r) { r["authorizationCancelProof"]["nativeQuiescent"] = false; },
  };
  for (const auto& edit : breaks) {
    // Each edit starts from a clean document, so a refusal can only come from that edit.
    json result = cleanCancellation();
    edit(result);
    EXPECT_FALSE(RoroAuthorizationCancellation::accepts(result, targets)) << result.dump();
  }
}

TEST(MorvStage, ReadsOnlyTheExactRawValues) {
  EXPECT_EQ(stageFromRawValue("Copying"), RoroMorvStage::copying);
  EXPECT_EQ(stageFromRawValue("Host Returning"), RoroMorvStage::hostReturning);
  EXPECT_FALSE(stageFromRawValue("COPYING"));
  EXPECT_FALSE(stageFromRawValue("copying"));
  EXPECT_FALSE(stageFromRawValue("Host  Returning"));
  // The raw value can differ wholly from the enumerator's name, so neither can be derived from the
  // other.
  EXPECT_EQ(rawValue(RoroMorvStage::confirming), "WAITING_DESTRUCTIVE_CONFIRMATION");
}

TEST(MorvProgress, FractionAndRemainingTime) {
  // Builds a sample in the copying stage. Leaving out the phase gives nullopt, which matters to
  // the results at full count below.
  const auto sample = [](std::uint64_t done, std::uint64_t total, std::optional<std::string> phase = std::nullopt) {
    return RoroMorvProgress{RoroMorvStage::copying, done, total, std::move(phase), false, std::nullopt, std::nullopt};
  };
  EXPECT_DOUBLE_EQ(sample(500, 1000).fraction(), 0.5);
  // While a phase is named, a full count still shows 0.999; only without one does the fraction
  // reach 1.
  EXPECT_DOUBLE_EQ(sample(1000, 1000, "p").fraction(), 0.999);
  EXPECT_DOUBLE_EQ(sample(1000, 1000).fraction(), 1.0);
  // A total of zero gives 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(sample(0, 0).fraction(), 0.0);
  // 100 units in 30 seconds leave 900, which take 270 seconds at the same rate. There is no
  // estimate after only 4.9 seconds, nor with just 5 of 1000 done.
  EXPECT_EQ(sample(100, 1000).remainingSeconds(30), 270);
  EXPECT_FALSE(sample(100, 1000).remainingSeconds(4.9));
  EXPECT_FALSE(sample(5, 1000).remainingSeconds(30));
  EXPECT_FALSE(sample(1000, 1000, "p").remainingSeconds(30));
  // 990 units at 100 seconds each would be 99000 seconds, so the estimate is held at 86400, one
  // day.
  EXPECT_EQ(sample(10, 1000).remainingSeconds(1000), 86400);
  EXPECT_EQ(sample(999, 1000, "p").remainingSeconds(999), 1);
  RoroMorvProgress estimate = sample(1, 2);
  estimate.estimatedRemainingSeconds = 0;
  // An estimate of 0 seconds is not the same as no estimate, and equality has to tell them apart.
  EXPECT_NE(estimate, sample(1, 2));
}

}  // namespace
}  // namespace morve::app

// What the error report sheet says for a report: its title, the targets'
// lines, and the warnings' line, each from the report and the strings.
#include <gtest/gtest.h>

#include "app/window/error_report_sheet.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::stringsIn;

RoroErrorDiagnosticReport reportWith(const nlohmann::json& diagnostics, const std::string& diagnostic) {
  return RoroErrorDiagnosticReport(diagnostics, "report-1", "MORV", "Serial", "Copying", diagnostic, {"FEATURE_FTR"},
                                   {"Stick A"});
}

TEST(ErrorReportTexts, SayTheFailureTheTargetsAndTheWarningsAsTheReportHoldsThem) {
  const AlphaStrings strings = stringsIn("en");
  const nlohmann::json warning = {{"code", "SOURCE_WARN_EXTRA_FILE"}, {"path", "FEATURE_FTR/extra.txt"}};
  struct Case {
    const char* name;
    nlohmann::json diagnostics;
    std::string diagnostic;
    std::optional<std::string> resultTitle;
    std::vector<std::string> targets;
    std::string warnings;  // "unavailable", "listed" or empty
  };
  const Case cases[] = {
      {"a plain failure", nlohmann::json::object(), "COPY", std::nullopt, {"Stick A"}, ""},
      {"a result title of its own", nlohmann::json::object(), "COPY", "Stick B failed", {"Stick A"}, ""},
      {"a target without a model", {{"targets", {{{"disk", "sdb"}}, {{"model", 7}}}}}, "COPY", std::nullopt,
       {"UNKNOWN", "UNKNOWN"}, ""},
      {"source warnings without their details", nlohmann::json::object(), "SOURCE_WARN_EXTRA_FILE", std::nullopt,
       {"Stick A"}, "unavailable"},
      {"source warnings with their details", {{"warnings", {warning}}}, "SOURCE_WARN_EXTRA_FILE", std::nullopt,
       {"Stick A"}, "listed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RoroErrorDiagnosticReport report = reportWith(test.diagnostics, test.diagnostic);
    const ErrorReportTexts texts = errorReportTexts(report, true, false, test.resultTitle, strings);
    EXPECT_EQ(texts.title, test.resultTitle.value_or(strings.t("operationMorvFailureTitle")));
    EXPECT_EQ(texts.targets, test.targets);
    EXPECT_EQ(texts.nextAction, strings.t("operationFailureRetryAction"));
    EXPECT_EQ(texts.technicalDetail, strings.format("operationFailureTechnicalFormat", {report.code()}));
    if (test.warnings == "unavailable") {
      EXPECT_EQ(texts.warnings, strings.t("warningDetailsUnavailable"));
    } else if (test.warnings == "listed") {
      EXPECT_EQ(texts.warnings, report.warningText("en"));
      EXPECT_NE(texts.warnings, strings.t("warningDetailsUnavailable"));
    } else {
      EXPECT_TRUE(texts.warnings.empty());
    }
  }
}

// A detail that is only the code again is not shown twice; a detail of the
// runner's own is shown; the sheet always says where the run stopped and
// which operation it was.
TEST(ErrorReportTexts, SayWhereTheRunStoppedAndWhichOperationItWas) {
  const AlphaStrings strings = stringsIn("en");
  const RoroErrorDiagnosticReport bare =
      reportWith({{"timestamp", "2026-12-28T01:02:03Z"}, {"operationId", "6F9619FF-8B86-D011-B42D-00C04FC964FF"}}, "COPY");
  EXPECT_EQ(errorReportTexts(bare, true, false, std::nullopt, strings).technical,
            "Operation: MORV (Serial)\nPhase: Copying\nOperation ID: 6f9619ff-8b86-d011-b42d-00c04fc964ff");
  const RoroErrorDiagnosticReport detailed =
      reportWith({{"technicalDetail", "write to sdb failed at byte 4096: EIO"}}, "COPY");
  EXPECT_EQ(errorReportTexts(detailed, true, false, std::nullopt, strings).technical,
            "write to sdb failed at byte 4096: EIO\nOperation: MORV (Serial)\nPhase: Copying\n"
            "Operation ID: NOT_CREATED_OR_UNVERIFIED");
}

TEST(ErrorReportTexts, AnAppendsFailureAndARecoveryUnderWayHaveTheirOwnWords) {
  const AlphaStrings strings = stringsIn("ja");
  const RoroErrorDiagnosticReport report(nlohmann::json::object(), "report-2", "APPEND", "Serial", "Append Commit",
                                         "COMMIT", {}, {});
  const ErrorReportTexts texts = errorReportTexts(report, false, true, std::nullopt, strings);
  EXPECT_EQ(texts.title, strings.t("operationAppendFailureTitle"));
  EXPECT_EQ(texts.nextAction, strings.t("operationFailureRecoveringAction"));
}

// A refusal of what the drive holds is explained by the runner's sentence
// (the command line's) in every language, in the sheet and in the saved
// text; one that will come again never offers to try again.
TEST(ErrorReportTexts, ARefusalIsExplainedInTheCommandLinesWordsAndOneThatRecursIsNotOfferedAgain) {
  const std::string words = "The drive holds a DCP that was not copied to the end (A_FTR/j2c.mxf holds 1.0 MiB of the "
                            "3.0 MiB its packing list gives). Nothing was written.";
  for (const char* language : {"en", "ja", "zh-Hans", "zh-Hant"}) {
    SCOPED_TRACE(language);
    const AlphaStrings strings = stringsIn(language);
    for (const bool recurs : {true, false}) {
      const RoroErrorDiagnosticReport report(
          {{"code", "APPEND_EXISTING_DCP_UNFINISHED"}, {"refusalWords", words}, {"refusalRecurs", recurs}},
          "report-3", "APPEND", "Serial", "APPEND_READ", "APPEND_EXISTING_DCP_UNFINISHED: A_FTR/j2c.mxf", {}, {});
      const ErrorReportTexts texts = errorReportTexts(report, true, false, std::nullopt, strings);
      EXPECT_EQ(texts.explanation, words);
      EXPECT_EQ(texts.nextAction, strings.t(recurs ? "operationFailureRecursAction" : "operationFailureRetryAction"));
      EXPECT_NE(report.text(true, false, language).find(": " + words + "\n"), std::string::npos)
          << report.text(true, false, language);
    }
  }
}

}  // namespace
}  // namespace morve::app::window

// What Marnock tells a technician of a target that did not pass: what its
// drive now holds, and the text report an append from the command line
// leaves where the MORV reports go.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "coordinator/append_report.h"
#include "coordinator/batch_driver.h"
#include "platform/clock.h"
#include "program-help/program_help.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

TEST(DriveHolds, SaysWhatTheDriveHoldsAfterTheLastStageOfWritingSeen) {
  struct Case {
    DriveFacts facts;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{.stage = "VERIFYING", .written = true, .verified = true}, ""},
      {{.stage = "VERIFYING", .written = true},
       "the drive holds a complete copy of the DCP that was not read back to verify it: write it again before it is "
       "used"},
      // Cut short inside a file: the bytes of the file under way count.
      {{.stage = "COPYING", .copiedBytes = 16 << 20, .totalBytes = 528 << 20},
       "the drive holds an unfinished copy of the DCP (at least 16.0 MiB of 528.0 MiB are on it): it must be written "
       "again"},
      // Cancelled: the count the guest said once it had synced the drive.
      {{.stage = "CANCELLING", .copiedBytes = 1552ull << 20, .totalBytes = 1616ull << 20},
       "the drive holds an unfinished copy of the DCP (at least 1552.0 MiB of 1616.0 MiB are on it): it must be "
       "written again"},
      {{.stage = "COPYING"}, "the drive holds an unfinished copy of the DCP: it must be written again"},
      // Cancelled once every byte was copied, before the writer's proof.
      {{.stage = "CANCELLING", .copiedBytes = 7 << 20, .totalBytes = 7 << 20},
       "the drive holds every byte of the DCP (7.0 MiB), but its copy was neither proven nor read back: write it "
       "again before it is used"},
      {{.stage = "FORMATTING"}, "the drive was erased and holds no DCP: it must be written again"},
      {{.stage = "STARTING"}, "the writer had begun: the drive may already be erased and must be written again"},
      // Never written to: nothing to say.
      {{}, ""},
  };
  for (const Case& one : cases) EXPECT_EQ(driveHoldsWords(one.facts), one.words) << one.facts.stage;
}

std::map<std::string, std::string> rowsOf(const std::string& text) {
  std::map<std::string, std::string> rows;
  std::size_t start = text.find("\n\n");
  EXPECT_NE(start, std::string::npos) << text;
  for (start += 2; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string row = text.substr(start, end - start);
    const std::size_t tab = row.find('\t');
    EXPECT_NE(tab, std::string::npos) << row;
    rows[row.substr(0, tab)] = row.substr(tab + 1);
    start = end + 1;
  }
  return rows;
}

AppendReportFacts facts() {
  return {.operationId = "7d0c1f52-3a9e-4b11-8c2d-5e6f7a8b9c0d",
          .dcpName = "Feature \u00e9 (2024)",
          .source = "/srv/dcp/Feature",
          .target = "sdb",
          .filesystem = "ext3",
          .payloadBytes = 58720256,
          .started = 1767000000,
          .ended = 1767000028,
          .seconds = 27.6};
}

// The total is the run's own reading, the one its terminal lines tell; each
// outcome says what the drive holds, from the commit's state when the
// append did not complete.
TEST(AppendReport, RowsForEachOutcome) {
  struct Case {
    std::optional<Json> terminal;
    std::string result;
    std::string holds;
  };
  const Json complete{{"finalResult", "COMPLETE"},
                      {"commitState", "COMMIT_DURABLE"},
                      {"bytesWritten", 58720256},
                      {"writerResult", "PASS_STAGED_FLUSHED"},
                      {"verifierResult", "PASS_STAGED_RO"},
                      {"durability", true},
                      {"cleanup", "NATIVE_OWNERS_CLOSED"},
                      {"hostReturn", "PASS_NATIVE_POST_RELEASE"}};
  const std::vector<Case> cases = {
      {complete, "Complete", "The new DCP beside everything it held before, written and verified"},
      {Json{{"finalResult", "FAILED_PRE_COMMIT"}, {"cancelRequested", true}, {"commitState", "NOT_STARTED"}},
       "Cancelled (FAILED_PRE_COMMIT)", "What it held before, unchanged: the new DCP was not added"},
      {Json{{"finalResult", "UNCERTAIN_COMMIT"}, {"commitState", "UNCERTAIN_COMMIT"}}, "Failed (UNCERTAIN_COMMIT)",
       "Perhaps the new DCP: its commit was under way; inspect the drive with the read inspector before using it or "
       "appending to it"},
      {std::nullopt, "Failed (the runtime client gave no terminal report)",
       "Not known: the run ended without its report; inspect the drive with the read inspector before using it"},
  };
  for (const Case& one : cases) {
    const auto rows = rowsOf(appendReportText(facts(), one.terminal));
    EXPECT_EQ(rows.at("Result"), one.result);
    EXPECT_EQ(rows.at("Drive holds"), one.holds);
    EXPECT_EQ(rows.at("Total time"), "00:00:28");
    EXPECT_EQ(rows.at("Drive"), "sdb");
    EXPECT_EQ(rows.at("DCP name"), "Feature \u00e9 (2024)");
    EXPECT_EQ(rows.at("Operation ID"), "7d0c1f52-3a9e-4b11-8c2d-5e6f7a8b9c0d");
  }
  // Every step in words, never the daemon's codes; the product's version
  // and build; the moments in the reports' one timestamp form.
  const auto rows = rowsOf(appendReportText(facts(), complete));
  EXPECT_EQ(rows.at("Bytes written"), "58720256");
  EXPECT_EQ(rows.at("Writer"), "Passed: the copy was written into a hidden folder on the drive and flushed");
  EXPECT_EQ(rows.at("Read-back"), "Passed: the copy read back from the drive identical to the DCP");
  EXPECT_EQ(rows.at("Commit"), "Done: the new DCP was put in place on the drive, durably");
  EXPECT_EQ(rows.at("Durable"), "Yes");
  EXPECT_EQ(rows.at("Clean-up"), "Done: every program that held the drive closed it");
  EXPECT_EQ(rows.at("Drive's return"), "Passed: the drive was given back and seen on the computer as it was");
  EXPECT_EQ(rows.at("Version"), std::string(appVersion()));
  EXPECT_EQ(rows.at("Build"), std::string(productBuild()));
  EXPECT_FALSE(rows.at("Version").empty());
  EXPECT_FALSE(rows.at("Build").empty());
  EXPECT_EQ(rows.at("Start"), localTimestamp(1767000000));
  EXPECT_EQ(rows.at("End"), localTimestamp(1767000028));
  for (const auto& [label, value] : rows) {
    EXPECT_TRUE(value.find("PASS_") == std::string::npos && value.find("NATIVE_") == std::string::npos)
        << label << ": " << value;
  }
}

// Each step's code in words; a code the report does not know stays as it is.
TEST(AppendReport, StepCodesInWords) {
  for (const char* code : {"NOT_RUN", "PENDING", "FAILED", "PASS_STAGED_FLUSHED", "PASS_STAGED_RO", "PRE_COMMIT",
                           "COMMIT_DURABLE", "UNCERTAIN_COMMIT", "NATIVE_OWNERS_CLOSED", "ATTEMPTED",
                           "PASS_NATIVE_POST_RELEASE", "PASS_CANONICAL_60S", "PASS_OWNED_EQUIVALENT"}) {
    const std::string words = appendStepWords(code);
    EXPECT_NE(words, code);
    EXPECT_EQ(words.find('_'), std::string::npos) << code << ": " << words;
  }
  EXPECT_EQ(appendStepWords("SOMETHING_NEW"), "SOMETHING_NEW");
}

// The reports' one timestamp form: the Unicode pattern "yyyy-MM-dd HH:mm:ss
// ZZZZ" in the computer's time zone.
TEST(AppendReport, TimestampsInTheReportsForm) {
  struct Case {
    const char* zone;
    const char* expected;
  };
  for (const Case& c : {Case{"UTC0", "2025-12-29 09:20:00 GMT"}, Case{"JST-9", "2025-12-29 18:20:00 GMT+09:00"},
                        Case{"NST+3:30", "2025-12-29 05:50:00 GMT-03:30"}}) {
    const testing::ScopedEnvironmentVariable zone("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(localTimestamp(1767000000), c.expected) << c.zone;
  }
  ::tzset();
}

// Written below the target's folder, as a MORV's are, never over an earlier
// report; a name with a line feed stays inside its row.
TEST(AppendReport, WrittenWhereTheMorvReportsGo) {
  const testing::TemporaryFolder work("append-report");
  AppendReportFacts named = facts();
  named.source = "/srv/dcp/two\nlines";
  const fs::path first = writeAppendReport(work.path(), named, std::nullopt);
  const fs::path second = writeAppendReport(work.path(), named, std::nullopt);
  EXPECT_EQ(first.parent_path(), work.path() / "sdb" / "reports");
  EXPECT_TRUE(first.filename().string().ends_with("_Feature_____2024_APPEND_Report.txt")) << first;
  EXPECT_NE(first, second);
  struct stat facts {};
  ASSERT_EQ(::stat(first.parent_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700U);
  std::ifstream file(first);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("QEL DCP Morve APPEND Report\n\n")) << text;
  EXPECT_EQ(rowsOf(text).at("Source"), "/srv/dcp/two lines");
}

}  // namespace
}  // namespace morve::coordinator

/*
 * Checks how presented result documents are read, refused, saved and turned into text. Small
 * builders make a JSON document that is accepted as it stands; a test changes a few members, dumps
 * it to text and passes it to fromData, so the change alone explains the outcome. Refusals come in
 * two kinds: decodingFailed for a missing or mistyped member, corruptDocument for a well-typed
 * value that breaks a rule or a text that is too long. Tests of saving and wording read string
 * tables through a temporary bundle. File name, capacity and duration helpers are checked with
 * plain values.
 */
#include "app-records/presented_result.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app-records/completion_summary.h"
#include "app-records/tests/records_test_support.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "strings/localization.h"

namespace morve::app {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The byte counts agree in all three places, and the total of 00:05:00 is the span from startedAt
// to completedAt. Keep these in step when changing the job, since many tests expect it to be
// accepted unedited. Pass another operationId whenever a document holds more than one job.
Json morvJob(std::string operationId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9") {
  // A braced list becomes a JSON object only when each element is a pair led by a string. The two
  // plain strings under dcpNames therefore become an array, while the lists under timings and
  // verifyDetails become objects.
  return Json{{"operationId", operationId},
              {"dcpNames", {"Feature_FTR-1_F_EN-XX", "Trailer A"}},
              {"target", "USB Stick 64"},
              {"capacity", 2000398934016ull},
              {"filesystem", "EXT3"},
              {"result", "SUCCESS"},
              {"formatResult", "PASS"},
              {"copyResult", "PASS"},
              {"verifyResult", "PASS"},
              {"copiedBytes", 1000},
              {"verifiedBytes", 1000},
              {"verifyDetails", {{"method", "TARGET_READBACK"}, {"hashComparison", "SOURCE_TARGET_SHA256"}, {"verifiedBytes", 1000}}},
              {"timings", {{"format", "00:00:05"}, {"copy", "00:04:07"}, {"verify", nullptr}, {"total", "00:05:00"}}},
              {"timingBasis", "MONOTONIC"},
              {"startedAt", "2025-03-14T09:26:53Z"},
              {"completedAt", "2025-03-14T09:31:53Z"}};
}

// The batch result is not derived from the jobs. A caller that hands in a failed job must also
// pass "FAILED", because a batch claiming SUCCESS over a job that did not succeed is refused.
Json morvDocument(Json jobs = Json::array({morvJob()}), std::string result = "SUCCESS") {
  return Json{{"schema", "morve_presented_morv_result_v1"},
              {"batchId", "6B1C2D3E-4F50-4617-8829-3A4B5C6D7E8F"},
              {"operation", "MORV"},
              {"result", result},
              {"reports", jobs}};
}

// Schema and operation have to change together, as a mixed pair is refused. The timings are
// replaced rather than extended, because a "format" time left over from the MORV job would make
// the append document corrupt.
Json appendDocument() {
  Json job = morvJob();
  job["formatResult"] = "NOT_PERFORMED";
  job["timings"] = {{"copy", "00:01:00"}, {"commit", "00:00:02"}, {"finalRead", "00:00:30"}, {"total", "00:02:00"}};
  job["appendDetails"] = {{"existingMetadataInventory", "PASS"}, {"commit", "Durable"}, {"finalRead", "PASS"}, {"hostReturn", "Complete"}};
  Json document = morvDocument(Json::array({job}));
  document["schema"] = "morve_presented_append_result_v1";
  document["operation"] = "APPEND";
  return document;
}

// Returns the code with which fromData refuses the document. If the document is accepted, the
// failure is recorded with its text, and writeFailed is returned as a code that no caller here
// expects. An exception of another type is not caught, so it fails the calling test.
PresentedResultErrorCode refusal(const Json& document) {
  try {
    RoroMorvPresentedResult::fromData(document.dump());
  } catch (const PresentedResultError& error) {
    return error.code();
  }
  ADD_FAILURE() << "accepted: " << document.dump();
  return PresentedResultErrorCode::writeFailed;
}

TEST(PresentedResult, AcceptsValidDocumentsAndKeepsTheirValues) {
  const RoroMorvPresentedResult morv = RoroMorvPresentedResult::fromData(morvDocument().dump());
  EXPECT_EQ(morv.operation(), "MORV");
  ASSERT_EQ(morv.reports().size(), 1u);
  // Timings keep the order of the document: format, copy, verify, total, so verify is at index 2.
  // Its null time stays as an entry without a value instead of being dropped.
  EXPECT_EQ(morv.reports()[0].timings[2], (std::pair<std::string, std::optional<std::string>>{"verify", std::nullopt}));
  EXPECT_EQ(RoroMorvPresentedResult::fromData(appendDocument().dump()).operation(), "APPEND");
  // Four jobs is the largest batch accepted here; the refusal table tries five. The last two ids
  // differ only in "a" against "A", so ids are compared as written.
  Json four = morvDocument(Json::array({morvJob("00000000-0000-4000-8000-000000000001"),
                                        morvJob("00000000-0000-4000-8000-000000000002"),
                                        morvJob("00000000-0000-4000-8000-00000000000a"),
                                        morvJob("00000000-0000-4000-8000-00000000000A")}));
  EXPECT_EQ(RoroMorvPresentedResult::fromData(four.dump()).reports().size(), 4u) << "ids differing in case are distinct";
  // Unknown members are ignored at the top level and inside a job, and they leave no trace in the
  // value, since both results compare equal.
  Json extra = morvDocument();
  extra["unknown"] = 1;
  extra["reports"][0]["more"] = {{"x", 1}};
  EXPECT_EQ(RoroMorvPresentedResult::fromData(extra.dump()), RoroMorvPresentedResult::fromData(morvDocument().dump()));
}

TEST(PresentedResult, RefusesDocumentsThatBreakARule) {
  using Edit = std::function<void(Json&)>;
  // Several cases sit just past a limit that AcceptsWhatTheRulesAllow meets exactly: 257 names
  // against 256, seven hour digits against six. The long name repeats a three-byte character 1366
  // times, which gives 4098 bytes; it is refused although it has far fewer than 4096 characters,
  // so the limit counts bytes. The cases from the failed copy onwards use values that are each
  // well formed but contradict one another.
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"append schema for MORV", [](Json& d) { d["schema"] = "morve_presented_append_result_v1"; }},
      {"lower-case operation", [](Json& d) { d["operation"] = "morv"; }},
      {"batch id not a UUID", [](Json& d) { d["batchId"] = "not-a-uuid"; }},
      {"no jobs", [](Json& d) { d["reports"] = Json::array(); }},
      {"five jobs", [](Json& d) { for (int i = 0; i < 4; ++i) d["reports"].push_back(morvJob("00000000-0000-4000-8000-00000000000" + std::to_string(i))); }},
      {"same operation id twice", [](Json& d) { d["reports"].push_back(morvJob()); }},
      {"257 names", [](Json& d) { d["reports"][0]["dcpNames"] = Json(std::vector<std::string>(257, "A")); }},
      {"empty name", [](Json& d) { d["reports"][0]["dcpNames"] = {""}; }},
      {"name of 4098 bytes", [](Json& d) { std::string n; for (int i = 0; i < 1366; ++i) n += "\u3042"; d["reports"][0]["dcpNames"] = {n}; }},
      {"capacity 0", [](Json& d) { d["reports"][0]["capacity"] = 0; }},
      {"file system ext4", [](Json& d) { d["reports"][0]["filesystem"] = "EXT4"; }},
      {"space for T", [](Json& d) { d["reports"][0]["startedAt"] = "2025-03-14 09:26:53Z"; }},
      {"no zone", [](Json& d) { d["reports"][0]["startedAt"] = "2025-03-14T09:26:53"; }},
      {"fraction", [](Json& d) { d["reports"][0]["completedAt"] = "2025-03-14T09:26:53.120Z"; }},
      {"one hour digit", [](Json& d) { d["reports"][0]["timings"]["copy"] = "0:00:05"; }},
      {"seven hour digits", [](Json& d) { d["reports"][0]["timings"]["copy"] = "1234567:00:00"; }},
      {"minute 60", [](Json& d) { d["reports"][0]["timings"]["copy"] = "00:60:00"; }},
      {"commit timing in MORV", [](Json& d) { d["reports"][0]["timings"]["commit"] = "00:00:01"; }},
      {"append details in MORV", [](Json& d) { d["reports"][0]["appendDetails"] = Json::object(); }},
      {"success with a failed copy", [](Json& d) { d["reports"][0]["copyResult"] = "FAIL"; }},
      {"success with bytes differing", [](Json& d) { d["reports"][0]["copiedBytes"] = 999; }},
      {"mismatches on a pass", [](Json& d) { d["reports"][0]["verifyDetails"]["mismatches"] = 3; }},
      {"details bytes differ", [](Json& d) { d["reports"][0]["verifyDetails"]["verifiedBytes"] = 1; }},
      {"success with a cancelled job", [](Json& d) { d["reports"][0]["result"] = "CANCELLED"; d["reports"][0]["copyResult"] = "UNKNOWN"; }},
  };
  for (const auto& [what, edit] : cases) {
    // Each case edits a fresh document, so no edit can hide or cause the refusal of a later one.
    Json document = morvDocument();
    edit(document);
    EXPECT_EQ(refusal(document), PresentedResultErrorCode::corruptDocument) << what;
  }
  // An append has rules of its own: outcome words are matched with their case, so "durable" is not
  // "Durable"; a format time is refused; and so is a batch that a MORV job has joined.
  Json append = appendDocument();
  append["reports"][0]["appendDetails"]["commit"] = "durable";
  EXPECT_EQ(refusal(append), PresentedResultErrorCode::corruptDocument);
  append = appendDocument();
  append["reports"][0]["timings"]["format"] = "00:00:01";
  EXPECT_EQ(refusal(append), PresentedResultErrorCode::corruptDocument);
  append = appendDocument();
  append["reports"].push_back(morvJob("00000000-0000-4000-8000-000000000009"));
  EXPECT_EQ(refusal(append), PresentedResultErrorCode::corruptDocument);
}

TEST(PresentedResult, AcceptsWhatTheRulesAllow) {
  // A failed verification may report mismatches, which a passed one may not. The completion time
  // shows that a numeric zone is accepted beside "Z": 18:26:53+09:00 is 09:26:53Z, the same
  // instant as startedAt, so a job of no length is allowed too.
  Json failed = morvDocument(Json::array({morvJob()}), "FAILED");
  failed["reports"][0]["verifyResult"] = "FAIL";
  failed["reports"][0]["result"] = "FAILED";
  failed["reports"][0]["verifyDetails"]["mismatches"] = 3;
  failed["reports"][0]["completedAt"] = "2025-03-14T18:26:53+09:00";
  EXPECT_NO_THROW(RoroMorvPresentedResult::fromData(failed.dump()));
  Json names = morvDocument();
  names["reports"][0]["dcpNames"] = Json(std::vector<std::string>(256, "n"));
  EXPECT_NO_THROW(RoroMorvPresentedResult::fromData(names.dump()));
  // Exactly 4096 bytes, the longest name accepted.
  names["reports"][0]["dcpNames"] = {std::string(4096, 'n')};
  EXPECT_NO_THROW(RoroMorvPresentedResult::fromData(names.dump()));
  // A job that copied nothing is valid when both counts are 0. The verify details may be missing,
  // null append details count as absent where an empty object is refused, and a single timing is
  // enough. Hours may take six digits.
  Json zero = morvDocument();
  zero["reports"][0]["copiedBytes"] = 0;
  zero["reports"][0]["verifiedBytes"] = 0;
  zero["reports"][0].erase("verifyDetails");
  zero["reports"][0]["appendDetails"] = nullptr;
  zero["reports"][0]["timings"] = {{"copy", "123456:59:59"}};
  EXPECT_NO_THROW(RoroMorvPresentedResult::fromData(zero.dump()));
  // A MORV's other stages, timed by Marnock, ride along; an append has none.
  Json stages = morvDocument();
  for (const char* stage : {"preparing", "starting", "givingBack"}) stages["reports"][0]["timings"][stage] = "00:01:02";
  // Four timings from the builder and the three added here make seven, so the extra stages are
  // kept and not merely tolerated.
  EXPECT_EQ(RoroMorvPresentedResult::fromData(stages.dump()).reports()[0].timings.size(), 7u);
  Json append = appendDocument();
  append["reports"][0]["timings"]["givingBack"] = "00:01:02";
  EXPECT_EQ(refusal(append), PresentedResultErrorCode::corruptDocument);
}

TEST(PresentedResult, SizeIsCheckedBeforeParsingAndDecodingErrorsAreTheirOwn) {
  const std::string document = morvDocument().dump();
  // Trailing spaces are valid JSON, so the padding changes the length and nothing else. The text
  // of exactly kMaxPresentedResultBytes is accepted, and one more space is enough to have it
  // refused.
  std::string padded = document + std::string(kMaxPresentedResultBytes - document.size(), ' ');
  EXPECT_NO_THROW(RoroMorvPresentedResult::fromData(padded));
  padded += ' ';
  // An empty Json dumps as "null", which parses but is not an object, so it counts as a decoding
  // failure.
  EXPECT_EQ(refusal(Json()), PresentedResultErrorCode::decodingFailed);
  // The refusal helper cannot be used here: it dumps a Json value afresh, which would lose the
  // padding that makes the text too long.
  try {
    RoroMorvPresentedResult::fromData(padded);
    ADD_FAILURE();
  } catch (const PresentedResultError& error) {
    EXPECT_EQ(error.code(), PresentedResultErrorCode::corruptDocument);
  }
  // These members have the wrong shape, not a forbidden value. A capacity of -1 fails to decode,
  // while a capacity of 0 decodes and is then refused as corrupt.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& d) { d["reports"][0].erase("target"); },
           [](Json& d) { d["reports"][0]["capacity"] = -1; },
           [](Json& d) { d["reports"][0]["capacity"] = "1"; },
           [](Json& d) { d["reports"][0]["timings"] = nullptr; },
       }) {
    Json bad = morvDocument();
    edit(bad);
    EXPECT_EQ(refusal(bad), PresentedResultErrorCode::decodingFailed) << bad.dump();
  }
}

TEST(PresentedResult, SavedDocumentReopensByteEqualAndNeverReplacesAFile) {
  testing::ShippedTablesBundle bundle;
  morve::testing::TemporaryFolder folder("morve-presented");
  // Neither "new" nor "Reports" exists yet, so save has to create both levels.
  const fs::path reports = folder / "new/Reports";
  const RoroMorvPresentedResult presented = RoroMorvPresentedResult::fromData(morvDocument().dump());
  const std::string first = presented.save(reports.string(), "en", bundle.path());
  // The stem joins the day, the DCP names and the operation. Spaces turn into underscores, while
  // the hyphens in the first name stay.
  const std::string stem = "2025-03-14_Feature_FTR-1_F_EN-XX_Trailer_A_MORV_Report";
  EXPECT_EQ(first, (reports / (stem + ".txt")).string());
  struct stat info {};
  ASSERT_EQ(::stat(reports.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. What is left must match exactly:
  // the folder and the saved document are open to their owner only.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((reports / (stem + ".morvereport")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // The document goes through a full round: saved, read, compared and encoded again to the same
  // bytes. The .txt beside it must equal what reportText gives for the same language.
  const std::string saved = morve::testing::fileText(reports / (stem + ".morvereport"));
  const RoroMorvPresentedResult reopened = RoroMorvPresentedResult::fromData(saved);
  EXPECT_EQ(reopened, presented);
  EXPECT_EQ(reopened.encode(), saved) << "byte-equal";
  EXPECT_EQ(morve::testing::fileText(first), presented.reportText("en", bundle.path()));

  // A second save finds the plain stem taken and moves on to "_2". Removing the first .txt does
  // not free that stem, so the third save gets "_3" rather than the plain name.
  EXPECT_EQ(presented.save(reports.string(), "en", bundle.path()), (reports / (stem + "_2.txt")).string());
  fs::remove(reports / (stem + ".txt"));
  EXPECT_EQ(presented.save(reports.string(), "en", bundle.path()), (reports / (stem + "_3.txt")).string())
      << "a remaining .morvereport still takes its name";
  EXPECT_EQ(morve::testing::fileText(reports / (stem + ".morvereport")), saved) << "never replaced";

  // Each temporary stream closes at the end of its statement, so the text is on disk before the
  // next save. With the plain name and 2 to 99 taken, "_100" is the last name tried, and one more
  // save throws instead of overwriting.
  for (int n = 4; n <= 99; ++n) std::ofstream(reports / (stem + "_" + std::to_string(n) + ".txt")) << "taken";
  EXPECT_EQ(presented.save(reports.string(), "en", bundle.path()), (reports / (stem + "_100.txt")).string());
  EXPECT_THROW(presented.save(reports.string(), "en", bundle.path()), PresentedResultError);
  EXPECT_EQ(morve::testing::fileText(reports / (stem + "_99.txt")), "taken");

  // One drive's report beside its batch's is named by its drive, so that
  // the reports of two drives of one batch read apart.
  Json onDrive = morvDocument();
  onDrive["reports"][0]["disk"] = "sdc";
  // The last argument puts the target and the disk between the DCP names and the operation. That
  // makes a new stem, so the name carries no number although the names above are used up.
  const std::string named = RoroMorvPresentedResult::fromData(onDrive.dump()).save(reports.string(), "en", bundle.path(), true);
  EXPECT_EQ(named, (reports / "2025-03-14_Feature_FTR-1_F_EN-XX_Trailer_A_USB_Stick_64_sdc_MORV_Report.txt").string());
}

TEST(PresentedResult, ReportTextListsTheRowsOfEachJob) {
  testing::ShippedTablesBundle bundle;
  Json document = morvDocument();
  // Each report row is one line, so a tab or line break inside a value must become a space;
  // otherwise the drive's name could pass for rows of its own.
  document["reports"][0]["target"] = "Stick\twith\nbreaks";
  const std::string text = RoroMorvPresentedResult::fromData(document.dump()).reportText("en", bundle.path());
  EXPECT_TRUE(text.starts_with("QEL DCP Morve MORV Report\n\nResult: Success\nDCP name: Feature_FTR-1_F_EN-XX / Trailer A\n"
                               "Drive: Stick with breaks\nCapacity: 2000398934016 bytes (2000.40 GB)\n"
                               "Disk: Not observed\nFile system: EXT3\nVolume label: Not observed\n"
                               "Serial or Parallel: Not observed\nFormat result: PASS\nFormat time: 00:00:05\n"))
      << text;
  // The null verify time of the builder is printed as a row, not left out.
  EXPECT_NE(text.find("Verification time: Not observed\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Final result: PASS\nVerification compares the copied files only.\n")) << text;

  const std::string append = RoroMorvPresentedResult::fromData(appendDocument().dump()).reportText("en", bundle.path());
  const std::string mainRows = append.substr(0, append.find("\n\nVerification details"));
  // The title is followed by two line breaks and the last row has lost its own to the cut, so
  // there is one break more than there are rows: 24 breaks stand for 23 rows.
  EXPECT_EQ(std::count(mainRows.begin(), mainRows.end(), '\n') - 1, 23) << "23 main rows with append details";
  EXPECT_EQ(mainRows.find("Format result"), std::string::npos);
  // The commit and the final read each have one line, their outcome beside
  // their time.
  for (const char* stage : {"\nCommit: ", "\nFinal Read: "}) {
    // The leading line break ties the match to the start of a row, so the same word inside another
    // row does not count.
    const std::size_t first = mainRows.find(stage);
    ASSERT_NE(first, std::string::npos) << stage << mainRows;
    EXPECT_EQ(mainRows.find(stage, first + 1), std::string::npos) << stage << mainRows;
  }
}

// What the report writer recorded of the drive and the product, and a
// failure's true cause, reach the window's report as Marnock's report says
// them, and the document reopens to the same values; a document without
// them still reads as before.
TEST(PresentedResult, ReportNamesTheDriveTheProductAndAFailuresCause) {
  testing::ShippedTablesBundle bundle;
  Json job = morvJob();
  job["result"] = "FAILED";
  job.update({{"disk", "sdb"}, {"volumeLabel", "FEATURE"}, {"executionPolicy", "Serial"}, {"version", "2.0"},
              {"build", "2026110902r1"}, {"cause", "SOURCE_DRIFT"}});
  const RoroMorvPresentedResult result = RoroMorvPresentedResult::fromData(morvDocument(Json::array({job}), "FAILED").dump());
  const RoroMorvPresentedResult::Job& read = result.reports().at(0);
  EXPECT_EQ(read.disk, "sdb");
  EXPECT_EQ(read.volumeLabel, "FEATURE");
  EXPECT_EQ(read.executionPolicy, "Serial");
  EXPECT_EQ(read.cause, "SOURCE_DRIFT");
  EXPECT_EQ(RoroMorvPresentedResult::fromData(result.encode()), result);
  for (const std::string& locale : {std::string("en"), std::string("ja")}) {
    const AlphaStrings strings(locale, bundle.path());
    const std::string text = result.reportText(locale, bundle.path());
    // The error code row shows the cause as recorded, while the message row takes its wording from
    // another key: SOURCE_DRIFT is explained by error_SOURCE_CHANGED. The capacity is rounded to
    // two decimals, 2000398934016 bytes giving 2000.40 GB.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"reportDisk", "sdb"},
             {"reportVolumeLabel", "FEATURE"},
             {"reportExecutionPolicy", "Serial"},
             {"reportVersion", "2.0"},
             {"reportBuild", "2026110902r1"},
             {"reportErrorCode", "SOURCE_DRIFT"},
             {"reportErrorMessage", strings.t("error_SOURCE_CHANGED")},
             {"reportCapacity", strings.format("reportBytes", {std::uint64_t{2000398934016ull}, std::string("2000.40 GB")})}}) {
      // With a line break on both sides the whole row must match, so a longer value cannot pass by
      // containing the expected one.
      EXPECT_NE(text.find("\n" + strings.t(key) + ": " + value + "\n"), std::string::npos) << locale << " " << key << "\n" << text;
    }
  }
  Json mistyped = job;
  // An optional member may be absent, but once present it must have its type; a number is not
  // quietly ignored.
  mistyped["volumeLabel"] = 7;
  EXPECT_EQ(refusal(morvDocument(Json::array({mistyped}), "FAILED")), PresentedResultErrorCode::decodingFailed);
  const RoroMorvPresentedResult plain = RoroMorvPresentedResult::fromData(morvDocument().dump());
  EXPECT_FALSE(plain.reports().at(0).cause);
  // An absent cause is left out of the encoded text altogether, not written as null.
  EXPECT_EQ(plain.encode().find("\"cause\""), std::string::npos);
}

TEST(PresentedResult, PopupShowsEachJobAndItsReportStatus) {
  testing::ShippedTablesBundle bundle;
  // The second job needs its own id, as a repeated one would be refused. Its empty timings object
  // is accepted and leaves each stage without a time.
  Json failed = morvJob("00000000-0000-4000-8000-000000000002");
  failed["result"] = "FAILED";
  failed["copyResult"] = "FAIL";
  failed["verifyResult"] = "UNKNOWN";
  failed["timings"] = Json::object();
  const RoroMorvPresentedResult presented =
      RoroMorvPresentedResult::fromData(morvDocument(Json::array({morvJob(), failed}), "FAILED").dump());
  const std::string popup = presented.popupText("ja", "/r/whole.txt", std::map<std::string, std::string>{}, bundle.path());
  const AlphaStrings ja("ja", bundle.path());
  const std::string notObserved = ja.t("notObserved");
  // The stages are named in the popup's language.
  const std::string format = ja.t("stageTimeFormat");
  const std::string copy = ja.t("stageTimeCopy");
  const std::string verify = ja.t("stageTimeVerify");
  const std::string total = ja.t("stageTimeTotal");
  // Pinning one literal proves that the table really answers in Japanese; the other expected words
  // are only looked up.
  EXPECT_EQ(format, "\u30D5\u30A9\u30FC\u30DE\u30C3\u30C8");
  // A check mark stands for PASS, a cross for FAIL and a dash for UNKNOWN, each shown even when
  // the time was not observed. The first job gives its capacity and is followed by the report
  // status; the second has a shorter heading without capacity. The status is reportFailed here,
  // with an empty map, although a path is passed.
  EXPECT_EQ(popup,
            "Feature_FTR-1_F_EN-XX\nTrailer A\nUSB Stick 64\nEXT3 \u2022 2000.40 GB\n\n" + format + " \u2713  00:00:05\n" +
                copy + " \u2713  00:04:07\n" + verify + " \u2713  " + notObserved + "\n\n" + total + "  00:05:00\n\n" +
                ja.t("reportFailed") + "\n\nFeature_FTR-1_F_EN-XX\nTrailer A\nUSB Stick 64 \u2022 EXT3\n\n" + format +
                " \u2713  " + notObserved + "\n" + copy + " \u2715  " + notObserved + "\n" + verify + " \u2014  " +
                notObserved + "\n\n" + total + "  " + notObserved);
}

// Other characters become underscores, which are then trimmed from both ends. "****" has nothing
// left after that and falls back to "DCP". Letters of other scripts are kept, and 100 letters are
// cut to 64.
TEST(SafeFilename, KeepsLettersMarksAndNumbersOnly) {
  EXPECT_EQ(safeFilename("A/B_C"), "A_B_C");
  EXPECT_EQ(safeFilename("****"), "DCP");
  EXPECT_EQ(safeFilename("__x__"), "x");
  EXPECT_EQ(safeFilename(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(safeFilename("日本語 のDCP"), "日本語_のDCP");
}

// Both helpers round to the nearest value: 999999999 bytes are 1.00 GB, and 59.5 seconds carry
// over into a full minute. A negative duration reads as zero, and hours are not wrapped into days,
// so 360000 seconds give 100 hours.
TEST(CompletionSummary, FormatsCapacityAndDurations) {
  EXPECT_EQ(decimalGigabytes(0), "0.00 GB");
  EXPECT_EQ(decimalGigabytes(999999999), "1.00 GB");
  EXPECT_EQ(elapsedText(0), "00:00:00");
  EXPECT_EQ(elapsedText(59.5), "00:01:00");
  EXPECT_EQ(elapsedText(3661.4), "01:01:01");
  EXPECT_EQ(elapsedText(-3), "00:00:00");
  EXPECT_EQ(elapsedText(360000), "100:00:00");
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// Outside bytes: a document cut at every byte or with any byte changed is
// refused with the document's own errors, or read whole, never anything else.
TEST(PresentedResult, DamagedDocumentsAreRefusedCleanly) {
  const std::string document = morvDocument().dump();
  // Only the document's own error is swallowed. An exception from the JSON library, for instance,
  // would escape and fail the test.
  const auto read = [](const std::string& bytes) {
    try {
      RoroMorvPresentedResult::fromData(bytes);
    } catch (const PresentedResultError&) {
    }
  };
  // The first cut leaves an empty text and the last one lacks only the closing brace.
  for (std::size_t cut = 0; cut < document.size(); ++cut) EXPECT_NO_FATAL_FAILURE(read(document.substr(0, cut)));
  for (std::size_t at = 0; at < document.size(); ++at) {
    std::string damaged = document;
    // XOR with a value other than zero changes every byte it meets. An opening brace, 0x7b,
    // becomes 0x21, an exclamation mark.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    EXPECT_NO_FATAL_FAILURE(read(damaged));
  }
}

}  // namespace
}  // namespace morve::app

/*
 * Checks how an error report is built, cleaned, rendered, named and saved. The first two tests
 * call the static redaction helpers directly with input and expected pairs. The remaining tests
 * use a fixture whose bundle supplies the message tables, build a report from a JSON dictionary
 * plus fallback strings, and then read its accessors, its text or the file it writes. The naming
 * test also changes the process time zone, because the file name is given in local time.
 */
#include "app-records/error_report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app-records/tests/records_test_support.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "strings/localization.h"

namespace morve::app {
namespace {

using nlohmann::json;

TEST(ErrorReportRedaction, AppliesTheTableInOrder) {
  // The two lengths sit on either side of the limit: a run of 80 characters is replaced as opaque
  // data, while one of 79 is kept.
  const std::string opaque80(80, 'a');
  const std::string opaque79(79, 'a');
  // A path match runs on through spaces and stops at a tab or a quote, which is why the row with
  // six paths yields a single marker. It needs a listed root that does not follow a letter, so
  // "a/Volumes/x" and "/usr/bin/tool" stay. A credential takes its whole line with it but leaves
  // the neighbouring lines alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"copy failed at /Volumes/DCP/x.mxf\tnext", "copy failed at [PATH REDACTED]\tnext"},
      {"see /media/user/stick/a \"q\"", "see [PATH REDACTED]\"q\""},
      {"/run/morve/sock", "[PATH REDACTED]"},
      {"/mnt/x /root/y /srv/z /proc/1/exe /sys/block/sdb /etc/passwd", "[PATH REDACTED]"},
      {"/home/alice/DCP", "[PATH REDACTED]"},
      {"a/Volumes/x", "a/Volumes/x"},
      {"/usr/bin/tool", "/usr/bin/tool"},
      {"line one\npassword: hunter2\nline three", "line one\n[REDACTED]\nline three"},
      {"Authorization: Bearer abc.def", "[REDACTED]"},
      {"api_key=XYZ", "[REDACTED]"},
      {"fetch https://example.com/a?b=c done", "fetch [URL REDACTED] done"},
      {"mail alice@example.org now", "mail [EMAIL REDACTED] now"},
      {"C:\\Users\\a\\b", "[PATH REDACTED]"},
      {"token " + opaque80 + " end", "token [OPAQUE DATA REDACTED] end"},
      {"token " + opaque79 + " end", "token " + opaque79 + " end"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(RoroErrorDiagnosticReport::redact(input), expected) << input;
  // With the second argument true, the same 80 characters that were replaced in the table come
  // back unchanged.
  EXPECT_EQ(RoroErrorDiagnosticReport::redact(opaque80, true), opaque80);
  // Blanks match none of the redaction rules, so only the length cap acts here: 5000 characters
  // become 4096.
  EXPECT_EQ(RoroErrorDiagnosticReport::redact(std::string(5000, ' ')).size(), 4096u);
}

TEST(ErrorReportRedaction, ReducesWarningFilesToCleanRelativePaths) {
  // The base name has 45 characters, so the 40 added ones bring it to 85, past the opaque limit of
  // 80. They also push "_SMPTE_OV" away from the end of the name.
  const std::string longName = "Feature_FTR-1_F_EN-XX_51_2K_20250314_SMPTE_OV" + std::string(40, 'x');
  // This name is far longer than 80 characters too, yet it is kept because it has the form of a
  // CPL file: the prefix, a UUID and the .xml ending.
  const std::string cpl = "CPL_0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9_" + std::string(90, 'y') + ".xml";
  // An absolute path, an empty, "." or ".." component, a backslash, a colon or a control character
  // rejects the whole path. Length is judged before opacity: 4096 letters give the path marker,
  // not the opaque one. Otherwise each component is judged alone, so a replaced folder can still
  // be followed by a readable file name. FTR and XXX differ only in the content kind, and only the
  // first keeps its long name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DCP/ASSETMAP.xml", "DCP/ASSETMAP.xml"},
      {"/abs/path", "[PATH REDACTED]"},
      {"a//b", "[PATH REDACTED]"},
      {"a/", "[PATH REDACTED]"},
      {"a/./b", "[PATH REDACTED]"},
      {"a/../b", "[PATH REDACTED]"},
      {"a\\b", "[PATH REDACTED]"},
      {"a:b", "[PATH REDACTED]"},
      {"a\tb", "[PATH REDACTED]"},
      {std::string(4096, 'a'), "[PATH REDACTED]"},
      {"Feature_FTR-" + std::string(80, 'A') + "_SMPTE_OV", "Feature_FTR-" + std::string(80, 'A') + "_SMPTE_OV"},
      {"Feature_XXX-" + std::string(80, 'A') + "_SMPTE_OV", "[OPAQUE DATA REDACTED]"},
      {"DCP/" + cpl, "DCP/" + cpl},
      // A long name that only begins like a DCP's (it does not end in
      // "_SMPTE_OV") is an opaque token; the DCP's own files inside stay.
      {longName + "/ASSETMAP.xml", "[OPAQUE DATA REDACTED]/ASSETMAP.xml"},
      {longName + "/" + cpl, "[OPAQUE DATA REDACTED]/" + cpl},
      {"Feature_FTR-1_F_EN-XX_51_2K_20250314_SMPTE_OV/" + cpl, "Feature_FTR-1_F_EN-XX_51_2K_20250314_SMPTE_OV/" + cpl},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(RoroErrorDiagnosticReport::relativePath(input), expected) << input;
}

class ErrorReport : public ::testing::Test {
 protected:
  // Rebuilt for each test. Its path is the last constructor argument of every report, so messages
  // are looked up in these tables.
  testing::ShippedTablesBundle bundle_;
};

TEST_F(ErrorReport, BuildsItsFieldsFromTheDiagnosticLineWhenTheDictionaryIsEmpty) {
  // The dictionary is empty, so everything checked below comes from the plain arguments or from
  // the placeholders for missing values.
  const RoroErrorDiagnosticReport report(json::object(), "id-1", "MORV", "Serial", "Copying",
                                         "COPY_WRITER_EXIT: writer ended at /tmp/x", {"DCP A"}, {"Stick"}, {},
                                         bundle_.path());
  // The code is the part of the diagnostic line before the first colon. The technical text keeps
  // the whole line but passes through redaction.
  EXPECT_EQ(report.code(), "COPY_WRITER_EXIT");
  EXPECT_EQ(report.technical(), "COPY_WRITER_EXIT: writer ended at [PATH REDACTED]");
  EXPECT_EQ(report.messageEnglish(), "Copying the DCP to the drive failed.");
  EXPECT_EQ(report.service(), "UNVERIFIED");
  EXPECT_EQ(report.operationId(), "NOT_CREATED_OR_UNVERIFIED");
  // Without a source list in the dictionary, each given source name becomes an object holding just
  // a name.
  EXPECT_EQ(report.source(), json::array({{{"name", "DCP A"}}}));

  // A line made only of colons has nothing before the first one, so the code falls back to UNKNOWN
  // and the message to the general one.
  const RoroErrorDiagnosticReport colons(json::object(), "id", "MORV", "Serial", "PRESTART", ":::", {}, {}, {},
                                         bundle_.path());
  EXPECT_EQ(colons.code(), "UNKNOWN");
  EXPECT_EQ(colons.messageEnglish(), "The operation could not be completed.");
  // The code contains both VERIFI and COPY. The verification message must win, so the order in
  // which codes are matched to messages matters. The diagnostic line is empty here, which shows
  // that the code can come from the dictionary.
  const RoroErrorDiagnosticReport order(json{{"code", "VERIFIER_COPY"}}, "id", "MORV", "Serial", "X", "", {}, {}, {},
                                        bundle_.path());
  EXPECT_EQ(order.messageEnglish(), "Read-back verification failed.");
}

TEST_F(ErrorReport, CapsItsListsAndKeepsTheOperationIdentityOnlyWhenItIsAUuid) {
  // The identity is given in capitals and expected back in lower case, so reports spell one
  // operation the same way whatever the input used.
  json diagnostics = {{"operationId", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
                      {"source", "not a list"},
                      {"targets", json::array()},
                      {"warnings", json::array()},
                      {"relatedDiagnostics", json::array()}};
  // Each list is filled beyond its limit: 6 targets are cut to 4, 200 warnings to 128 and 40
  // related lines to 32.
  for (int i = 0; i < 6; ++i) diagnostics["targets"].push_back({{"model", "m"}});
  for (int i = 0; i < 200; ++i) diagnostics["warnings"].push_back({{"code", "SOURCE_WARNING"}});
  for (int i = 0; i < 40; ++i) diagnostics["relatedDiagnostics"].push_back("line");
  const RoroErrorDiagnosticReport report(diagnostics, "id", "MORV", "Serial", "X", "C: d", {"from names"}, {}, {},
                                         bundle_.path());
  EXPECT_EQ(report.operationId(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  EXPECT_EQ(report.source(), json::array({{{"name", "from names"}}}));
  EXPECT_EQ(report.targets().size(), 4u);
  EXPECT_EQ(report.warnings().size(), 128u);
  EXPECT_EQ(report.related().size(), 32u);
}

TEST_F(ErrorReport, RendersTheReportAndItsRecoveryLine) {
  // The target has no identity or generation, and its disk is a device path, so one entry
  // exercises both the placeholders and the redaction.
  const json diagnostics = {{"timestamp", "2025-03-14T09:26:53.120Z"},
                            {"targets", {{{"model", "Stick"}, {"capacity", 64000000000ull}, {"disk", "/dev/sdb"}}}},
                            {"warnings", {{{"code", "SOURCE_XATTR_REVIEW"}, {"file", "DCP/a.mxf"}, {"attributes", {"x", "y"}}}}},
                            {"relatedDiagnostics", {"first"}}};
  const RoroErrorDiagnosticReport report(diagnostics, "id", "MORV", "Parallel", "Verifying", "VERIFY: mismatch",
                                         {"DCP"}, {}, {.version = "2.0", .build = "7", .revision = std::nullopt},
                                         bundle_.path());
  // Both flags are true here and both false further down; the pair decides between "Recovery:
  // Pending" and "Recovery: Not observed".
  const std::string text = report.text(true, true, "en");
  // The header is compared as one block, so the order of its lines is fixed as well as their
  // content. The revision was given as nullopt and prints as UNVERIFIED.
  EXPECT_TRUE(text.starts_with("QEL DCP Morve Error Report\nTime: 2025-03-14T09:26:53.120Z\nVersion: 2.0\nBuild: 7\n"
                               "Revision: UNVERIFIED\nOperation: MORV\nWrite mode: Parallel\nPhase: Verifying\n"
                               "Error code: VERIFY\nError message: Read-back verification failed.\n"))
      << text;
  // Members missing from an entry are printed as UNVERIFIED rather than left out. The capacity
  // stays a plain byte count, while the disk is replaced as a path.
  EXPECT_NE(text.find("Recovery: Pending\n\nSource:\nDCP | identity=UNVERIFIED\n\nTargets:\nStick | capacity=64000000000\n"
                      "identity: UNVERIFIED\ngeneration: UNVERIFIED\ndisk: [PATH REDACTED]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("file: DCP/a.mxf\n"), std::string::npos);
  EXPECT_NE(text.find("attributes: x, y\n\nRelated diagnostics:\nfirst\n\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Paths, addresses and credentials were removed from this report.\n"));
  EXPECT_NE(report.text(false, false, "en").find("Recovery: Not observed\n"), std::string::npos);
  // The translated message comes first, then the file, the code and the joined attributes, each on
  // its own line.
  EXPECT_EQ(report.warningText("en"),
            "Extended attributes in the source need review.\nDCP/a.mxf\nSOURCE_XATTR_REVIEW\nx, y");
  // The explanation follows the language asked for, unlike messageEnglish(). Both sides read the
  // same bundle, so the test holds whatever the wording is.
  EXPECT_EQ(report.explanation("zh-Hant"), AlphaStrings("zh-Hant", bundle_.path()).t("error_VERIFY"));
}

TEST_F(ErrorReport, SavesPrivatelyAndRefusesOtherNamesAndSystemFolders) {
  const RoroErrorDiagnosticReport report(json::object(), "id", "MORV", "Serial", "X", "CODE: t", {}, {}, {},
                                         bundle_.path());
  morve::testing::TemporaryFolder folder("morve-error-report");
  // The capital extension is deliberate: the check for .txt ignores case.
  const std::string path = (folder / "Report.TXT").string();
  // The file exists beforehand, so save() has to replace its content and also end with private
  // permissions. The temporary stream closes at the end of this statement, so "old" is on disk
  // before save() runs.
  std::ofstream(path) << "old";
  report.save(path, false, false, "en");
  EXPECT_EQ(morve::testing::fileText(path), report.text(false, false, "en"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly read and write
  // for the owner and nothing more.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // One name has the wrong extension, three lie in system folders and the last is not absolute.
  // All of them must give the same error code.
  for (const std::string& bad : {(folder / "report.pdf").string(), std::string("/dev/shm/x.txt"),
                                std::string("/etc/morve-report.txt"), std::string("/usr/share/x.txt"),
                                std::string("relative.txt")}) {
    // A try block is used instead of EXPECT_THROW because the code inside the error is checked
    // too. A return without an error is reported by ADD_FAILURE.
    try {
      report.save(bad, false, false, "en");
      ADD_FAILURE() << bad;
    } catch (const ErrorReportError& error) {
      EXPECT_EQ(error.code(), ErrorReportErrorCode::invalidFileName) << bad;
    }
  }
  // The refusal has to come before anything is created, not after a failed write.
  EXPECT_FALSE(std::filesystem::exists("/etc/morve-report.txt"));
  // A user's removable volume below /run/media/<user>/ is no system folder;
  // the rest of /run, and /opt, are.
  const std::vector<std::pair<std::string, bool>> folders{
      {"/var/lib", true},           {"/var/tmp/x", false},          {"/home/alice", false},
      {"/run", true},               {"/run/media", true},           {"/run/media/alice", true},
      {"/run/media/alice/STICK", false}, {"/run/media/alice/STICK/reports", false},
      {"/run/user/1000", true},     {"/run/mediax/alice/STICK", true}, {"/run/media//STICK", true},
      {"/opt", true},               {"/opt/morve", true},           {"/media/alice/STICK", false}};
  // Below /run/media a path needs both a user and a volume to count as removable:
  // "/run/media/alice" lacks the volume and "/run/media//STICK" has an empty user. "/run/mediax"
  // shows that whole components are compared, not a text prefix.
  for (const auto& [folder, system] : folders) EXPECT_EQ(isSystemFolder(folder), system) << folder;
}

TEST_F(ErrorReport, NamesItsFileByTheReportTimeInLocalTime) {
  const char* previous = std::getenv("TZ");
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  const RoroErrorDiagnosticReport report(json{{"timestamp", "2025-03-14T09:26:53.120Z"}}, "id", "MORV", "Serial", "X",
                                         "", {}, {}, {}, bundle_.path());
  // Tokyo is nine hours ahead of UTC, so 09:26:53Z becomes 18:26:53 on the same day. The fraction
  // of a second is dropped.
  EXPECT_EQ(report.suggestedFilename(), "QEL_DCP_Morve_Error_20250314_182653.txt");
  const RoroErrorDiagnosticReport unreadable(json{{"timestamp", "yesterday"}}, "id", "MORV", "Serial", "X", "", {}, {},
                                             {}, bundle_.path());
  // The present time is used for an unreadable timestamp, so only the first digit of the year can
  // be checked.
  EXPECT_TRUE(unreadable.suggestedFilename().starts_with("QEL_DCP_Morve_Error_2"));
  // An offset is read only as "+HH:MM" or "-HH:MM" and never past the end of
  // the text; anything else is unreadable and the file takes the present time.
  const std::vector<std::pair<std::string, std::string>> offsets = {
      {"1999-06-01T09:26:53+09:00", "QEL_DCP_Morve_Error_19990601_092653.txt"},
      {"1999-06-01T09:26:53.5-01:30", "QEL_DCP_Morve_Error_19990601_195653.txt"},
      {"1999-06-01T09:26:53+9:00", ""},
      {"1999-06-01T09:26:53+09:0", ""},
      {"1999-06-01T09:26:53+09", ""},
      {"1999-06-01T09:26:53+", ""},
      {"1999-06-01T09:26:53-0900", ""},
      {"1999-06-01T09:26:53+09:00 ", ""},
      {"1999-06-01T09:26:53+ 9:00", ""},
      {"1999-06-01T09:26:53+-9:00", ""},
      {std::string("1999-06-01T09:26:53Z\0", 21) + "garbage", ""},
  };
  // The rows use 1999 so that a timestamp that was read can't be confused with the present time.
  // For "-01:30", 09:26:53 is 10:56:53 UTC and 19:56:53 in Tokyo. The last row puts a NUL after
  // the Z as its 21st character; a reader that stopped at the NUL would wrongly accept it.
  for (const auto& [timestamp, expected] : offsets) {
    const RoroErrorDiagnosticReport offset(json{{"timestamp", timestamp}}, "id", "MORV", "Serial", "X", "", {}, {}, {},
                                           bundle_.path());
    // An empty expectation means that the timestamp must be refused, so the name must not carry
    // the year 1999.
    if (expected.empty()) {
      EXPECT_FALSE(offset.suggestedFilename().starts_with("QEL_DCP_Morve_Error_1999")) << timestamp;
    } else {
      EXPECT_EQ(offset.suggestedFilename(), expected) << timestamp;
    }
  }
  if (previous) ::setenv("TZ", previous, 1); else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace morve::app

// Pellory run as a program from inside an application bundle, driven through
// whole operations on standard input: its replies, exit statuses, the
// diagnostic file and the text report; and the record's text helpers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/canonical_json.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "report-writer/command_stream.h"
#include "report-writer/operation_record.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The same identifier in two spellings: the tests send the upper-case one in the command and
// expect the lower-case one in the diagnostic's name and its operation_id.
constexpr const char* kOperation = "0B8D3E1C-1111-4222-8333-444455556666";
constexpr const char* kOperationLower = "0b8d3e1c-1111-4222-8333-444455556666";

// Pellory driven one command at a time: each line is sent only after the
// reply to the one before was read, so a test can act between two commands.
class LineByLine {
 public:
  // The pipe ends are close-on-exec, and the two duplicates made for descriptors 0 and 1 are not.
  // The child thus holds no copy of the write end of its own input; with one, it would never see
  // that input end. For the same reason the parent closes the two ends it does not use.
  explicit LineByLine(const fs::path& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The argument array takes pointers to writable characters, so both texts are named strings
    // that live until the program has been started.
    std::string path = program.string(), mode = "--operation-record";
    char* argv[] = {path.data(), mode.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    replies_ = ::fdopen(out[0], "r");
    if (spawned != 0) throw std::runtime_error("cannot start " + path);
  }
  // A copy would close the same descriptors and wait for the same process a second time.
  LineByLine(const LineByLine&) = delete;
  LineByLine& operator=(const LineByLine&) = delete;
  // A test that leaves early on a failed assertion still ends the program and collects it here.
  ~LineByLine() { end(); }

  // Sends one command as one line, then blocks until a reply line comes. Commands and replies
  // therefore alternate strictly, and when this returns the program has dealt with the command. A
  // missing reply is recorded as a test failure and gives an empty value.
  Json exchange(const Json& command) {
    const std::string line = command.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char buffer[4096];
    if (std::fgets(buffer, sizeof buffer, replies_) == nullptr) {
      ADD_FAILURE() << "no reply to " << line;
      return {};
    }
    return Json::parse(buffer);
  }

  // Ends the input and waits for the program; its exit status, or -1.
  int end() {
    // After the first call pid_ is 0, so the destructor's call merely returns the status already
    // kept and touches neither the descriptors nor the process again.
    if (pid_ <= 0) return status_;
    ::close(input_);
    // The program's input was closed just before, and that end of input is what lets it finish.
    // Waiting first would leave both processes waiting for each other.
    std::fclose(replies_);
    int wstatus = 0;
    // A signal that interrupts the wait is no result, so the wait is begun again.
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    // A program killed by a signal has no exit status; it gives -1, which no expected status
    // equals.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  FILE* replies_ = nullptr;
  int status_ = -1;
};

// "HH:MM:SS" from one report time ("yyyy-MM-dd HH:mm:ss GMT...") to another.
std::string clockBetween(const std::string& start, const std::string& end) {
  // Parsing stops after the seconds, so the trailing " GMT..." is left unread. The negative
  // daylight-saving flag lets mktime work out whether summer time applied. From 10:00:00 to
  // 10:01:05 on one day the difference is 65 seconds, which the record's own formatter turns into
  // "00:01:05".
  const auto seconds = [](const std::string& text) {
    std::tm parts{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    EXPECT_NE(rest, nullptr) << text;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
  };
  return RoroMorvOperationRecord::elapsed(std::difftime(seconds(end), seconds(start)));
}

// A bundle with Pellory in Contents/Helpers, an English table whose texts
// are the keys in brackets, and its version facts.
class ReportWriterRun : public ::testing::Test {
 protected:
  // Runs before each test, so each starts with its own bundle, source folder and manifest. output_
  // is just named, not created: the program has to make it, and tests can check that a refused run
  // did not.
  void SetUp() override {
    bundle_ = folder_ / "Test.app";
    fs::create_directories(bundle_ / "Contents/Helpers");
    fs::create_directories(bundle_ / "Contents/Resources/en.lproj");
    testing::copyProgram(MORVE_TEST_PELLORY, bundle_ / "Contents/Helpers/Pellory");
    std::ofstream table(bundle_ / "Contents/Resources/en.lproj/AlphaLocalizable.strings");
    // These three texts are templates and keep their placeholders, so that the tests can see what
    // they are filled with; the keys listed below map to fixed texts.
    table << "/* test table */\n\"reportTitle\" = \"%@ report\";\n\"reportBytes\" = \"%llu bytes (%@)\";\n"
             "\"reportExternalVolume\" = \"Volume %@\";\n";
    for (const char* key : {"reportLocalStorage", "notObserved", "reportFailed", "reportSuccess", "reportStagePass",
                            "unknown", "reportTimingNote", "reportResult", "reportStart", "reportEnd",
                            "reportTotalTime", "reportDCPName", "reportSource", "reportMedia", "reportCapacity",
                            "reportDisk", "reportFilesystem", "reportFormatResult", "reportFormatTime",
                            "reportCopyResult", "reportCopyTime", "reportCopiedBytes", "reportVerifyResult",
                            "reportVerifyTime", "reportVerifiedBytes", "reportStartTime", "reportHostReturnTime",
                            "reportVersion", "reportBuild", "reportNote", "reportCancelledResult",
                            "reportFailedResult", "reportDriveHolds", "reportHoldsVerified", "reportHoldsUnverified",
                            "reportHoldsUnfinished", "reportHoldsErased", "reportHoldsMaybeErased",
                            "reportVolumeLabel", "reportExecutionPolicy", "reportStageFailed", "executionParallel",
                            "error_SOURCE_CHANGED"}) {
      // A report cell in brackets is thus known to have come through the string table, and one
      // without brackets to be data or a filled template. A key missing from this list would show
      // the lookup's fallback text instead.
      table << "\"" << key << "\" = \"[" << key << "]\";\n";
    }
    std::ofstream(bundle_ / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleShortVersionString</key><string>2.0.1</string>\n"
           "<key>CFBundleVersion</key><string>417</string>\n</dict></plist>\n";
    // The name has a space and parentheses on purpose. In a file name each becomes "_", and the
    // last one is trimmed from the end, which gives "My_DCP__2024".
    source_ = folder_ / "source" / "My DCP (2024)";
    fs::create_directories(source_);
    output_ = folder_ / "out";
    manifest_ = folder_ / "REFERENCE_MANIFEST.json";
    // The identifier is in lower case and the size equals the "bytes" that initialize() sends; the
    // refusal tests change one or the other.
    writeManifest(kOperationLower, 800);
  }

  // Replaces the manifest with one holding just the operation's identifier and the planned size,
  // so a test can make either disagree with the command.
  void writeManifest(const std::string& operation, std::int64_t bytes) {
    std::ofstream(manifest_, std::ios::trunc)
        << Json({{"operation_uuid", operation}, {"included", {{"total_payload_bytes", bytes}}}}).dump();
  }

  // A complete command that the program accepts. Tests change or erase one field of the returned
  // value, so that a refusal can be put down to that field.
  Json initialize() const {
    return {{"command", "initialize"},     {"operationId", kOperation},
            {"source", source_.string()},  {"output", output_.string()},
            {"manifest", manifest_.string()}, {"bytes", 800},
            {"targetName", "Stick"},       {"capacity", 2500000000ULL},
            {"bsd", "sdb"},                {"mediaRegistryID", 11},
            {"usbRegistryID", 12},         {"initialFilesystem", "vfat"},
            {"filesystem", "ext3"},        {"volumeLabel", "FEATURE_2024"},
            {"executionPolicy", "Parallel"}};
  }

  // Starts a new process for each call and gives it the whole script as its input. A test that has
  // to act between two commands uses LineByLine instead.
  testing::ProgramRun run(const std::vector<Json>& commands, const std::string& mode = "--operation-record") {
    std::string input;
    for (const auto& command : commands) input += command.dump() + "\n";
    return testing::runProgram((bundle_ / "Contents/Helpers/Pellory").string(), {mode}, input);
  }

  // Splits the output at its newlines and parses each line strictly. A line that is not valid JSON
  // fails the test and is left out, so the reply counts the callers compare fall short as well.
  std::vector<Json> replies(const std::string& out) {
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      const auto end = out.find('\n', start);
      const auto parsed = parseJsonStrict(out.substr(start, end - start));
      EXPECT_TRUE(parsed.has_value());
      if (parsed) lines.push_back(*parsed);
      start = end + 1;
    }
    return lines;
  }

  // Reads the file anew on each call, so a value taken before a further run can be compared with
  // one taken after it.
  Json diagnostic() const {
    return Json::parse(testing::fileText(output_ / "diagnostics" / (std::string("morv-") + kOperationLower + ".json")));
  }

  TemporaryFolder folder_{"pellory"};
  fs::path bundle_, source_, output_, manifest_;
};

// The reference run: each stage in order, then a success. Other tests leave out, repeat or spoil
// parts of this sequence.
TEST_F(ReportWriterRun, WholeSuccessfulOperationWritesDiagnosticAndReport) {
  const auto result = run({initialize(), Json{{"command", "format"}}, Json{{"command", "copy"}},
                           Json{{"command", "verify"}}, Json{{"command", "return"}},
                           Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto lines = replies(result.out);
  ASSERT_EQ(lines.size(), 6U);
  // The whole reply is compared, not just its status: while the diagnostic can be written, the
  // replies before the finish carry nothing else.
  for (std::size_t index = 0; index < 5; ++index) EXPECT_EQ(lines[index], Json({{"status", "PASS"}}));
  const std::string diagnosticPath = (output_ / "diagnostics" / (std::string("morv-") + kOperationLower + ".json")).string();
  EXPECT_EQ(lines[5]["diagnosticPath"], diagnosticPath);
  EXPECT_EQ(lines[5]["status"], "PASS");
  ASSERT_TRUE(lines[5].contains("reportPath"));
  // Compact, sorted, "/" escaped.
  EXPECT_NE(result.out.find("{\"diagnosticPath\":\"" + std::string("\\/")), std::string::npos);

  const Json document = diagnostic();
  EXPECT_EQ(document["schema"], "morve_single_media_diagnostic_v1");
  EXPECT_EQ(document["operation_id"], kOperationLower);
  EXPECT_EQ(document["final_result"], "SUCCESS");
  EXPECT_EQ(document["app_version"], "2.0.1");
  // No product manifest lies beside the test bundle, so the build is the one from its property
  // list.
  EXPECT_EQ(document["build"], "417");
  EXPECT_EQ(document["planned_payload_bytes"], 800);
  EXPECT_EQ(document["target_identity"], Json({{"model", "Stick"}, {"media_registry_id", 11}, {"usb_registry_id", 12}}));
  for (const char* key : {"format_result", "copy_result", "verify_result"}) EXPECT_EQ(document[key], "PASS") << key;
  EXPECT_TRUE(document.contains("host_return_completed_at"));
  EXPECT_EQ(document["report_saved"], true);
  // The plan is not what was copied: no byte progress, no byte counts.
  EXPECT_FALSE(document.contains("copy_bytes"));
  EXPECT_FALSE(document.contains("verify_bytes"));
  EXPECT_FALSE(document.contains("copy_throughput_bytes_per_second"));
  EXPECT_EQ(document["distribution_preparation"]["schema"], "morve_distribution_preparation_v1");
  // Readable and writable by the owner alone (0600), and its folder open to the owner alone
  // (0700).
  const auto diagnosticMode = fs::status(diagnosticPath).permissions();
  EXPECT_EQ(diagnosticMode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(output_ / "diagnostics").permissions(), fs::perms::owner_all);
  // No entry whose name begins with ".morv-" may remain after the run. Searching backwards from
  // position 0 can match at the very start only, so npos means that the name does not begin so.
  for (const auto& entry : fs::directory_iterator(output_ / "diagnostics")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".morv-", 0), std::string::npos);
  }

  const std::string reportPath = lines[5]["reportPath"];
  EXPECT_EQ(fs::path(reportPath).parent_path(), output_ / "reports");
  // The name begins with the operation's start time, which is not known here, so just the part
  // made from the source's name and the fixed ending are compared.
  EXPECT_TRUE(reportPath.ends_with("_My_DCP__2024_MORV_Report.txt")) << reportPath;
  const std::string report = testing::fileText(reportPath);
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < report.size()) {
    const auto end = report.find('\n', start);
    rows.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  // A title, an empty line and 26 table rows.
  ASSERT_EQ(rows.size(), 28U);
  EXPECT_EQ(rows[0], "MORV report");
  EXPECT_EQ(rows[1], "");
  // Holds the cells whose values are fixed by the command, the bundle or the stages sent; the
  // cells with times are checked further down. The capacity is counted in decimal units:
  // 2500000000 divided by 1000000000 is 2.50 GB.
  const std::map<std::string, std::string> expected = {
      {"[reportResult]", "[reportSuccess]"},
      {"[reportDriveHolds]", "[reportHoldsVerified]"},
      {"[reportDCPName]", "My DCP (2024)"},
      {"[reportSource]", "[reportLocalStorage]"},
      {"[reportMedia]", "Stick"},
      {"[reportCapacity]", "2500000000 bytes (2.50 GB)"},
      {"[reportDisk]", "sdb"},
      {"[reportFilesystem]", "ext3"},
      {"[reportVolumeLabel]", "FEATURE_2024"},
      {"[reportExecutionPolicy]", "[executionParallel]"},
      {"[reportFormatResult]", "[reportStagePass]"},
      {"[reportCopyResult]", "[reportStagePass]"},
      {"[reportVerifyResult]", "[reportStagePass]"},
      {"[reportCopiedBytes]", "[notObserved]"},
      {"[reportVerifiedBytes]", "[notObserved]"},
      {"[reportVersion]", "2.0.1"},
      {"[reportBuild]", "417"},
      {"[reportNote]", "[reportTimingNote]"},
  };
  std::map<std::string, std::string> cells;
  // Starts after the title and the empty line. Each row must have exactly one tab, a label before
  // it and a value after it; a second tab would mean that a value had split its row.
  for (std::size_t index = 2; index < rows.size(); ++index) {
    const auto tab = rows[index].find('\t');
    ASSERT_NE(tab, std::string::npos) << rows[index];
    EXPECT_EQ(rows[index].find('\t', tab + 1), std::string::npos);
    cells[rows[index].substr(0, tab)] = rows[index].substr(tab + 1);
  }
  // The 26 rows gave 26 different labels, so no row overwrote another in the map.
  EXPECT_EQ(cells.size(), 26U);
  for (const auto& [label, value] : expected) EXPECT_EQ(cells[label], value) << label;
  // The time before the format and the drive's return are timed too, so
  // that the stages account for the whole.
  for (const char* time : {"[reportFormatTime]", "[reportStartTime]", "[reportHostReturnTime]"}) {
    // Eight characters fit "HH:MM:SS", while the text for a time that was not seen,
    // "[notObserved]", has thirteen.
    EXPECT_EQ(cells[time].size(), 8U) << time << ": " << cells[time];
  }
  EXPECT_TRUE(document.contains("start_seconds"));
  EXPECT_TRUE(document.contains("host_return_seconds"));
  EXPECT_EQ(document["volume_label"], "FEATURE_2024");
  EXPECT_EQ(document["execution_policy"], "Parallel");
  // The total is the end less the start, as the two are printed.
  EXPECT_EQ(cells["[reportTotalTime]"], clockBetween(cells["[reportStart]"], cells["[reportEnd]"]));
}

TEST_F(ReportWriterRun, ExitStatusesOfRefusedLines) {
  // The text around the padding is 27 characters before it and 2 after it, hence the 29 taken off:
  // the whole line is exactly 65536 characters, and a line of that length is still answered.
  const std::string longLine = "{\"command\":\"format\",\"pad\":\"" + std::string(65536 - 29, 'x') + "\"}";
  ASSERT_EQ(longLine.size(), 65536U);
  // Each case gives the arguments, the input, the exit status and the number of replies. The cases
  // show 64 for wrong arguments, 65 for a line that is no proper command, 66 for a refused
  // initialize, 67 for a finish with no operation begun and 68 for an unknown command. A last line
  // without a newline is still answered, a carriage return before the newline is accepted, and
  // replies given before a refused line stay given.
  const struct {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::size_t replies;
  } cases[] = {
      {{}, "", 64, 0},
      {{"--operation-record", "x"}, "", 64, 0},
      {{"--other"}, "", 64, 0},
      {{"--operation-record"}, "", 0, 0},
      {{"--operation-record"}, longLine + "\n", 0, 1},
      {{"--operation-record"}, longLine.substr(0, 20) + "x" + longLine.substr(20) + "\n", 65, 0},
      {{"--operation-record"}, "\n", 65, 0},
      {{"--operation-record"}, "[1]\n", 65, 0},
      {{"--operation-record"}, "{\"command\":5}\n", 65, 0},
      {{"--operation-record"}, "{\"command\":\"format\"}\nnot json\n", 65, 1},
      {{"--operation-record"}, "{\"command\":\"format\"}", 0, 1},
      {{"--operation-record"}, "{\"command\":\"format\"}\r\n{\"command\":\"cancel\"}\n", 0, 2},
      {{"--operation-record"}, "{\"command\":\"initialize\"}\n", 66, 0},
      {{"--operation-record"}, "{\"command\":\"finish\",\"outcome\":\"success\",\"output\":\"/x\"}\n", 67, 0},
      {{"--operation-record"}, "{\"command\":\"Format\"}\n", 68, 0},
  };
  for (const auto& entry : cases) {
    const auto result =
        testing::runProgram((bundle_ / "Contents/Helpers/Pellory").string(), entry.arguments, entry.input);
    // The message shows the first 60 characters, since one input is longer than 65000.
    EXPECT_EQ(result.status, entry.status) << entry.input.substr(0, 60);
    EXPECT_EQ(replies(result.out).size(), entry.replies) << entry.input.substr(0, 60);
    EXPECT_EQ(result.err, "");
  }
  // No case got an initialize accepted, so none may have left the output folder behind.
  EXPECT_FALSE(fs::exists(output_));
}

// A read that fails is no end of input: the commands after it were never
// seen, so the run must not end as if the caller had stopped. A folder's
// descriptor fails every read.
TEST(ReportWriterInput, AnUnreadableInputIsRefusedNotTakenForItsEnd) {
  const TemporaryFolder folder("pellory-input");
  // Opening a folder for reading works, but reading from the descriptor fails, which gives a
  // dependable read error without any faulty device.
  const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  int replies[2];
  ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
  EXPECT_EQ(runReportWriter({"--operation-record"}, directory, replies[1]), kReportWriterUnreadableInput);
  // The two statuses have to differ, or the caller could not tell a broken input from one that was
  // closed.
  EXPECT_NE(kReportWriterUnreadableInput, kReportWriterInputEnded);
  ::close(replies[1]);
  // The write end is closed by now, so the read returns 0 if nothing was written and 1 if there
  // was a reply byte. Were it still open, an empty pipe would make the read wait for ever.
  char byte = 0;
  EXPECT_EQ(::read(replies[0], &byte, 1), 0) << "no reply";
  ::close(replies[0]);

  // An ended input still ends the run as before.
  int input[2];
  // Closing the write end before anything is written makes the first read report the end of input.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(input[1]);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(runReportWriter({"--operation-record"}, input[0], sink), kReportWriterInputEnded);
  ::close(input[0]);
  ::close(sink);
  ::close(directory);
}

TEST_F(ReportWriterRun, InitializeRefusesBadSourcesManifestsAndTargets) {
  // The link leads to the good source folder, so it can be refused for being a link and not for
  // what it points to.
  fs::create_directory_symlink(source_, folder_ / "link");
  std::ofstream(folder_ / "file") << "x";
  const std::vector<std::function<void(Json&)>> edits = {
      [](Json& c) { c["operationId"] = "not-a-uuid"; },
      [](Json& c) { c.erase("manifest"); },
      [](Json& c) { c["source"] = "relative/dcp"; },
      [](Json& c) { c["source"] = "/dev"; },
      [](Json& c) { c["source"] = "/dev/sdb"; },
      [&](Json& c) { c["source"] = (folder_ / "link").string(); },
      [&](Json& c) { c["source"] = (folder_ / "file").string(); },
      [](Json& c) { c["bytes"] = 801; },
      [](Json& c) { c["bytes"] = "800"; },
      [](Json& c) { c.erase("bsd"); },
      [](Json& c) { c["capacity"] = -1; },
  };
  // Each round spoils one field of a fresh good command, and the index names the edit that was not
  // refused.
  for (std::size_t index = 0; index < edits.size(); ++index) {
    Json command = initialize();
    edits[index](command);
    EXPECT_EQ(run({command}).status, 66) << index;
  }
  // The manifest's identifier must be in lower case, although the command may give its own in
  // upper case.
  writeManifest("0B8D3E1C-1111-4222-8333-444455556666", 800);
  EXPECT_EQ(run({initialize()}).status, 66);
  // With the good manifest back, the first initialize is accepted and the second one in the same
  // run is what gets refused.
  writeManifest(kOperationLower, 800);
  EXPECT_EQ(run({initialize(), initialize()}).status, 66);
}

// A source only the source reader read is named by its stick: nothing of it
// is opened, and it is described as that external volume.
TEST_F(ReportWriterRun, ASourceOnAStickIsNamedByTheStickAndItsManifestStillChecked) {
  // The device name that is refused as a plain source is accepted when sourceStick names the same
  // stick. The edits below break that agreement, the stick's name or the manifest's size, one at a
  // time.
  Json stick = initialize();
  stick["source"] = "/dev/sdd";
  stick["sourceStick"] = "sdd";
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> edits = {
      {"another stick's device", [](Json& c) { c["source"] = "/dev/sde"; }},
      {"a stick name that climbs", [](Json& c) { c["sourceStick"] = "../sdd"; }},
      {"a stick name that is no text", [](Json& c) { c["sourceStick"] = 3; }},
      {"a manifest of another size", [](Json& c) { c["bytes"] = 801; }},
  };
  for (const auto& [what, edit] : edits) {
    Json command = stick;
    edit(command);
    EXPECT_EQ(run({command}).status, 66) << what;
  }

  // Refused before any file was made: the stick's run then passes.
  const auto result = run({stick, Json{{"command", "format"}}, Json{{"command", "copy"}}, Json{{"command", "verify"}},
                           Json{{"command", "return"}},
                           Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(diagnostic()["final_result"], "SUCCESS");
}

TEST_F(ReportWriterRun, AStaleDiagnosticFromAnEarlierRunIsRefusedAtInitialize) {
  // The input ends after initialize, which is no error, and the diagnostic of the unfinished
  // operation stays on disk. Its name comes from the operation's identifier, so the next run with
  // the same identifier meets it.
  ASSERT_EQ(run({initialize()}).status, 0);
  const std::string before = diagnostic().dump();
  const auto again = run({initialize(), Json{{"command", "format"}}});
  EXPECT_EQ(again.status, 66);
  // The refused run must give no reply, stop before its format command and leave the older file as
  // it was.
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(diagnostic().dump(), before);
}

// A cancel or a failure keeps a text report too: its result, and what the
// drive holds after the last stage seen (a copy the read-back had begun on is
// complete but unverified; one cut short is unfinished; a format leaves no
// DCP). A second finish answers as the first.
TEST_F(ReportWriterRun, CancelledAndFailedFinishesReportWhatTheDriveHolds) {
  const Json format{{"command", "format"}}, copy{{"command", "copy"}}, verify{{"command", "verify"}},
      cancel{{"command", "cancel"}}, back{{"command", "return"}};
  struct Case {
    std::vector<Json> stages;
    std::string outcome;
    std::string result;
    std::string holds;
  };
  // Beginning a stage completes the one before it. With format, copy and then cancel, the format
  // is complete and the copy is not, so the drive holds an unfinished copy; once verify has begun,
  // the copy counts as complete but unverified. A cancel before any stage gives the cautious
  // answer that the drive may have been erased.
  const std::vector<Case> cases = {
      {{format, copy, verify, cancel, back}, "cancelled", "[reportCancelledResult]", "[reportHoldsUnverified]"},
      {{format, copy, cancel, back}, "cancelled", "[reportCancelledResult]", "[reportHoldsUnfinished]"},
      {{format, cancel, back}, "cancelled", "[reportCancelledResult]", "[reportHoldsErased]"},
      {{cancel, back}, "cancelled", "[reportCancelledResult]", "[reportHoldsMaybeErased]"},
      {{format, copy}, "failed", "[reportFailedResult]", "[reportHoldsUnfinished]"},
      // A read-back that failed proves nothing.
      {{format, copy, verify, back}, "failed", "[reportFailedResult]", "[reportHoldsUnverified]"},
      // Any other word is a failure.
      {{format}, "SUCCESS", "[reportFailedResult]", "[reportHoldsErased]"},
  };
  for (const Case& one : cases) {
    // Each case uses the same operation identifier, and initialize refuses a diagnostic that
    // already exists, so the earlier output has to go first.
    fs::remove_all(output_);
    std::vector<Json> commands{initialize()};
    commands.insert(commands.end(), one.stages.begin(), one.stages.end());
    const Json finish{{"command", "finish"}, {"outcome", one.outcome}, {"output", output_.string()}};
    commands.push_back(finish);
    // The finish is sent twice on purpose. The last two replies must be equal, which shows that
    // the second one neither changed the outcome nor took a new report name.
    commands.push_back(finish);
    const auto result = run(commands);
    ASSERT_EQ(result.status, 0) << one.holds;
    const auto lines = replies(result.out);
    ASSERT_EQ(lines.size(), commands.size()) << one.holds;
    const Json& first = lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), first);
    EXPECT_TRUE(first.contains("diagnosticPath"));
    ASSERT_TRUE(first.contains("reportPath")) << one.holds;
    const std::string report = testing::fileText(first["reportPath"].get<std::string>());
    // The label, the tab, the value and the newline are searched together, so that a value found
    // in another row or as part of a longer cell does not count.
    EXPECT_NE(report.find("[reportResult]\t" + one.result + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("[reportDriveHolds]\t" + one.holds + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("[reportSuccess]"), std::string::npos) << report;
    const Json document = diagnostic();
    EXPECT_EQ(document["final_result"], one.outcome == "cancelled" ? "CANCELLED" : "FAILED");
    // The diagnostic holds the bare key and the report its bracketed text; adding the brackets
    // shows that both say the same about the drive.
    EXPECT_EQ("[" + document["drive_holds"].get<std::string>() + "]", one.holds);
    EXPECT_EQ(document["report_saved"], true);
  }

  fs::remove_all(output_);
  ASSERT_EQ(run({initialize(), format, copy, verify, cancel, back,
                 Json{{"command", "finish"}, {"outcome", "cancelled"}, {"output", output_.string()}}})
                .status,
            0);
  Json document = diagnostic();
  // The cancel came during the read-back, so the record has a time for the interruption and
  // neither a completion nor a result for that stage. The drive's return after it is still
  // recorded.
  EXPECT_TRUE(document.contains("verify_interrupted_at"));
  EXPECT_FALSE(document.contains("verify_completed_at"));
  EXPECT_FALSE(document.contains("verify_result"));
  EXPECT_TRUE(document.contains("host_return_completed_at"));

  fs::remove_all(output_);
  // The outcome is compared exactly: "success" in capitals is not the success word, so the run is
  // recorded as a failure with the general error class.
  ASSERT_EQ(run({initialize(), format, Json{{"command", "finish"}, {"outcome", "SUCCESS"}, {"output", output_.string()}}})
                .status,
            0);
  document = diagnostic();
  EXPECT_EQ(document["safe_error_class"], "operation_failure");
  EXPECT_EQ(document["safe_error_summary"], "Canonical MORV success was not reached");
  // The format under way when the run failed failed with it.
  EXPECT_EQ(document["format_result"], "FAIL");
}

// A failed run's record keeps what each stage did: a stage completed
// passed, the one under way failed, one never begun has no result, and a
// read-back that passed passed whatever failed after it. The true cause,
// when the caller names one, is the record's error class and the report's
// words; a cause that is no code is refused.
TEST_F(ReportWriterRun, AFailuresStagesKeepWhatEachDidAndItsCause) {
  const Json format{{"command", "format"}}, copy{{"command", "copy"}}, verify{{"command", "verify"}},
      back{{"command", "return"}};
  struct Case {
    std::string name;
    std::vector<Json> stages;
    Json finish;
    std::map<std::string, std::string> results;  // "" where the record holds none
    std::string errorClass;
    std::string holds;
  };
  const Json failed{{"command", "finish"}, {"outcome", "failed"}};
  // The read-back passed, but the source had changed. The report then explains the drive by the
  // named cause instead of saying that it holds a verified copy.
  Json verifiedDrift = failed;
  verifiedDrift["verified"] = true;
  verifiedDrift["cause"] = "SOURCE_DRIFT";
  Json verified = failed;
  verified["verified"] = true;
  // The stages are the same in the first three cases. What turns the read-back's result from
  // "FAIL" into "PASS" is the finish command's "verified", so a caller that leaves it out has the
  // read-back recorded as failed.
  const std::vector<Case> cases = {
      {"the source changed after its read-back passed", {format, copy, verify, back}, verifiedDrift,
       {{"format_result", "PASS"}, {"copy_result", "PASS"}, {"verify_result", "PASS"}}, "SOURCE_DRIFT",
       "[error_SOURCE_CHANGED]"},
      {"a failure after the read-back passed", {format, copy, verify, back}, verified,
       {{"format_result", "PASS"}, {"copy_result", "PASS"}, {"verify_result", "PASS"}}, "operation_failure",
       "[reportHoldsVerified]"},
      {"a read-back that failed", {format, copy, verify, back}, failed,
       {{"format_result", "PASS"}, {"copy_result", "PASS"}, {"verify_result", "FAIL"}}, "operation_failure",
       "[reportHoldsUnverified]"},
      {"a copy that failed", {format, copy}, failed,
       {{"format_result", "PASS"}, {"copy_result", "FAIL"}, {"verify_result", ""}}, "operation_failure",
       "[reportHoldsUnfinished]"},
  };
  // Takes a copy of each case, because the output folder is added to its finish command.
  for (Case one : cases) {
    SCOPED_TRACE(one.name);
    fs::remove_all(output_);
    one.finish["output"] = output_.string();
    std::vector<Json> commands{initialize()};
    commands.insert(commands.end(), one.stages.begin(), one.stages.end());
    commands.push_back(one.finish);
    const auto result = run(commands);
    ASSERT_EQ(result.status, 0) << result.err;
    const Json document = diagnostic();
    EXPECT_EQ(document["final_result"], "FAILED");
    EXPECT_EQ(document["safe_error_class"], one.errorClass);
    const std::map<std::string, std::string> stageKeys = {
        {"format_result", "[reportFormatResult]"}, {"copy_result", "[reportCopyResult]"},
        {"verify_result", "[reportVerifyResult]"}};
    const auto lines = replies(result.out);
    ASSERT_TRUE(lines.back().contains("reportPath"));
    const std::string report = testing::fileText(lines.back()["reportPath"].get<std::string>());
    for (const auto& [key, expected] : one.results) {
      // The default stands in for a missing key, so an expected empty text passes when the record
      // has no result for that stage.
      EXPECT_EQ(document.value(key, ""), expected) << key;
      // A stage with no result in the diagnostic has to read "[notObserved]" in the report and not
      // as a failure.
      const std::string shown = expected == "PASS"   ? "[reportStagePass]"
                                : expected == "FAIL" ? "[reportStageFailed]"
                                                     : "[notObserved]";
      EXPECT_NE(report.find(stageKeys.at(key) + "\t" + shown + "\n"), std::string::npos) << key << "\n" << report;
    }
    EXPECT_NE(report.find("[reportDriveHolds]\t" + one.holds + "\n"), std::string::npos) << report;
  }
  // One cause has a space and small letters, one is a number and one is empty. Each makes the
  // finish line itself invalid, hence 65 and not an ordinary failed outcome.
  for (const Json& cause : {Json("source changed"), Json(7), Json("")}) {
    fs::remove_all(output_);
    Json finish = failed;
    finish["cause"] = cause;
    EXPECT_EQ(run({initialize(), format, finish}).status, 65) << cause.dump();
  }
  fs::remove_all(output_);
  Json finish = failed;
  // The flag has to be a JSON boolean; a text is refused and not taken for true.
  finish["verified"] = "yes";
  EXPECT_EQ(run({initialize(), format, finish}).status, 65);
}

// A cancelled run's text report says which stage the cancel cut short (the
// stages before it passed, those after it never began) and how many bytes
// its copy had put on the drive.
TEST_F(ReportWriterRun, ACancelledRunsReportNamesTheStageItCutShortAndTheBytesCopied) {
  const Json format{{"command", "format"}}, copy{{"command", "copy"}}, verify{{"command", "verify"}},
      cancel{{"command", "cancel"}}, back{{"command", "return"}};
  // The count is far above the 800 bytes the manifest plans, and it is still recorded as sent:
  // progress is what the caller saw and is not held to the plan.
  const Json copied{{"command", "progress"}, {"stage", "copy"}, {"completedBytes", 1627389952}, {"totalBytes", 1694498816}};
  struct Case {
    std::string name;
    std::vector<Json> stages;
    std::map<std::string, std::string> shown;
  };
  // Take the cancel inside the copy: the format reads as passed because the copy began after it,
  // the copy as cancelled, and the read-back as not observed. The copied bytes are those of the
  // last progress line, 1627389952, not the total of 1694498816.
  const std::vector<Case> cases = {
      {"inside the copy",
       {format, copy, copied, cancel, back},
       {{"[reportFormatResult]", "[reportStagePass]"},
        {"[reportCopyResult]", "[reportCancelledResult]"},
        {"[reportCopiedBytes]", "1627389952"},
        {"[reportVerifyResult]", "[notObserved]"}}},
      {"inside the read-back",
       {format, copy, verify, cancel, back},
       {{"[reportFormatResult]", "[reportStagePass]"},
        {"[reportCopyResult]", "[reportStagePass]"},
        {"[reportVerifyResult]", "[reportCancelledResult]"}}},
      {"inside the format",
       {format, cancel, back},
       {{"[reportFormatResult]", "[reportCancelledResult]"},
        {"[reportCopyResult]", "[notObserved]"},
        {"[reportCopiedBytes]", "[notObserved]"}}},
      {"before the writer began", {cancel, back}, {{"[reportFormatResult]", "[notObserved]"}}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    fs::remove_all(output_);
    std::vector<Json> commands{initialize()};
    commands.insert(commands.end(), one.stages.begin(), one.stages.end());
    // The cancel command marks the stage under way; the finish then settles the outcome and writes
    // the report.
    commands.push_back(Json{{"command", "finish"}, {"outcome", "cancelled"}, {"output", output_.string()}});
    const auto result = run(commands);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = replies(result.out);
    ASSERT_TRUE(lines.back().contains("reportPath"));
    const std::string report = testing::fileText(lines.back()["reportPath"].get<std::string>());
    for (const auto& [row, value] : one.shown) {
      EXPECT_NE(report.find(row + "\t" + value + "\n"), std::string::npos) << row << "\n" << report;
    }
  }
}

// The build a report names is the installed product's release identifier,
// from the product manifest beside the application bundle; without one, the
// bundle's own build number.
TEST_F(ReportWriterRun, TheBuildIsTheInstalledManifestsReleaseIdentifier) {
  // Lies in the folder that also holds Test.app, since the program looks for the manifest beside
  // its own bundle.
  const fs::path manifest = folder_ / "Uninstall QEL DCP Morve.app/Contents/Resources/ProductComponents.json";
  fs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << Json({{"schema", 1}, {"build", "2026110902r1"}, {"architecture", "x86_64"}}).dump();
  // This finish names no output folder and is accepted; the report still gets written.
  const auto result = run({initialize(), Json{{"command", "finish"}, {"outcome", "cancelled"}}});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(diagnostic()["build"], "2026110902r1");
  const auto lines = replies(result.out);
  ASSERT_EQ(lines.size(), 2U);
  const std::string report = testing::fileText(lines[1]["reportPath"].get<std::string>());
  EXPECT_NE(report.find("[reportBuild]\t2026110902r1\n"), std::string::npos) << report;

  // A manifest that names no build leaves the bundle's.
  fs::remove_all(output_);
  std::ofstream(manifest, std::ios::trunc) << Json({{"schema", 1}}).dump();
  // The build is already in the diagnostic once initialize has been answered, so no finish is
  // needed to check it.
  run({initialize()});
  EXPECT_EQ(diagnostic()["build"], "417");
}

// A label or order the caller names must be one the product writes.
TEST_F(ReportWriterRun, InitializeRefusesABadLabelOrOrder) {
  // An empty label, one that is no text and one of 65 characters are refused, and the order has to
  // match in its capitals too: "serial" fails where "Serial" is the recorded word.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"volumeLabel", ""},
                                                                           {"volumeLabel", 7},
                                                                           {"volumeLabel", std::string(65, 'L')},
                                                                           {"executionPolicy", "serial"},
                                                                           {"executionPolicy", "Both"}}) {
    Json command = initialize();
    command[key] = value;
    EXPECT_EQ(run({command}).status, 66) << key << " " << value.dump();
  }
}

// Beginning the copy completed the format, but nothing came after the copy to complete it. The
// success outcome does not fill the gap, so copy_result is absent and not "PASS".
TEST_F(ReportWriterRun, SuccessRecordsOnlyTheStagesItSaw) {
  const auto result = run({initialize(), Json{{"command", "format"}}, Json{{"command", "copy"}},
                           Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}}});
  ASSERT_EQ(result.status, 0);
  const Json document = diagnostic();
  EXPECT_EQ(document["final_result"], "SUCCESS");
  EXPECT_EQ(document["format_result"], "PASS");
  EXPECT_FALSE(document.contains("copy_result"));
  EXPECT_FALSE(document.contains("verify_result"));
  EXPECT_FALSE(document.contains("host_return_completed_at"));
}

// The bytes the caller saw copied and read back reach the report's rows and
// the diagnostic; a progress line that names no stage or count is refused.
TEST_F(ReportWriterRun, ObservedBytesReachTheReport) {
  // The two counts are sent after the return command and still taken. The read-back stops at 600
  // of 800, so a program that recorded the total in place of the completed bytes would fail here.
  const Json copied{{"command", "progress"}, {"stage", "copy"}, {"completedBytes", 800}, {"totalBytes", 800}};
  const Json verified{{"command", "progress"}, {"stage", "verify"}, {"completedBytes", 600}, {"totalBytes", 800}};
  const auto result = run({initialize(), Json{{"command", "format"}}, Json{{"command", "copy"}},
                           Json{{"command", "verify"}}, Json{{"command", "return"}}, copied, verified,
                           Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}}});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = replies(result.out);
  ASSERT_EQ(lines.size(), 8U);
  const Json document = diagnostic();
  EXPECT_EQ(document["copy_bytes"], 800);
  EXPECT_EQ(document["verify_bytes"], 600);
  const std::string report = testing::fileText(lines[7]["reportPath"].get<std::string>());
  // The newline in front makes the match begin at a row's start, and the one behind it rules out a
  // longer number such as 8000.
  EXPECT_NE(report.find("\n[reportCopiedBytes]\t800\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n[reportVerifiedBytes]\t600\n"), std::string::npos) << report;

  // The three lines name a stage that has no byte count, leave out the completed bytes, and give a
  // negative count. They are sent with no operation begun and still give 65, so the line is
  // checked before the state.
  for (const Json& bad : {Json{{"command", "progress"}, {"stage", "format"}, {"completedBytes", 1}, {"totalBytes", 1}},
                          Json{{"command", "progress"}, {"stage", "copy"}, {"totalBytes", 1}},
                          Json{{"command", "progress"}, {"stage", "copy"}, {"completedBytes", -1}, {"totalBytes", 1}}}) {
    EXPECT_EQ(run({bad}).status, 65) << bad.dump();
  }
}

// A diagnostic that can no longer be written is never answered "PASS", and
// the finish then names no diagnostic: its diagnostic folder is taken away
// between two commands.
TEST_F(ReportWriterRun, ALostDiagnosticFolderIsAnsweredFail) {
  LineByLine pellory(bundle_ / "Contents/Helpers/Pellory");
  EXPECT_EQ(pellory.exchange(initialize())["status"], "PASS");
  fs::remove_all(output_ / "diagnostics");
  // A plain file now has the folder's name. The program can neither open anything below it nor
  // make the folder again, and the system answers ENOTDIR, which the reply has to pass on.
  std::ofstream(output_ / "diagnostics") << "a file where the folder was";
  const Json format = pellory.exchange(Json{{"command", "format"}});
  EXPECT_EQ(format["status"], "FAIL");
  // The reply says why: the step, the file and the errno the disk gave.
  const std::string failure = format.value("diagnosticFailure", "");
  EXPECT_NE(failure.find("diagnostics"), std::string::npos) << format;
  EXPECT_NE(failure.find("ENOTDIR ("), std::string::npos) << format;
  // The diagnostic still cannot be written when the operation is closed, so this reply fails as
  // well and must not name a file that does not hold the outcome.
  const Json finish =
      pellory.exchange(Json{{"command", "finish"}, {"outcome", "failed"}, {"output", output_.string()}});
  EXPECT_EQ(finish["status"], "FAIL");
  EXPECT_FALSE(finish.contains("diagnosticPath"));
  // The lost diagnostic is told in the replies; the exit status stays 0 because each line was
  // understood and answered.
  EXPECT_EQ(pellory.end(), 0);
}

TEST_F(ReportWriterRun, UnwritableOutputIsRefusedAtInitialize) {
  // No folder can be made below a plain file, so the diagnostic cannot be created, and the
  // operation is refused before any stage begins.
  std::ofstream(folder_ / "blocked") << "a file where the output folder should be";
  Json command = initialize();
  command["output"] = (folder_ / "blocked").string();
  EXPECT_EQ(run({command}).status, 66);
}

TEST_F(ReportWriterRun, FixtureModeChecksTheStandardizedSourcePrefix) {
  // In this mode initialize is accepted with a manifest path that does not exist and without the
  // target's disk fields, so the source's prefix is what decides between 0 and 66.
  const auto fixture = [&](const std::string& source) {
    Json command = initialize();
    command["source"] = source;
    command["manifest"] = (folder_ / "none.json").string();
    for (const char* key : {"bsd", "mediaRegistryID", "usbRegistryID", "initialFilesystem"}) command.erase(key);
    return run({command}, "--owned-file-fixture").status;
  };
  EXPECT_EQ(fixture("/tmp/morve-h4-serial-"), 0);
  // The fixture runs share one operation identifier, so the diagnostic of the run before would
  // have the next one refused for the wrong reason.
  fs::remove_all(output_);
  EXPECT_EQ(fixture("/tmp/morve-h4-serial-abc/DCP"), 0);
  const Json document = diagnostic();
  // Fixed words fill the fields whose values the command left out.
  EXPECT_EQ(document["target_bsd_locator"], "owned-file");
  EXPECT_EQ(document["current_filesystem"], "owned-file fixture");
  fs::remove_all(output_);
  // The path begins with the accepted prefix as written, but its two steps up lead from the
  // fixture folder to /tmp and then to the root, which makes it "/etc". The prefix has to be
  // checked after the path is put in standard form.
  EXPECT_EQ(fixture("/tmp/morve-h4-serial-abc/../../etc"), 66);
  EXPECT_EQ(fixture("/tmp/other"), 66);
}

// The name the report takes is known once the operation has started: it is
// taken, as a link, between initialize and finish.
TEST_F(ReportWriterRun, ATakenReportNameGetsTheNextNumber) {
  LineByLine pellory(bundle_ / "Contents/Helpers/Pellory");
  ASSERT_EQ(pellory.exchange(initialize())["status"], "PASS");
  const std::string started = diagnostic()["operation_started_at"].get<std::string>();
  // The diagnostic gives the start in universal time, while the report's name uses local time. The
  // text is therefore read with timegm and written again through localtime_r to get the very stamp
  // the program will use.
  std::tm utc {};
  ASSERT_NE(::strptime(started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc), nullptr) << started;
  const std::time_t start = ::timegm(&utc);
  std::tm local {};
  ::localtime_r(&start, &local);
  char stamp[32];
  ASSERT_GT(std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local), 0U);
  fs::create_directories(output_ / "reports");
  // The link points to a file that does not exist. A check that follows links would call the name
  // free, and opening it for writing would create the file outside the reports folder.
  fs::create_symlink(folder_ / "elsewhere", output_ / "reports" / (std::string(stamp) + "_My_DCP__2024_MORV_Report.txt"));
  const Json finish =
      pellory.exchange(Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}});
  // The number goes between the source's name and the fixed ending, and it starts at 2 because the
  // name without a number counts as the first.
  EXPECT_EQ(finish["reportPath"], (output_ / "reports" / (std::string(stamp) + "_My_DCP__2024_2_MORV_Report.txt")).string());
  // Nothing was written through the link.
  EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
  EXPECT_EQ(pellory.end(), 0);
}

// With the application's own tables: every label and fixed text of the
// report is the English table's, none the unavailability text.
TEST_F(ReportWriterRun, ReportsInEnglishFromTheApplicationTables) {
  // The bracketed test table has to go first, since the copy would otherwise meet files that
  // already exist.
  fs::remove_all(bundle_ / "Contents/Resources");
  fs::copy(MORVE_TEST_APP_RESOURCES, bundle_ / "Contents/Resources", fs::copy_options::recursive);
  // Makes sure that the application's tables really were copied, with another language besides
  // English, before the report is judged by them.
  ASSERT_TRUE(fs::exists(bundle_ / "Contents/Resources/zh-Hant.lproj/AlphaLocalizable.strings"));
  const auto result = run({initialize(), Json{{"command", "format"}}, Json{{"command", "copy"}},
                           Json{{"command", "verify"}}, Json{{"command", "return"}},
                           Json{{"command", "finish"}, {"outcome", "success"}, {"output", output_.string()}}});
  ASSERT_EQ(result.status, 0);
  const auto lines = replies(result.out);
  ASSERT_EQ(lines.size(), 6U);
  const std::string report = testing::fileText(lines[5]["reportPath"].get<std::string>());
  EXPECT_EQ(report.find("Translation unavailable"), std::string::npos) << report;
  EXPECT_EQ(report.find("__QEL_MISSING_LOCALIZATION__"), std::string::npos);
  // The keys of the report's labels begin with "report" in small letters, so one shown in place of
  // its text is found here. This also means that no English text in the report may contain that
  // word in small letters.
  EXPECT_EQ(report.find("report"), std::string::npos) << "a key instead of its text:\n" << report;
  EXPECT_NE(report.find("2500000000"), std::string::npos);
  EXPECT_NE(report.find("2.50 GB"), std::string::npos);
}

TEST(OperationRecordText, SafeNamesCellsAndClockTexts) {
  // The name is cut to 64 characters before it is trimmed: 63 letters, a space and "b" become 63
  // letters and "_", and then the 63 letters alone. A name made up of replaced characters is
  // trimmed to nothing and becomes "DCP", while leading and trailing hyphens stay.
  const std::pair<std::string, std::string> names[] = {
      {"My DCP (2024)", "My_DCP__2024"}, {"", "DCP"}, {"()!!", "DCP"},
      {std::string(80, 'a'), std::string(64, 'a')}, {std::string(63, 'a') + " b", std::string(63, 'a')},
      {"映画_予告", "映画_予告"}, {"-x-", "-x-"}};
  for (const auto& [name, safe] : names) EXPECT_EQ(RoroMorvOperationRecord::safeFilename(name), safe) << name;
  // Blanks are trimmed before the first character is looked at, so a formula behind three spaces
  // still gets its quote. Tabs and newlines turn into spaces, which keeps a value within its one
  // cell and row.
  const std::pair<std::string, std::string> cells[] = {
      {"-5", "'-5"}, {"   =SUM(A1)", "'=SUM(A1)"}, {"a\tb\nc", "a b c"}, {"@x", "'@x"}, {"+1", "'+1"},
      {"plain", "plain"}, {"", ""}};
  for (const auto& [value, cell] : cells) EXPECT_EQ(RoroMorvOperationRecord::tsv(value), cell) << value;
  // The seconds are rounded, not cut: 3599.5 becomes 3600, a full hour, and 0.4 becomes 0. Hours
  // may grow past two digits, and a negative time counts as zero.
  EXPECT_EQ(RoroMorvOperationRecord::elapsed(3599.5), "01:00:00");
  EXPECT_EQ(RoroMorvOperationRecord::elapsed(0.4), "00:00:00");
  EXPECT_EQ(RoroMorvOperationRecord::elapsed(360000), "100:00:00");
  EXPECT_EQ(RoroMorvOperationRecord::elapsed(-3), "00:00:00");
  // The offset depends on the computer's time zone, so just the shape is checked: 19 characters of
  // date and time, then " GMT", which makes 23 before any offset.
  const std::string local = RoroMorvOperationRecord::local(0);
  EXPECT_EQ(local.size() >= 23U, true) << local;
  EXPECT_EQ(local.substr(19, 4), " GMT") << local;
}

}  // namespace
}  // namespace morve

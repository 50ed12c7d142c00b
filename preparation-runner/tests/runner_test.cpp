#include "preparation-runner/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/protocol/workspace_frame.h"
#include "platform/testing/temporary_folder.h"
#include "platform/write_all.h"
#include "scripts/demo-program/dcp_generator.h"

namespace morve::runner {
namespace {

// The status stays -1 until the runner has returned, and the lines are kept without their
// newlines.
struct Exchange {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the runner over pipes with `input` as everything the application
// sends, and collects every line it answers.
Exchange exchange(const std::string& input, const std::vector<std::string>& arguments = {"/bundle", "/session"}) {
  ::signal(SIGPIPE, SIG_IGN);
  // In each pair, index 0 is the reading end and 1 the writing end: the runner reads requests[0]
  // and writes replies[1].
  int requests[2];
  int replies[2];
  EXPECT_EQ(::pipe(requests), 0);
  EXPECT_EQ(::pipe(replies), 0);
  // The application writes while the runner reads: an input past the pipe's
  // buffer would block a writer that went first.
  std::thread application([&] {
    // Closing the writing end afterwards gives the runner its end of input, which ends a session
    // that holds no "close" request.
    writeAll(requests[1], input);
    ::close(requests[1]);
  });
  Exchange result;
  // Blocks until the runner ends, and the replies are read only after that, so a test's replies
  // together have to fit into the pipe's buffer.
  result.status = runPreparationRunner(arguments, requests[0], replies[1]);
  ::close(requests[0]);
  // The reading end is closed before the join: if the runner stopped early, the writer may be
  // stuck on a full pipe, and the close makes its write fail. SIGPIPE is ignored so that this
  // failure does not kill the test process.
  application.join();
  ::close(replies[1]);
  std::string output;
  char buffer[4096];
  // Ends at a count of 0, which read gives only because the writing end was closed above; left
  // open, it would wait forever once the pipe was empty.
  for (ssize_t count; (count = ::read(replies[0], buffer, sizeof buffer)) > 0;) output.append(buffer, count);
  ::close(replies[0]);
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) result.lines.push_back(line);
  return result;
}

using Json = nlohmann::json;

TEST(PreparationRunner, StartsWithItsStartupLineAndClosesOnRequest) {
  // The status request after "close" must get no answer: two lines are the startup line and the
  // reply to "close".
  const Exchange run = exchange("{\"action\":\"close\",\"requestId\":\"A\",\"selectionGeneration\":4}\n"
                                "{\"action\":\"status\",\"requestId\":\"B\"}\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(Json::parse(run.lines[0]), (Json{{"accepted", true}, {"workspaceReady", true}}));
  EXPECT_EQ(Json::parse(run.lines[1]), (Json{{"accepted", true}, {"requestId", "A"}, {"selectionGeneration", 4}}));
}

TEST(PreparationRunner, RefusesEveryRequestItCannotServeWithTheErrorReply) {
  // The replies show what can be bound: the unknown action gets back its id and generation, the
  // array has neither to give, and the numeric action still gets its id.
  const Exchange run = exchange(
      "{\"action\":\"defragment\",\"requestId\":\"S\",\"selectionGeneration\":1}\n"
      "[\"no object\"]\n"
      "{\"action\":7,\"requestId\":\"N\"}\n");
  // Refusals do not count as a failure of the run.
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(Json::parse(run.lines[1]), (Json{{"accepted", false},
                                             {"diagnostic", "RUNNER_ACTION_UNAVAILABLE"},
                                             {"requestId", "S"},
                                             {"selectionGeneration", 1}}));
  EXPECT_EQ(Json::parse(run.lines[2]), (Json{{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}}));
  EXPECT_EQ(Json::parse(run.lines[3]),
            (Json{{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}, {"requestId", "N"}}));
}

// dump() without an indent writes no line breaks and escapes those inside texts, so a request
// always stays one line.
std::string line(const Json& request) { return request.dump() + "\n"; }

// Every line the runner cannot take as a request of its action gets the
// error reply bound to what the line held in its form, and the runner goes
// on reading; a start out of form says it began nothing.
TEST(PreparationRunner, RefusesARequestOutOfFormAndReadsTheNext) {
  // Replies are compared as whole objects, so a field too many fails as much as a missing one.
  // That is how the table shows that a numeric request id is left out and that preOperationClosed
  // comes with the start alone.
  const struct {
    const char* why;
    std::string line;
    Json reply;
  } cases[] = {
      {"a path that is no text", "{\"action\":\"folder\",\"path\":7,\"requestId\":\"F\",\"selectionGeneration\":2}",
       {{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}, {"requestId", "F"}, {"selectionGeneration", 2}}},
      {"a request id that is no text", "{\"action\":\"status\",\"requestId\":7,\"selectionGeneration\":2}",
       {{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}, {"selectionGeneration", 2}}},
      {"a start without its job", "{\"action\":\"start\",\"requestId\":\"S\"}",
       {{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}, {"preOperationClosed", true}, {"requestId", "S"}}},
      {"a target cancel whose key holds a number", "{\"action\":\"cancelTarget\",\"key\":{\"jobId\":1}}",
       {{"accepted", false}, {"diagnostic", "RUNNER_REQUEST_INVALID"}}},
      {"a stop recheck, which the runner cannot do", "{\"action\":\"recheckStop\",\"requestId\":\"R\"}",
       {{"accepted", false}, {"diagnostic", "RUNNER_ACTION_UNAVAILABLE"}, {"requestId", "R"}}},
  };
  std::string input;
  for (const auto& entry : cases) input += entry.line + "\n";
  // A well-formed request at the end proves that the runner still reads after five refusals.
  input += "{\"action\":\"status\",\"requestId\":\"LAST\"}\n";
  const Exchange run = exchange(input);
  EXPECT_EQ(run.status, 0);
  // The startup line, five refusals and the last status make seven.
  ASSERT_EQ(run.lines.size(), std::size(cases) + 2);
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_EQ(Json::parse(run.lines[index + 1]), cases[index].reply) << cases[index].why;
  }
  // The status request is understood but there is no operation to report on, so its diagnostic
  // differs from that of a request out of form.
  EXPECT_EQ(Json::parse(run.lines.back()),
            (Json{{"accepted", false}, {"diagnostic", "RUNNER_OPERATION_NONE"}, {"requestId", "LAST"}}));
}

Json folderRequest(const std::string& id, const std::string& path) {
  return {{"action", "folder"}, {"requestId", id}, {"selectionGeneration", 2}, {"path", path}};
}

// A source folder of the demonstration's DCP, a folder that holds no DCP,
// and a DCP with a stray file that is not part of its package.
class SourceChecks : public ::testing::Test {
 protected:
  // The stray file is written after the package has been generated, so the package does not list
  // it.
  void SetUp() override {
    demo::generateSmpteDcp(dcp_, "Feature", 4096, 2048);
    demo::generateSmpteDcp(stray_, "Trailer", 4096, 2048);
    std::ofstream(stray_ / "notes.txt") << "not part of the package";
    std::filesystem::create_directories(empty_);
  }

  // Has to stay the first member: the paths below are built from it, and members are initialised
  // in the order of their declaration.
  testing::TemporaryFolder folder_{"morve-runner-sources-"};
  std::filesystem::path dcp_ = folder_.path() / "Feature_FTR";
  std::filesystem::path stray_ = folder_.path() / "Trailer_TLR";
  std::filesystem::path empty_ = folder_.path() / "Holiday photos";
};

TEST_F(SourceChecks, EachFolderIsCheckedByTheDcpPolicyAndAddedOnce) {
  // F3 names the folder of F1 again with "/." added, so four requests leave three items.
  const Exchange run = exchange(line(folderRequest("F1", dcp_.string())) + line(folderRequest("F2", empty_.string())) +
                                line(folderRequest("F3", dcp_.string() + "/.")) +
                                line(folderRequest("F4", stray_.string())));
  ASSERT_EQ(run.lines.size(), 5u);
  const Json first = Json::parse(run.lines[1]);
  EXPECT_EQ(first["accepted"], true);
  EXPECT_EQ(first["requestId"], "F1");
  ASSERT_EQ(first["items"].size(), 1u);
  const Json& item = first["items"][0];
  EXPECT_EQ(item["name"], "Feature_FTR");
  EXPECT_EQ(item["provider"], "FolderSource");
  EXPECT_EQ(item["sourcePath"], dcp_.string());
  EXPECT_EQ(item["sourceClassification"]["state"], "READY");
  EXPECT_EQ(item["sourceClassification"]["excludedFiles"], Json::array());
  EXPECT_EQ(first["rows"], Json::array({{{"id", item["id"]}, {"name", "Feature_FTR"}}}));
  // Where it lies, as the start checks it again.
  const Json& location = item["sourceLocation"];
  EXPECT_EQ(location["state"], "READY") << location;
  struct stat status {};
  ASSERT_EQ(::stat(dcp_.c_str(), &status), 0);
  // The inode number ties the recorded location to the folder itself and not just to its path.
  EXPECT_EQ(location["selection"]["st_ino"], status.st_ino);
  EXPECT_EQ(location["selection"]["mount_point"].is_string(), true);
  EXPECT_EQ(location["digest"].get<std::string>().size(), 64u);

  const Json refused = Json::parse(run.lines[2]);
  // A reply lists the whole selection, not just what was added. A folder that fails the check
  // still becomes an item, and its refusal stands in the item's classification while the request
  // is accepted.
  ASSERT_EQ(refused["items"].size(), 2u);
  const Json& classification = refused["items"][1]["sourceClassification"];
  EXPECT_EQ(classification["state"], "REFUSED");
  ASSERT_EQ(classification["details"].size(), 1u);
  // Just the prefix is checked, which leaves the policy free in the exact reason it gives.
  EXPECT_TRUE(classification["details"][0]["reason"].get<std::string>().starts_with("DCP_")) << classification;

  // The same folder by another spelling is not selected twice.
  EXPECT_EQ(Json::parse(run.lines[3])["items"].size(), 2u);

  const Json stray = Json::parse(run.lines[4]);
  ASSERT_EQ(stray["items"].size(), 3u);
  EXPECT_EQ(stray["items"][2]["sourceClassification"]["state"], "READY");
  // A stray file does not refuse the package; it is named as excluded, relative to the folder.
  EXPECT_EQ(stray["items"][2]["sourceClassification"]["excludedFiles"], Json::array({"notes.txt"}));
}

TEST_F(SourceChecks, ExcludeRemovesOneItemAndUnusableRequestsAreRefused) {
  // A first run learns the item's id. The second is a new runner, so the exclusion works only
  // because the same folder gets the same id again.
  const Exchange added = exchange(line(folderRequest("F1", dcp_.string())));
  const std::string id = Json::parse(added.lines[1])["items"][0]["id"];
  const Json exclude = {{"action", "exclude"}, {"requestId", "X"}, {"selectionGeneration", 3}, {"sourceId", id}};
  const Json status = {{"action", "status"}, {"requestId", "S"}, {"selectionGeneration", 3}};
  // The exclusion is sent twice on purpose: the first empties the selection, the second finds
  // nothing to remove.
  const Exchange run = exchange(line(folderRequest("F1", dcp_.string())) + line(exclude) + line(exclude) +
                                line(folderRequest("R", "relative/folder")) +
                                line(folderRequest("M", (folder_.path() / "missing").string())) + line(status));
  ASSERT_EQ(run.lines.size(), 7u);
  const Json removed = Json::parse(run.lines[2]);
  EXPECT_EQ(removed["accepted"], true);
  EXPECT_EQ(removed["items"], Json::array());
  EXPECT_EQ(removed["rows"], Json::array());
  const std::vector<std::string> diagnostics = {"SOURCE_NOT_SELECTED", "SOURCE_PATH_INVALID",
                                                "SOURCE_FOLDER_UNAVAILABLE", "RUNNER_OPERATION_NONE"};
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    const Json reply = Json::parse(run.lines[3 + i]);
    EXPECT_EQ(reply["accepted"], false);
    EXPECT_EQ(reply["diagnostic"], diagnostics[i]);
  }
}

// The application's selection changed: Tarrow answers "prepare" with the
// sources it keeps, bound to the new generation.
TEST_F(SourceChecks, ASelectionChangeIsAnsweredWithTheSourcesKept) {
  // Generation 7 against the folder request's 2: the reply must carry the new number while its
  // items and rows stay as they were.
  const Json prepare = {{"action", "prepare"}, {"requestId", "P"}, {"selectionGeneration", 7}};
  const Exchange run = exchange(line(folderRequest("F1", dcp_.string())) + line(prepare));
  ASSERT_EQ(run.lines.size(), 3u);
  const Json added = Json::parse(run.lines[1]);
  const Json told = Json::parse(run.lines[2]);
  EXPECT_EQ(told["accepted"], true);
  EXPECT_EQ(told["requestId"], "P");
  EXPECT_EQ(told["selectionGeneration"], 7);
  EXPECT_EQ(told["items"], added["items"]);
  EXPECT_EQ(told["rows"], added["rows"]);
  EXPECT_EQ(told["sourcePhysicalSerials"], Json::array());
}

TEST(PreparationRunner, EndsOnAFramePastTheApplicationsLimit) {
  // No newline is sent, so the frame reaches the limit without ending, and the runner gives up
  // instead of refusing it and reading on.
  const Exchange run = exchange(std::string(WorkspaceFrame::kLargestRequestFrame, 'x'));
  EXPECT_EQ(run.status, kExitProtocol);
}

// Tarrow's --help and --version are its program's answer
// (program-help/tests); the runner itself takes either as a wrong command
// line.
TEST(PreparationRunner, TakesHelpBesideAFolderAsAWrongCommandLine) {
  // Two arguments, but the first is no absolute path; the next case fails by its count alone.
  EXPECT_EQ(exchange("", {"--help", "/session"}).status, kExitUsage);
  EXPECT_EQ(exchange("", {"--help"}).status, kExitUsage);
}

TEST(PreparationRunner, RefusesACommandLineWithoutTwoAbsoluteFolders) {
  // One folder too few, then a relative path in place of an absolute one.
  EXPECT_EQ(exchange("", {"/bundle"}).status, kExitUsage);
  EXPECT_EQ(exchange("", {"bundle", "/session"}).status, kExitUsage);
}

TEST(PreparationRunner, TakesTheTestsInspectionDeadlineOnlyInItsOwnForm) {
  // In turn: no number, a sign, an exponent, too large a number, another option's name and a plain
  // folder as the third argument.
  for (const char* setting : {"--inspection-deadline-seconds=", "--inspection-deadline-seconds=-1",
                              "--inspection-deadline-seconds=1e3", "--inspection-deadline-seconds=9999999",
                              "--inspection-deadline=5", "/third"}) {
    EXPECT_EQ(exchange("", {"/bundle", "/session", setting}).status, kExitUsage) << setting;
  }
  // Zero is within the range, and with empty input the run ends normally. The next case adds a
  // fourth argument, which is refused although the third is valid.
  EXPECT_EQ(exchange("", {"/bundle", "/session", "--inspection-deadline-seconds=0"}).status, 0);
  EXPECT_EQ(exchange("", {"/bundle", "/session", "--inspection-deadline-seconds=0", "/fourth"}).status, kExitUsage);
}

}  // namespace
}  // namespace morve::runner

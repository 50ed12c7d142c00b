/*
 * Runs a `WorkspacePipe` against child processes that follow a script, and checks how it frames
 * requests, judges replies, tells failures apart, ends the child and passes the child's error
 * output to the log. A test writes the steps of the script, builds the pipe from a storage folder,
 * a command factory and time limits, sends requests with `call`, then compares what the pipe
 * observed with what the runner received. Whether the runner may own resources decides much of the
 * behaviour: an inert runner is stopped on a time-out or a quit, an owning one is kept until its
 * late reply or an acknowledged close. The final test talks to a separately built runner program
 * instead of a script.
 */
#include "app/model/workspace_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/scripted_runner.h"
#include "platform/log.h"

namespace morve::app {
namespace {

using testing::ScriptedRunner;
using testing::quickTimeouts;
using Json = nlohmann::json;

// The default identifier serves a single exchange; a test with several requests can give each its
// own. The generation 3 is read back from the pipe's observation in the time-out test.
Json request(const std::string& action, const std::string& id = "7C1D5F0E-2B4A-4E7B-9C1D-000000000001") {
  return {{"action", action}, {"requestId", id}, {"selectionGeneration", 3}};
}

// Catches link failures only. A call that succeeds is recorded as a test failure, so the `closed`
// returned at the end merely gives the function a value and cannot make a test pass that expected
// `closed`.
WorkspacePipeFailureCase failureOf(WorkspacePipe& pipe, const Json& sent) {
  try {
    pipe.call(sent);
  } catch (const WorkspacePipeFailure& failure) {
    return failure.failureCase();
  }
  ADD_FAILURE() << "the call did not fail with a link failure";
  return WorkspacePipeFailureCase::closed;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(WorkspacePipe, AnswersOneRequestPerLineAndChecksItsIdentifier) {
  ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}, {"rows", Json::array()}}}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  const Json reply = pipe.call(request("status"));
  EXPECT_EQ(reply["requestId"], "7C1D5F0E-2B4A-4E7B-9C1D-000000000001");
  EXPECT_EQ(pipe.lastObservation()["state"], "FRAME_COMPLETE");
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0], request("status"));
  // Only the start of the path is compared, because the rest of the session's name is not known to
  // the test.
  EXPECT_TRUE(pipe.session().starts_with(runner.storage() + "/morve-beta-session-"));
}

// The edge table of the link's framing: what each odd reply does to the
// request and to the link.
struct FramingCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  Json script;
  bool accepted;                          // the request gets its reply
  // Not read when `accepted` is true, so those rows leave it out.
  WorkspacePipeFailureCase failure{};     // otherwise this link failure
};

// Needs no members of its own; it only binds the table's row type to the parameterised test.
class WorkspacePipeFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(WorkspacePipeFraming, JudgesTheReply) {
  const FramingCase& framing = GetParam();
  ScriptedRunner runner(framing.script);
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  if (framing.accepted) {
    EXPECT_TRUE(pipe.call(request("status")).value("accepted", false));
    // An accepted reply must also leave the link usable, even at the largest permitted size.
    EXPECT_FALSE(pipe.failed());
    return;
  }
  EXPECT_EQ(failureOf(pipe, request("status")), framing.failure);
  EXPECT_TRUE(pipe.failed());
  EXPECT_EQ(pipe.lastObservation()["state"], "PIPE_FAILED");
  // Failed is final: the next call fails at once with `closed`.
  EXPECT_EQ(failureOf(pipe, request("status")), WorkspacePipeFailureCase::closed);
}

// Used for both sides of the size rule: a finished line of this size is accepted, while the same
// number of bytes without a newline is refused.
constexpr std::size_t kLine = WorkspacePipe::kLargestReplyLine;

// In "TwoLinesAtOnce" both lines carry the right identifier and the link still fails, since one
// request may have only one reply. A null identifier is treated like a foreign one. The number 1
// does not pass for true in the startup line.
INSTANTIATE_TEST_SUITE_P(
    EdgeTable, WorkspacePipeFraming,
    ::testing::Values(
        FramingCase{"LongestReplyLine", Json::array({{{"sized", kLine}}}), true},
        FramingCase{"SixMebibytesWithoutNewline", Json::array({{{"unterminated", kLine}}}), false,
                    WorkspacePipeFailureCase::invalidResponse},
        FramingCase{"TwoLinesAtOnce",
                    Json::array({{{"raw", "{\"requestId\":\"{requestId}\",\"accepted\":true}\n"
                                          "{\"requestId\":\"{requestId}\",\"accepted\":true}\n"}}}),
                    false, WorkspacePipeFailureCase::invalidResponse},
        FramingCase{"ReplyForAnotherRequest",
                    Json::array({{{"reply", {{"accepted", true}, {"requestId", "OTHER"}}}}}), false,
                    WorkspacePipeFailureCase::replyBinding},
        FramingCase{"ReplyWithoutIdentifier", Json::array({{{"reply", {{"accepted", true}, {"requestId", nullptr}}}}}),
                    false, WorkspacePipeFailureCase::replyBinding},
        FramingCase{"ReplyNotAnObject", Json::array({{{"raw", "[1,2]\n"}}}), false,
                    WorkspacePipeFailureCase::invalidResponse},
        FramingCase{"StartupLineWithNumberForFlag",
                    Json::array({{{"startup", "{\"accepted\":1,\"workspaceReady\":true}\n"}}}), false,
                    WorkspacePipeFailureCase::invalidResponse},
        FramingCase{"RunnerEndsBeforeReplying", Json::array({{{"exit", 0}}}), false,
                    WorkspacePipeFailureCase::closed}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// A failure that ends the pipe keeps its step and errno: the runner's end
// names the read or send it ended, a descriptor the system refuses names
// its call and EMFILE.
TEST(WorkspacePipe, AFailureThatEndsThePipeKeepsItsStepAndErrno) {
  {
    // The inner block destroys this runner and its pipe before the second half, so their
    // descriptors are not open when the lowest free one is looked up.
    ScriptedRunner runner(Json::array({{{"exit", 0}}}));
    WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
    EXPECT_EQ(failureOf(pipe, request("status")), WorkspacePipeFailureCase::closed);
    const std::string reason = pipe.lastObservation().value("reason", "");
    // Gone before or after the request left: the send or the read says so.
    EXPECT_TRUE(reason.find("read runner output: the runner closed it") != std::string::npos ||
                reason.find("send runner input: EPIPE (Broken pipe)") != std::string::npos)
        << reason;
  }
  ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}}}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  // Kept so that the process gets its own limit back after the failing call.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free descriptor becomes the limit: the pipe's first socket
  // pair cannot be made.
  const int lowestFree = ::dup(0);
  // `dup` returns the lowest unused number, which is the one the next descriptor would get. It is
  // closed again because only the number is wanted.
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = before;
  // The limit is one more than the highest number allowed. With 0 to 6 open, `dup` gave 7, and a
  // limit of 7 permits nothing above 6, so the next descriptor fails with EMFILE. Only the soft
  // limit is lowered, which lets the process raise it again.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The failure is copied out of the handler, so that the limit can be restored before anything is
  // checked.
  std::optional<WorkspacePipeFailure> failure;
  try {
    pipe.call(request("status"));
  } catch (const WorkspacePipeFailure& caught) {
    failure = caught;
  }
  // Must come before the other assertions: a failed one leaves the test at once, and the tests
  // after it would then run without free descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->failureCase(), WorkspacePipeFailureCase::closed);
  EXPECT_EQ(failure->step(), "socketpair runner input");
  EXPECT_EQ(failure->error(), EMFILE);
  EXPECT_EQ(failure->cause(), "socketpair runner input: EMFILE (Too many open files)");
  // The same cause must appear in the observation, so whoever reads only the pipe's state also
  // learns the step and the errno.
  EXPECT_NE(pipe.lastObservation().value("reason", "").find(failure->cause()), std::string::npos)
      << pipe.lastObservation();
}

TEST(WorkspacePipe, StartupLineFollowedByTheFirstReplyInOneWrite) {
  // Both lines arrive in one write, so the bytes after the first newline must be kept as the start
  // of the reply and not dropped with the startup line. The identifier is written out and has to
  // equal the default of `request`.
  ScriptedRunner runner(Json::array(
      {{{"startup", "{\"accepted\":true,\"workspaceReady\":true}\n{\"requestId\":\"7C1D5F0E-2B4A-4E7B-9C1D-"
                    "000000000001\",\"accepted\":true}\n"}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  EXPECT_TRUE(pipe.call(request("status"))["accepted"].get<bool>());
}

TEST(WorkspacePipe, SendsTheLargestFrameAndRefusesOneByteMoreUnsent) {
  ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}}}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  Json largest = request("folder");
  largest["path"] = "";
  // The size of the frame with an empty path, plus one for the newline that ends it. Here that is
  // 104 + 1 = 105 bytes.
  const std::size_t bare = largest.dump().size() + 1;
  // The letter needs no escaping in JSON, so each one adds exactly one byte and the frame comes to
  // 105 + (limit - 105), the limit itself.
  largest["path"] = std::string(WorkspacePipe::kLargestRequestFrame - bare, 'p');
  EXPECT_TRUE(pipe.call(largest)["accepted"].get<bool>());
  ASSERT_EQ(runner.requestLines().size(), 1u);
  // The recorded lines come without their newline, so it is added again before comparing.
  EXPECT_EQ(runner.requestLines()[0].size() + 1, WorkspacePipe::kLargestRequestFrame);

  Json tooLarge = largest;
  tooLarge["path"] = largest["path"].get<std::string>() + "p";
  // One more letter passes the limit. The count below stays at 1, which shows that the frame was
  // refused before any whole line of it reached the runner, and the link is failed afterwards.
  EXPECT_EQ(failureOf(pipe, tooLarge), WorkspacePipeFailureCase::invalidResponse);
  EXPECT_EQ(runner.requestLines().size(), 1u);
  EXPECT_TRUE(pipe.failed());
}

TEST(WorkspacePipe, RejectionIsAnAnswerAndAMissingAcceptedIsALinkFailure) {
  // The first reply is a proper refusal, the second has a number where the flag must be a boolean.
  // Both come out as a `RunnerRejection`, so the tests below tell them apart by `rejectedByRunner`
  // and by whether the link survives.
  ScriptedRunner runner(Json::array({
      {{"reply", {{"accepted", false}, {"diagnostic", "DUPLICATE_SOURCE_PACKAGE"}, {"preOperationClosed", 1}}}},
      {{"reply", {{"accepted", 1}}}},
  }));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  try {
    pipe.call(request("folder"));
    FAIL() << "no rejection";
  } catch (const RunnerRejection& rejection) {
    EXPECT_EQ(rejection.domain(), "DUPLICATE_SOURCE_PACKAGE");
    // Details of the wrong type or absent get defaults: "preOperationClosed" was the number 1 and
    // is reported as false, the diagnostics become an empty object and the source items an empty
    // array.
    EXPECT_EQ(rejection.information(), (Json{{"workspaceRequestRejected", true},
                                             {"errorDiagnostics", Json::object()},
                                             {"preOperationClosed", false},
                                             {"sourceItems", Json::array()}}));
  }
  // A refusal is a complete answer, so the same link can carry the next request.
  EXPECT_FALSE(pipe.failed());
  try {
    pipe.call(request("folder", "7C1D5F0E-2B4A-4E7B-9C1D-000000000002"));
    FAIL() << "no rejection";
  } catch (const RunnerRejection& rejection) {
    // No diagnostic can be taken from a reply without a valid flag, so a general text stands in
    // its place.
    EXPECT_EQ(rejection.domain(), "Source request failed");
    EXPECT_FALSE(rejection.rejectedByRunner());
  }
  EXPECT_TRUE(pipe.failed());
}

// A refusal's diagnostic reaches the window as one printable line.
TEST(WorkspacePipe, ARefusalsDiagnosticIsEscapedForTheWindow) {
  // The diagnostic holds an escape character, a C1 control, a right-to-left override and a
  // newline. Shown raw, they could change the display or start a line that seems to be a message
  // of its own.
  ScriptedRunner runner(Json::array({
      {{"reply", {{"accepted", false}, {"diagnostic", "REFUSED \x1b[2J\xc2\x9b\xe2\x80\xae\nFORGED"}}}},
  }));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  try {
    pipe.call(request("folder"));
    FAIL() << "no rejection";
  } catch (const RunnerRejection& rejection) {
    EXPECT_EQ(rejection.domain(), "REFUSED \\u001b[2J\\u009b\\u202e\\u000aFORGED");
    EXPECT_TRUE(rejection.rejectedByRunner());
  }
}

TEST(WorkspacePipe, ReplyTimeoutWhileOwningKeepsTheRequestForItsLateReply) {
  const ScriptedRunner runner;
  // The stand-in holds the status reply until the test has seen the time-out.
  runner.write(Json::array({
      {{"reply", {{"accepted", true}}}},
      {{"holdUntil", runner.gate("late")}},
      {{"reply", {{"accepted", true}, {"late", true}}}},
  }));
  // The short reply limit makes the held status reply run out while the runner itself is still
  // alive.
  WorkspacePipeTimeouts timeouts = quickTimeouts();
  timeouts.rpc = 0.2;
  WorkspacePipe pipe(runner.storage(), runner.command(), timeouts);
  LogCapture log;
  // This accepted request is what makes the link count as possibly owning resources. Without it
  // the time-out below would stop the runner instead of keeping the request.
  pipe.call(request("ext", "7C1D5F0E-2B4A-4E7B-9C1D-00000000000E"));
  ASSERT_TRUE(pipe.resourcesMayBeOwned());

  const std::string statusID = "7C1D5F0E-2B4A-4E7B-9C1D-000000000005";
  EXPECT_EQ(failureOf(pipe, request("status", statusID)), WorkspacePipeFailureCase::timeout);
  EXPECT_FALSE(pipe.failed());
  EXPECT_TRUE(pipe.hasOutstandingRequest());
  EXPECT_EQ(pipe.lastObservation()["state"], "REPLY_TIMEOUT");
  EXPECT_EQ(pipe.lastObservation()["action"], "status");
  EXPECT_EQ(pipe.lastObservation()["selectionGeneration"], 3);
  // A new request waits for the outstanding one.
  try {
    pipe.call(request("status", "7C1D5F0E-2B4A-4E7B-9C1D-000000000006"));
    FAIL() << "sent past an outstanding request";
  } catch (const WorkspacePipeFailure& failure) {
    // The stage shows that the second request was turned away because of the first, not that it
    // was sent and timed out too.
    EXPECT_EQ(failure.stage(), "pending-reply");
  }
  // Another identifier cannot collect it.
  EXPECT_THROW(pipe.resumeReply("7C1D5F0E-2B4A-4E7B-9C1D-000000000006", 30), WorkspacePipeFailure);
  runner.release("late");
  // The gate was opened just before, so the wait covers only the runner's remaining steps. The
  // late reply ends the outstanding state and has an observation state of its own.
  const Json late = pipe.resumeReply(statusID, 60);
  EXPECT_TRUE(late["late"].get<bool>());
  EXPECT_FALSE(pipe.hasOutstandingRequest());
  EXPECT_EQ(pipe.lastObservation()["state"], "LATE_FRAME_COMPLETE");
  bool loggedTimeout = false;
  for (const auto& line : log.messages()) loggedTimeout = loggedTimeout || line.find("REPLY_TIMEOUT") != std::string::npos;
  EXPECT_TRUE(loggedTimeout);
}

TEST(WorkspacePipe, StatusTimeoutWhileInertStopsTheRunnerWithTermThenKill) {
  // The first step makes the runner ignore SIGTERM, the second leaves the request unanswered.
  const ScriptedRunner runner(Json::array({{{"ignoreTerm", true}}, {{"silent", true}}}));
  WorkspacePipeTimeouts timeouts = quickTimeouts();
  timeouts.rpc = 0.2;
  // The time between SIGTERM and SIGKILL, kept short because this runner is certain to use all of
  // it.
  timeouts.terminateGrace = 0.3;
  WorkspacePipe pipe(runner.storage(), runner.command(), timeouts);
  EXPECT_EQ(failureOf(pipe, request("status")), WorkspacePipeFailureCase::timeout);
  EXPECT_TRUE(pipe.failed());
  const auto exit = pipe.workerExit();
  ASSERT_TRUE(exit.has_value()) << "the runner still runs";
  // It ignored SIGTERM, so only SIGKILL ended it.
  EXPECT_EQ(*exit, ExitStatus::signaled(SIGKILL));
}

TEST(WorkspacePipe, StatusTimeoutStopsAnObedientRunnerWithTerm) {
  // The same silence as above but with SIGTERM left in force, so the polite signal is enough and
  // no SIGKILL may follow.
  const ScriptedRunner runner(Json::array({{{"silent", true}}}));
  WorkspacePipeTimeouts timeouts = quickTimeouts();
  timeouts.rpc = 0.2;
  WorkspacePipe pipe(runner.storage(), runner.command(), timeouts);
  EXPECT_EQ(failureOf(pipe, request("status")), WorkspacePipeFailureCase::timeout);
  ASSERT_TRUE(pipe.workerExit().has_value());
  EXPECT_EQ(*pipe.workerExit(), ExitStatus::signaled(SIGTERM));
}

TEST(WorkspacePipe, ClosesAfterAnAcknowledgedCloseAndACleanExit) {
  // The first reply answers "start", the second the close request that `closeAndFinish` sends.
  const ScriptedRunner runner(Json::array({{{"reply", {{"accepted", true}}}}, {{"reply", {{"accepted", true}}}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  pipe.call(request("start"));
  ASSERT_TRUE(pipe.resourcesMayBeOwned());
  // An owning runner must not be stopped from outside, so the call declines and leaves the process
  // running.
  EXPECT_FALSE(pipe.stopInertChild());
  // The quit signal is already set when the close begins, and the close still has to be
  // acknowledged and end in a normal exit, unlike the wait on an inert runner.
  pipe.quitSignal()->set(true);
  pipe.closeAndFinish();
  EXPECT_FALSE(pipe.resourcesMayBeOwned());
  EXPECT_EQ(*pipe.workerExit(), ExitStatus::exited(0));
}

// The child is started by the first request, so a link that never sent one has nothing to close
// and must not launch a runner only to end it.
TEST(WorkspacePipe, CloseOfANeverStartedInertLinkStartsNothing) {
  const ScriptedRunner runner(Json::array());
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  pipe.closeAndFinish();
  EXPECT_FALSE(pipe.workerPid().has_value());
}

TEST(WorkspacePipe, QuitInterruptsTheWaitOnAnInertRunner) {
  const ScriptedRunner runner(Json::array({{{"silent", true}}}));
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  // Set before the call, so the failure has to be `interrupted` and not the time-out that the
  // silent runner would otherwise cause.
  pipe.quitSignal()->set(true);
  EXPECT_EQ(failureOf(pipe, request("status")), WorkspacePipeFailureCase::interrupted);
  EXPECT_TRUE(pipe.workerExit().has_value());
}

// Bytes as the scripted runner's "stderr" step takes them.
Json bytesOf(std::string_view text) {
  Json bytes = Json::array();
  // Numbers are used because the text may hold bytes that are not UTF-8, which the JSON library
  // refuses to serialise as a string. The cast keeps 0xff as 255 where a signed `char` would give
  // -1.
  for (const char c : text) bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

// The runner's log lines that reached the application's log, in order.
std::vector<std::string> runnerLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const LogRecord& record : log.records()) {
    if (record.category == "runner") lines.push_back(record.message);
  }
  return lines;
}

// What the runner writes to its standard error reaches the application's
// log line by line, what it wrote before a reply by the time the reply is
// back, made safe and bounded; an unfinished last line comes when the
// runner's end closes.
TEST(WorkspacePipe, TheRunnersLogLinesReachTheApplicationsLog) {
  const std::string longLine(WorkspacePipe::kLargestRunnerLogLine + 900, 'x');
  const struct {
    std::string written;
    std::string logged;
  } lines[] = {
      {"RUNNER_JOB_UNAVAILABLE mkdir: EACCES (Permission denied)",
       "RUNNER_JOB_UNAVAILABLE mkdir: EACCES (Permission denied)"},
      {"a byte that is no UTF-8: \xff\xfe.", "a byte that is no UTF-8: \\xff\\xfe."},
      {"a terminal escape \x1b[2J and a return\r", "a terminal escape \\u001b[2J and a return\\u000d"},
      {"a C1 escape \xc2\x9b" "2J and a next line \xc2\x85", "a C1 escape \\u009b2J and a next line \\u0085"},
      {"an override \xe2\x80\xaetxt.exe and an isolate \xe2\x81\xa6",
       "an override \\u202etxt.exe and an isolate \\u2066"},
      {"a backslash \\x1B written out", "a backslash \\\\x1B written out"},
      {"tabs\ttoo", "tabs\\u0009too"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {longLine, std::string(WorkspacePipe::kLargestRunnerLogLine, 'x') + " [line cut]"},
      {std::string(WorkspacePipe::kLargestRunnerLogLine, 'y'), std::string(WorkspacePipe::kLargestRunnerLogLine, 'y')},
      {std::string(WorkspacePipe::kLargestRunnerLogLine + 1, 'z'),
       std::string(WorkspacePipe::kLargestRunnerLogLine, 'z') + " [line cut]"},
      {"the line after a cut one", "the line after a cut one"},
  };
  std::string written;
  for (const auto& line : lines) written += line.written + "\n";
  // The table is written before the first reply, so all of it must be in the log when that call
  // returns. The second reply answers the close.
  const ScriptedRunner runner(Json::array({
      {{"stderr", bytesOf(written)}},
      {{"reply", {{"accepted", true}}}},
      {{"stderr", "an unfinished last line"}},
      {{"reply", {{"accepted", true}}}},
  }));
  LogCapture log;
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  pipe.call(request("status"));
  std::vector<std::string> expected;
  for (const auto& line : lines) expected.push_back("MORVE_RUNNER_LOG " + line.logged);
  EXPECT_EQ(runnerLines(log), expected);
  // The unfinished line may have come too, but stays back until it ends.
  EXPECT_GE(pipe.lastObservation()["stderrBytes"].get<std::size_t>(), written.size());

  // Closing ends the runner's error stream, and only then is the line without a newline known to
  // be complete.
  pipe.closeAndFinish();
  expected.push_back("MORVE_RUNNER_LOG an unfinished last line");
  EXPECT_EQ(runnerLines(log), expected);
  for (const LogRecord& record : log.records()) {
    if (record.category == "runner") EXPECT_EQ(record.level, LogLevel::notice) << record.message;
  }
}

// A runner that never stops logging fills no more than its share of the
// application's log, and the link answers on.
TEST(WorkspacePipe, TheRunnersLogIsKeptUpToItsBound) {
  std::string written;
  // Writes 500 lines more than are kept, all before the first reply.
  for (std::size_t line = 0; line < WorkspacePipe::kMostRunnerLogLines + 500; ++line) {
    written += "line " + std::to_string(line) + "\n";
  }
  const ScriptedRunner runner(Json::array({
      {{"stderr", written}},
      {{"reply", {{"accepted", true}}}},
      {{"stderr", "after the bound\n"}},
      {{"reply", {{"accepted", true}}}},
  }));
  LogCapture log;
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  pipe.call(request("status"));
  // A second answer shows that the runner is not blocked by log output that is read but no longer
  // kept.
  pipe.call(request("status", "7C1D5F0E-2B4A-4E7B-9C1D-000000000002"));
  const std::vector<std::string> lines = runnerLines(log);
  // The kept lines plus a single notice. The line written after the bound adds neither itself nor
  // a second notice.
  ASSERT_EQ(lines.size(), WorkspacePipe::kMostRunnerLogLines + 1);
  EXPECT_EQ(lines.front(), "MORVE_RUNNER_LOG line 0");
  EXPECT_EQ(lines[WorkspacePipe::kMostRunnerLogLines - 1],
            "MORVE_RUNNER_LOG line " + std::to_string(WorkspacePipe::kMostRunnerLogLines - 1));
  EXPECT_EQ(lines.back(), "MORVE_RUNNER_LOG_LIMIT the runner's later log lines are not kept");
}

// The application's end of the pipe the child `pid` writes its standard
// error to; -1 when there is none.
int errorStreamOf(pid_t pid) {
  namespace fs = std::filesystem;
  // On Linux this link reads like "pipe:[12345]", and both ends of a pipe carry the same number.
  // The child must still be running, otherwise reading the link throws.
  const fs::path stream = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2");
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    // A descriptor may vanish while the folder is being listed. With the error code given, the
    // read then returns an empty path, which matches nothing, instead of throwing.
    if (fs::read_symlink(entry.path(), gone) == stream) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A standard error that can no longer be read is no end of the runner's
// log: the line under way is logged as cut, not as the last line, the
// failure is told with its errno, and the link answers on.
TEST(WorkspacePipe, AnUnreadableLogIsToldAsSuchAndNotTakenForItsEnd) {
  const ScriptedRunner runner(Json::array({
      {{"stderr", "a whole line\nhalf a line"}},
      {{"reply", {{"accepted", true}}}},
      {{"reply", {{"accepted", true}}}},
      {{"reply", {{"accepted", true}}}},
  }));
  LogCapture log;
  WorkspacePipe pipe(runner.storage(), runner.command(), quickTimeouts());
  pipe.call(request("status"));
  // The half line has no newline yet, so it must be held back at this point.
  ASSERT_EQ(runnerLines(log), std::vector<std::string>{"MORVE_RUNNER_LOG a whole line"});
  const int errors = errorStreamOf(*pipe.workerPid());
  ASSERT_GE(errors, 0);
  // The link's descriptor now leads where nothing can be read.
  const UniqueFd writeOnly(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Replaces the file behind the descriptor number that the pipe holds, without the pipe noticing.
  // Reading from a descriptor opened for writing only fails with EBADF, and `dup3` returns the
  // replaced number when it succeeds.
  ASSERT_EQ(::dup3(writeOnly.get(), errors, O_CLOEXEC), errors);

  // Replies travel on another stream, so the broken error stream must not stop this exchange.
  EXPECT_TRUE(pipe.call(request("status", "7C1D5F0E-2B4A-4E7B-9C1D-000000000002")).value("accepted", false));
  pipe.closeAndFinish();
  // The cut line comes before the notice, and the notice appears once although the link goes on to
  // be used and closed.
  EXPECT_EQ(runnerLines(log),
            (std::vector<std::string>{
                "MORVE_RUNNER_LOG a whole line", "MORVE_RUNNER_LOG half a line [line cut]",
                "MORVE_RUNNER_LOG_UNREADABLE the runner's standard error cannot be read: EBADF (Bad file descriptor)"}));
}

// The one test here that starts the program named by the build in `MORVE_TEST_TARROW`. Its
// arguments are the bundle folder and the session path, and the same temporary folder serves as
// bundle and storage.
TEST(PreparationRunner, AnswersTheFramingAndRefusesWorkItCannotDoYet) {
  const morve::testing::TemporaryFolder folder("morve-runner");
  const std::string bundle = folder.path().string();
  WorkspacePipe pipe(folder.path().string(),
                     [bundle](const std::string& session) { return RunnerCommand{MORVE_TEST_TARROW, {bundle, session}}; },
                     quickTimeouts());
  try {
    // An unavailable action has to come back as the runner's own refusal, not as a broken link, so
    // the close that follows still works and the program exits with 0.
    pipe.call(request("defragment"));
    FAIL() << "the runner accepted work it cannot do";
  } catch (const RunnerRejection& rejection) {
    EXPECT_EQ(rejection.domain(), "RUNNER_ACTION_UNAVAILABLE");
    EXPECT_TRUE(rejection.rejectedByRunner());
  }
  EXPECT_FALSE(pipe.failed());
  pipe.closeAndFinish();
  EXPECT_EQ(*pipe.workerExit(), ExitStatus::exited(0));
}

}  // namespace
}  // namespace morve::app

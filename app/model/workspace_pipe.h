// The link to the preparation runner: one child process, one JSON request
// line out and one JSON reply line back at a time, each under its action's
// deadline. A runner that may own physical resources (once an "ext" or a
// "start" was sent) is never stopped by the link: a reply time-out then
// keeps the request outstanding for a later collection, and only an
// acknowledged "close" followed by a clean exit releases that state.
//
// The runner is the product's program Tarrow in the application bundle's
// Contents/Helpers, started with the bundle folder and the session folder
// as its two arguments (where a private interpreter would have been given
// "-I -S -B <script>" before them); the environment and working folder are
// the application's.
//
// Every wait is a poll slice of at most 50 ms on non-blocking descriptors,
// draining standard error in every slice, so a quit and every deadline are
// noticed at once. Each whole line the runner writes to its standard error
// goes to the application's log as "MORVE_RUNNER_LOG <line>": cut to
// kLargestRunnerLogLine bytes, ill-formed UTF-8 and control characters made
// safe, at most kMostRunnerLogLines lines for one runner (one more line says
// when the rest are no longer kept). A standard error that cannot be read is
// no end of it: one line says so with its errno, the line under way counts
// as cut. The operations run one at a time (they block their caller; the
// workspace runs them on one executor thread of its own).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/workspace_frame.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::app {

// The program and arguments that start a runner for one session folder.
struct RunnerCommand {
  std::string program;
  std::vector<std::string> arguments;  // after the program's own name
};
using RunnerCommandFactory = std::function<RunnerCommand(const std::string& session)>;

// Contents/Helpers/Tarrow of `bundle`, with the bundle and session folders.
RunnerCommandFactory bundledRunner(const std::string& bundle);

// The link's time limits in seconds; tests shorten them.
struct WorkspacePipeTimeouts {
  double startup = 15.0;
  double rpc = 45.0;
  double exit = 5.0;
  double ext = 1800.0;
  double ownerClose = 30.0;
  // How long a stopped child has after SIGTERM, and then after SIGKILL.
  double terminateGrace = 1.0;
  double killGrace = 1.0;
};

// The quit flag the application's quit handling sets on the current link.
class WorkspaceQuitSignal {
 public:
  void set(bool quit);
  bool quit() const;

 private:
  mutable std::mutex lock_;
  bool quit_ = false;
};

enum class WorkspacePipeFailureCase { timeout, closed, interrupted, invalidResponse, exitTimeout, ownerUncertain, replyBinding };

// A failure of the link; what() is the user-facing description.
// A failing system call keeps its step ("poll", "read"...) and errno.
class WorkspacePipeFailure : public std::runtime_error {
 public:
  WorkspacePipeFailure(WorkspacePipeFailureCase failureCase, std::string stage = {}, std::string step = {},
                       int error = 0);

  WorkspacePipeFailureCase failureCase() const { return case_; }
  const std::string& stage() const { return stage_; }
  const std::string& step() const { return step_; }
  int error() const { return error_; }
  // "read runner output: EIO (Input/output error)" for a failing system
  // call, "read runner output: the runner closed it" for the runner's end,
  // else empty.
  std::string cause() const;

 private:
  WorkspacePipeFailureCase case_;
  std::string stage_;
  std::string step_;
  int error_ = 0;
};

// The runner answered without "accepted" true: domain the reply's
// "diagnostic" (or "Source request failed"), code 1, and the four-entry
// information map ("workspaceRequestRejected", "errorDiagnostics",
// "preOperationClosed", "sourceItems").
class RunnerRejection : public std::runtime_error {
 public:
  RunnerRejection(std::string domain, nlohmann::json information);

  const std::string& domain() const { return domain_; }
  int code() const { return 1; }
  const nlohmann::json& information() const { return information_; }
  bool rejectedByRunner() const;

 private:
  std::string domain_;
  nlohmann::json information_;
};

class WorkspacePipe {
 public:
  using Json = nlohmann::json;

  static constexpr std::size_t kLargestRequestFrame = WorkspaceFrame::kLargestRequestFrame;
  static constexpr std::size_t kLargestReplyLine = WorkspaceFrame::kLargestReplyLine;
  static constexpr std::size_t kLargestRunnerLogLine = 4096;
  static constexpr std::size_t kMostRunnerLogLines = 1000;

  // Performs no I/O: the session folder is `storage` + "morve-beta-session-"
  // + a new upper-case UUID, which the link never creates.
  WorkspacePipe(const std::string& storage, RunnerCommandFactory command, WorkspacePipeTimeouts timeouts = {});
  ~WorkspacePipe();
  WorkspacePipe(const WorkspacePipe&) = delete;
  WorkspacePipe& operator=(const WorkspacePipe&) = delete;

  // Sends one request and returns its reply; starts the runner on first
  // use. Throws WorkspacePipeFailure, RunnerRejection, ProcessError (launch)
  // or the JSON reader's error.
  Json call(const Json& request);
  // The late reply of the outstanding request `requestID`, waiting at most
  // `seconds`; throws like call().
  Json resumeReply(const std::string& requestID, double seconds);
  // Asks a live or possibly owning runner to close and waits for its exit.
  void closeAndFinish();
  // Stops the child unless it may own resources; whether it is stopped now.
  bool stopInertChild();

  bool resourcesMayBeOwned() const;
  bool failed() const;
  bool hasOutstandingRequest() const;
  Json lastObservation() const;
  std::shared_ptr<WorkspaceQuitSignal> quitSignal() const { return quitSignal_; }
  const std::string& session() const { return session_; }
  // The child's pid once started (tests signal and watch it).
  std::optional<pid_t> workerPid() const;
  std::optional<ExitStatus> workerExit();

 private:
  struct Outstanding {
    Json request;
    double sentAt = 0;
    std::size_t sentBytes = 0;
    bool timedOut = false;
  };

  Json callLocked(const Json& request);
  Json resumeLocked(const std::string& requestID, double seconds);
  void launch();
  void drainErrors();
  void keepErrors(std::string_view bytes);
  void logErrorLine(std::string_view line, bool cut);
  void waitFD(int fd, short events, double deadline, const std::string& stage);
  std::string readLine(double deadline, const std::string& stage);
  void send(const std::string& frame, double deadline);
  bool exited(double deadline);
  Json receiveReply(double deadline);
  void recordFailure(std::exception_ptr error);
  void finishAfterClose();
  // `reason`, when given, is the failure's own account, logged with it.
  void observe(const std::string& state, const std::string& reason = {});
  bool stopInertLocked();
  bool workerRunning();
  void closeInput();

  mutable std::mutex operation_;
  RunnerCommandFactory command_;
  WorkspacePipeTimeouts timeouts_;
  std::string session_;
  std::shared_ptr<WorkspaceQuitSignal> quitSignal_;
  std::optional<ChildProcess> worker_;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd errors_;
  bool started_ = false;
  bool failed_ = false;
  bool resourcesMayBeOwned_ = false;
  bool closeAcknowledged_ = false;
  WorkspaceFrame::LineBuffer pending_{kLargestReplyLine};
  std::optional<Outstanding> outstanding_;
  long long stderrBytes_ = 0;
  // The runner's log lines under way: one more byte than a logged line
  // holds tells a line that is longer. And how many lines went to the log.
  LineReader errorLines_{kLargestRunnerLogLine + 1};
  std::size_t errorLinesLogged_ = 0;
  long long completedFrameBytes_ = 0;
  Json lastObservation_ = Json::object();
};

}  // namespace morve::app

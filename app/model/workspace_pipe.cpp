/*
 * Runs the runner as a child process and exchanges one JSON line per request with it, while its
 * standard error is copied to the log. The first call launches the child and checks its startup
 * line; after that each call sends a frame and waits for the reply bound to it. Public methods
 * take operation_ and the Locked ones expect it held. Two pieces of state steer failures:
 * outstanding_ is a sent request without its reply, and resourcesMayBeOwned_ says the runner may
 * hold something, in which case it is neither interrupted nor killed but has to be closed.
 */
#include "app/model/workspace_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include "core/model/entry_names.h"
#include "core/protocol/runner_messages.h"
#include "core/protocol/workspace_frame.h"
#include "platform/clock.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "strings/localization.h"

extern char** environ;

namespace morve::app {
namespace {

using Json = nlohmann::json;

const Logger& communicationLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "workspace");
  return log;
}

const Logger& runnerLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "runner");
  return log;
}

// Text of the runner's (its log lines, a refusal's diagnostic) as the
// application's log and window take it: one printable line, escaped as an
// entry's name is shown, so no control or bidirectional override reaches
// either raw.
std::string safeRunnerText(std::string_view bytes) { return escapedName(bytes); }

std::string localized(std::string_view key) {
  static const AlphaStrings strings;
  return strings.t(key);
}

// The stage shows up in the timeout text alone. The switch has no default, so the last return is
// reached only by a value outside the enumerators.
std::string describeFailure(WorkspacePipeFailureCase failureCase, const std::string& stage) {
  switch (failureCase) {
    case WorkspacePipeFailureCase::timeout:
      return "WORKSPACE_TIMEOUT (" + stage + "): " + localized("workspaceTimeout");
    case WorkspacePipeFailureCase::closed:
      return "WORKSPACE_CLOSED: " + localized("workspaceClosed");
    case WorkspacePipeFailureCase::interrupted:
      return "WORKSPACE_QUIT: " + localized("workspaceInterrupted");
    case WorkspacePipeFailureCase::invalidResponse:
    case WorkspacePipeFailureCase::replyBinding:
      return "WORKSPACE_PROTOCOL: " + localized("workspaceProtocol");
    case WorkspacePipeFailureCase::exitTimeout:
      return "WORKSPACE_EXIT_TIMEOUT: " + localized("workspaceExitTimeout");
    case WorkspacePipeFailureCase::ownerUncertain:
      return "WORKSPACE_RECOVERY_REQUIRED: " + localized("workspaceOwnerUncertain");
  }
  return "WORKSPACE_PROTOCOL";
}

[[noreturn]] void fail(WorkspacePipeFailureCase failureCase, std::string stage = {}) {
  throw WorkspacePipeFailure(failureCase, std::move(stage));
}

// The link closed: a system call failed with `error`, or (error 0) the
// runner ended its side during `step`.
[[noreturn]] void closed(std::string step, int error = 0) {
  throw WorkspacePipeFailure(WorkspacePipeFailureCase::closed, {}, std::move(step), error);
}

std::string actionOf(const Json& request) { return jsonText(request, "action").value_or(""); }

// Names that may appear in the log as they are; loggedAction() turns other text into OTHER and a
// request without an action into UNKNOWN.
const std::array<std::string_view, 13> kLoggedActions = {
    "start", "status", "cancel", "cancelTarget", "confirmation", "close", "recheckStop",
    "folder", "ext", "exclude", "refreshSources", "prepare", "media"};

std::string loggedAction(const Json& request) {
  const std::optional<std::string> action = jsonText(request, "action");
  if (!action) return "UNKNOWN";
  return std::find(kLoggedActions.begin(), kLoggedActions.end(), *action) != kLoggedActions.end() ? *action : "OTHER";
}

// The flags are read first so that O_NONBLOCK is added to them. drainErrors() reads without
// polling and would hang on a blocking descriptor.
void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Picks the parts of a refusal that callers may use and replaces a part of the wrong shape by an
// empty one. A single item that is no object drops the whole item list. The
// workspaceRequestRejected flag is what recordFailure() later uses to tell a refusal from a broken
// pipe.
Json rejectionInformation(const Json& reply) {
  const Json* diagnostics = jsonMember(reply, "errorDiagnostics");
  const Json* items = jsonMember(reply, "items");
  bool itemsAreObjects = items != nullptr && items->is_array();
  if (itemsAreObjects) {
    for (const Json& item : *items) itemsAreObjects = itemsAreObjects && item.is_object();
  }
  return Json{
      {"workspaceRequestRejected", jsonFlagIs(reply, "accepted", false)},
      {"errorDiagnostics", diagnostics != nullptr && diagnostics->is_object() ? *diagnostics : Json::object()},
      {"preOperationClosed", jsonFlagIs(reply, "preOperationClosed", true)},
      {"sourceItems", itemsAreObjects ? *items : Json::array()},
  };
}

// Follows the shell's convention: an exit code stays as it is, and a death by signal 9 becomes
// 137.
int exitStatusValue(const ExitStatus& status) {
  return status.kind == ExitStatus::Kind::exited ? status.value : 128 + status.value;
}

}  // namespace

RunnerCommandFactory bundledRunner(const std::string& bundle) {
  return [bundle](const std::string& session) {
    return RunnerCommand{bundle + "/Contents/Helpers/Tarrow", {bundle, session}};
  };
}

void WorkspaceQuitSignal::set(bool quit) {
  const std::lock_guard guard(lock_);
  quit_ = quit;
}

bool WorkspaceQuitSignal::quit() const {
  const std::lock_guard guard(lock_);
  return quit_;
}

// The base class is initialised first, so describeFailure() still sees the stage before it is
// moved into stage_.
WorkspacePipeFailure::WorkspacePipeFailure(WorkspacePipeFailureCase failureCase, std::string stage, std::string step,
                                           int error)
    : std::runtime_error(describeFailure(failureCase, stage)),
      case_(failureCase),
      stage_(std::move(stage)),
      step_(std::move(step)),
      error_(error) {}

// Empty unless a step was recorded. A step with error 0 reads like "read runner output: the runner
// closed it".
std::string WorkspacePipeFailure::cause() const {
  if (step_.empty()) return {};
  return step_ + ": " + (error_ != 0 ? errnoDescription(error_) : std::string("the runner closed it"));
}

RunnerRejection::RunnerRejection(std::string domain, nlohmann::json information)
    : std::runtime_error(domain), domain_(std::move(domain)), information_(std::move(information)) {}

bool RunnerRejection::rejectedByRunner() const { return information_.value("workspaceRequestRejected", false); }

// Starts nothing; the child is launched by the first call. A storage of "/a" and one of "/a/" give
// the same session path, and an empty storage leaves the name relative.
WorkspacePipe::WorkspacePipe(const std::string& storage, RunnerCommandFactory command, WorkspacePipeTimeouts timeouts)
    : command_(std::move(command)),
      timeouts_(timeouts),
      session_((storage.empty() || storage.back() == '/' ? storage : storage + "/") + "morve-beta-session-" +
               Uuid::random().uppercase()),
      quitSignal_(std::make_shared<WorkspaceQuitSignal>()) {}

WorkspacePipe::~WorkspacePipe() = default;

// operation_ is held for the whole of a call, reply included, so this and the other locked getters
// can wait as long as the request under way.
bool WorkspacePipe::resourcesMayBeOwned() const {
  const std::lock_guard guard(operation_);
  return resourcesMayBeOwned_;
}

bool WorkspacePipe::failed() const {
  const std::lock_guard guard(operation_);
  return failed_;
}

bool WorkspacePipe::hasOutstandingRequest() const {
  const std::lock_guard guard(operation_);
  return outstanding_.has_value();
}

nlohmann::json WorkspacePipe::lastObservation() const {
  const std::lock_guard guard(operation_);
  return lastObservation_;
}

std::optional<pid_t> WorkspacePipe::workerPid() const {
  const std::lock_guard guard(operation_);
  if (!worker_) return std::nullopt;
  return worker_->pid();
}

// No value means either that no child was launched or that it is still running.
std::optional<ExitStatus> WorkspacePipe::workerExit() {
  const std::lock_guard guard(operation_);
  if (!worker_) return std::nullopt;
  return worker_->poll();
}

// Expects operation_ to be held. The poll also brings the child's exit status up to date for the
// code that reads status() afterwards.
bool WorkspacePipe::workerRunning() { return started_ && worker_ && !worker_->poll().has_value(); }

// The runner sees the end of its standard input.
void WorkspacePipe::closeInput() { input_.reset(); }

void WorkspacePipe::launch() {
  const RunnerCommand command = command_(session_);
  // Standard input is a stream socket rather than a pipe, so that a write
  // after the runner went away fails with EPIPE (MSG_NOSIGNAL) instead of
  // raising SIGPIPE in the application.
  int inputPair[2];
  int outputPipe[2];
  int errorPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) closed("socketpair runner input", errno);
  // The child's ends are locals, closed when launch() returns. If the application kept the write
  // end of the output pipe, reading would never meet the end of the runner's output.
  UniqueFd childInput(inputPair[0]);
  input_.reset(inputPair[1]);
  ::shutdown(childInput.get(), SHUT_WR);
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) closed("pipe2 runner output", errno);
  UniqueFd childOutput(outputPipe[1]);
  output_.reset(outputPipe[0]);
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) closed("pipe2 runner errors", errno);
  UniqueFd childErrors(errorPipe[1]);
  errors_.reset(errorPipe[0]);
  // Set on the application's ends alone; the runner's ends are separate and go on blocking as a
  // program expects of its standard streams.
  setNonBlocking(input_.get());
  setNonBlocking(output_.get());
  setNonBlocking(errors_.get());

  SpawnRequest request;
  // By convention the first argument is the program itself.
  request.arguments.push_back(command.program);
  request.arguments.insert(request.arguments.end(), command.arguments.begin(), command.arguments.end());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
  request.descriptors = {{0, childInput.get()}, {1, childOutput.get()}, {2, childErrors.get()}};
  worker_.emplace(ChildProcess::spawn(command.program, request));
}

// Takes what is there without waiting, at most 8 reads of 4096 bytes, or 32768 bytes a call. The
// bound returns control to waitFD(), so a runner that logs without pause cannot keep it from its
// deadline. Once errors_ is reset, later calls do nothing.
void WorkspacePipe::drainErrors() {
  std::array<char, 4096> buffer{};
  for (int round = 0; round < 8 && errors_; ++round) {
    const ssize_t count = ::read(errors_.get(), buffer.data(), buffer.size());
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count < 0) {
      // No end: the line under way was cut by the failure, and whatever
      // the runner wrote after it is lost.
      const int error = errno;
      // The error number was copied beforehand, since closing the descriptor may change errno.
      errors_.reset();
      if (const std::string part = errorLines_.rest(); !part.empty()) logErrorLine(part, true);
      runnerLog().notice("MORVE_RUNNER_LOG_UNREADABLE the runner's standard error cannot be read: " +
                         errnoDescription(error));
      return;
    }
    if (count == 0) {
      // The runner's end closed: an unfinished last line is still a line
      // of its log.
      errors_.reset();
      if (const std::string last = errorLines_.rest(); !last.empty()) logErrorLine(last, false);
      return;
    }
    stderrBytes_ += count;
    keepErrors(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
}

// A read may end anywhere in a line: complete lines are logged, and an unfinished one stays in
// errorLines_ for the next read unless it has outgrown its limit.
void WorkspacePipe::keepErrors(std::string_view bytes) {
  errorLines_.append(bytes);
  for (;;) {
    if (const std::optional<std::string> line = errorLines_.next()) {
      logErrorLine(*line, false);
    } else if (errorLines_.overfull()) {
      // Logged at once, cut; the rest of it is dropped as it comes.
      std::string cut = errorLines_.cutLine();
      cut.resize(kLargestRunnerLogLine);
      logErrorLine(cut, true);
    } else {
      return;
    }
  }
}

// With a limit of 3, the first three lines are logged, the fourth is replaced by the limit notice
// and later ones are dropped. The counter stops one past the limit, which keeps the notice from
// repeating.
void WorkspacePipe::logErrorLine(std::string_view line, bool cut) {
  if (errorLinesLogged_ < kMostRunnerLogLines) {
    runnerLog().notice("MORVE_RUNNER_LOG " + safeRunnerText(line) + (cut ? " [line cut]" : ""));
  } else if (errorLinesLogged_ == kMostRunnerLogLines) {
    runnerLog().notice("MORVE_RUNNER_LOG_LIMIT the runner's later log lines are not kept");
  }
  if (errorLinesLogged_ <= kMostRunnerLogLines) ++errorLinesLogged_;
}

// Returns when fd is ready or hung up, and throws on timeout, quit or a poll error. Standard error
// is emptied on each round, as a runner blocked on a full error pipe would never get to its
// answer.
void WorkspacePipe::waitFD(int fd, short events, double deadline, const std::string& stage) {
  for (;;) {
    drainErrors();
    // Quitting cuts a wait short only while the runner can own nothing; after that the reply is
    // awaited to the deadline.
    if (!resourcesMayBeOwned_ && quitSignal_->quit()) fail(WorkspacePipeFailureCase::interrupted);
    const double now = uptimeSeconds();
    if (deadline <= now) fail(WorkspacePipeFailureCase::timeout, stage);
    // Waits in slices of 1 to 50 ms: with 2 s left the slice is 50 ms, with 0.4 ms left it is 1
    // ms. A quit is therefore noticed soon without a wake-up of its own.
    const int slice = static_cast<int>(std::clamp((deadline - now) * 1000.0, 1.0, 50.0));
    // Once standard error is closed, the count passed to poll leaves the second entry out.
    std::array<pollfd, 2> entries{pollfd{fd, events, 0}, pollfd{errors_.get(), POLLIN, 0}};
    const int ready = ::poll(entries.data(), errors_ ? 2 : 1, slice);
    if (ready < 0) {
      if (errno == EINTR) continue;
      closed("poll runner " + stage, errno);
    }
    if (ready == 0) continue;
    const short returned = entries[0].revents;
    if ((returned & (POLLERR | POLLNVAL)) != 0) {
      closed("poll runner " + stage + ((returned & POLLNVAL) != 0 ? " (POLLNVAL)" : " (POLLERR)"));
    }
    // A hang-up counts as ready, so the caller's read can collect remaining bytes or find the end.
    // If only standard error had data, neither test matches and the loop drains it.
    if ((returned & (events | POLLHUP)) != 0) {
      // What the runner logged before it answered comes before the answer.
      drainErrors();
      return;
    }
  }
}

// Looks in pending_ before reading, because one read may have brought more than a single line. The
// read is limited to the room left there.
std::string WorkspacePipe::readLine(double deadline, const std::string& stage) {
  std::array<char, 65536> buffer{};
  for (;;) {
    if (std::optional<std::string> line = pending_.next()) return std::move(*line);
    if (pending_.overfull()) fail(WorkspacePipeFailureCase::invalidResponse);
    waitFD(output_.get(), POLLIN, deadline, stage);
    const std::size_t room = std::min(buffer.size(), pending_.room());
    const ssize_t count = ::read(output_.get(), buffer.data(), room);
    if (count == 0) closed("read runner output");
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      closed("read runner output", errno);
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

// A timeout in here comes before outstanding_ is set, so recordFailure() ends the pipe: after a
// frame sent in part, the stream could not be picked up again.
void WorkspacePipe::send(const std::string& frame, double deadline) {
  std::size_t written = 0;
  while (written < frame.size()) {
    waitFD(input_.get(), POLLOUT, deadline, "request");
    const ssize_t count = ::send(input_.get(), frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count < 0) closed("send runner input", errno);
    if (count == 0) closed("send runner input");
    written += static_cast<std::size_t>(count);
  }
}

// Waits for the child to end and reports whether it did. Both its streams are emptied meanwhile,
// since a child blocked on a full pipe could not exit.
bool WorkspacePipe::exited(double deadline) {
  std::array<char, 4096> buffer{};
  while (workerRunning() && deadline > uptimeSeconds()) {
    drainErrors();
    // The pidfd turns readable when the child ends, so the wait is over at once and not after the
    // full 20 ms.
    std::array<pollfd, 2> entries{pollfd{output_.get(), POLLIN, 0}, pollfd{worker_->pidfd(), POLLIN, 0}};
    if (::poll(entries.data(), entries.size(), 20) > 0 && (entries[0].revents & POLLIN) != 0) {
      // Late output is thrown away, so the child can finish writing.
      (void)::read(output_.get(), buffer.data(), buffer.size());
    }
  }
  if (workerRunning()) return false;
  // All it wrote is in the pipe now, its last line too.
  drainErrors();
  return true;
}

// Reads and checks the reply to outstanding_. Anything thrown before the reset leaves the request
// outstanding, and recordFailure() decides what that means.
nlohmann::json WorkspacePipe::receiveReply(double deadline) {
  if (!outstanding_) fail(WorkspacePipeFailureCase::replyBinding);
  const std::string requestAction = actionOf(outstanding_->request);
  const std::string stage = jsonText(outstanding_->request, "action") ? requestAction : std::string("reply");
  const std::string line = readLine(deadline, stage);
  // The line comes without its newline, hence the one byte more.
  completedFrameBytes_ = static_cast<long long>(line.size()) + 1;
  // One request has one reply, so bytes behind the line break the protocol.
  if (!pending_.empty()) fail(WorkspacePipeFailureCase::invalidResponse);
  Json reply = Json::parse(line);
  if (!reply.is_object()) fail(WorkspacePipeFailureCase::invalidResponse);
  if (!WorkspaceFrame::answers(reply, outstanding_->request)) fail(WorkspacePipeFailureCase::replyBinding);
  // Must come before the reset, as observe() takes the action, sizes and times from outstanding_.
  observe(outstanding_->timedOut ? "LATE_FRAME_COMPLETE" : "FRAME_COMPLETE");
  // Cleared ahead of the accepted check, so a refused request also frees the pipe for the next
  // one.
  outstanding_.reset();
  if (jsonFlagIs(reply, "accepted", true)) {
    if (requestAction == "close") {
      // finishAfterClose() relies on this flag; closing the input then tells the runner that no
      // more requests follow.
      closeAcknowledged_ = true;
      closeInput();
    }
    return reply;
  }
  const std::optional<std::string> diagnostic = jsonText(reply, "diagnostic");
  throw RunnerRejection(diagnostic ? safeRunnerText(*diagnostic) : "Source request failed", rejectionInformation(reply));
}

// Sorts a failure into three kinds. A late reply from a runner that may own resources keeps the
// request open for resumeReply(). A refusal by the runner leaves the pipe usable. Everything else,
// malformed JSON included, sets failed_, which no method here clears, and stops the child if it
// owns nothing.
void WorkspacePipe::recordFailure(std::exception_ptr error) {
  // What ended the pipe, as the failure itself tells it.
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const WorkspacePipeFailure& failure) {
    if (failure.failureCase() == WorkspacePipeFailureCase::timeout && resourcesMayBeOwned_ && outstanding_) {
      outstanding_->timedOut = true;
      observe("REPLY_TIMEOUT");
      return;
    }
    reason = failure.cause().empty() ? failure.what() : failure.what() + std::string(" (") + failure.cause() + ")";
  } catch (const RunnerRejection& rejection) {
    if (rejection.rejectedByRunner()) return;
    reason = rejection.what();
  } catch (const std::exception& other) {
    reason = other.what();
  } catch (...) {
    reason = "an error of no known kind";
  }
  failed_ = true;
  observe("PIPE_FAILED", reason);
  if (!resourcesMayBeOwned_) stopInertLocked();
}

nlohmann::json WorkspacePipe::call(const Json& request) {
  const std::lock_guard guard(operation_);
  return callLocked(request);
}

nlohmann::json WorkspacePipe::callLocked(const Json& request) {
  if (failed_) fail(WorkspacePipeFailureCase::closed);
  // Thrown outside the try block, so a call made too early is turned away without ending the pipe
  // or losing the reply still due.
  if (outstanding_) fail(WorkspacePipeFailureCase::timeout, "pending-reply");
  try {
    if (!started_) {
      launch();
      // Set before the startup line is read: workerRunning() depends on it, and without it a child
      // that fails its startup would be taken for gone and not be stopped.
      started_ = true;
      const std::string line = readLine(uptimeSeconds() + timeouts_.startup, "startup");
      if (!WorkspaceFrame::isStartupLine(Json::parse(line))) fail(WorkspacePipeFailureCase::invalidResponse);
    }
    const std::string action = actionOf(request);
    // A quit request still set would make waitFD() interrupt the very close that is to end the
    // runner.
    if (action == "close") quitSignal_->set(false);
    const std::string frame = WorkspaceFrame::requestFrame(request);
    if (frame.size() > kLargestRequestFrame) fail(WorkspacePipeFailureCase::invalidResponse);
    // Set before sending, because the runner may act on the request even if sending or the reply
    // then fails. Only a clean exit in finishAfterClose() takes it back.
    if (action == "ext" || action == "start") resourcesMayBeOwned_ = true;
    const double timeout = action == "ext"     ? timeouts_.ext
                           : action == "close" ? (resourcesMayBeOwned_ ? timeouts_.ownerClose : timeouts_.exit)
                                               : timeouts_.rpc;
    // One deadline covers both sending and the reply, so a slow send shortens the wait for the
    // answer.
    const double deadline = uptimeSeconds() + timeout;
    send(frame, deadline);
    completedFrameBytes_ = 0;
    // Recorded only once the whole frame is out, which is what makes a later timeout resumable.
    outstanding_ = Outstanding{request, uptimeSeconds(), frame.size(), false};
    return receiveReply(deadline);
  } catch (...) {
    recordFailure(std::current_exception());
    throw;
  }
}

nlohmann::json WorkspacePipe::resumeReply(const std::string& requestID, double seconds) {
  const std::lock_guard guard(operation_);
  return resumeLocked(requestID, seconds);
}

// Waits again for a reply that came too late, without sending anything. The id must be that of the
// outstanding request; a mismatch is refused outside the try block and leaves the pipe as it was.
// Another timeout keeps the request open for a further try.
nlohmann::json WorkspacePipe::resumeLocked(const std::string& requestID, double seconds) {
  if (failed_ || !outstanding_) fail(WorkspacePipeFailureCase::replyBinding);
  const std::optional<std::string> sentID = jsonText(outstanding_->request, "requestId");
  if (!sentID || *sentID != requestID) {
    fail(WorkspacePipeFailureCase::replyBinding);
  }
  observe("RECHECK_OUTSTANDING_REPLY");
  try {
    return receiveReply(uptimeSeconds() + seconds);
  } catch (...) {
    recordFailure(std::current_exception());
    throw;
  }
}

bool WorkspacePipe::stopInertChild() {
  const std::lock_guard guard(operation_);
  return stopInertLocked();
}

// True means the child is gone or was never started; false means it may own resources or outlived
// both signals. The input is closed first, then SIGTERM gets its grace period and SIGKILL follows
// only if that runs out.
bool WorkspacePipe::stopInertLocked() {
  if (resourcesMayBeOwned_) return false;
  closeInput();
  if (!workerRunning()) return true;
  worker_->signal(SIGTERM);
  if (!exited(uptimeSeconds() + timeouts_.terminateGrace)) worker_->signal(SIGKILL);
  return exited(uptimeSeconds() + timeouts_.killGrace);
}

void WorkspacePipe::closeAndFinish() {
  const std::lock_guard guard(operation_);
  // A child that died while it may own resources is not passed over: the close then fails and the
  // ownership flag stays set.
  if (!resourcesMayBeOwned_ && !workerRunning()) return;
  callLocked(RunnerMessages::toJson(RunnerMessages::Request{.body = RunnerMessages::Close{}}));
  finishAfterClose();
}

// Ownership ends only when the close was acknowledged and the child exited with success. A failing
// exit or a timeout throws and leaves the flag set.
void WorkspacePipe::finishAfterClose() {
  if (!closeAcknowledged_) fail(WorkspacePipeFailureCase::ownerUncertain);
  if (exited(uptimeSeconds() + timeouts_.exit)) {
    if (worker_->status() && worker_->status()->succeeded()) {
      resourcesMayBeOwned_ = false;
      return;
    }
    fail(WorkspacePipeFailureCase::closed);
  }
  if (!resourcesMayBeOwned_) stopInertLocked();
  fail(WorkspacePipeFailureCase::exitTimeout);
}

// Builds the summary kept in lastObservation_. Values from the request are filtered first: the
// action by the list of known names, the id by parsing as a UUID, the generation by being an
// integer.
void WorkspacePipe::observe(const std::string& state, const std::string& reason) {
  Json summary{{"state", state}, {"stderrBytes", stderrBytes_}, {"workerRunning", workerRunning()}};
  if (!reason.empty()) summary["reason"] = reason;
  if (outstanding_) {
    const Json& request = outstanding_->request;
    summary["action"] = loggedAction(request);
    const std::optional<std::string> requestID = jsonText(request, "requestId");
    if (requestID && Uuid::parse(*requestID)) summary["requestId"] = *requestID;
    const Json* generation = jsonMember(request, "selectionGeneration");
    if (generation != nullptr && generation->is_number_integer()) summary["selectionGeneration"] = *generation;
    summary["sentBytes"] = outstanding_->sentBytes;
    // While a reply is awaited the completed count is 0 and the partial bytes in pending_ count.
    // With a frame complete, pending_ is empty and the frame's length counts.
    summary["receivedBytes"] = static_cast<long long>(pending_.size()) + completedFrameBytes_;
    summary["elapsedSeconds"] = std::max(0.0, uptimeSeconds() - outstanding_->sentAt);
  }
  if (started_ && worker_ && worker_->status()) summary["workerExit"] = exitStatusValue(*worker_->status());
  lastObservation_ = summary;
  // Ordinary replies are kept but not logged. The replace handler below matters because dump would
  // otherwise throw on text that is not valid UTF-8.
  if (state != "FRAME_COMPLETE") {
    communicationLog().notice("MORVE_GUI_COMMUNICATION " + summary.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace morve::app

/*
 * Runs the report writer as a child process for one operation, feeding it command lines over a
 * socket pair and collecting its replies in an unlinked file. The constructor starts the child and
 * sends the initialize line; stage and progress lines follow while the operation runs. Sending
 * neither blocks nor throws: each line is counted in sent_, and a failure is only remembered in
 * inputBroken_. finish() comes last and once, because it closes the input, waits for the child's
 * exit and only then reads the replies. It accepts them only if there is one passing reply for
 * each line counted.
 */
#include "coordinator/report_writer_run.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "coordinator/coordinator_error.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/lines.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

// An unlinked file for the child's standard input or output.
UniqueFd scratchFile(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) throw hostCallError("report writer scratch file", errno);
  return fd;
}

}  // namespace

ReportWriterSession::ReportWriterSession(const std::string& program, const OperationReportFacts& facts,
                                         std::filesystem::path output)
    : output_(std::move(output)) {
  // Has to come before scratchFile, because O_TMPFILE needs an existing directory.
  std::filesystem::create_directories(output_);
  int pair[2];
  // Close-on-exec keeps both ends out of other children: a stray copy of input_ would keep the
  // writer from seeing the end of its input when this side closes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw hostCallError("report writer input", errno);
  }
  input_ = UniqueFd(pair[0]);
  // Closed when the constructor returns, so that the child alone holds this end and a send after
  // its death fails instead of filling a buffer nobody reads.
  const UniqueFd theirs(pair[1]);
  // A file, not a pipe: the writer's answers wait there until the finish,
  // and it never blocks on them.
  replies_ = scratchFile(output_);
  // In a process group of its own, as every other child: a terminal's
  // interrupt reaches only Marnock, which cancels the batch and still needs
  // the writer for the cancelled targets' records.
  writer_.emplace(ChildProcess::spawn(program, {.arguments = {program, "--operation-record"},
                                                .environment = {"PATH=/usr/bin:/bin"},
                                                .descriptors = {{0, theirs.get()}, {1, replies_.get()}},
                                                .ownProcessGroup = true}));
  ReportWriterCommand::Initialize initialize{.operationId = facts.operationId,
                                             .source = facts.source,
                                             .output = output_.string(),
                                             .manifest = facts.manifest,
                                             .bytes = facts.payloadBytes,
                                             .targetName = facts.targetModel,
                                             .capacity = facts.targetCapacity,
                                             .filesystem = facts.filesystem,
                                             .wholeDisk = facts.targetName,
                                             .mediaRegistryID = facts.mediaRegistryID,
                                             .usbRegistryID = facts.usbRegistryID,
                                             // Marnock does not look at what the target held before.
                                             .initialFilesystem = "unknown"};
  // An empty fact leaves its optional field unset instead of passing on an empty string.
  if (!facts.sourceStick.empty()) initialize.sourceStick = facts.sourceStick;
  if (!facts.volumeLabel.empty()) initialize.volumeLabel = facts.volumeLabel;
  if (!facts.executionPolicy.empty()) initialize.executionPolicy = facts.executionPolicy;
  send(ReportWriterCommand::initializeLine(initialize));
}

ReportWriterSession::~ReportWriterSession() {
  // A writer whose exit status is already known is left alone. Otherwise the input closes first,
  // so the writer meets the end of its input before stop() is called.
  if (writer_ && !writer_->status()) {
    input_.reset();
    writer_->stop(std::chrono::seconds(5), std::chrono::seconds(5));
  }
}

// A few hundred bytes a line, far below the socket's buffer: a writer that
// stopped reading costs its record, never the batch's loop.
void ReportWriterSession::send(const std::string& text) {
  // Counted even when the line is then dropped, so that sent_ stays the number of replies a
  // complete record needs.
  ++sent_;
  if (inputBroken_ || !input_) {
    inputBroken_ = true;
    return;
  }
  // MSG_NOSIGNAL turns a vanished writer into an error return instead of a SIGPIPE that would end
  // this process; MSG_DONTWAIT does the same for a full buffer that would otherwise block.
  const ssize_t written = ::send(input_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A partly sent line also breaks the input for good, because the next line would be joined to
  // its cut end.
  if (written != static_cast<ssize_t>(text.size())) inputBroken_ = true;
}

void ReportWriterSession::say(ReportWriterCommand::Kind stage) {
  // Repeats are dropped, which lets finish() say cancel and hostReturn without knowing whether the
  // batch already did.
  if (said(stage)) return;
  said_.push_back(stage);
  send(ReportWriterCommand::stageLine(stage));
}

bool ReportWriterSession::said(ReportWriterCommand::Kind stage) const {
  return std::find(said_.begin(), said_.end(), stage) != said_.end();
}

void ReportWriterSession::bytesObserved(std::uint64_t copied, std::uint64_t verified, std::uint64_t total) {
  using Kind = ReportWriterCommand::Kind;
  for (const auto& [stage, bytes] : {std::pair{Kind::copy, copied}, std::pair{Kind::verify, verified}}) {
    // Unlike stages, progress may be sent many times. With a total of 100, copied 100 and verified
    // 40 send two lines and raise sent_ by two; copied 100 and verified 0 send one. A count above
    // the total is skipped.
    if (bytes == 0 || bytes > total) continue;
    send(ReportWriterCommand::progressLine({stage, bytes, total}));
  }
}

void ReportWriterSession::end() {
  // The end of input has to come before the wait, as it tells the writer that no more commands
  // follow.
  input_.reset();
  const std::optional<ExitStatus> status = writer_->waitFor(std::chrono::minutes(1));
  if (!status) {
    writer_->stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
    throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer did not finish within a minute");
  }
  if (!status->succeeded()) {
    throw CoordinatorError(CoordinatorErrorCode::reportWriter,
                           "the report writer refused the operation (" + describe(*status) + ")");
  }
  // Checked after the exit status, so that a writer that failed is reported with its status and
  // not just as a broken input.
  if (inputBroken_) throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer did not take every command");
}

WrittenReports ReportWriterSession::finish(Outcome outcome, bool verified, const std::string& cause) {
  if (outcome == Outcome::cancelled) say(ReportWriterCommand::Kind::cancel);
  say(ReportWriterCommand::Kind::hostReturn);
  ReportWriterCommand::Finish finish{.outcome = outcome == Outcome::success     ? ReportWriterCommand::Outcome::success
                                                : outcome == Outcome::cancelled ? ReportWriterCommand::Outcome::cancelled
                                                                                : ReportWriterCommand::Outcome::failed,
                                     .output = output_.string(),
                                     .verified = verified};
  // A cause given along with success is dropped.
  if (!cause.empty() && outcome != Outcome::success) finish.cause = cause;
  send(ReportWriterCommand::finishLine(finish));
  end();
  // This descriptor shares its file offset with the writer's standard output, so it stands at the
  // end of the replies; without the rewind a read from there would find nothing.
  if (::lseek(replies_.get(), 0, SEEK_SET) != 0) throw hostCallError("report writer output", errno);
  const std::string replies = toText(readWholeFile(replies_.get(), kMaxReplyBytes));
  std::vector<ReportWriterCommand::Reply> answers;
  for (const std::string_view line : splitLines(replies)) {
    const std::optional<ReportWriterCommand::Reply> reply = ReportWriterCommand::readReply(line);
    if (!reply || !reply->pass) {
      throw CoordinatorError(CoordinatorErrorCode::reportWriter,
                             "the report writer could not keep the operation's diagnostic" +
                                 (reply && reply->diagnosticFailure ? " (" + *reply->diagnosticFailure + ")" : std::string()));
    }
    answers.push_back(*reply);
  }
  // Initialize, format, copy, one progress line, verify, hostReturn and finish need seven replies.
  // At least initialize, hostReturn and finish were counted, so an equal count also means that
  // back() exists. The last reply answers finish, which is why the paths are taken from it.
  if (answers.size() != sent_ || !answers.back().diagnosticPath) {
    throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer did not answer every command");
  }
  WrittenReports written;
  written.diagnostic = *answers.back().diagnosticPath;
  if (answers.back().reportPath) written.report = *answers.back().reportPath;
  return written;
}

}  // namespace morve::coordinator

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

std::string line(const Json& command) { return canonicalJson(command, CanonicalForm::targetToken) + "\n"; }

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
  std::filesystem::create_directories(output_);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw hostCallError("report writer input", errno);
  }
  input_ = UniqueFd(pair[0]);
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
  Json initialize{{"command", "initialize"},
                  {"operationId", facts.operationId},
                  {"source", facts.source},
                  {"output", output_.string()},
                  {"manifest", facts.manifest},
                  {"bytes", facts.payloadBytes},
                  {"targetName", facts.targetModel},
                  {"capacity", facts.targetCapacity},
                  {"bsd", facts.targetName},
                  {"mediaRegistryID", facts.mediaRegistryID},
                  {"usbRegistryID", facts.usbRegistryID},
                  // Marnock does not look at what the target held before.
                  {"initialFilesystem", "unknown"},
                  {"filesystem", facts.filesystem}};
  if (!facts.sourceStick.empty()) initialize["sourceStick"] = facts.sourceStick;
  if (!facts.volumeLabel.empty()) initialize["volumeLabel"] = facts.volumeLabel;
  if (!facts.executionPolicy.empty()) initialize["executionPolicy"] = facts.executionPolicy;
  send(initialize);
}

ReportWriterSession::~ReportWriterSession() {
  if (writer_ && !writer_->status()) {
    input_.reset();
    writer_->stop(std::chrono::seconds(5), std::chrono::seconds(5));
  }
}

// A few hundred bytes a line, far below the socket's buffer: a writer that
// stopped reading costs its record, never the batch's loop.
void ReportWriterSession::send(const Json& command) {
  ++sent_;
  if (inputBroken_ || !input_) {
    inputBroken_ = true;
    return;
  }
  const std::string text = line(command);
  const ssize_t written = ::send(input_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (written != static_cast<ssize_t>(text.size())) inputBroken_ = true;
}

void ReportWriterSession::say(std::string_view command) {
  if (said(command)) return;
  said_.emplace_back(command);
  send(Json{{"command", std::string(command)}});
}

bool ReportWriterSession::said(std::string_view command) const {
  return std::find(said_.begin(), said_.end(), command) != said_.end();
}

void ReportWriterSession::bytesObserved(std::uint64_t copied, std::uint64_t verified, std::uint64_t total) {
  for (const auto& [stage, bytes] : {std::pair{"copy", copied}, std::pair{"verify", verified}}) {
    if (bytes == 0 || bytes > total) continue;
    send(Json{{"command", "progress"}, {"stage", stage}, {"completedBytes", bytes}, {"totalBytes", total}});
  }
}

void ReportWriterSession::end() {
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
  if (inputBroken_) throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer did not take every command");
}

WrittenReports ReportWriterSession::finish(Outcome outcome, bool verified, const std::string& cause) {
  if (outcome == Outcome::cancelled) say("cancel");
  say("return");
  const char* text = outcome == Outcome::success     ? "success"
                     : outcome == Outcome::cancelled ? "cancelled"
                                                     : "failed";
  Json finish{{"command", "finish"}, {"outcome", text}, {"output", output_.string()}, {"verified", verified}};
  if (!cause.empty() && outcome != Outcome::success) finish["cause"] = cause;
  send(finish);
  end();
  if (::lseek(replies_.get(), 0, SEEK_SET) != 0) throw hostCallError("report writer output", errno);
  const std::string replies = toText(readWholeFile(replies_.get(), kMaxReplyBytes));
  std::vector<Json> answers;
  for (const std::string_view line : splitLines(replies)) {
    const auto reply = parseJsonStrict(line);
    if (!reply || !reply->is_object() || reply->value("status", "") != "PASS") {
      throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer could not keep the operation's diagnostic");
    }
    answers.push_back(*reply);
  }
  if (answers.size() != sent_ || !answers.back().contains("diagnosticPath")) {
    throw CoordinatorError(CoordinatorErrorCode::reportWriter, "the report writer did not answer every command");
  }
  WrittenReports written;
  written.diagnostic = answers.back()["diagnosticPath"].get<std::string>();
  if (answers.back().contains("reportPath")) written.report = answers.back()["reportPath"].get<std::string>();
  return written;
}

}  // namespace morve::coordinator

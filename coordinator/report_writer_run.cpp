#include "coordinator/report_writer_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::string line(const Json& command) { return canonicalJson(command, CanonicalForm::targetToken) + "\n"; }

// An unlinked file for the child's standard input or output.
UniqueFd scratchFile(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("report writer scratch file: " + errnoDescription(errno));
  return fd;
}

}  // namespace

std::vector<std::string> reportWriterCommands(const OperationReportFacts& facts, const ObservedOperation& observed,
                                              const std::filesystem::path& output) {
  std::vector<std::string> commands;
  Json initialize{{"command", "initialize"},
                           {"operationId", facts.operationId},
                           {"source", facts.source},
                           {"output", output.string()},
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
  commands.push_back(line(initialize));
  // Only the stages the batch saw: a stage's start marks the one before it done.
  if (observed.formatting) commands.push_back(line({{"command", "format"}}));
  if (observed.copying) commands.push_back(line({{"command", "copy"}}));
  if (observed.verifying) commands.push_back(line({{"command", "verify"}}));
  if (observed.cancelRequested) commands.push_back(line({{"command", "cancel"}}));
  commands.push_back(line({{"command", "return"}}));
  const char* outcome = observed.outcome == Outcome::success     ? "success"
                        : observed.outcome == Outcome::cancelled ? "cancelled"
                                                                 : "failed";
  commands.push_back(line({{"command", "finish"}, {"outcome", outcome}, {"output", output.string()}}));
  return commands;
}

WrittenReports runReportWriter(const std::string& program, const OperationReportFacts& facts,
                               const ObservedOperation& observed, const std::filesystem::path& output) {
  std::filesystem::create_directories(output);
  const auto commands = reportWriterCommands(facts, observed, output);
  std::string input;
  for (const auto& command : commands) input += command;
  // Files, not pipes: the whole exchange is a few lines, and neither side
  // can block the other.
  const UniqueFd in = scratchFile(output);
  const UniqueFd out = scratchFile(output);
  if (::write(in.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(in.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("report writer input: " + errnoDescription(errno));
  }
  ChildProcess writer = ChildProcess::spawn(
      program, {.arguments = {program, "--operation-record"},
                .environment = {"PATH=/usr/bin:/bin"},
                .descriptors = {{0, in.get()}, {1, out.get()}}});
  const std::optional<ExitStatus> status = writer.waitFor(std::chrono::minutes(1));
  if (!status) {
    writer.stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
    throw std::runtime_error("the report writer did not finish within a minute");
  }
  if (!status->succeeded()) throw std::runtime_error("the report writer refused the operation (" + describe(*status) + ")");
  if (::lseek(out.get(), 0, SEEK_SET) != 0) throw std::runtime_error("report writer output: " + errnoDescription(errno));
  const std::string replies = toText(readWholeFile(out.get(), kMaxReplyBytes));
  std::vector<Json> answers;
  std::size_t start = 0;
  while (start < replies.size()) {
    const auto end = replies.find('\n', start);
    const auto reply = parseJsonStrict(replies.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!reply || !reply->is_object() || reply->value("status", "") != "PASS") {
      throw std::runtime_error("the report writer could not keep the operation's diagnostic");
    }
    answers.push_back(*reply);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (answers.size() != commands.size() || !answers.back().contains("diagnosticPath")) {
    throw std::runtime_error("the report writer did not answer every command");
  }
  WrittenReports written;
  written.diagnostic = answers.back()["diagnosticPath"].get<std::string>();
  if (answers.back().contains("reportPath")) written.report = answers.back()["reportPath"].get<std::string>();
  return written;
}

}  // namespace morve::coordinator

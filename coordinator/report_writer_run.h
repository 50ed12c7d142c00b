// Each target's report, written by the report writer Pellory from the
// application bundle: Marnock drives it through the operation as it was
// observed (the stages seen, a cancel, the return) and its outcome, and
// hands the files it wrote to the batch engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/job_states.h"
#include "core/protocol/report_writer_command.h"
#include "platform/canonical_json.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace morve::coordinator {

// What is known of one target's operation before it runs.
struct OperationReportFacts {
  std::string operationId;
  std::string source;    // the source folder ("/dev/<stick>" for a stick)
  std::string sourceStick;  // the source's stick when only the reader reads it
  std::string manifest;  // the job's sealed reference manifest
  std::uint64_t payloadBytes = 0;
  std::string targetModel;
  std::uint64_t targetCapacity = 0;
  std::string targetName;  // the disk's kernel name
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::string filesystem;
  std::string volumeLabel;      // the label the file system is given
  std::string executionPolicy;  // "Serial" or "Parallel"
};

// The report writer and the facts of every slot, in slot order.
struct ReportWriterSetup {
  std::string program;
  std::vector<OperationReportFacts> jobs;
};

struct WrittenReports {
  std::filesystem::path diagnostic;
  std::optional<std::filesystem::path> report;  // the text report, whatever the outcome
};

// One report writer run alongside its operation. Each stage command reaches
// it as the batch sees the stage, so the record's own clock times the
// stages and the whole operation; the finish waits for its answers. Used
// from one thread.
class ReportWriterSession {
 public:
  // Starts the report writer and opens the operation's record in `output`
  // ("reports" and "diagnostics"); throws std::runtime_error when it cannot
  // be started.
  ReportWriterSession(const std::string& program, const OperationReportFacts& facts, std::filesystem::path output);
  ReportWriterSession(const ReportWriterSession&) = delete;
  ReportWriterSession& operator=(const ReportWriterSession&) = delete;
  // A writer never finished is ended: its record stays "IN_PROGRESS".
  ~ReportWriterSession();

  // A stage command (format, copy, verify, hostReturn or cancel), each
  // said once, now.
  void say(ReportWriterCommand::Kind stage);
  bool said(ReportWriterCommand::Kind stage) const;

  // The bytes the batch saw copied and read back of the payload's `total`;
  // a count of zero is not said.
  void bytesObserved(std::uint64_t copied, std::uint64_t verified, std::uint64_t total);

  // Says what the end still needs ("cancel" for a cancelled outcome, the
  // return), then "finish" with whether the read-back passed and the
  // failure's true cause (a code, empty when none is known); ends the writer
  // and reads its answers. Throws
  // std::runtime_error when it refused a command, did not answer every one
  // with "PASS", or named no diagnostic.
  WrittenReports finish(Outcome outcome, bool verified = false, const std::string& cause = {});

 private:
  void send(const std::string& line);
  void end();

  std::filesystem::path output_;
  UniqueFd input_;
  UniqueFd replies_;
  std::optional<ChildProcess> writer_;
  std::vector<ReportWriterCommand::Kind> said_;
  std::size_t sent_ = 0;
  bool inputBroken_ = false;
};

}  // namespace morve::coordinator

// Each target's report, written by the report writer Pellory from the
// application bundle: Marnock drives it through the operation as it was
// observed (the stages seen, a cancel, the return) and its outcome, and
// hands the files it wrote to the batch engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/job_states.h"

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
};

// What the batch saw of it.
struct ObservedOperation {
  bool formatting = false;
  bool copying = false;
  bool verifying = false;
  bool cancelRequested = false;
  Outcome outcome = Outcome::failed;
};

// The report writer and the facts of every slot, in slot order.
struct ReportWriterSetup {
  std::string program;
  std::vector<OperationReportFacts> jobs;
};

struct WrittenReports {
  std::filesystem::path diagnostic;
  std::optional<std::filesystem::path> report;  // a success's text report
};

// The command lines that take the report writer through `observed`.
std::vector<std::string> reportWriterCommands(const OperationReportFacts& facts, const ObservedOperation& observed,
                                              const std::filesystem::path& output);

// Runs the report writer once for the operation into `output` ("reports"
// and "diagnostics"); throws std::runtime_error when it refuses a command,
// does not answer every command with "PASS", or names no diagnostic.
WrittenReports runReportWriter(const std::string& program, const OperationReportFacts& facts,
                               const ObservedOperation& observed, const std::filesystem::path& output);

}  // namespace morve::coordinator

// The record of one single-medium operation: what is written where, when
// the operation started, and when each stage began and ended. After every
// change it publishes all of it again as the operation diagnostic
// "morv-<id>.json" (schema "morve_single_media_diagnostic_v1"); its finish
// step sets the outcome and writes the text report: after a cancel or a
// failure too, saying what the drive then holds. Used from one thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "app-records/completion_summary.h"
#include "app-records/morv_progress.h"
#include "core/dcp/dcp_classification.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

// The error class of a failure whose source changed while it was read.
inline constexpr std::string_view kSourceChangedClass = kSourceDrift;

class RoroMorvOperationRecord {
 public:
  enum class Result { success, failed, cancelled };

  struct Arguments {
    Uuid operation;
    std::string sourcePath;
    // The USB stick the source lay on when only the source reader read it
    // ("sdb"); the source path is then the stick's device name.
    std::optional<std::string> sourceStick;
    std::uint64_t sourceBytes = 0;
    std::string targetName;
    std::uint64_t targetCapacity = 0;
    std::string targetLocator;
    std::uint64_t targetMediaRegistryID = 0;
    std::uint64_t targetUSBRegistryID = 0;
    std::string currentFilesystem;
    std::string requestedFilesystem;
    // The label the new file system is given and the batch's order
    // ("Serial" or "Parallel"); recorded when known.
    std::optional<std::string> volumeLabel;
    std::optional<std::string> executionPolicy;
    std::string reportDirectory;
    std::string diagnosticDirectory;
    std::string localeSelection = "system";
    // The application bundle of the string tables and version facts; empty
    // for the one that holds this program.
    std::string resourceBundle;
  };

  // Creates the record and its diagnostic file, which must not exist yet.
  explicit RoroMorvOperationRecord(Arguments arguments);

  // Takes the planned payload from the operation's reference manifest.
  void proposalPrepared(const std::string& manifestPath);
  void stage(app::RoroMorvStage stage);
  void cancelRequested();
  void progress(const app::RoroMorvProgress& progress);
  // Closes the record once; later calls return what the first one kept.
  // Every outcome's summary carries the text report (or why it is missing).
  // `verified`: the read-back passed (a failure after it does not undo it).
  // A failure's stages each keep what they did: "PASS" for one completed,
  // "FAIL" for the one under way when it failed.
  std::optional<app::RoroMorvCompletionSummary> finish(Result result, const std::optional<std::string>& errorClass,
                                                       bool verified = false);

  // The diagnostic file was created by this record and its last write went through.
  bool diagnosticSaved() const { return diagnosticCreated_ && lastWriteSucceeded_; }
  bool diagnosticCreated() const { return diagnosticCreated_; }
  // Why the last write of the diagnostic failed, as the disk told it
  // ("fsync morv-<id>.json: EIO (Input/output error)"); empty after one
  // that worked.
  const std::string& diagnosticFailure() const { return lastWriteFailure_; }
  std::string diagnosticPath() const;
  bool finished() const { return terminalWritten_; }
  const Json& fields() const { return fields_; }

  // Clock text of a number of seconds, "HH:MM:SS", hours unbounded.
  static std::string elapsed(double seconds);
  // A file-name-safe form of a DCP name: letters, marks, numbers, "-" and
  // "_" kept, everything else "_", 64 characters, "_" trimmed, "DCP" when empty.
  static std::string safeFilename(const std::string& name);
  // A table cell: controls as spaces, blanks trimmed, a leading "=+-@" quoted.
  static std::string tsv(const std::string& value);
  // "yyyy-MM-dd HH:mm:ss GMT+hh:mm" in the computer's time zone.
  static std::string local(std::time_t when);
  // "<text of reportExternalVolume with the volume>" for a folder on a
  // removable volume, else the text of "reportLocalStorage".
  static std::string sourceDescription(const std::string& sourcePath, const class ReportStrings& strings);
  // Creates `path` and its missing parents, each with mode 0700.
  static void ensureDirectory(const std::string& path);

 private:
  struct Moment {
    std::time_t wall = 0;
    double uptime = 0;
  };
  static Moment now();
  void set(const std::string& key, const Moment& moment);
  void complete(const std::string& key, const std::optional<std::string>& resultKey, const Moment& moment);
  void persist();
  std::string duration(const std::string& start, const std::string& end) const;
  std::string saveReport(Result result, std::time_t start, std::time_t end,
                         const app::RoroMorvCompletionSummary& summary) const;
  // The string key of what the drive holds after `result`, from the stages
  // recorded.
  std::string driveHoldsKey(Result result) const;
  bool cutShort(const std::string& resultKey) const;

  Arguments arguments_;
  std::string sourceName_;
  std::string sourceDisplay_;
  Moment started_;
  std::map<std::string, Moment> events_;
  Json fields_ = Json::object();
  bool diagnosticCreated_ = false;
  bool lastWriteSucceeded_ = false;
  std::string lastWriteFailure_;
  double lastProgressWrite_ = 0;
  bool terminalWritten_ = false;
  std::optional<app::RoroMorvCompletionSummary> terminalSummary_;
};

}  // namespace morve

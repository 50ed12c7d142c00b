#include "report-writer/command_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "core/protocol/report_writer_command.h"
#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/uuid.h"
#include "platform/write_all.h"
#include "report-writer/operation_record.h"

namespace morve {

namespace {

// A refusal: the process ends with this status and writes nothing more.
struct Refusal {
  int status;
};

// Lines of at most kReportWriterMaxLineBytes bytes (the line end, a line
// feed or a carriage return and a line feed, not counted); a last line
// without a line end counts too. An input that cannot be read is refused:
// a failed read is no end, and what followed it was never seen.
class CommandLines {
 public:
  explicit CommandLines(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    while (true) {
      if (std::optional<std::string> line = lines_.next()) return checked(std::move(*line));
      if (lines_.overfull()) throw Refusal{kReportWriterBadLine};
      if (ended_) {
        if (lines_.empty()) return std::nullopt;
        return checked(lines_.rest());
      }
      char chunk[16384];
      const ssize_t got = ::read(fd_, chunk, std::min(sizeof chunk, lines_.room()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Refusal{kReportWriterUnreadableInput};
      if (got == 0) {
        ended_ = true;
      } else {
        lines_.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

 private:
  static std::string checked(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kReportWriterMaxLineBytes) throw Refusal{kReportWriterBadLine};
    return line;
  }

  int fd_;
  // Room for the longest line, its carriage return and one byte more: a
  // line that fills it is too long whatever follows.
  LineReader lines_{kReportWriterMaxLineBytes + 2};
  bool ended_ = false;
};

std::string standardized(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

class Session {
 public:
  explicit Session(bool fixture) : fixture_(fixture) {}

  // Handles one command; returns the reply or throws a Refusal.
  ReportWriterCommand::Reply handle(const Json& command) {
    using Kind = ReportWriterCommand::Kind;
    const std::optional<Kind> kind = ReportWriterCommand::kindOf(command["command"].get<std::string>());
    if (!kind) throw Refusal{kReportWriterUnknownCommand};
    ReportWriterCommand::Reply reply;
    switch (*kind) {
      case Kind::initialize: initialize(command); break;
      case Kind::format:
      case Kind::copy:
      case Kind::verify:
      case Kind::hostReturn:
        if (record_) {
          record_->stage(*kind == Kind::format   ? app::RoroMorvStage::formatting
                         : *kind == Kind::copy   ? app::RoroMorvStage::copying
                         : *kind == Kind::verify ? app::RoroMorvStage::verifying
                                                 : app::RoroMorvStage::hostReturning);
        }
        break;
      case Kind::cancel:
        if (record_) {
          record_->cancelRequested();
          record_->stage(app::RoroMorvStage::cancelling);
        }
        break;
      case Kind::progress: progress(command); break;
      case Kind::finish: finish(command, reply); break;
    }
    // "PASS" only when the operation's diagnostic file stands as written.
    reply.pass = !record_ || record_->diagnosticSaved();
    if (!reply.pass && !record_->diagnosticFailure().empty()) reply.diagnosticFailure = record_->diagnosticFailure();
    return reply;
  }

 private:
  void initialize(const Json& command) {
    if (record_) throw Refusal{kReportWriterBadInitialize};
    const std::optional<ReportWriterCommand::Initialize> read = ReportWriterCommand::readInitialize(command);
    if (!read) throw Refusal{kReportWriterBadInitialize};
    const Uuid operation = *Uuid::parse(read->operationId);
    if (fixture_) {
      // On the standardized path, so ".." cannot climb out of the fixture folders.
      if (!standardized(read->source).starts_with(kOwnedFixtureSourcePrefix)) throw Refusal{kReportWriterBadInitialize};
    } else if (read->sourceStick) {
      checkStickSource(read->source, *read->sourceStick);
      checkManifest(operation, read->manifest, read->bytes);
    } else {
      checkSourceAndManifest(operation, read->source, read->manifest, read->bytes);
    }
    RoroMorvOperationRecord::Arguments arguments;
    if (fixture_) {
      arguments.targetLocator = "owned-file";
      arguments.currentFilesystem = "owned-file fixture";
    } else {
      if (!read->wholeDisk || !read->mediaRegistryID || !read->usbRegistryID || !read->initialFilesystem) {
        throw Refusal{kReportWriterBadInitialize};
      }
      arguments.targetLocator = *read->wholeDisk;
      arguments.targetMediaRegistryID = *read->mediaRegistryID;
      arguments.targetUSBRegistryID = *read->usbRegistryID;
      arguments.currentFilesystem = *read->initialFilesystem;
    }
    arguments.operation = operation;
    arguments.sourcePath = read->source;
    arguments.sourceStick = read->sourceStick;
    if (read->volumeLabel) arguments.volumeLabel = *read->volumeLabel;
    if (read->executionPolicy) arguments.executionPolicy = *read->executionPolicy;
    arguments.sourceBytes = read->bytes;
    arguments.targetName = read->targetName;
    arguments.targetCapacity = read->capacity;
    arguments.requestedFilesystem = read->filesystem;
    const std::string& output = read->output;
    const std::string folder = output.empty() || output.back() != '/' ? output : output.substr(0, output.size() - 1);
    arguments.reportDirectory = folder + "/reports";
    arguments.diagnosticDirectory = folder + "/diagnostics";
    arguments.localeSelection = "en";
    auto record = std::make_unique<RoroMorvOperationRecord>(std::move(arguments));
    // A diagnostic file that could not be created (an earlier run's file
    // under the name, an unwritable folder) would make every later write
    // fail unseen: the operation is refused now instead.
    if (!record->diagnosticCreated()) throw Refusal{kReportWriterBadInitialize};
    record_ = std::move(record);
    record_->proposalPrepared(read->manifest);
  }

  void checkSourceAndManifest(const Uuid& operation, const std::string& source, const std::string& manifestPath,
                              std::uint64_t bytes) {
    if (!source.starts_with("/") || source == "/dev" || source.starts_with("/dev/")) {
      throw Refusal{kReportWriterBadInitialize};
    }
    struct stat facts {};
    if (::lstat(source.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) throw Refusal{kReportWriterBadInitialize};
    checkManifest(operation, manifestPath, bytes);
  }

  // A source only the source reader read: named by its stick, a kernel disk
  // name, as "/dev/<stick>"; nothing of it is opened here.
  static void checkStickSource(const std::string& source, const std::string& stick) {
    const bool plainName = !stick.empty() && stick.size() <= 32 && std::all_of(stick.begin(), stick.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!plainName || source != "/dev/" + stick) throw Refusal{kReportWriterBadInitialize};
  }

  void checkManifest(const Uuid& operation, const std::string& manifestPath, std::uint64_t bytes) {
    std::ifstream file(manifestPath, std::ios::binary);
    if (!file) throw Refusal{kReportWriterBadInitialize};
    const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto manifest = parseJsonStrict(body);
    if (!manifest || !manifest->is_object()) throw Refusal{kReportWriterBadInitialize};
    if (jsonText(*manifest, "operation_uuid") != operation.lowercase()) throw Refusal{kReportWriterBadInitialize};
    if (!manifest->contains("included") || !(*manifest)["included"].is_object()) {
      throw Refusal{kReportWriterBadInitialize};
    }
    const auto planned = jsonUnsigned((*manifest)["included"], "total_payload_bytes");
    if (!planned || *planned > static_cast<std::uint64_t>(INT64_MAX) || *planned != bytes) {
      throw Refusal{kReportWriterBadInitialize};
    }
  }

  // The bytes the caller saw copied or read back, so that the report holds
  // what was observed rather than "not observed".
  void progress(const Json& command) {
    const std::optional<ReportWriterCommand::Progress> read = ReportWriterCommand::readProgress(command);
    if (!read) throw Refusal{kReportWriterBadLine};
    if (!record_) return;
    record_->progress({.stage = read->stage == ReportWriterCommand::Kind::copy ? app::RoroMorvStage::copying
                                                                               : app::RoroMorvStage::verifying,
                       .completedBytes = read->completedBytes,
                       .totalBytes = read->totalBytes});
  }

  void finish(const Json& command, ReportWriterCommand::Reply& reply) {
    if (!record_) throw Refusal{kReportWriterNoRecord};
    const std::optional<ReportWriterCommand::Finish> read = ReportWriterCommand::readFinish(command);
    if (!read) throw Refusal{kReportWriterBadLine};
    using Outcome = ReportWriterCommand::Outcome;
    const auto result = read->outcome == Outcome::success     ? RoroMorvOperationRecord::Result::success
                        : read->outcome == Outcome::cancelled ? RoroMorvOperationRecord::Result::cancelled
                                                              : RoroMorvOperationRecord::Result::failed;
    // The failure's true cause, when the caller knows one, is its class.
    const std::optional<std::string> errorClass =
        result == RoroMorvOperationRecord::Result::success
            ? std::nullopt
            : std::optional<std::string>(read->cause.value_or("operation_failure"));
    const auto summary = record_->finish(result, errorClass, read->verified);
    if (summary && summary->reportURL) reply.reportPath = *summary->reportURL;
    // The file this record wrote, never a path merely built from the command.
    if (record_->diagnosticSaved()) reply.diagnosticPath = record_->diagnosticPath();
  }

  bool fixture_;
  std::unique_ptr<RoroMorvOperationRecord> record_;
};

}  // namespace

int runReportWriter(const std::vector<std::string>& arguments, int input, int output) {
  if (arguments.size() != 1 || (arguments[0] != "--operation-record" && arguments[0] != "--owned-file-fixture")) {
    return kReportWriterUsage;
  }
  Session session(arguments[0] == "--owned-file-fixture");
  CommandLines lines(input);
  try {
    while (const auto line = lines.next()) {
      const std::optional<Json> command = ReportWriterCommand::readLine(*line);
      if (!command) return kReportWriterBadLine;
      const ReportWriterCommand::Reply reply = session.handle(*command);
      // A reader that has gone is no failure: the record is on disk.
      writeAll(output, ReportWriterCommand::replyLine(reply));
    }
  } catch (const Refusal& refusal) {
    return refusal.status;
  }
  return kReportWriterInputEnded;
}

}  // namespace morve

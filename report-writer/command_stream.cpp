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

#include "platform/canonical_json.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"
#include "platform/write_all.h"
#include "report-writer/operation_record.h"

namespace morve {

namespace {

// A refusal: the process ends with this status and writes nothing more.
struct Refusal {
  int status;
};

// Lines of at most kReportWriterMaxLineBytes bytes (the line end not
// counted); a last line without a line end counts too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kReportWriterMaxLineBytes) throw Refusal{kReportWriterBadLine};
        return line;
      }
      // A line end may still follow: room for the longest line and "\r".
      if (buffer_.size() > kReportWriterMaxLineBytes + 1) throw Refusal{kReportWriterBadLine};
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        if (line.size() > kReportWriterMaxLineBytes) throw Refusal{kReportWriterBadLine};
        return line;
      }
      char chunk[16384];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        ended_ = true;  // an unreadable input ends like an ended one
      } else if (got == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

std::string standardized(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

class Session {
 public:
  explicit Session(bool fixture) : fixture_(fixture) {}

  // Handles one command; returns the reply or throws a Refusal.
  Json handle(const Json& command) {
    const std::string name = command["command"].get<std::string>();
    Json reply = Json::object();
    if (name == "initialize") {
      initialize(command);
    } else if (name == "format" || name == "copy" || name == "verify" || name == "return") {
      if (record_) {
        record_->stage(name == "format"   ? app::RoroMorvStage::formatting
                       : name == "copy"   ? app::RoroMorvStage::copying
                       : name == "verify" ? app::RoroMorvStage::verifying
                                          : app::RoroMorvStage::hostReturning);
      }
    } else if (name == "cancel") {
      if (record_) {
        record_->cancelRequested();
        record_->stage(app::RoroMorvStage::cancelling);
      }
    } else if (name == "progress") {
      progress(command);
    } else if (name == "finish") {
      finish(command, reply);
    } else {
      throw Refusal{kReportWriterUnknownCommand};
    }
    // "PASS" only when the operation's diagnostic file stands as written.
    reply["status"] = !record_ || record_->diagnosticSaved() ? "PASS" : "FAIL";
    return reply;
  }

 private:
  void initialize(const Json& command) {
    if (record_) throw Refusal{kReportWriterBadInitialize};
    const auto operation = Uuid::parse(jsonText(command, "operationId").value_or(""));
    const auto source = jsonText(command, "source");
    const auto output = jsonText(command, "output");
    const auto manifest = jsonText(command, "manifest");
    if (!operation || !source || !output || !manifest) throw Refusal{kReportWriterBadInitialize};
    if (fixture_) {
      // On the standardized path, so ".." cannot climb out of the fixture folders.
      if (!standardized(*source).starts_with(kOwnedFixtureSourcePrefix)) throw Refusal{kReportWriterBadInitialize};
    } else if (command.contains("sourceStick")) {
      checkStickSource(*source, command);
      checkManifest(*operation, *manifest, command);
    } else {
      checkSourceAndManifest(*operation, *source, *manifest, command);
    }
    const auto bytes = jsonUnsigned(command, "bytes");
    const auto targetName = jsonText(command, "targetName");
    const auto capacity = jsonUnsigned(command, "capacity");
    const auto filesystem = jsonText(command, "filesystem");
    if (!bytes || !targetName || !capacity || !filesystem) throw Refusal{kReportWriterBadInitialize};
    RoroMorvOperationRecord::Arguments arguments;
    if (fixture_) {
      arguments.targetLocator = "owned-file";
      arguments.currentFilesystem = "owned-file fixture";
    } else {
      const auto bsd = jsonText(command, "bsd");
      const auto media = jsonUnsigned(command, "mediaRegistryID");
      const auto usb = jsonUnsigned(command, "usbRegistryID");
      const auto initial = jsonText(command, "initialFilesystem");
      if (!bsd || !media || !usb || !initial) throw Refusal{kReportWriterBadInitialize};
      arguments.targetLocator = *bsd;
      arguments.targetMediaRegistryID = *media;
      arguments.targetUSBRegistryID = *usb;
      arguments.currentFilesystem = *initial;
    }
    arguments.operation = *operation;
    arguments.sourcePath = *source;
    if (command.contains("sourceStick")) arguments.sourceStick = jsonText(command, "sourceStick");
    if (command.contains("volumeLabel")) {
      const auto label = jsonText(command, "volumeLabel");
      if (!label || label->empty() || label->size() > 64 || !isValidUtf8(*label)) throw Refusal{kReportWriterBadInitialize};
      arguments.volumeLabel = *label;
    }
    if (command.contains("executionPolicy")) {
      const auto policy = jsonText(command, "executionPolicy");
      if (policy != "Serial" && policy != "Parallel") throw Refusal{kReportWriterBadInitialize};
      arguments.executionPolicy = *policy;
    }
    arguments.sourceBytes = *bytes;
    arguments.targetName = *targetName;
    arguments.targetCapacity = *capacity;
    arguments.requestedFilesystem = *filesystem;
    const std::string folder = output->empty() || output->back() != '/' ? *output : output->substr(0, output->size() - 1);
    arguments.reportDirectory = folder + "/reports";
    arguments.diagnosticDirectory = folder + "/diagnostics";
    arguments.localeSelection = "en";
    auto record = std::make_unique<RoroMorvOperationRecord>(std::move(arguments));
    // A diagnostic file that could not be created (an earlier run's file
    // under the name, an unwritable folder) would make every later write
    // fail unseen: the operation is refused now instead.
    if (!record->diagnosticCreated()) throw Refusal{kReportWriterBadInitialize};
    record_ = std::move(record);
    record_->proposalPrepared(*manifest);
  }

  void checkSourceAndManifest(const Uuid& operation, const std::string& source, const std::string& manifestPath,
                              const Json& command) {
    if (!source.starts_with("/") || source == "/dev" || source.starts_with("/dev/")) {
      throw Refusal{kReportWriterBadInitialize};
    }
    struct stat facts {};
    if (::lstat(source.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) throw Refusal{kReportWriterBadInitialize};
    checkManifest(operation, manifestPath, command);
  }

  // A source only the source reader read: named by its stick, a kernel disk
  // name, as "/dev/<stick>"; nothing of it is opened here.
  static void checkStickSource(const std::string& source, const Json& command) {
    const auto stick = jsonText(command, "sourceStick");
    const bool plainName = stick && !stick->empty() && stick->size() <= 32 &&
                           std::all_of(stick->begin(), stick->end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                           });
    if (!plainName || source != "/dev/" + *stick) throw Refusal{kReportWriterBadInitialize};
  }

  void checkManifest(const Uuid& operation, const std::string& manifestPath, const Json& command) {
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
    const auto bytes = jsonUnsigned(command, "bytes");
    if (!planned || *planned > static_cast<std::uint64_t>(INT64_MAX) || !bytes || *planned != *bytes) {
      throw Refusal{kReportWriterBadInitialize};
    }
  }

  // The bytes the caller saw copied or read back, so that the report holds
  // what was observed rather than "not observed".
  void progress(const Json& command) {
    const auto stage = jsonText(command, "stage");
    const auto completed = jsonUnsigned(command, "completedBytes");
    const auto total = jsonUnsigned(command, "totalBytes");
    if (!stage || (*stage != "copy" && *stage != "verify") || !completed || !total) throw Refusal{kReportWriterBadLine};
    if (!record_) return;
    record_->progress({.stage = *stage == "copy" ? app::RoroMorvStage::copying : app::RoroMorvStage::verifying,
                       .completedBytes = *completed,
                       .totalBytes = *total});
  }

  static bool isCauseCode(const std::string& code) {
    return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  }

  void finish(const Json& command, Json& reply) {
    if (!record_) throw Refusal{kReportWriterNoRecord};
    const auto outcome = jsonText(command, "outcome");
    if (!outcome) throw Refusal{kReportWriterBadLine};
    const auto result = *outcome == "success"     ? RoroMorvOperationRecord::Result::success
                        : *outcome == "cancelled" ? RoroMorvOperationRecord::Result::cancelled
                                                  : RoroMorvOperationRecord::Result::failed;
    // The failure's true cause, when the caller knows one, is its class: a
    // code (upper case, digits and "_"), never words.
    const auto cause = jsonText(command, "cause");
    if (command.contains("cause") && (!cause || !isCauseCode(*cause))) throw Refusal{kReportWriterBadLine};
    const auto verified = command.find("verified");
    if (verified != command.end() && !verified->is_boolean()) throw Refusal{kReportWriterBadLine};
    const std::optional<std::string> errorClass =
        result == RoroMorvOperationRecord::Result::success ? std::nullopt
                                                           : std::optional<std::string>(cause.value_or("operation_failure"));
    const auto summary =
        record_->finish(result, errorClass, verified != command.end() && verified->get<bool>());
    if (summary && summary->reportURL) reply["reportPath"] = *summary->reportURL;
    // The file this record wrote, never a path merely built from the command.
    if (record_->diagnosticSaved()) reply["diagnosticPath"] = record_->diagnosticPath();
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
  LineReader lines(input);
  try {
    while (const auto line = lines.next()) {
      const auto command = parseJsonStrict(*line);
      if (!command || !jsonText(*command, "command")) {
        return kReportWriterBadLine;
      }
      const Json reply = session.handle(*command);
      // A reader that has gone is no failure: the record is on disk.
      writeAll(output, canonicalJson(reply, CanonicalForm::escapedSlash) + "\n");
    }
  } catch (const Refusal& refusal) {
    return refusal.status;
  }
  return kReportWriterInputEnded;
}

}  // namespace morve

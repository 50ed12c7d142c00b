// The report writer's command and reply lines.
#include "core/protocol/report_writer_command.h"

#include <algorithm>

#include <array>
#include <utility>

#include "platform/json_fields.h"
#include "platform/uuid.h"

namespace morve::ReportWriterCommand {

namespace {

// Read in both directions, by text and kindOf, so what is written can be read back. A kind without
// a row would be written with an empty command word.
constexpr std::array<std::pair<Kind, std::string_view>, 8> kTexts{{
    {Kind::initialize, "initialize"},
    {Kind::format, "format"},
    {Kind::copy, "copy"},
    {Kind::verify, "verify"},
    {Kind::hostReturn, "return"},
    {Kind::cancel, "cancel"},
    {Kind::progress, "progress"},
    {Kind::finish, "finish"},
}};

constexpr std::array<std::pair<Outcome, std::string_view>, 3> kOutcomes{{
    {Outcome::success, "success"},
    {Outcome::cancelled, "cancelled"},
    {Outcome::failed, "failed"},
}};

// The line feed ends the command, so one command takes one line.
std::string commandLine(const Json& command) { return canonicalJson(command, CanonicalForm::targetToken) + "\n"; }

Json named(Kind kind) { return Json{{"command", std::string(text(kind))}}; }

}  // namespace

// Gives an empty text for a kind that is not in the table.
std::string_view text(Kind kind) {
  for (const auto& [each, word] : kTexts) {
    if (each == kind) return word;
  }
  return {};
}

// The word must match exactly, letter case included; note that hostReturn goes by "return".
std::optional<Kind> kindOf(std::string_view word) {
  for (const auto& [each, text] : kTexts) {
    if (text == word) return each;
  }
  return std::nullopt;
}

// An optional member that is not set is left out, not written as null. That matters to
// readInitialize, which refuses some members when they are present without a usable value.
std::string initializeLine(const Initialize& command) {
  Json line = named(Kind::initialize);
  line["operationId"] = command.operationId;
  line["source"] = command.source;
  if (command.sourceStick) line["sourceStick"] = *command.sourceStick;
  line["output"] = command.output;
  line["manifest"] = command.manifest;
  line["bytes"] = command.bytes;
  line["targetName"] = command.targetName;
  line["capacity"] = command.capacity;
  line["filesystem"] = command.filesystem;
  // The member is called "bsd" on the line, and readInitialize looks for it under that name.
  if (command.wholeDisk) line["bsd"] = *command.wholeDisk;
  if (command.mediaRegistryID) line["mediaRegistryID"] = *command.mediaRegistryID;
  if (command.usbRegistryID) line["usbRegistryID"] = *command.usbRegistryID;
  if (command.initialFilesystem) line["initialFilesystem"] = *command.initialFilesystem;
  if (command.volumeLabel) line["volumeLabel"] = *command.volumeLabel;
  if (command.executionPolicy) line["executionPolicy"] = *command.executionPolicy;
  return commandLine(line);
}

// Writes nothing but the command word, so it suits the kinds that carry no further members.
std::string stageLine(Kind stage) { return commandLine(named(stage)); }

std::string progressLine(const Progress& command) {
  Json line = named(Kind::progress);
  // The stage uses the same words as the commands. readProgress takes only copy and verify back,
  // so a line with another kind here would not be read.
  line["stage"] = std::string(text(command.stage));
  line["completedBytes"] = command.completedBytes;
  line["totalBytes"] = command.totalBytes;
  return commandLine(line);
}

std::string finishLine(const Finish& command) {
  Json line = named(Kind::finish);
  for (const auto& [each, word] : kOutcomes) {
    if (each == command.outcome) line["outcome"] = std::string(word);
  }
  line["output"] = command.output;
  // Written only when true; a missing member leaves the reader's default in place.
  if (command.verified) line["verified"] = true;
  if (command.cause) line["cause"] = *command.cause;
  return commandLine(line);
}

// One to 64 capitals, digits or underscores. finishLine does not check this, so a cause outside
// the form is written but then makes readFinish refuse the command.
bool isCauseCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Asks only that the line is an object with a text "command". Whether the word is a known one is
// left to kindOf, and the other members to the read functions.
std::optional<Json> readLine(std::string_view line) {
  std::optional<Json> command = parseJsonStrict(line);
  if (!command || !command->is_object() || jsonTextMember(*command, "command") == nullptr) return std::nullopt;
  return command;
}

// Members fall into three groups: the required ones must be there in their form; "sourceStick",
// "volumeLabel" and "executionPolicy" may be missing but not malformed; the remaining ones are
// simply taken as jsonText and jsonUnsigned give them.
std::optional<Initialize> readInitialize(const Json& command) {
  Initialize read;
  const std::optional<std::string> operation = jsonText(command, "operationId");
  const std::optional<std::string> source = jsonText(command, "source");
  const std::optional<std::string> output = jsonText(command, "output");
  const std::optional<std::string> manifest = jsonText(command, "manifest");
  const std::optional<std::uint64_t> bytes = jsonUnsigned(command, "bytes");
  const std::optional<std::string> targetName = jsonText(command, "targetName");
  const std::optional<std::uint64_t> capacity = jsonUnsigned(command, "capacity");
  const std::optional<std::string> filesystem = jsonText(command, "filesystem");
  // The tests on the numbers ask whether there is a value, not whether it is above 0. The
  // operation must parse as a UUID, yet its text is kept as it was given.
  if (!operation || !Uuid::parse(*operation) || !source || !output || !manifest || !bytes || !targetName ||
      !capacity || !filesystem) {
    return std::nullopt;
  }
  if (command.contains("sourceStick")) {
    read.sourceStick = jsonText(command, "sourceStick");
    if (!read.sourceStick) return std::nullopt;
  }
  read.operationId = *operation;
  read.source = *source;
  read.output = *output;
  read.manifest = *manifest;
  read.bytes = *bytes;
  read.targetName = *targetName;
  read.capacity = *capacity;
  read.filesystem = *filesystem;
  read.wholeDisk = jsonText(command, "bsd");
  read.mediaRegistryID = jsonUnsigned(command, "mediaRegistryID");
  read.usbRegistryID = jsonUnsigned(command, "usbRegistryID");
  read.initialFilesystem = jsonText(command, "initialFilesystem");
  if (command.contains("volumeLabel")) {
    read.volumeLabel = jsonText(command, "volumeLabel");
    // The limit counts bytes, not characters: 32 characters of two bytes each just fit.
    if (!read.volumeLabel || read.volumeLabel->empty() || read.volumeLabel->size() > 64 ||
        !isValidUtf8(*read.volumeLabel)) {
      return std::nullopt;
    }
  }
  if (command.contains("executionPolicy")) {
    read.executionPolicy = jsonText(command, "executionPolicy");
    // An empty optional differs from both words, so a value that is no text is refused here as
    // well.
    if (read.executionPolicy != "Serial" && read.executionPolicy != "Parallel") return std::nullopt;
  }
  return read;
}

// Reports no other stage than the copy or the verification; any other known word, such as
// "format", is refused like an unknown one.
std::optional<Progress> readProgress(const Json& command) {
  const std::optional<std::string> stage = jsonText(command, "stage");
  const std::optional<std::uint64_t> completed = jsonUnsigned(command, "completedBytes");
  const std::optional<std::uint64_t> total = jsonUnsigned(command, "totalBytes");
  const std::optional<Kind> kind = stage ? kindOf(*stage) : std::nullopt;
  if (!kind || (*kind != Kind::copy && *kind != Kind::verify) || !completed || !total) return std::nullopt;
  return Progress{*kind, *completed, *total};
}

std::optional<Finish> readFinish(const Json& command) {
  const std::optional<std::string> outcome = jsonText(command, "outcome");
  if (!outcome) return std::nullopt;
  Finish read;
  for (const auto& [each, word] : kOutcomes) {
    if (word == *outcome) read.outcome = each;
  }
  // A missing output is read as an empty text and does not refuse the command, unlike a malformed
  // cause or "verified" below.
  read.output = jsonText(command, "output").value_or("");
  if (command.contains("cause")) {
    read.cause = jsonText(command, "cause");
    if (!read.cause || !isCauseCode(*read.cause)) return std::nullopt;
  }
  if (const auto verified = command.find("verified"); verified != command.end()) {
    if (!verified->is_boolean()) return std::nullopt;
    read.verified = verified->get<bool>();
  }
  return read;
}

std::string replyLine(const Reply& reply) {
  Json line{{"status", reply.pass ? "PASS" : "FAIL"}};
  if (reply.reportPath) line["reportPath"] = *reply.reportPath;
  if (reply.diagnosticPath) line["diagnosticPath"] = *reply.diagnosticPath;
  if (reply.diagnosticFailure) line["diagnosticFailure"] = *reply.diagnosticFailure;
  return canonicalJson(line, CanonicalForm::escapedSlash) + "\n";
}

std::optional<Reply> readReply(std::string_view line) {
  const std::optional<Json> reply = parseJsonStrict(line);
  if (!reply || !reply->is_object()) return std::nullopt;
  const std::optional<std::string> status = jsonText(*reply, "status");
  // A reply without a text status fails this test too, so the access below has a value.
  if (status != "PASS" && status != "FAIL") return std::nullopt;
  Reply read{.pass = *status == "PASS"};
  // Each key is paired with the address of its member in `read`, so one loop fills all three. A
  // key that is absent leaves its member empty, while one whose value is no text refuses the
  // reply.
  for (const auto& [key, path] : {std::pair{"reportPath", &read.reportPath}, std::pair{"diagnosticPath", &read.diagnosticPath},
                                   std::pair{"diagnosticFailure", &read.diagnosticFailure}}) {
    if (!reply->contains(key)) continue;
    *path = jsonText(*reply, key);
    if (!*path) return std::nullopt;
  }
  return read;
}

}  // namespace morve::ReportWriterCommand

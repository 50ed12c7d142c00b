// The report writer Pellory's commands and replies, defined once for Marnock
// (the writer of the commands) and Pellory (their reader). One JSON object a
// line each way, compact with sorted keys; the commands in the target-token
// form of platform/canonical_json.h, the replies with "/" escaped as "\/".
// JSON escapes every text, so no line holds a line feed of its own.
//
//   {"bsd":…,"bytes":n,"capacity":n,"command":"initialize","filesystem":…,
//    "initialFilesystem":…,"manifest":…,"mediaRegistryID":n,"operationId":…,
//    "output":…,"source":…[,"sourceStick":…],"targetName":…,"usbRegistryID":n
//    [,"volumeLabel":…][,"executionPolicy":"Serial"|"Parallel"]}
//   {"command":"format"}  "copy"  "verify"  "return"  "cancel"
//   {"command":"progress","completedBytes":n,"stage":"copy"|"verify","totalBytes":n}
//   {"cause":…,"command":"finish","outcome":"success"|"cancelled"|"failed","output":…,"verified":true}
//   ("cause", a failure's true cause as a code of upper-case letters, digits
//   and "_", at most 64; "verified" only when the read-back passed)
//
// Each accepted command is answered {"status":"PASS"|"FAIL"} (PASS while the
// operation's diagnostic file stands as written; a FAIL names why in
// "diagnosticFailure" when the disk said), the finish's reply with
// "diagnosticPath" and, after a success, "reportPath". A line of at most
// maxLineBytes bytes; "\r\n" ends a line too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::ReportWriterCommand {

inline constexpr std::size_t maxLineBytes = 65536;

enum class Kind { initialize, format, copy, verify, hostReturn, cancel, progress, finish };

// "initialize" … "finish" ("return" for hostReturn).
std::string_view text(Kind kind);
// Nothing for any other text.
std::optional<Kind> kindOf(std::string_view text);

// The facts the operation's record opens with. The owned-file fixture's
// runs leave out the four target facts the fixture has no use for.
struct Initialize {
  std::string operationId;
  std::string source;
  std::optional<std::string> sourceStick;
  std::string output;
  std::string manifest;
  std::uint64_t bytes = 0;
  std::string targetName;
  std::uint64_t capacity = 0;
  std::string filesystem;
  std::optional<std::string> wholeDisk;
  std::optional<std::uint64_t> mediaRegistryID;
  std::optional<std::uint64_t> usbRegistryID;
  std::optional<std::string> initialFilesystem;
  // The label the drive was formatted with (1 to 64 bytes of UTF-8), and
  // how the batch ran its targets: "Serial" or "Parallel".
  std::optional<std::string> volumeLabel;
  std::optional<std::string> executionPolicy;
  bool operator==(const Initialize&) const = default;
};

struct Progress {
  Kind stage = Kind::copy;  // copy or verify
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const Progress&) const = default;
};

enum class Outcome { success, cancelled, failed };

struct Finish {
  Outcome outcome = Outcome::failed;
  std::string output;
  // Whether the read-back passed, whatever came after it.
  bool verified = false;
  std::optional<std::string> cause;
  bool operator==(const Finish&) const = default;
};

// A cause as "finish" carries it: "SOURCE_DRIFT", never words.
bool isCauseCode(std::string_view code);

// The command lines, line feed included. stageLine takes the five
// commands without members (format, copy, verify, hostReturn, cancel).
std::string initializeLine(const Initialize& command);
std::string stageLine(Kind stage);
std::string progressLine(const Progress& command);
std::string finishLine(const Finish& command);

// A command line (without its line end): nothing unless it is one JSON
// object whose "command" is a text. Its kind is kindOf() that text.
std::optional<Json> readLine(std::string_view line);

// The members of each command; nothing when one is missing or mistyped
// (an "operationId" that is no UUID, a progress of another stage, a label
// that is empty, too long or no UTF-8, a policy other than the two). An
// outcome other than the three texts is a failure; a cause that is no
// code, or a "verified" that is no boolean, refuses the finish.
std::optional<Initialize> readInitialize(const Json& command);
std::optional<Progress> readProgress(const Json& command);
std::optional<Finish> readFinish(const Json& command);

struct Reply {
  bool pass = false;
  std::optional<std::string> reportPath;
  std::optional<std::string> diagnosticPath;
  // A "FAIL": why the diagnostic could not be written, its step and errno
  // as the disk told them ("diagnosticFailure").
  std::optional<std::string> diagnosticFailure;
  bool operator==(const Reply&) const = default;
};

std::string replyLine(const Reply& reply);
// Nothing unless the line is one object with a "status" of "PASS" or
// "FAIL" and any path a text.
std::optional<Reply> readReply(std::string_view line);

}  // namespace morve::ReportWriterCommand

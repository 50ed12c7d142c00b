// The plain-text error report a user hands to support: built once from the
// runner's error diagnostics (or the service admission's), every free text
// passed through the redaction table (credential lines, web and mail
// addresses, user and system paths, long opaque tokens), rendered in the
// user's language and saved where the user chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace morve::app {

enum class ErrorReportErrorCode {
  invalidFileName,  // not a ".txt" file name, or inside a system folder
  writeFailed,      // the file could not be written
};

const char* name(ErrorReportErrorCode code);

using ErrorReportError = FamilyError<ErrorReportErrorCode>;

// The application's version facts; absent ones read "UNVERIFIED".
struct BundleVersion {
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::optional<std::string> revision;
};

// The version facts of the application bundle at `bundle`, from the
// "CFBundleShortVersionString", "CFBundleVersion" and
// "MorveCandidateRevision" strings of its "Contents/Info.plist"; a fact the
// file does not hold (or no file) stays absent.
BundleVersion readBundleVersion(const std::string& bundle);

class RoroErrorDiagnosticReport {
 public:
  // Never fails: a missing or mistyped key takes its default.
  RoroErrorDiagnosticReport(const nlohmann::json& diagnostics, std::string id, const std::string& operation,
                            const std::string& writeMode, const std::string& phase, const std::string& diagnostic,
                            const std::vector<std::string>& sourceNames, const std::vector<std::string>& targetModels,
                            const BundleVersion& bundle = {}, std::optional<std::string> stringsBundle = std::nullopt);

  // The text cut to 4096 characters, then the six redaction rules in
  // order; with `allowDCPName` the opaque-token rule is skipped.
  static std::string redact(std::string_view text, bool allowDCPName = false);
  // A relative path as the runner reported it, each component redacted;
  // "[PATH REDACTED]" for an absolute, long or unclean path.
  static std::string relativePath(std::string_view path);

  std::string explanation(const std::string& locale) const;
  std::string warningText(const std::string& locale) const;
  // "QEL_DCP_Morve_Error_<yyyyMMdd_HHmmss in local time>.txt".
  std::string suggestedFilename() const;
  std::string text(bool recoveryComplete, bool recoveryPending, const std::string& locale = "system") const;

  // Writes the text to `path` (a ".txt" name in any letter case, outside the
  // system's own folders) with mode 0600, atomically, replacing a file the
  // user chose to replace.
  void save(const std::string& path, bool recoveryComplete, bool recoveryPending,
            const std::string& locale = "system") const;

  const std::string& id() const { return id_; }
  const std::string& timestamp() const { return timestamp_; }
  const std::string& code() const { return code_; }
  const std::string& operation() const { return operation_; }
  const std::string& writeMode() const { return writeMode_; }
  const std::string& phase() const { return phase_; }
  const std::string& message() const { return message_; }
  const std::string& messageEnglish() const { return messageEnglish_; }
  const std::string& technical() const { return technical_; }
  const std::string& operationId() const { return operationId_; }
  const std::string& service() const { return service_; }
  const nlohmann::json& source() const { return source_; }
  const nlohmann::json& targets() const { return targets_; }
  const nlohmann::json& warnings() const { return warnings_; }
  const std::vector<std::string>& related() const { return related_; }
  // What the drive holds refused the operation: the same drive is refused
  // again, so the report never asks to try again.
  bool refusalRecurs() const { return refusalRecurs_; }

 private:
  std::string id_;
  std::string timestamp_;
  std::string operation_;
  std::string writeMode_;
  std::string phase_;
  std::string code_;
  std::string message_;
  std::string messageEnglish_;
  std::string technical_;
  std::string operationId_;
  std::string service_;
  nlohmann::json source_;
  nlohmann::json targets_;
  nlohmann::json warnings_;
  std::vector<std::string> related_;
  // The refusal's own sentence, in the command line's words, for every
  // language; empty for a failure the string tables explain.
  std::string refusalWords_;
  bool refusalRecurs_ = false;
  std::string version_;
  std::string build_;
  std::string revision_;
  std::optional<std::string> stringsBundle_;
};

// Whether `folder` (an absolute path, links resolved) is one of the
// system's own folders or lies below one, where no report is written.
bool isSystemFolder(std::string_view folder);

}  // namespace morve::app

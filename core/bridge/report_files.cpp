/*
 * Proves an individual report by reading its report file and then its diagnostic, each matched to
 * its expected digest, and by checking that the diagnostic speaks of the same job and result.
 * Every file takes the same path: open the folder, open the leaf inside it, check size and type on
 * the descriptor, read, hash. Refusals of content become the evidence error, while failures to
 * open or read keep their own error type so a caller can tell the two apart.
 */
#include "core/bridge/report_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/bridge/receipt_error.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/unique_fd.h"

namespace morve {

namespace S4ReportFiles {

namespace {

[[noreturn]] void refuse() { throw S4ReceiptError(S4ReceiptErrorCode::evidence); }

UniqueFd openFolder(const std::filesystem::path& folder) {
  // Links above the file itself are followed: only the named file must be
  // the file, not a link to one.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    // Copied first, because building the message below can overwrite `errno`.
    const int error = errno;
    const DurableFileErrorCode code = error == ENOENT    ? DurableFileErrorCode::notFound
                                      : error == ENOTDIR ? DurableFileErrorCode::notDirectory
                                                         : DurableFileErrorCode::ioFailure;
    throw DurableFileError(code, "open folder " + folder.string() + ": " + std::strerror(error));
  }
  return directory;
}

UniqueFd openReportFile(const std::string& path) {
  const std::filesystem::path named(path);
  const std::string leaf = named.filename().string();
  // A path must end in a file name: "/a/b/" gives an empty leaf and "/a/.." gives "..", and both
  // are refused before anything is opened.
  if (leaf.empty() || leaf == "." || leaf == "..") refuse();
  const UniqueFd folder = openFolder(named.parent_path());
  try {
    return openFileAt(folder.get(), leaf, FileAccess::read);
  } catch (const DurableFileError& error) {
    // What the name points at is wrong here, so it is a refusal; a missing file or denied access
    // is rethrown unchanged.
    if (error.code() == DurableFileErrorCode::symbolicLink || error.code() == DurableFileErrorCode::notRegularFile) {
      refuse();
    }
    throw;
  }
}

Bytes read(const std::string& path, const std::string& expectedDigest) {
  // A relative path would depend on the process's working directory. 64 is the length of a SHA-256
  // digest in hexadecimal.
  if (path.empty() || path.front() != '/' || expectedDigest.size() != 64) refuse();
  const UniqueFd file = openReportFile(path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw DurableFileError(DurableFileErrorCode::ioFailure, "fstat " + path + ": " + std::strerror(errno));
  }
  // The lower bound is tested first, so a negative size never reaches the unsigned cast, where it
  // would turn into a huge number.
  if (!S_ISREG(status.st_mode) || status.st_size < 1 ||
      static_cast<std::uint64_t>(status.st_size) > kMaxReportFileBytes) {
    refuse();
  }
  Bytes content;
  try {
    content = readWholeFile(file.get(), kMaxReportFileBytes);
  } catch (const DurableFileError& error) {
    // It grew past the bound between the check and the read.
    if (error.code() == DurableFileErrorCode::tooLarge) refuse();
    throw;
  }
  // Taken over the bytes in memory, so a change of content after the size check shows up here as
  // well.
  if (sha256Hex(content) != expectedDigest) refuse();
  return content;
}

// Any text that is not JSON reaches the caller as the parser's own error; a
// document that repeats a key cannot be read one way only and is refused.
Json parseDiagnostic(const Bytes& content) {
  const std::string text = toText(content);
  if (std::optional<Json> parsed = parseJsonStrictOrThrow(text)) return std::move(*parsed);
  refuse();
}

std::string lowercase(std::string text) {
  // The cast to `unsigned char` matters: `tolower` is undefined for negative values other than
  // EOF, which a plain `char` above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void verify(const S4IndividualReport& report) {
  // A job that did not succeed has no report apart from its diagnostic, so both names and both
  // digests must agree. A success may name two different files.
  if (report.reference.result != Outcome::success &&
      (report.reference.artifactId != report.diagnosticPath || report.reportSHA256 != report.diagnosticSHA256)) {
    refuse();
  }
  (void)read(report.reference.artifactId, report.reportSHA256);
  const Json diagnostic = parseDiagnostic(read(report.diagnosticPath, report.diagnosticSHA256));
  if (!diagnostic.is_object()) refuse();
  // The diagnostic must hold the operation id in lower case and the result in upper case, so both
  // are converted before comparing, whatever case the report's own values have.
  if (!jsonTextIs(diagnostic, "schema", kSingleMediaDiagnosticSchema) ||
      !jsonTextIs(diagnostic, "operation_id", lowercase(report.context.key.operationId)) ||
      !jsonTextIs(diagnostic, "final_result", uppercase(text(report.reference.result)))) {
    refuse();
  }
}

}  // namespace S4ReportFiles

}  // namespace morve

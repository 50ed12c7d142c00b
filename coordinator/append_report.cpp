/*
 * Turns the outcome of one append run into a tab-separated text report and stores it under the
 * drive's work folder. The run's own facts and the client's optional terminal report are combined
 * into rows, and an absent terminal report still gives a full set of rows that say so. The text is
 * built before the file name is chosen, and a taken name leads to a numbered one, so no earlier
 * report is replaced. The outermost call turns a failed write into a printed sentence, which keeps
 * reporting from changing the run's outcome.
 */
#include "coordinator/append_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "coordinator/printed_text.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "program-help/program_help.h"

namespace morve::coordinator {

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free name: the plain one, then the suffixes "_2" to "_100".
constexpr int kNameAttempts = 100;

// strftime returns 0 when the result does not fit the buffer, and the string built from that count
// is then empty rather than read from unspecified bytes.
std::string localTime(std::time_t when, const char* pattern) {
  std::tm parts{};
  ::localtime_r(&when, &parts);
  char buffer[64];
  const std::size_t written = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, written);
}

// Negative, NaN and infinite times count as 0, since llround has no defined result for the latter
// two. Rounding comes before the split, so 3725.6 becomes 3726 and prints "01:02:06". Hours are
// not wrapped into days: 90000 seconds print "25:00:00".
std::string clock(double seconds) {
  const long long total = seconds > 0 && std::isfinite(seconds) ? std::llround(seconds) : 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", total / 3600, (total / 60) % 60, total % 60);
  return buffer;
}

// A cell: controls as spaces, so that a name cannot start another row.
std::string cell(std::string text) {
  for (char& c : text) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative where char is signed,
    // and would be blanked as controls. Tabs are blanked too, which keeps each row at one label
    // and one value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return text;
}

// A file-name-safe form of a DCP name: ASCII letters, digits, "-" and "_"
// kept, everything else "_", at most 64 bytes; "DCP" when nothing is left.
std::string nameOf(const std::string& dcp) {
  // Works on bytes, so a two-byte UTF-8 letter becomes two underscores.
  std::string name;
  for (const char c : dcp) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += kept ? c : '_';
    if (name.size() == 64) break;
  }
  // Underscores are trimmed at both ends after the cut to 64 bytes: "My Film (1)" becomes
  // "My_Film__1_" and then "My_Film__1".
  const auto first = name.find_first_not_of('_');
  if (first == std::string::npos) return "DCP";
  return name.substr(first, name.find_last_not_of('_') - first + 1);
}

// The terminal report's word for `key`: its text in words, "Yes" or "No"
// for a flag.
std::string word(const std::optional<Json>& terminal, const char* key) {
  if (!terminal) return "Not reported";
  // The flag is tried before the text, so one lookup serves members of either kind; a missing,
  // empty or otherwise typed member falls through to "Not reported".
  if (const std::optional<bool> flag = jsonFlag(*terminal, key)) return *flag ? "Yes" : "No";
  const std::optional<std::string> value = jsonText(*terminal, key);
  return value && !value->empty() ? appendStepWords(*value) : "Not reported";
}

std::string resultOf(const std::optional<Json>& terminal) {
  if (!terminal) return "Failed (the runtime client gave no terminal report)";
  const std::string result = jsonText(*terminal, "finalResult").value_or("");
  // Completion is decided before cancellation: a run that finished although a cancel was requested
  // still reads "Complete".
  if (result == "COMPLETE") return "Complete";
  const bool cancelled = jsonFlagIs(*terminal, "cancelRequested", true) || result.find("CANCEL") != std::string::npos;
  return std::string(cancelled ? "Cancelled" : "Failed") + " (" + (result.empty() ? "no result" : result) + ")";
}

void ensureFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::system_error(error, "create " + folder.string());
  // create_directories leaves an existing folder's mode alone and applies the umask to a new one;
  // the chmod sets 0700 in both cases.
  if (::chmod(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + folder.string());
}

}  // namespace

std::string appendStepWords(std::string_view code) {
  // Keys and values are views of string literals, which live as long as the program, so the static
  // map never dangles.
  static const std::map<std::string_view, std::string_view> kWords{
      {"NOT_RUN", "Not run"},
      {"PENDING", "Not done"},
      {"FAILED", "Failed"},
      {"PASS_STAGED_FLUSHED", "Passed: the copy was written into a hidden folder on the drive and flushed"},
      {"PASS_STAGED_RO", "Passed: the copy read back from the drive identical to the DCP"},
      {"PRE_COMMIT", "Not begun: nothing was put in place"},
      {"COMMIT_DURABLE", "Done: the new DCP was put in place on the drive, durably"},
      {"UNCERTAIN_COMMIT", "Uncertain: it began and was not proven durable"},
      {"NATIVE_OWNERS_CLOSED", "Done: every program that held the drive closed it"},
      {"ATTEMPTED", "Not proven: the drive was given back and not seen back on the computer"},
      {"PASS_NATIVE_POST_RELEASE", "Passed: the drive was given back and seen on the computer as it was"},
      {"PASS_CANONICAL_60S", "Passed: the drive was given back and watched on the computer for a minute"},
      {"PASS_OWNED_EQUIVALENT", "Passed: the drive was given back to the computer"},
  };
  const auto found = kWords.find(code);
  return found != kWords.end() ? std::string(found->second) : std::string(code);
}

std::string appendDriveHolds(const std::optional<Json>& terminal) {
  if (!terminal) return "Not known: the run ended without its report; inspect the drive with the read inspector before using it";
  const std::string result = jsonText(*terminal, "finalResult").value_or("");
  const std::string commit = jsonText(*terminal, "commitState").value_or("");
  // The final result is asked first because a durable commit alone does not prove that the later
  // steps succeeded.
  if (result == "COMPLETE") return "The new DCP beside everything it held before, written and verified";
  if (commit == "COMMIT_DURABLE") {
    return "The new DCP (its commit is durable), but the append did not complete: inspect the drive with the read "
           "inspector before using it";
  }
  if (commit == "UNCERTAIN_COMMIT") {
    return "Perhaps the new DCP: its commit was under way; inspect the drive with the read inspector before using it "
           "or appending to it";
  }
  return "What it held before, unchanged: the new DCP was not added";
}

std::string appendReportText(const AppendReportFacts& facts, const std::optional<Json>& terminal) {
  // The order here is the order of the printed rows. A terminal report without "bytesWritten"
  // shows 0, while no terminal report at all shows "Not reported".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Result", resultOf(terminal)},
      {"Drive holds", appendDriveHolds(terminal)},
      {"Start", localTimestamp(facts.started)},
      {"End", localTimestamp(facts.ended)},
      {"Total time", clock(facts.seconds)},
      {"DCP name", facts.dcpName},
      {"Source", facts.source},
      {"Drive", facts.target},
      {"File system", facts.filesystem},
      {"DCP bytes", std::to_string(facts.payloadBytes)},
      {"Bytes written", terminal ? std::to_string(jsonUnsigned(*terminal, "bytesWritten").value_or(0)) : "Not reported"},
      {"Writer", word(terminal, "writerResult")},
      {"Read-back", word(terminal, "verifierResult")},
      {"Commit", word(terminal, "commitState")},
      {"Durable", word(terminal, "durability")},
      {"Clean-up", word(terminal, "cleanup")},
      {"Drive's return", word(terminal, "hostReturn")},
      {"Operation ID", facts.operationId},
      {"Version", std::string(appVersion())},
      {"Build", std::string(productBuild())},
  };
  std::string text = "QEL DCP Morve APPEND Report\n\n";
  for (const auto& [label, value] : rows) text += label + "\t" + cell(value) + "\n";
  return text;
}

fs::path writeAppendReport(const fs::path& work, const AppendReportFacts& facts, const std::optional<Json>& terminal) {
  const fs::path folder = work / facts.target / "reports";
  // Both levels are named separately because ensureFolder sets the mode of the last folder only;
  // parents it creates on the way keep their default mode.
  ensureFolder(work / facts.target);
  ensureFolder(folder);
  const std::string text = appendReportText(facts, terminal);
  // The name rests on the run's start, not on the time of writing, so a second report of the same
  // run meets the same base and takes the next number.
  const std::string base = localTime(facts.started, "%Y-%m-%d_%H%M%S") + "_" + nameOf(facts.dcpName);
  const UniqueFd directory = openDirectory(folder.string());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name =
        base + (attempt == 0 ? std::string() : "_" + std::to_string(attempt + 1)) + "_APPEND_Report.txt";
    try {
      // Creation itself is the test for a free name, leaving no gap between a check and the write
      // in which another process could take it.
      createFileOnceAt(directory.get(), name, asBytes(text));
      return folder / name;
    } catch (const DurableFileError& error) {
      // Only a taken name is worth another try; any other failure would meet the next name as well
      // and goes to the caller.
      if (error.code() != DurableFileErrorCode::alreadyExists) throw;
    }
  }
  throw DurableFileError(DurableFileErrorCode::alreadyExists);
}

void keepAppendReport(const fs::path& work, const AppendReportFacts& facts, const std::optional<Json>& terminal,
                      std::ostream* out) {
  std::string said;
  try {
    said = "APPEND report written: " + printable(writeAppendReport(work, facts, terminal).string());
  } catch (const std::exception& error) {
    said = "APPEND report not written: " + printable(error.what());
  }
  // The write is attempted even without a stream; only the sentence is dropped then.
  if (out != nullptr) *out << said << '\n' << std::flush;
}

}  // namespace morve::coordinator

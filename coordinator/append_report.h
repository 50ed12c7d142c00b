// The text report of one append run from the command line, for a
// technician: written where Marnock's MORV reports go (the target's folder
// "<work>/<target>/reports", mode 0700) as
// "<yyyy-mm-dd_HHMMSS>_<DCP>_APPEND_Report.txt" (mode 0600, never over an
// existing file), one "label<TAB>value" row each below its title: the
// result, what the drive now holds, the start and end (the reports' local
// timestamp, platform/clock.h) and the total time, the DCP, the drive, the
// bytes written, each step of the client's terminal report in words, and
// the product's version and build. The start, the end and the total are
// the run's own readings, the ones its terminal lines tell.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/canonical_json.h"

namespace morve::coordinator {

struct AppendReportFacts {
  std::string operationId;
  std::string dcpName;
  std::string source;
  std::string target;      // the drive's kernel name ("sdb")
  std::string filesystem;  // "ext2" or "ext3"
  std::uint64_t payloadBytes = 0;
  std::time_t started = 0;
  std::time_t ended = 0;
  // From the start to the end as the terminal told it.
  double seconds = 0;
};

// One step's code of the client's terminal report (its "writerResult",
// "verifierResult", "commitState", "cleanup" or "hostReturn") in words; a
// code it does not know as it is.
std::string appendStepWords(std::string_view code);

// What the drive holds after the run its terminal report (nothing when the
// client gave none) tells of.
std::string appendDriveHolds(const std::optional<Json>& terminal);

// The report's text.
std::string appendReportText(const AppendReportFacts& facts, const std::optional<Json>& terminal);

// Writes the report below `work` and returns its path; throws
// std::runtime_error or DurableFileError when it cannot be written.
std::filesystem::path writeAppendReport(const std::filesystem::path& work, const AppendReportFacts& facts,
                                        const std::optional<Json>& terminal);

// Writes the report and says on `out`, when given, where ("APPEND report
// written: <path>") or why it could not be ("APPEND report not written:
// <reason>"); the run's outcome stands either way.
void keepAppendReport(const std::filesystem::path& work, const AppendReportFacts& facts,
                      const std::optional<Json>& terminal, std::ostream* out);

}  // namespace morve::coordinator

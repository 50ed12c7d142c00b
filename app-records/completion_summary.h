// The short result of one successful write, with the text shown when it is
// over, and the default folders of the per-operation files.
#pragma once

#include <optional>
#include <string>

namespace morve::app {

struct RoroMorvCompletionSummary {
  std::string localeSelection;
  std::string dcpName;
  std::string filesystem;
  std::string capacity;
  std::string formatTime;
  std::string copyTime;
  std::string verifyTime;
  std::string totalTime;
  std::optional<std::string> reportURL;
  std::optional<std::string> reportError;
  std::string operation = "MORV";

  // The completion text: names, file system and capacity, the stage lines
  // (no FORMAT line for "APPEND"), the total and the report status.
  std::string popupText(const std::optional<std::string>& bundlePath = std::nullopt) const;
};

// "%.2f GB" of bytes / 1,000,000,000, always with a decimal point.
std::string decimalGigabytes(std::uint64_t bytes);

// "hh:mm:ss" of seconds rounded half away from zero, never negative; hours
// are not capped.
std::string elapsedText(double seconds);

namespace RoroMorvRecordPaths {

// HOME/Documents/QEL DCP Morve/Reports.
std::string defaultReportDirectory();
// HOME/.local/state/QEL DCP Morve (the Linux place of ~/Library/Logs).
std::string defaultDiagnosticDirectory();
// The saved report folder text as given, or the default when it is empty.
std::string reportDirectory(const std::string& savedPath);

}  // namespace RoroMorvRecordPaths

}  // namespace morve::app

/*
 * Builds the text shown after a successful write and formats its sizes and durations, and works
 * out the default report and diagnostic folders from HOME.
 */
#include "app-records/completion_summary.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "strings/localization.h"

namespace morve::app {

std::string RoroMorvCompletionSummary::popupText(const std::optional<std::string>& bundlePath) const {
  const AlphaStrings strings(localeSelection, bundlePath);
  std::string text = dcpName + "\n" + filesystem + " \u2022 " + capacity + "\n\n";
  if (operation != "APPEND") text += strings.t("stageTimeFormat") + " \u2713  " + formatTime + "\n";
  text += strings.t("stageTimeCopy") + " \u2713  " + copyTime + "\n";
  text += strings.t("stageTimeVerify") + " \u2713  " + verifyTime + "\n\n" + strings.t("stageTimeTotal") + "  " +
          totalTime + "\n\n";
  // Only the presence of reportURL picks the sentence; neither its value nor reportError appears
  // in the text.
  text += strings.t(reportURL ? "reportSaved" : "reportFailed");
  return text;
}

std::string decimalGigabytes(std::uint64_t bytes) {
  char buffer[64];
  // Decimal units, not binary ones: 4700372992 bytes gives "4.70 GB".
  std::snprintf(buffer, sizeof(buffer), "%.2f GB", static_cast<double>(bytes) / 1000000000.0);
  return buffer;
}

std::string elapsedText(double seconds) {
  double rounded = std::round(seconds);
  // The negated test also catches NaN, for which every comparison is false and whose cast to an
  // integer would be undefined. As an example, 3725.5 rounds to 3726 and prints "01:02:06".
  if (!(rounded > 0)) rounded = 0;
  const auto total = static_cast<std::uint64_t>(rounded);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%02llu:%02llu:%02llu", static_cast<unsigned long long>(total / 3600),
                static_cast<unsigned long long>((total / 60) % 60), static_cast<unsigned long long>(total % 60));
  return buffer;
}

namespace RoroMorvRecordPaths {

namespace {
std::string home() {
  const char* value = std::getenv("HOME");
  // A std::string must not be built from a null pointer, so an unset HOME becomes empty text.
  return value == nullptr ? std::string() : std::string(value);
}
}  // namespace

std::string defaultReportDirectory() { return home() + "/Documents/QEL DCP Morve/Reports"; }

std::string defaultDiagnosticDirectory() { return linuxPathFor("~/Library/Logs/QEL DCP Morve", home()); }

std::string reportDirectory(const std::string& savedPath) {
  return savedPath.empty() ? defaultReportDirectory() : savedPath;
}

}  // namespace RoroMorvRecordPaths

}  // namespace morve::app

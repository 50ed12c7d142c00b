// Klevin's dialogue without Qt: the four phases, what the window shows in
// each, what each action does, the removal run and the table that turns
// every way a run can end into one result display. The window only copies
// `view()` onto its widgets and passes the user's actions on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "uninstaller/administrator_run.h"
#include "uninstaller/uninstaller_checks.h"
#include "uninstaller/uninstaller_texts.h"

namespace morve::uninstaller {

enum class Phase { selection, review, running, result };
const char* name(Phase phase);

// Limits of the texts that come from outside the program.
inline constexpr std::size_t kBuildLineBytes = 128;
inline constexpr std::size_t kFailureMessageBytes = 8192;
inline constexpr std::size_t kDetailsBytes = 65536;
inline constexpr int kMinimumHeight = 320;

// A result display: text keys, the details, and what is shown.
struct ResultDisplay {
  std::string titleKey{};
  std::string bodyKey{};
  bool adviceShown = true;
  std::string details{};
  bool buildShown = true;
  int minimumHeight = kMinimumHeight;
  // The advice text's key when it is not `repair`.
  std::optional<std::string> adviceKey{};

  bool operator==(const ResultDisplay&) const = default;
};

// Everything the window shows.
struct ViewState {
  std::string windowTitle;
  std::string title;
  std::string body;
  std::string requiredTitle;
  bool requiredShown = true;
  std::string completeTitle;
  bool completeShown = true;
  bool completeEnabled = true;
  bool completeChecked = false;
  std::string scope;
  bool scopeShown = true;
  std::string preserved;
  std::string advice;
  bool adviceShown = false;
  std::string details;
  bool detailsShown = false;
  std::string buildLine;
  bool buildShown = true;
  std::string cancelTitle;
  bool cancelShown = true;
  bool cancelEnabled = true;
  std::string actionTitle;
  bool actionEnabled = true;
  bool quitEnabled = true;
  bool closeEnabled = true;
  int minimumHeight = kMinimumHeight;
  // Menu texts.
  std::string quit, edit, copy, selectAll, window, close;
};

// The failure text of a run that did not end with status 0 (126 excepted):
// "ADMINISTRATOR_RUN_ERROR <status>: <standard error>", the message without
// its last line end and bounded to kFailureMessageBytes; a run that could
// not start is "ADMINISTRATOR_RUN_FAILED".
std::string runFailure(const AdministratorOutcome& outcome);

// The result display of a finished run, given the mode the user chose:
// the outcome table.
ResultDisplay removalOutcome(UninstallMode selected, const AdministratorOutcome& outcome,
                             const UninstallerCopy& copy);
// The result display of a failure thrown before or after the run.
ResultDisplay failureOutcome(const std::exception& error);

class UninstallerModel {
 public:
  enum class Effect { none, terminate, scheduleRemoval };

  // `bundleVersion` is the bundle's build number, when it has one; `uid`
  // the user whose data a complete removal cleans; `installedByPackage`
  // when the package manager installed the product (the repair advice then
  // names its command).
  UninstallerModel(UninstallerCopy copy, std::optional<std::string> bundleVersion, std::uint32_t uid,
                   bool installedByPackage = false);

  // The launch: the run's availability, then the manifest check, whose
  // failure opens the window in `result`.
  void launch(const std::function<GUIProductManifest()>& preload, const AdministratorRun& run);

  const ViewState& view() const { return view_; }
  Phase phase() const { return phase_; }
  UninstallMode selectedMode() const { return selectedMode_; }
  const UninstallerCopy& copy() const { return copy_; }

  // The user's actions; the effect tells the window what to do next.
  Effect primaryAction();
  Effect cancelAction();
  void setCompleteChecked(bool checked);
  void selectionChanged();
  bool windowShouldClose() const { return phase_ != Phase::running; }
  bool terminateAllowed() const { return phase_ != Phase::running; }

  // The removal run, in `running` only: the manifest again, Vindle's
  // checks, the administrator run and its reply; ends in one result display.
  void executeRemoval(AdministratorRun& run);

  void showResult(const ResultDisplay& display);

 private:
  void showSelection();
  void showReview();
  void showRunning();

  UninstallerCopy copy_;
  std::uint32_t uid_;
  Phase phase_ = Phase::selection;
  UninstallMode selectedMode_ = UninstallMode::normal;
  std::optional<GUIProductManifest> manifest_;
  std::optional<std::string> runUnavailable_;
  ViewState view_;
};

}  // namespace morve::uninstaller

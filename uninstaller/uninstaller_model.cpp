/*
 * Turns clicks and removal results into the texts and switches of one window, moving through
 * selection, review, running and result. Launch loads the manifest up front and a failure there
 * goes straight to the result. Confirming the review only returns an effect; the caller must then
 * call executeRemoval, which checks the manifest and the tool again, runs the tool and shows what
 * came of it. Failures travel as code strings: their beginning decides whether the body says
 * nothing was started, and their closing code picks the reason and advice shown.
 */
#include "uninstaller/uninstaller_model.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace morve::uninstaller {
namespace {

// Strips the whole run of trailing line ends, so "CODE\r\n\n" becomes "CODE". closingCode takes
// what follows the last line feed and would find an empty line otherwise.
std::string withoutLastLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The separator depends on the text so far, so empty lines at the start vanish. The caller's first
// line is the build line, which is never empty.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

bool beginsWith(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// A remaining item as one line of the details: a name may hold a carriage
// return or a line end (anything undeclared may lie in the product folder),
// which would otherwise break the list into lines that are no items. "\" is
// doubled, so the written form stays exact.
std::string asOneLine(const std::string& item) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there, pass
  // the test for control bytes and be escaped instead of copied.
  std::string line;
  for (const char c : item) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

// The code that closes a failure's details: the last line of what the
// removal tool said (its own grammar: the sentence, then the code), without
// the run's "ADMINISTRATOR_RUN_ERROR <status>: " when the tool said only the
// code, and without the ": <detail>" of the uninstaller's own failures.
std::string_view closingCode(std::string_view details) {
  // For "ADMINISTRATOR_RUN_ERROR 1: SERVICE_STOP_FAILED" the result is "SERVICE_STOP_FAILED"; for
  // "COMMAND_X: detail" it is "COMMAND_X". The result is a view into the caller's text and must
  // not outlive it.
  const std::size_t lineEnd = details.find_last_of('\n');
  std::string_view line = lineEnd == std::string_view::npos ? details : details.substr(lineEnd + 1);
  if (line.starts_with("ADMINISTRATOR_RUN_ERROR ")) {
    const std::size_t colon = line.find(": ");
    line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2);
  }
  return line.substr(0, line.find(": "));
}

// A failure's cause in words, and what the person can do about it where
// that is not the repair the window offers by default.
struct FailureWords {
  std::string_view reasonKey;
  std::optional<std::string_view> adviceKey;
};

// The first match wins. Exact codes are tried before the broad prefixes at the end, because a run
// error carrying a known code also begins with "ADMINISTRATOR_RUN_ERROR" and would otherwise lose
// its own reason and advice.
FailureWords failureWords(std::string_view details) {
  const std::string_view code = closingCode(details);
  const auto among = [&](std::initializer_list<std::string_view> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  if (code == "USER_CLEANUP_FAILED" || code.starts_with("USER_CLEANUP_FAILED_")) {
    return {"reasonUserData", "userDataAdvice"};
  }
  if (among({"ADMINISTRATOR_RUN_UNAVAILABLE", "ADMINISTRATOR_RUN_FAILED"})) {
    return {"reasonNoAdministrator", "adviceNoAdministrator"};
  }
  if (among({"MORVE_OR_NATIVE_PROCESS_RUNNING", "MORVE_PRIVATE_RUNTIME_STILL_RUNNING", "LEGACY_MANAGEMENT_PROCESS_RUNNING"})) {
    return {"reasonProductOpen", "adviceProductOpen"};
  }
  if (among({"NATIVE_BROKER_STILL_RUNNING", "NATIVE_RETIREMENT_NOT_CONFIRMED", "NATIVE_RETIREMENT_NEEDS_CONSOLE_USER",
             "SERVICE_STOP_FAILED"})) {
    return {"reasonDaemonBusy", "adviceDaemonBusy"};
  }
  if (among({"SERVICE_STILL_PRESENT", "SERVICE_REAPPEARED", "SERVICE_STATUS_UNKNOWN"})) {
    return {"reasonService", "adviceService"};
  }
  if (code == "ANOTHER_CURRENT_MANAGEMENT_OPERATION") return {"reasonAnotherOperation", "adviceAnotherOperation"};
  if (among({"LOGGED_IN_USER_REQUIRED", "USER_CONTEXT_CHANGED"})) return {"reasonConsoleUser", "adviceConsoleUser"};
  // These tests look at the start of the whole details, not at the closing code: the run's prefix
  // stands there even when the tool wrote several lines.
  if (details.starts_with("ADMINISTRATOR_RUN_ERROR")) return {"reasonRemovalError", std::nullopt};
  if (details.starts_with("COMMAND_") || details.starts_with("MANIFEST_")) return {"reasonComponents", std::nullopt};
  // Reached by the "RESULT_" codes and by "REMOVAL_NOT_CONFIRMED", where the tool's reply does not
  // settle what happened.
  return {"reasonUnconfirmed", std::nullopt};
}

// Leaves the advice key unset, so showResult may choose the advice from the failure's code.
ResultDisplay failedDisplay(std::string bodyKey, std::string details) {
  return {.titleKey = "failed", .bodyKey = std::move(bodyKey), .details = std::move(details)};
}

}  // namespace

const char* name(Phase phase) {
  switch (phase) {
    case Phase::selection: return "selection";
    case Phase::review: return "review";
    case Phase::running: return "running";
    case Phase::result: return "result";
  }
  return "result";
}

// Without an exit status there is no tool message to quote, only the fixed code. Line ends are
// stripped before the cut, so they use up none of the allowed bytes.
std::string runFailure(const AdministratorOutcome& outcome) {
  if (!outcome.status) return "ADMINISTRATOR_RUN_FAILED";
  return "ADMINISTRATOR_RUN_ERROR " + std::to_string(*outcome.status) + ": " +
         bounded(withoutLastLineEnd(outcome.errors), kFailureMessageBytes);
}

// An exception of another type says nothing about how far the removal got, so its own text is
// dropped and the result is reported as unconfirmed.
ResultDisplay failureOutcome(const std::exception& error) {
  const auto* failure = dynamic_cast<const UninstallerFailure*>(&error);
  if (failure == nullptr) return failedDisplay("failureBody", "REMOVAL_RESULT_UNCONFIRMED");
  const bool notStarted = beginsWith(failure->code(), "COMMAND_") || beginsWith(failure->code(), "MANIFEST_");
  return failedDisplay(notStarted ? "notStarted" : "failureBody", failure->what());
}

ResultDisplay removalOutcome(UninstallMode selected, const AdministratorOutcome& outcome,
                             const UninstallerCopy& copy) {
  // An outcome without a status compares unequal to a number, so it passes this test and enters
  // the failure branch below.
  if (outcome.status == kAuthorizationDismissed) {
    return {.titleKey = "cancelled", .bodyKey = "authCancelled", .adviceShown = false};
  }
  if (outcome.status != 0) {
    const std::string text = runFailure(outcome);
    // Searches the whole message, not only its closing code. Setting the advice here keeps
    // showResult from replacing it.
    if (text.find("USER_CLEANUP_FAILED") != std::string::npos) {
      ResultDisplay display = failedDisplay("userDataFailure", text);
      display.adviceKey = "userDataAdvice";
      return display;
    }
    return failedDisplay("failureBody", text);
  }
  try {
    // This throw and the mode mismatch below land in the catch at the end of this function, so an
    // unusable reply becomes a failure display, not an exception for the caller.
    if (outcome.output.empty()) throw UninstallerFailure("RESULT_TEXT_MISSING");
    const RemovalReply reply = RemovalReply::parse(outcome.output);
    if (reply.removalMode != selected) throw UninstallerFailure("RESULT_MODE_MISMATCH");
    const std::string buildLine = copy.text("productBuild") + ": " + reply.build;
    if (reply.status == "removed" && reply.remainingCount == 0) {
      return {.titleKey = "finished", .bodyKey = "removed", .adviceShown = false, .buildShown = false, .minimumHeight = 0};
    }
    // Leftover items make the result partial whatever status the tool reported, even "removed".
    if (reply.remainingCount > 0) {
      std::vector<std::string> lines{buildLine};
      if (reply.message) lines.push_back(*reply.message);
      lines.push_back(copy.count("remainingCount", static_cast<std::int64_t>(reply.remainingCount)));
      for (const std::string& item : reply.remaining) lines.push_back(asOneLine(item));
      // With 200 items left, the reply lists 128 and this line accounts for the other 72.
      if (reply.remainingCount > reply.remaining.size()) {
        lines.push_back(copy.count("moreRemaining", static_cast<std::int64_t>(reply.remainingCount - reply.remaining.size())));
      }
      return {.titleKey = "partial", .bodyKey = "partialBody", .details = joinedLines(lines)};
    }
    // Nothing is left, yet the status is not "removed". The message goes last because closingCode
    // reads the final line to find the reason.
    return failedDisplay("failureBody", buildLine + "\n" + reply.message.value_or("REMOVAL_NOT_CONFIRMED"));
  } catch (const std::exception& error) {
    return failureOutcome(error);
  }
}

UninstallerModel::UninstallerModel(UninstallerCopy copy, std::optional<std::string> bundleVersion, std::uint32_t uid,
                                   bool installedByPackage)
    : copy_(std::move(copy)), uid_(uid) {
  // Texts must come from the member: the parameter has already been moved from.
  const UninstallerCopy& c = copy_;
  view_.windowTitle = c.text("title");
  view_.requiredTitle = c.text("required");
  view_.completeTitle = c.text("completeOption");
  // The default advice, which stays unless showResult finds a more fitting one.
  view_.advice = c.text(installedByPackage ? "repairPackage" : "repair");
  view_.buildLine = c.text("guiBuild") + ": " + bounded(bundleVersion.value_or("UNKNOWN"), kBuildLineBytes);
  view_.cancelTitle = c.text("cancel");
  view_.quit = c.text("quit");
  view_.edit = c.text("edit");
  view_.copy = c.text("copy");
  view_.selectAll = c.text("selectAll");
  view_.window = c.text("window");
  view_.close = c.text("close");
  showSelection();
}

void UninstallerModel::launch(const std::function<GUIProductManifest()>& preload, const AdministratorRun& run) {
  // Only kept here; executeRemoval shows it once the person has confirmed.
  runUnavailable_ = run.unavailable();
  try {
    manifest_ = preload();
  } catch (const UninstallerFailure& failure) {
    showResult(failedDisplay("notStarted", failure.what()));
  } catch (const std::exception&) {
    showResult(failedDisplay("notStarted", "MANIFEST_UNAVAILABLE"));
  }
}

// Also the way back from review. The checkbox keeps its tick and is enabled again, since
// showReview disabled it.
void UninstallerModel::showSelection() {
  phase_ = Phase::selection;
  view_.title = copy_.text("title");
  view_.body = copy_.text("description");
  view_.scope = copy_.text("normalExplanation") + "\n\n" + copy_.text("completeExplanation");
  view_.preserved = copy_.text("reportsKept");
  view_.completeEnabled = true;
  view_.actionTitle = copy_.text("review");
  view_.minimumHeight = kMinimumHeight;
}

// Reads selectedMode_, so the mode must be settled before this is called.
void UninstallerModel::showReview() {
  phase_ = Phase::review;
  const bool complete = selectedMode_ == UninstallMode::complete;
  view_.completeEnabled = false;
  view_.title = copy_.text("confirmTitle");
  view_.body = copy_.text(complete ? "completeMode" : "normalMode");
  view_.scope = copy_.text("scope") + (complete ? "\n\n" + copy_.text("completeScope") : "");
  view_.preserved = copy_.text(complete ? "completePreserved" : "preserved");
  view_.actionTitle = copy_.text("remove");
  view_.minimumHeight = kMinimumHeight;
}

void UninstallerModel::showRunning() {
  phase_ = Phase::running;
  view_.title = copy_.text("removing");
  view_.body = copy_.text("wait");
  view_.requiredShown = view_.completeShown = view_.scopeShown = false;
  // Blocks every way out while the tool runs; showResult gives back the action, quit and close.
  view_.cancelEnabled = view_.actionEnabled = view_.quitEnabled = view_.closeEnabled = false;
  view_.minimumHeight = kMinimumHeight;
}

void UninstallerModel::showResult(const ResultDisplay& display) {
  phase_ = Phase::result;
  view_.title = copy_.text(display.titleKey);
  view_.body = copy_.text(display.bodyKey);
  view_.requiredShown = view_.completeShown = view_.scopeShown = false;
  if (display.adviceKey) view_.advice = copy_.text(*display.adviceKey);
  view_.adviceShown = display.adviceShown;
  std::string details = display.details;
  if (display.titleKey == "failed" && !details.empty()) {
    // The reason is sought in the full details before they are cut below, because the code stands
    // at their end and a cut would drop it.
    const FailureWords words = failureWords(details);
    if (!display.adviceKey && words.adviceKey) view_.advice = copy_.text(*words.adviceKey);
    details = copy_.text(words.reasonKey) + "\n\n" + copy_.text("technicalDetail") + ": " + details;
  }
  view_.details = bounded(details, kDetailsBytes);
  view_.detailsShown = !details.empty();
  view_.buildShown = display.buildShown;
  view_.cancelShown = false;
  view_.actionTitle = copy_.text("done");
  view_.actionEnabled = view_.quitEnabled = view_.closeEnabled = true;
  view_.minimumHeight = display.minimumHeight;
}

UninstallerModel::Effect UninstallerModel::primaryAction() {
  switch (phase_) {
    case Phase::selection:
      // Takes the mode from the checkbox again, so the review is right even if selectionChanged
      // was never called.
      selectedMode_ = view_.completeChecked ? UninstallMode::complete : UninstallMode::normal;
      showReview();
      return Effect::none;
    case Phase::review:
      showRunning();
      return Effect::scheduleRemoval;
    // A second click after confirming ends here and schedules no second removal.
    case Phase::running: return Effect::none;
    case Phase::result: return Effect::terminate;
  }
  return Effect::none;
}

UninstallerModel::Effect UninstallerModel::cancelAction() {
  switch (phase_) {
    case Phase::review: showSelection(); return Effect::none;
    case Phase::running: return Effect::none;
    case Phase::selection:
    case Phase::result: return Effect::terminate;
  }
  return Effect::none;
}

void UninstallerModel::setCompleteChecked(bool checked) {
  if (phase_ == Phase::selection) view_.completeChecked = checked;
}

void UninstallerModel::selectionChanged() {
  if (phase_ == Phase::selection) {
    selectedMode_ = view_.completeChecked ? UninstallMode::complete : UninstallMode::normal;
  }
}

void UninstallerModel::executeRemoval(AdministratorRun& run) {
  // A call without a confirmed review, or a repeated one after the result, does nothing.
  if (phase_ != Phase::running) return;
  if (runUnavailable_) {
    showResult(failedDisplay("failureBody", *runUnavailable_));
    return;
  }
  try {
    // The "MANIFEST_" prefix makes failureOutcome say that the removal was not started.
    if (!manifest_) throw UninstallerFailure("MANIFEST_NOT_PRELOADED");
    manifest_->validate();
    // Held open until the tool has ended.
    const VerifiedRemovalCommand command = VerifiedRemovalCommand::openAndVerify();
    const AdministratorOutcome outcome = run.run(removalCommandLine(selectedMode_, uid_));
    showResult(removalOutcome(selectedMode_, outcome, copy_));
  } catch (const std::exception& error) {
    showResult(failureOutcome(error));
  }
}

}  // namespace morve::uninstaller

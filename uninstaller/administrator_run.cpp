/*
 * Builds the removal tool's command line and runs it through pkexec, waiting for the end. The
 * command line begins with the tool's path, which pkexec receives as its first argument. Whatever
 * happens comes back as an outcome and not as a standard exception.
 */
#include "uninstaller/administrator_run.h"

#include <unistd.h>

#include <chrono>

#include "platform/bounded_run.h"

namespace morve::uninstaller {

// `uid` is used only by the complete removal: 501 there ends the line with "--user-uid" "501".
std::vector<std::string> removalCommandLine(UninstallMode mode, std::uint32_t uid) {
  if (mode == UninstallMode::normal) return {VerifiedRemovalCommand::toolPath(), "--uninstall"};
  return {VerifiedRemovalCommand::toolPath(), "--uninstall-complete", "--user-uid", std::to_string(uid)};
}

std::optional<std::string> PkexecRun::unavailable() const {
  if (::access(kPkexec, X_OK) != 0) return std::string("ADMINISTRATOR_RUN_UNAVAILABLE: ") + kPkexec;
  return std::nullopt;
}

AdministratorOutcome PkexecRun::run(const std::vector<std::string>& commandLine) {
  try {
    // The run lasts as long as the tool and the prompt before it: the
    // deadline only keeps a hung tool from holding the window for ever.
    const BoundedRunResult result = runBounded({.program = kPkexec,
                                                .arguments = commandLine,
                                                .deadline = std::chrono::hours(2),
                                                .maxOutputBytes = 4 * 1024 * 1024,
                                                .maxErrorBytes = 4 * 1024 * 1024,
                                                .environment = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    // A run that did not exit by itself is reported above 128, so a value of 9 becomes 137.
    if (result.status.kind != ExitStatus::Kind::exited) return {128 + result.status.value, result.output, result.errors};
    return {result.status.value, result.output, result.errors};
  } catch (const std::exception&) {
    // The empty outcome has no status, which tells a failed start from any status of the tool.
    return {};
  }
}

}  // namespace morve::uninstaller

// The one step that acts: Vindle's command line run with administrator
// rights. The program asks pkexec, whose polkit action for Vindle's
// installed path asks for an administrator's password; tests run the same
// command line as root themselves, or answer as a dismissed prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uninstaller/uninstaller_checks.h"

namespace morve::uninstaller {

// pkexec's status when the user dismissed the authentication dialog.
inline constexpr int kAuthorizationDismissed = 126;
inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Vindle's command line for a mode: the tool's path, then "--uninstall",
// or "--uninstall-complete" "--user-uid" and `uid` in decimal.
std::vector<std::string> removalCommandLine(UninstallMode mode, std::uint32_t uid);

struct AdministratorOutcome {
  // The status the run ended with (the tool's own, or 126 for a dismissed
  // prompt); none when it could not be started at all.
  std::optional<int> status;
  std::string output;  // standard output, line ends unchanged
  std::string errors;  // standard error
};

class AdministratorRun {
 public:
  virtual ~AdministratorRun() = default;
  // Why no command can be run at all (checked once at launch), or nothing.
  virtual std::optional<std::string> unavailable() const = 0;
  // Runs `commandLine` (the program first) as root and waits for its end.
  virtual AdministratorOutcome run(const std::vector<std::string>& commandLine) = 0;
};

// The program's own: pkexec with the command line.
class PkexecRun : public AdministratorRun {
 public:
  std::optional<std::string> unavailable() const override;
  AdministratorOutcome run(const std::vector<std::string>& commandLine) override;
};

}  // namespace morve::uninstaller

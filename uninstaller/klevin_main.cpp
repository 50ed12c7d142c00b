/*
 * Starts the program: help and version requests are answered first, and everything else goes to
 * klevinEntry(), whose status becomes the program's.
 */
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "uninstaller/klevin_entry.h"
#include "uninstaller/uninstaller_window.h"

namespace {

constexpr std::string_view kHelp =
    "usage: Klevin\n"
    "       Klevin --describe\n"
    "Opens the uninstaller's window, which says what a removal of the product\n"
    "takes away and what it keeps, and removes it when asked (never as root);\n"
    "--describe prints its self-check of the bundle and its product manifest.\n"
    "Status: 0 done, 64 any other command line (also --help and --version, whose\n"
    "text goes to standard error), 77 run as root, 78 the self-check failed.\n";

}  // namespace

int main(int argc, char** argv) {
  // A value here is the final status, so neither the argument checks nor the window is reached.
  if (const auto answered = morve::answerHelpOrVersion(argc, argv, {.name = "Klevin",
                                                                             .usage = kHelp,
                                                                             .status = morve::uninstaller::kUsageStatus,
                                                                             .commandLineFixed = true})) {
    return *answered;
  }
  // Leaves out the program's name, so a plain start gives the empty list that klevinEntry() needs
  // to open the window.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The window gets the original `argc` and `argv`. Capturing them by reference works because
  // klevinEntry() calls the function before main() returns.
  return morve::uninstaller::klevinEntry(arguments,
                                         [&] { return morve::uninstaller::runUninstallerWindow(argc, argv); });
}

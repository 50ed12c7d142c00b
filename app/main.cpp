// Ambrel, the desktop application. Its command-line modes run first; with
// none asked for it opens its main window.
#include <iostream>

#include "app/command_line.h"
#include "app/system/distribution_stop_control.h"
#include "app/window/window_application.h"
#include "program-help/program_help.h"

namespace {

constexpr std::string_view kHelp =
    "usage: Ambrel\n"
    "Opens the window that prepares DCPs and writes them onto drives: MORV (erase,\n"
    "format ext2 or ext3, copy and read back, one to four drives) and APPEND (one\n"
    "more DCP onto a drive that already holds ext2 or ext3).\n"
    "Its other options are the installer's and support tools' own:\n"
    "--canonical-contract, --verify-canonical-interface, --verify-alpha-progress\n"
    "and the --distribution- service options.\n"
    "Status: 0 the window was closed (and for --help and --version).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(argc, argv, {.name = "Ambrel", .usage = kHelp})) {
    return *answered;
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  try {
    if (const std::optional<int> status = morve::app::runCommandLineModes(arguments, std::cout, std::cerr)) {
      morve::app::DistributionStopControl::endProcessIfWorkersRemain(*status);
      return *status;
    }
  } catch (const std::exception& error) {
    std::cerr << "AMBREL_FAIL " << error.what() << '\n';
    return 1;
  }
  // A malformed service option is an installer's or support tool's mistake,
  // answered as before and never with a window.
  for (const std::string& argument : arguments) {
    if (argument.starts_with("--distribution-")) {
      std::cerr << "Ambrel: a --distribution- service option stands alone\n";
      return 64;
    }
  }
  const int status = morve::app::window::runPreparationApplication(argc, argv);
  // A start-up inspection abandoned at quit may still wait on its child.
  morve::app::DistributionStopControl::endProcessIfWorkersRemain(status);
  return status;
}

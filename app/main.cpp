// Ambrel, the desktop application. Its command-line modes run first; with
// none asked for it opens its main window.
#include <iostream>

#include "app/command_line.h"
#include "app/system/distribution_stop_control.h"
#include "app/window/window_application.h"

int main(int argc, char** argv) {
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

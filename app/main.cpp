// Ambrel, the desktop application. Its command-line modes run first; the
// window comes with the application's views.
#include <iostream>

#include "app/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (const std::optional<int> status = morve::app::runCommandLineModes(arguments, std::cout, std::cerr)) {
    return *status;
  }
  std::cerr << "Ambrel: the application window is not part of this build; use --canonical-contract, "
               "--verify-canonical-interface, --verify-alpha-progress or a --distribution- service option\n";
  return 64;
}

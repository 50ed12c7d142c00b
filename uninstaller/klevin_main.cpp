#include <string>
#include <vector>

#include "uninstaller/klevin_entry.h"
#include "uninstaller/uninstaller_window.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return morve::uninstaller::klevinEntry(arguments,
                                         [&] { return morve::uninstaller::runUninstallerWindow(argc, argv); });
}

// Marnock: see coordinator.h for its command line.
#include <string_view>
#include <vector>

#include "coordinator/coordinator.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return morve::coordinator::runCoordinator(arguments);
}

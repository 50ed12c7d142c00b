#include <unistd.h>

#include <string>
#include <vector>

#include "preparation-runner/runner.h"

int main(int argc, char** argv) {
  return morve::runner::runPreparationRunner(std::vector<std::string>(argv + 1, argv + argc), STDIN_FILENO,
                                             STDOUT_FILENO);
}

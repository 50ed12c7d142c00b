// Corvath, the runtime client: one command option per run.
#include <vector>
#include <string>

#include "runtime-client/command_dispatch.h"

int main(int argc, char** argv) {
  return morve::V2AlphaQualificationClient::runCommand(std::vector<std::string>(argv, argv + argc));
}

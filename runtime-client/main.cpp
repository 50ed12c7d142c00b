// Corvath, the runtime client: one command option per run.
#include <string>
#include <vector>

#include "runtime-client/append_activation.h"
#include "runtime-client/command_dispatch.h"
#include "runtime-client/physical_runs.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto command = [&] { return morve::V2AlphaQualificationClient::runCommand(arguments); };
  // An append that asks for the activation handshake keeps the main thread
  // free, as an application session would, and runs on a thread of its own.
  if (arguments.size() == 3 && arguments[1] == "--append-single" &&
      morve::AppendAuthorizationActivation::hasGUIRequest(arguments[2])) {
    return morve::AppendAuthorizationActivation::run(command);
  }
  return command();
}

// Corvath, the runtime client: one command option per run.
#include <string>
#include <vector>

#include "program-help/program_help.h"
#include "runtime-client/append_activation.h"
#include "runtime-client/command_dispatch.h"
#include "runtime-client/physical_runs.h"

namespace {

// Its command line is fixed (one command option per run): "--help" and
// "--version" are refused as an unknown option is, with their answer.
constexpr std::string_view kHelp =
    "usage: Corvath COMMAND-OPTION [ARGUMENT...]\n"
    "The runtime client: runs one command against the broker daemon per run, for\n"
    "Marnock, the application and the installer (a MORV job with --s4-job FILE,\n"
    "an append with --append-single FILE, --initialize-execution-cycle,\n"
    "--observe-operation-service, --recover-operation-service, --service-status\n"
    "and the others its callers name). A person does not start it.\n"
    "Status: 0 done, 1 failed or refused (--help and --version too), 2 the\n"
    "authorization was cancelled, 3 the run was cancelled.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv, {.name = "Corvath", .usage = kHelp, .status = 1, .commandLineFixed = true})) {
    return *answered;
  }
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

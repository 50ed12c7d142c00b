// Quenlow, the broker daemon (quenlow.h).
#include <string>
#include <vector>

#include "broker-daemon/quenlow.h"
#include "program-help/program_help.h"

namespace {

// Its command line is fixed ("--xpc-service" alone): "--help" and
// "--version" are refused as any other is, with their answer.
constexpr std::string_view kHelp =
    "usage: Quenlow --xpc-service\n"
    "The broker daemon that admits every physical operation: systemd starts it\n"
    "as root with --xpc-service, and it serves the product's sockets until it is\n"
    "stopped. A person does not start it.\n"
    "Status: 2 a wrong command line (--help and --version too), 3 a start-up\n"
    "that failed.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv,
          {.name = "Quenlow", .usage = kHelp, .status = morve::QuenlowMain::wrongCommandLine, .commandLineFixed = true})) {
    return *answered;
  }
  return morve::QuenlowMain::run(std::vector<std::string>(argv, argv + argc));
}

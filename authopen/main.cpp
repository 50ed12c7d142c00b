// morve-authopen: see authopen.h for the exchange.
#include <cstddef>
#include <span>

#include "authopen/authopen.h"
#include "program-help/program_help.h"

namespace {

// Its callers speak the exchange of authopen.h; a person asking gets it in
// words on standard error (standard output is the reply's socket), with
// the status of a refusal.
constexpr std::string_view kHelp =
    "usage: morve-authopen -stdoutpipe -extauth -o FLAGS /dev/NAME\n"
    "Opens one disk for a program that holds an authorization form granting exactly that\n"
    "open (the form on standard input), locks it, and hands the descriptor back over\n"
    "standard output, which must be a local stream socket. FLAGS: the open flags in\n"
    "decimal (O_RDONLY or O_RDWR, optionally O_NONBLOCK). Status 0 opened, 1 refused\n"
    "(also for --help and --version, whose text goes to standard error).\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv,
          {.name = "morve-authopen", .usage = kHelp, .status = morve::authopen::kExitRefused, .commandLineFixed = true})) {
    return *answered;
  }
  return morve::authopen::runProgram(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}

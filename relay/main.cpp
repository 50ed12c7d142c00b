// Riskal: relays one frame and its descriptor from descriptor 3 to
// descriptor 4 (relay.h). Exits at once, without exit handlers, so the
// received descriptor is released with the process.
#include <unistd.h>

#include "core/native/descriptor_frame.h"
#include "program-help/program_help.h"
#include "relay/relay.h"

namespace {

// Its command line is fixed: "--help" and "--version" are bad arguments
// like any other, refused with their answer.
constexpr std::string_view kHelp =
    "usage: Riskal BODY-LENGTH TIMEOUT-MILLISECONDS\n"
    "Relays one frame of BODY-LENGTH bytes (1 to 4096) and its descriptor from\n"
    "descriptor 3 to descriptor 4, waiting at most TIMEOUT-MILLISECONDS (1 to\n"
    "120000). The programs that receive descriptors start it; a person does not.\n"
    "Status: 0 relayed, 1 timed out, 2 the peer closed, 3 bad arguments (--help\n"
    "and --version too) or a protocol violation, 4 a system error.\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = morve::answerHelpOrVersion(
          argc, argv, {.name = "Riskal", .usage = kHelp, .status = H4_RELAY_PROTOCOL_VIOLATION, .commandLineFixed = true})) {
    ::_exit(*answered);
  }
  const std::optional<morve::RelayArguments> arguments = morve::parseRelayArguments(argc, argv);
  ::_exit(arguments
              ? morve::relayOneFrame(morve::kRelaySourceDescriptor, morve::kRelayDestinationDescriptor, *arguments)
              : H4_RELAY_PROTOCOL_VIOLATION);
}

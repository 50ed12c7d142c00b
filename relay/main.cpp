// Riskal: relays one frame and its descriptor from descriptor 3 to
// descriptor 4 (relay.h). Exits at once, without exit handlers, so the
// received descriptor is released with the process.
#include <unistd.h>

#include "core/native/descriptor_frame.h"
#include "relay/relay.h"

int main(int argc, char** argv) {
  const std::optional<morve::RelayArguments> arguments = morve::parseRelayArguments(argc, argv);
  ::_exit(arguments
              ? morve::relayOneFrame(morve::kRelaySourceDescriptor, morve::kRelayDestinationDescriptor, *arguments)
              : H4_RELAY_PROTOCOL_VIOLATION);
}

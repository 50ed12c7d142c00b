// Riskal, the descriptor relay: receives one frame of a known length with
// at most one passed descriptor from one inherited socket and forwards both
// unchanged to another, so that a program receiving a descriptor from
// another process never parses that socket's messages itself. One frame per
// process; the exit status says how the receive went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace morve {

// The inherited sockets: the frame comes in on the source and goes out on
// the destination.
inline constexpr int kRelaySourceDescriptor = 3;
inline constexpr int kRelayDestinationDescriptor = 4;

inline constexpr std::uint64_t kRelayMaxTimeoutMilliseconds = 120000;

struct RelayArguments {
  std::size_t frameLength = 0;            // 1 to 4096
  std::uint64_t timeoutMilliseconds = 0;  // 1 to 120000
};

// The command line: the program path, the frame length and the time-out in
// milliseconds, each plain decimal digits and nothing else. Nothing for any
// other count or form of arguments or a value out of range.
std::optional<RelayArguments> parseRelayArguments(int argc, const char* const* argv) noexcept;

// Receives one frame from `source` and, only when the whole frame came,
// forwards it with its descriptor to `destination` in one send, both within
// the time-out (H4_RELAY_TIMED_OUT also when the destination stays full).
// Returns the relay's exit status: H4_RELAY_OK or the reason it failed
// (core/native/descriptor_frame.h). Nothing is sent on failure.
int relayOneFrame(int source, int destination, const RelayArguments& arguments) noexcept;

}  // namespace morve

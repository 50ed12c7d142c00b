// One frame on a descriptor-carrying local stream socket: a body of a known
// length, possibly in several pieces, with at most one descriptor passed
// along. The relay program and the native layer read and write frames only
// through these two functions, so both apply the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/unique_fd.h"

// Results of a frame receive; also the relay program's exit statuses and the
// results of the isolated receive.
inline constexpr int32_t H4_RELAY_OK = 0;
inline constexpr int32_t H4_RELAY_TIMED_OUT = 1;
inline constexpr int32_t H4_RELAY_PEER_CLOSED = 2;
inline constexpr int32_t H4_RELAY_PROTOCOL_VIOLATION = 3;
inline constexpr int32_t H4_RELAY_SYSTEM_ERROR = 4;

// The largest frame body.
inline constexpr std::size_t H4_RELAY_MAX_FRAME_BYTES = 4096;

namespace morve {

struct FrameReceipt {
  int32_t result = H4_RELAY_OK;
  // The descriptor that came with the frame, close-on-exec; only on success.
  UniqueFd descriptor;
  // 0 or 1 on success; 0 on failure.
  std::size_t descriptorCount = 0;
};

// Waits until `socket` is readable, or hung up (the next receive tells
// which), until `deadlineMilliseconds` on the monotonic clock: H4_RELAY_OK,
// H4_RELAY_TIMED_OUT, or H4_RELAY_SYSTEM_ERROR for a failed wait or a
// descriptor that is not open. Interrupted waits go on.
int32_t waitForFrame(int socket, std::uint64_t deadlineMilliseconds) noexcept;

// Reads exactly `body.size()` bytes (at most H4_RELAY_MAX_FRAME_BYTES) from
// `socket`, never more, waiting for each piece only until
// `deadlineMilliseconds` on the monotonic clock (uptimeMilliseconds()), so a
// sender that trickles cannot stretch it. Every descriptor that arrives is
// taken: the first one of the frame is kept, and anything beyond it (a
// second descriptor, any other control message, malformed or truncated
// control data, truncated data) is a protocol violation. On any failure every
// received descriptor is closed. An empty body is read at once.
FrameReceipt receiveFrame(int socket, std::span<std::uint8_t> body, std::uint64_t deadlineMilliseconds) noexcept;

// Sends the whole body in one sendmsg, with `descriptor` attached as the one
// SCM_RIGHTS descriptor when it is 0 or above. A peer that has gone away
// gives a failure, never SIGPIPE. True only when every byte went out in that
// one call.
bool sendFrame(int socket, std::span<const std::uint8_t> body, int descriptor) noexcept;

// As sendFrame, but waits for room in a full `socket` only until
// `deadlineMilliseconds` on the monotonic clock: H4_RELAY_OK when every
// byte went out in one call, H4_RELAY_TIMED_OUT when the peer never made
// room in time (nothing sent), H4_RELAY_PROTOCOL_VIOLATION for a body over
// H4_RELAY_MAX_FRAME_BYTES, H4_RELAY_SYSTEM_ERROR for any other failure.
int32_t sendFrameBefore(int socket, std::span<const std::uint8_t> body, int descriptor,
                        std::uint64_t deadlineMilliseconds) noexcept;

}  // namespace morve

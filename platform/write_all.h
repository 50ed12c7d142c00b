// Writing a whole buffer to a descriptor: the one loop over write(2) that
// every program of the system uses for its files, pipes and standard
// streams.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bytes.h"

namespace morve {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// False when a write fails or writes nothing; errno then says why (EIO for a
// write of nothing). What was written before the failure stays written.
bool writeAll(int fd, std::string_view bytes);
bool writeAll(int fd, ByteView bytes);

// The same over a socket whose peer may be gone: send(2) with MSG_NOSIGNAL,
// so a closed peer is EPIPE and never the signal that would end the
// program; a descriptor that is not a socket is written as writeAll does.
bool sendAll(int fd, std::string_view bytes);

// Writes all of `bytes` at `offset` with pwrite(2), leaving the
// descriptor's position as it was; the same contract as writeAll.
bool writeAllAt(int fd, ByteView bytes, std::uint64_t offset);

}  // namespace morve

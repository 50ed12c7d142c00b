// Writing a whole buffer to a descriptor: the one loop over write(2) that
// every program of the system uses for its files, pipes and standard
// streams.
#pragma once

#include <string_view>

#include "platform/bytes.h"

namespace morve {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// False when a write fails or writes nothing; errno then says why (EIO for a
// write of nothing). What was written before the failure stays written.
bool writeAll(int fd, std::string_view bytes);
bool writeAll(int fd, ByteView bytes);

}  // namespace morve

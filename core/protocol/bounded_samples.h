// The bounded sample digest of a raw disk: SHA-256 over its first, second
// and last MiB. A read-only probe takes it before and after the probe guest
// ran; equal digests are its proof that the medium did not change. The
// carrier takes it through its read-only descriptor, the broker through its
// own, so neither has to take the other's word for it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace morve {

enum class BoundedSampleErrorCode {
  size,  // the disk is under 3 MiB or its size beyond the signed 64-bit range
  read,  // a read failed or came back short (a disk shorter than announced)
};
const char* name(BoundedSampleErrorCode code);
using BoundedSampleError = FamilyError<BoundedSampleErrorCode>;

inline constexpr std::uint64_t kBoundedSampleBytes = 1048576;

// 64 lowercase hexadecimal characters. Reads exactly 3 MiB of `fd`, whose
// disk holds `deviceBytes` bytes, through one aligned buffer. Throws
// BoundedSampleError.
std::string boundedSampleDigest(int fd, std::uint64_t deviceBytes);

}  // namespace morve

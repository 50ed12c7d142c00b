/*
 * Hashes three 1 MiB windows of a disk in a fixed order through one reused buffer, so two runs
 * over the same bytes give the same digest.
 */
#include "core/protocol/bounded_samples.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/crypto.h"

namespace morve {

const char* name(BoundedSampleErrorCode code) {
  switch (code) {
    case BoundedSampleErrorCode::size: return "size";
    case BoundedSampleErrorCode::read: return "read";
  }
  return "read";
}

std::string boundedSampleDigest(int fd, std::uint64_t deviceBytes) {
  constexpr std::uint64_t kMiB = kBoundedSampleBytes;
  // From 3 MiB up the windows cannot overlap: at exactly 3 MiB they start at 0, 1 and 2 MiB. The
  // upper bound keeps each offset within the signed 64-bit range.
  if (deviceBytes < 3 * kMiB || deviceBytes > static_cast<std::uint64_t>(INT64_MAX)) {
    throw BoundedSampleError(BoundedSampleErrorCode::size);
  }
  void* raw = nullptr;
  if (::posix_memalign(&raw, 4096, kMiB) != 0) throw BoundedSampleError(BoundedSampleErrorCode::read);
  const std::unique_ptr<unsigned char, decltype(&::free)> buffer(static_cast<unsigned char*>(raw), ::free);
  Sha256 digest;
  for (const std::uint64_t offset : {std::uint64_t{0}, kMiB, deviceBytes - kMiB}) {
    std::uint64_t done = 0;
    while (done < kMiB) {
      const ssize_t n = ::pread(fd, buffer.get() + done, kMiB - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0, the end of the disk, counts as failure, so a partly filled buffer is never
      // hashed.
      if (n <= 0) throw BoundedSampleError(BoundedSampleErrorCode::read);
      done += static_cast<std::uint64_t>(n);
    }
    digest.update(ByteView(buffer.get(), kMiB));
  }
  return digest.finishHex();
}

}  // namespace morve

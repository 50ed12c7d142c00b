// The guest's reader of a drive's master boot record, before anything on
// the drive is written or trusted. The input is the record's 512 bytes
// (a shorter input is padded with zeros). Whatever they hold, a first
// partition is read only from a signed record with a type and a length,
// its start and length whole sectors of the size given, within 32 bits of
// sectors each.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_promises.h"
#include "guest/program/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morve::fuzz::require;
  std::array<std::uint8_t, 512> record{};
  std::memcpy(record.data(), data, std::min(size, record.size()));
  for (const std::uint32_t sector : {512u, 4096u}) {
    const std::optional<morve::guest::PartitionSpan> span = morve::guest::firstPartition(record.data(), sector);
    if (!span) continue;
    require(record[510] == 0x55 && record[511] == 0xaa);
    require(span->type != 0 && span->type == record[446 + 4]);
    require(span->lengthBytes > 0 && span->lengthBytes % sector == 0 && span->offsetBytes % sector == 0);
    require(span->lengthBytes / sector <= UINT32_MAX && span->offsetBytes / sector <= UINT32_MAX);
  }
  return 0;
}

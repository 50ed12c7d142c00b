// The guest's reader of an ext2/ext3 superblock (the 1024 bytes at offset
// 1024 of the file system), before the drive is written or trusted. The
// input is those bytes (a shorter input is padded with zeros). Whatever
// they hold, a superblock is read only with its magic and a block of 1 KiB
// to 64 KiB, and its label is its bytes up to the first zero.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_promises.h"
#include "guest/program/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morve::fuzz::require;
  std::array<std::uint8_t, 1024> bytes{};
  std::memcpy(bytes.data(), data, std::min(size, bytes.size()));
  const std::optional<morve::guest::Superblock> block = morve::guest::parseSuperblock(bytes.data());
  if (!block) return 0;
  require(bytes[56] == 0x53 && bytes[57] == 0xEF);
  require(block->blockBytes >= 1024 && block->blockBytes <= 65536 && (block->blockBytes & (block->blockBytes - 1)) == 0);
  const std::string label = block->labelText();
  require(label.size() <= block->label.size() && label.find('\0') == std::string::npos);
  require(std::memcmp(label.data(), bytes.data() + 120, label.size()) == 0);
  return 0;
}

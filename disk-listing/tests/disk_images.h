// Disk images for the listing's tests: sparse files with hand-made
// partition tables (the host has no partitioning tool) and real file
// systems made by mke2fs at an offset.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bounded_run.h"

namespace morve::app::testing {

inline constexpr std::uint64_t kMiB = 1ull << 20;

// One row of a partition table, in 512-byte sectors. The struct holds 64-bit values, but writeMbr
// stores the low 32 bits of both numbers.
struct MbrEntry {
  unsigned char type = 0;
  std::uint64_t startSector = 0;
  std::uint64_t sectors = 0;
};

// Opens without O_CREAT or O_TRUNC, so the image must already exist and the bytes around the
// written range stay as they were. A short write counts as a failure, and the descriptor is closed
// before the throw.
inline void writeAt(const std::filesystem::path& image, std::uint64_t offset, const std::vector<unsigned char>& bytes) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + image.string());
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) throw std::runtime_error("write " + image.string());
}

// Stores the low `width` bytes, least significant first: 2048 (0x800) with width 4 becomes 00 08
// 00 00. There is no bounds check, so at + width must not pass the end of `bytes`.
inline void putLittle(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Replaces the whole first sector, not just the table. Rows start at 446, 462, 478 and 494, so at
// most four fit before the signature at 510.
inline void writeMbr(const std::filesystem::path& image, const std::vector<MbrEntry>& entries) {
  std::vector<unsigned char> sector(512, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = 446 + 16 * i;
    sector[at + 4] = entries[i].type;
    putLittle(sector, at + 8, entries[i].startSector, 4);
    putLittle(sector, at + 12, entries[i].sectors, 4);
  }
  sector[510] = 0x55;
  sector[511] = 0xAA;
  writeAt(image, 0, sector);
}

// `device` may be an image file or a block device.
inline void makeExt(const std::string& device, const std::string& type, const std::string& label,
                    std::uint64_t offset, std::uint64_t bytes) {
  // The size is passed explicitly, rounded down to whole KiB (32 MiB becomes "32768k"), because
  // the file system may have to end before the image does. -F lets mke2fs work on a plain file
  // without asking.
  std::vector<std::string> arguments{"-q", "-F", "-t", type, "-E", "offset=" + std::to_string(offset)};
  if (!label.empty()) arguments.insert(arguments.end(), {"-L", label});
  arguments.push_back(device);
  arguments.push_back(std::to_string(bytes / 1024) + "k");
  const BoundedRunResult run = runBounded({"/usr/sbin/mke2fs", arguments, std::chrono::seconds(120)});
  if (!run.status.succeeded()) throw std::runtime_error("mke2fs failed: " + run.errors);
}

// An older file of that name is emptied first; ftruncate then extends it without writing data, so
// the image reads as zeros throughout.
inline std::filesystem::path sparseImage(const std::filesystem::path& folder, const std::string& name,
                                         std::uint64_t bytes) {
  const std::filesystem::path image = folder / name;
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) throw std::runtime_error("image " + image.string());
  ::close(fd);
  return image;
}

}  // namespace morve::app::testing

#include "platform/storage_media.h"

#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace morve {

namespace {

std::optional<char> firstCharacter(const std::filesystem::path& file) {
  std::ifstream stream(file);
  char value = 0;
  if (!(stream >> value)) return std::nullopt;
  return value;
}

}  // namespace

bool isRotationalDevice(dev_t device, const std::filesystem::path& sysfsRoot) {
  const std::filesystem::path node =
      sysfsRoot / "dev/block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  // A partition has no queue of its own: its disk's is one folder up.
  for (const std::filesystem::path& queue : {node / "queue", node / ".." / "queue"}) {
    if (const auto value = firstCharacter(queue / "rotational")) return *value == '1';
  }
  return false;
}

bool isInPageCache(int fd, std::uint64_t sizeBytes) {
  if (sizeBytes == 0) return true;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const std::uint64_t pageBytes = static_cast<std::uint64_t>(page);
  // A window at a time, so that the residency vector stays small for any
  // file size.
  constexpr std::uint64_t kWindowBytes = std::uint64_t{1} << 30;
  std::vector<unsigned char> resident;
  std::uint64_t pages = 0, missing = 0;
  for (std::uint64_t offset = 0; offset < sizeBytes; offset += kWindowBytes) {
    const std::uint64_t length = std::min(kWindowBytes, sizeBytes - offset);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) return false;
    resident.assign((length + pageBytes - 1) / pageBytes, 0);
    const bool known = ::mincore(mapped, length, resident.data()) == 0;
    ::munmap(mapped, length);
    if (!known) return false;
    for (const unsigned char flags : resident) missing += (flags & 1) == 0 ? 1 : 0;
    pages += resident.size();
  }
  // A few pages read from the disk cost a few short reads, not a seek per
  // reader.
  return missing * 50 <= pages;
}

}  // namespace morve

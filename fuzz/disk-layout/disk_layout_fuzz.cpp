// The host's reader of what a whole disk holds (disk-listing/disk_layout.h),
// as the media listing reads any drive plugged in: the input is the disk's
// first bytes, its first byte also choosing how much larger the disk is
// than those bytes (what follows them reads as the disk's end). Whatever
// they hold, a file system on the whole disk comes without partitions, and
// every partition is numbered as its table numbers it (1 to 128, rising),
// lies inside the disk in whole sectors, and has a label without a zero
// byte or a trailing blank.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "disk-listing/disk_layout.h"
#include "fuzz/fuzz_promises.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

using morve::fuzz::require;

void requireLabel(const std::optional<morve::app::FilesystemSignature>& filesystem) {
  if (!filesystem) return;
  require(!filesystem->format.empty());
  require(filesystem->label.size() <= 16 && filesystem->label.find('\0') == std::string::npos);
  require(filesystem->label.empty() || filesystem->label.back() != ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const morve::UniqueFd disk(::memfd_create("fuzz-disk", MFD_CLOEXEC));
  require(disk.valid());
  require(morve::writeAll(disk.get(), std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::uint64_t diskBytes = static_cast<std::uint64_t>(size) << (data[0] % 41);
  const std::optional<morve::app::DiskLayout> layout = morve::app::readDiskLayout(disk.get(), diskBytes);
  if (size < 512) require(!layout.has_value());
  if (!layout) return 0;
  requireLabel(layout->wholeDiskFilesystem);
  if (layout->wholeDiskFilesystem) require(layout->partitions.empty());
  std::uint64_t previous = 0;
  for (const morve::app::DiskPartition& partition : layout->partitions) {
    require(partition.number > previous && partition.number <= 128);
    previous = partition.number;
    require(partition.lengthBytes != 0 && partition.startBytes % 512 == 0 && partition.lengthBytes % 512 == 0);
    require(partition.startBytes < diskBytes && partition.lengthBytes <= diskBytes - partition.startBytes);
    requireLabel(partition.filesystem);
  }
  return 0;
}

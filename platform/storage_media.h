// What a read of a file will touch: a spinning disk, which several readers
// at once would make seek between them, or only memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace morve {

// True only when sysfs says the block device `device` (a partition's disk
// for a partition) spins; false for solid-state and memory devices and for
// file systems on no block device of their own.
bool isRotationalDevice(dev_t device, const std::filesystem::path& sysfsRoot = "/sys");

// True when nearly every page of the first `sizeBytes` bytes of the open
// regular file `fd` is in the page cache, so that reading it touches no
// disk; false when it cannot tell.
bool isInPageCache(int fd, std::uint64_t sizeBytes);

}  // namespace morve

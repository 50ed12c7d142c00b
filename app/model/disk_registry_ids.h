// The media registry identifiers of the disk that holds a path, derived the
// way the disk listings derive them (the disk sequence number with the boot
// ID), so a report folder can be compared with the disks a job uses.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace morve::app {

// The whole disk's identifier and, for a partition, the partition's; none
// when the path is on no block device or its disk cannot be told.
std::optional<std::set<std::uint64_t>> diskRegistryIDs(const std::string& path);

}  // namespace morve::app

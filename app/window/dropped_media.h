// The drives behind locations dropped on the target block: each location
// must be the root of a mounted disk, and the drive is the whole disk that
// mount lies on, named as the drive list names it ("sdb"). Read from the
// kernel's mount table and block device tree only, never from the dropped
// text itself, so a dropped path cannot name a drive it does not lie on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "disk-listing/backing_disks.h"

namespace morve::app::window {

// The whole disk's kernel name for a location that is the mount point of a
// block device mount; nothing for any other location.
std::optional<std::string> wholeDiskAtMountRoot(const std::string& location, const KernelFacts& facts = {});

// The whole disks of a drop in its order, each once; empty when the drop
// holds no location or more than `limit`, or when any location is no
// disk's mount root.
std::vector<std::string> droppedWholeDisks(const std::vector<std::string>& locations, std::size_t limit,
                                           const KernelFacts& facts = {});

}  // namespace morve::app::window

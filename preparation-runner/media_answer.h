// The "media" answer: the disks the user may pick as a source or a target,
// as the application's disk listing sees them, never the system disk nor
// the disk of the runner's work storage.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/media_entry.h"
#include "disk-listing/media_listing.h"

namespace morve::runner {

// The listing entry of one disk, and one entry per disk as
// core/protocol/media_entry.h writes it.
RunnerMessages::MediaEntry mediaEntry(const app::MediaItem& item);
nlohmann::json mediaList(const std::vector<app::MediaItem>& items);

}  // namespace morve::runner

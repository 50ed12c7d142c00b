// The "media" answer: the disks the user may pick as a source or a target,
// as the application's disk listing sees them, never the system disk nor
// the disk of the runner's work storage.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk-listing/media_listing.h"

namespace morve::runner {

// One entry per disk: "wholeDisk", "model", "vendor" and "serialTail" (the
// drive's label, empty texts when unknown), "bytes", "volume" (absent when
// none), "currentFormat", "needsExtProbe" and the physical identity
// ("serialSHA256", "mediaRegistryID", "usbRegistryID", "exactBytes",
// "logicalSectorBytes").
nlohmann::json mediaList(const std::vector<app::MediaItem>& items);

}  // namespace morve::runner

// The source disk the application hands the runner ("ext"): the medium of
// the runner's own listing that the application's record names, taken only
// when a fresh listing still shows it with the same identity, it is none of
// the job's targets, and its format may hold a Linux file system. The
// record never names a device by itself: only a disk the listing offers can
// become the source.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk-listing/media_listing.h"

namespace morve::runner {

// The source item of the disk `observation` names in `listed`, or the
// refusal code: "RUNNER_REQUEST_INVALID" (no record with a kernel name and a
// serial digest, or target serials that are no list of texts),
// "SOURCE_MEDIA_UNAVAILABLE" (not listed now, or listed with another
// identity or name), "SOURCE_TARGET_SEPARATION" (one of `targetSerials`),
// "SOURCE_MEDIA_FORMAT_UNSUPPORTED".
struct ExtSourceAnswer {
  std::optional<nlohmann::json> item;
  std::string refusal;
};
ExtSourceAnswer extSourceItem(const nlohmann::json& observation, const nlohmann::json& targetSerials,
                              const std::vector<app::MediaItem>& listed);

// Whether a disk of the listing's format may hold a Linux file system
// the source reader can read: ext2, ext3, a Linux partition of unknown kind,
// or a format not recognised.
bool readableAsExtSource(const app::MediaFormat& format);

}  // namespace morve::runner

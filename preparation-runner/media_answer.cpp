/*
 * Turns disks of the listing into protocol entries, singly or as a JSON array in the order given,
 * without filtering any out.
 */
#include "preparation-runner/media_answer.h"

#include <algorithm>

#include "core/protocol/media_entry.h"

namespace morve::runner {

RunnerMessages::MediaEntry mediaEntry(const app::MediaItem& item) {
  // The listed size is signed and the entry's is not, so a negative size is raised to 0 first;
  // cast directly, -1 would become 18446744073709551615.
  return {.wholeDisk = item.wholeDisk,
          .model = item.model,
          .vendor = item.label.vendor,
          .serialTail = item.label.serialTail,
          .bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(item.bytes, 0)),
          .volume = item.volume,
          .currentFormat = item.currentFormat.text(),
          .needsExtProbe = app::needsExtProbe(item.currentFormat),
          .identity = {.serialSHA256 = item.physicalID.serialSHA256,
                       .mediaRegistryID = item.physicalID.mediaRegistryID,
                       .usbRegistryID = item.physicalID.usbRegistryID,
                       .exactBytes = item.physicalID.exactBytes,
                       .logicalSectorBytes = item.physicalID.logicalSectorBytes},
          .identityModel = item.physicalID.model};
}

nlohmann::json mediaList(const std::vector<app::MediaItem>& items) {
  // Made an array explicitly, so that no disks gives [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const app::MediaItem& item : items) list.push_back(mediaEntry(item).toJson());
  return list;
}

}  // namespace morve::runner

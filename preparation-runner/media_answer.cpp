#include "preparation-runner/media_answer.h"

namespace morve::runner {

nlohmann::json mediaList(const std::vector<app::MediaItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const app::MediaItem& item : items) {
    nlohmann::json entry = {{"wholeDisk", item.wholeDisk},
                            {"model", item.model},
                            {"vendor", item.label.vendor},
                            {"serialTail", item.label.serialTail},
                            {"bytes", item.bytes},
                            {"currentFormat", item.currentFormat.text()},
                            {"needsExtProbe", app::needsExtProbe(item.currentFormat)},
                            {"serialSHA256", item.physicalID.serialSHA256},
                            {"mediaRegistryID", item.physicalID.mediaRegistryID},
                            {"usbRegistryID", item.physicalID.usbRegistryID},
                            {"exactBytes", item.physicalID.exactBytes},
                            {"logicalSectorBytes", item.physicalID.logicalSectorBytes}};
    // The application reads a medium's identity under "identity".
    entry["identity"] = {{"serialSHA256", item.physicalID.serialSHA256},
                         {"mediaRegistryID", item.physicalID.mediaRegistryID},
                         {"usbRegistryID", item.physicalID.usbRegistryID},
                         {"exactBytes", item.physicalID.exactBytes},
                         {"logicalSectorBytes", item.physicalID.logicalSectorBytes},
                         {"model", item.physicalID.model}};
    if (item.volume) entry["volume"] = *item.volume;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace morve::runner

#include "preparation-runner/ext_source.h"

#include <algorithm>

#include "core/protocol/source_item.h"
#include "preparation-runner/media_answer.h"
#include "platform/json_fields.h"

namespace morve::runner {
namespace {

using nlohmann::json;

// The record's identity: nested under "identity" as the application reads
// it, or flat beside the name as the runner's listing also carries it.
const json& identityOf(const json& observation) {
  const auto nested = observation.find("identity");
  return nested != observation.end() && nested->is_object() ? *nested : observation;
}

bool sameDisk(const json& identity, const std::string& name, const app::MediaItem& listed) {
  return listed.wholeDisk == name && jsonUnsigned(identity, "mediaRegistryID") == listed.physicalID.mediaRegistryID &&
         jsonUnsigned(identity, "usbRegistryID") == listed.physicalID.usbRegistryID;
}

bool listOfTexts(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

// The disk as the source item the replies carry: its listing record, its
// row's id and name, and its classification.
json heldItem(const app::MediaItem& disk) {
  // Until the source reader's inspection has read the disk's packages
  // (stick_inspection.h), the disk is held as the source (no target, no
  // second source) but no job starts from it.
  return RunnerMessages::SourceItem::heldDisk(
             mediaEntry(disk), "media-" + disk.physicalID.serialSHA256.substr(0, 32), disk.volume.value_or(disk.model),
             RunnerMessages::SourceClassification::refused("SOURCE_INSPECTION_UNAVAILABLE", disk.wholeDisk))
      .toJson();
}

}  // namespace

bool readableAsExtSource(const app::MediaFormat& format) {
  using app::FormatKind;
  if (format.kind == FormatKind::unknown || format.kind == FormatKind::linuxUnknown) return true;
  return format.kind == FormatKind::fileSystem && (format.name == "ext2" || format.name == "ext3" || format.name.empty());
}

ExtSourceAnswer extSourceItem(const json& observation, const json& targetSerials,
                              const std::vector<app::MediaItem>& listed) {
  if (!observation.is_object() || !listOfTexts(targetSerials)) return {std::nullopt, "RUNNER_REQUEST_INVALID"};
  const json& identity = identityOf(observation);
  const std::string* name = jsonTextMember(observation, "wholeDisk");
  const std::string* serial = jsonTextMember(identity, "serialSHA256");
  if (name == nullptr || serial == nullptr || serial->size() != 64) return {std::nullopt, "RUNNER_REQUEST_INVALID"};
  const auto disk = std::find_if(listed.begin(), listed.end(),
                                 [&](const app::MediaItem& item) { return item.physicalID.serialSHA256 == *serial; });
  if (disk == listed.end() || !sameDisk(identity, *name, *disk)) return {std::nullopt, "SOURCE_MEDIA_UNAVAILABLE"};
  if (std::find(targetSerials.begin(), targetSerials.end(), *serial) != targetSerials.end()) {
    return {std::nullopt, "SOURCE_TARGET_SEPARATION"};
  }
  if (!readableAsExtSource(disk->currentFormat)) return {std::nullopt, "SOURCE_MEDIA_FORMAT_UNSUPPORTED"};
  return {heldItem(*disk), {}};
}

}  // namespace morve::runner

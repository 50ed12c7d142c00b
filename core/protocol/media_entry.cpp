#include "core/protocol/media_entry.h"

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

Json identityMembers(const MediaIdentity& identity) {
  return Json{{"serialSHA256", identity.serialSHA256},
              {"mediaRegistryID", identity.mediaRegistryID.value_or(0)},
              {"usbRegistryID", identity.usbRegistryID.value_or(0)},
              {"exactBytes", identity.exactBytes.value_or(0)},
              {"logicalSectorBytes", identity.logicalSectorBytes.value_or(0)}};
}

MediaIdentity identityIn(const Json& object) {
  return {.serialSHA256 = jsonText(object, "serialSHA256").value_or(""),
          .mediaRegistryID = jsonUnsigned(object, "mediaRegistryID"),
          .usbRegistryID = jsonUnsigned(object, "usbRegistryID"),
          .exactBytes = jsonUnsigned(object, "exactBytes"),
          .logicalSectorBytes = jsonUnsigned(object, "logicalSectorBytes")};
}

}  // namespace

Json MediaEntry::toJson() const {
  Json entry = identityMembers(identity);
  entry.update({{"wholeDisk", wholeDisk},
                {"model", model},
                {"vendor", vendor},
                {"serialTail", serialTail},
                {"bytes", bytes},
                {"currentFormat", currentFormat},
                {"needsExtProbe", needsExtProbe}});
  Json named = identityMembers(identity);
  named["model"] = identityModel;
  entry["identity"] = std::move(named);
  if (volume) entry["volume"] = *volume;
  if (physicalID) entry["physicalID"] = identityMembers(*physicalID);
  return entry;
}

std::optional<MediaEntry> MediaEntry::readLenient(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> disk = jsonText(value, "wholeDisk");
  if (!disk) return std::nullopt;
  const Json* physical = jsonMember(value, "physicalID");
  const Json* named = jsonMember(value, "identity");
  return MediaEntry{.wholeDisk = std::move(*disk),
                    .model = jsonText(value, "model").value_or(""),
                    .vendor = jsonText(value, "vendor").value_or(""),
                    .serialTail = jsonText(value, "serialTail").value_or(""),
                    .bytes = jsonUnsigned(value, "bytes").value_or(0),
                    .volume = jsonText(value, "volume"),
                    .currentFormat = jsonText(value, "currentFormat").value_or(""),
                    .needsExtProbe = jsonFlag(value, "needsExtProbe").value_or(false),
                    .identity = identityIn(value),
                    .identityModel = named != nullptr && named->is_object() ? jsonText(*named, "model").value_or("")
                                                                             : std::string(),
                    .physicalID = physical != nullptr && physical->is_object()
                                      ? std::optional<MediaIdentity>(identityIn(*physical))
                                      : std::nullopt};
}

}  // namespace morve::RunnerMessages

/*
 * Turns the list of media and its entries into JSON and back. Writing goes through
 * identityMembers() for each place an identity appears, and reading through identityIn(), so a new
 * identity number must be added to both. Reading is lenient about an entry's details but not about
 * the shape of the list, and an entry without its "wholeDisk" is dropped.
 */
#include "core/protocol/media_entry.h"

#include <algorithm>

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

// A number the entry does not know is left out, never written as 0: a
// reader would take a 0 for a value the disk reported.
Json identityMembers(const MediaIdentity& identity) {
  Json members{{"serialSHA256", identity.serialSHA256}};
  const auto put = [&](const char* key, const std::optional<std::uint64_t>& value) {
    if (value) members[key] = *value;
  };
  put("mediaRegistryID", identity.mediaRegistryID);
  put("usbRegistryID", identity.usbRegistryID);
  put("exactBytes", identity.exactBytes);
  put("logicalSectorBytes", identity.logicalSectorBytes);
  return members;
}

// Numbers that are missing or mistyped stay unknown, matching the writer; a missing serial digest
// becomes an empty text.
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
  // The identity is written twice: flat in the entry and again under "identity", where "model" is
  // the identity's own and not the entry's. readLenient() takes only that model from the nested
  // object and the rest from the flat members, so both must be kept.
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
  // Here unknown "bytes" become 0, unlike the identity's numbers, which stay empty. A "physicalID"
  // that is no object is read as absent.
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

std::optional<std::vector<MediaEntry>> readMediaList(const Json& reply) {
  const Json* list = reply.is_object() ? jsonMember(reply, "media") : nullptr;
  if (list == nullptr || !list->is_array()) return std::nullopt;
  // One element that is no object refuses the whole list, whereas an object without "wholeDisk" is
  // merely skipped below. So [{"wholeDisk": "sdb"}, {}] gives one entry and [{"wholeDisk": "sdb"},
  // 5] gives nothing. An empty list is a valid reply with no media.
  if (!std::all_of(list->begin(), list->end(), [](const Json& entry) { return entry.is_object(); })) return std::nullopt;
  std::vector<MediaEntry> media;
  for (const Json& entry : *list) {
    if (std::optional<MediaEntry> read = MediaEntry::readLenient(entry)) media.push_back(std::move(*read));
  }
  return media;
}

Json toJson(const std::vector<MediaEntry>& media) {
  Json list = Json::array();
  for (const MediaEntry& entry : media) list.push_back(entry.toJson());
  return list;
}

void dropMediaList(Json& reply) {
  // Erasing by key needs an object, hence the test; a reply without the list stays as it is.
  if (reply.is_object()) reply.erase("media");
}

}  // namespace morve::RunnerMessages

/*
 * Converts the chosen disks to and from JSON and reads the targets of a start snapshot. A
 * selection is strict: each choice must be complete or the whole list is refused. A snapshot is
 * read leniently, keeping the document as it came beside the targets that could be taken from it.
 * TargetSnapshot::read() adds only the check of the form, and targetOf() then looks targets up by
 * serial digest.
 */
#include "core/protocol/target_selection.h"

#include "platform/json_fields.h"

namespace morve::RunnerMessages {

namespace {

// Shared by the choice and the snapshot's identity, so changing it changes both formats.
constexpr const char* kWholeDisk = "wholeBSD";

}  // namespace

Json TargetChoice::toJson() const {
  return Json{{kWholeDisk, wholeDisk},
              {"serialSHA256", serialSHA256},
              {"mediaRegistryID", mediaRegistryID},
              {"usbRegistryID", usbRegistryID},
              {"exactBytes", exactBytes},
              {"logicalSectorBytes", logicalSectorBytes}};
}

std::optional<TargetChoice> TargetChoice::read(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> disk = jsonText(value, kWholeDisk);
  std::optional<std::string> serial = jsonText(value, "serialSHA256");
  const std::optional<std::uint64_t> media = jsonUnsigned(value, "mediaRegistryID");
  const std::optional<std::uint64_t> usb = jsonUnsigned(value, "usbRegistryID");
  const std::optional<std::uint64_t> exact = jsonUnsigned(value, "exactBytes");
  const std::optional<std::uint64_t> sector = jsonUnsigned(value, "logicalSectorBytes");
  if (!disk || !serial || !media || !usb || !exact || !sector) return std::nullopt;
  // The values are matched to the fields by position. The four numbers share one type, so
  // reordering the fields of TargetChoice would swap them here without a compile error.
  return TargetChoice{std::move(*disk), std::move(*serial), *media, *usb, *exact, *sector};
}

Json toJson(const TargetSelection& selection) {
  Json list = Json::array();
  for (const TargetChoice& choice : selection) list.push_back(choice.toJson());
  return list;
}

// An empty list gives an empty selection, which differs from the nothing returned for a bad entry.
// The order of the choices is kept.
std::optional<TargetSelection> readTargetSelection(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  TargetSelection selection;
  for (const Json& entry : value) {
    std::optional<TargetChoice> choice = TargetChoice::read(entry);
    if (!choice) return std::nullopt;
    selection.push_back(std::move(*choice));
  }
  return selection;
}

// Entries skipped by readLenient() do not count against the form: a list with no usable target
// still gives a snapshot, with no targets.
std::optional<TargetSnapshot> TargetSnapshot::read(const Json& value) {
  TargetSnapshot snapshot = readLenient(value);
  if (!snapshot.wellFormed) return std::nullopt;
  return snapshot;
}

TargetSnapshot TargetSnapshot::readLenient(const Json& value) {
  TargetSnapshot snapshot;
  // Kept before any check, so toJson() also returns a malformed value unchanged.
  snapshot.document = value;
  const Json* targets = value.is_object() ? jsonMember(value, "targets") : nullptr;
  snapshot.wellFormed = targets != nullptr && targets->is_array();
  if (!snapshot.wellFormed) return snapshot;
  for (const Json& entry : *targets) {
    const Json* identity = entry.is_object() ? jsonMember(entry, "identity") : nullptr;
    if (identity == nullptr || !identity->is_object()) continue;
    std::optional<std::string> serial = jsonText(*identity, "serialSHA256");
    // The serial digest is the key targetOf() searches by, so an entry without one is dropped. Of
    // three entries with one such, targets holds two while the document still holds three; indexes
    // must not be carried between them.
    if (!serial) continue;
    snapshot.targets.push_back({.wholeDisk = jsonText(*identity, kWholeDisk).value_or(""),
                                .serialSHA256 = std::move(*serial),
                                .mediaRegistryID = jsonUnsigned(*identity, "mediaRegistryID"),
                                .exactBytes = jsonUnsigned(*identity, "exactBytes"),
                                .operationUUID = jsonText(entry, "operationUUID").value_or(""),
                                .label = jsonText(entry, "label").value_or("")});
  }
  return snapshot;
}

// The pointer leads into targets and is valid only while the snapshot lives and that list is
// unchanged. Digests are compared exactly, including letter case.
const SnapshotTarget* TargetSnapshot::targetOf(const std::string& serialSHA256) const {
  for (const SnapshotTarget& target : targets) {
    if (target.serialSHA256 == serialSHA256) return &target;
  }
  return nullptr;
}

}  // namespace morve::RunnerMessages

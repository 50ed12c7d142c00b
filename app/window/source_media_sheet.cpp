#include "app/window/source_media_sheet.h"

#include <QPushButton>

#include "app/model/selection_rules.h"

namespace morve::app::window {

namespace {

bool eligible(const std::string& serial, const SourceSheetState& state) {
  const std::set<std::string> targets(state.targets.begin(), state.targets.end());
  return CanonicalSelectionRules::canAddSource(serial, targets, state.sourceSerials);
}

std::optional<std::uint64_t> registryValue(const nlohmann::json& identity, const char* key) {
  const auto found = identity.find(key);
  if (found == identity.end() || !found->is_number_integer()) return std::nullopt;
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::vector<MediaItem> sourceCandidates(const std::vector<MediaItem>& found) {
  std::vector<MediaItem> candidates;
  for (const MediaItem& item : found) {
    if (CanonicalSelectionRules::potentialExtSource(item.currentFormat.text())) candidates.push_back(item);
  }
  return candidates;
}

SourceTick sourceTick(const MediaItem& item, const SourceSheetState& state) {
  return {state.sourceSerials.contains(item.serialSHA256) ? "ui_added" : "select",
          state.pending && state.pending->serialSHA256 == item.serialSHA256,
          !state.locked && eligible(item.serialSHA256, state)};
}

bool mayAddSource(const SourceSheetState& state) { return !state.searching && !state.locked && state.pending; }

std::string sourceSheetStatusKey(const SourceSheetState& state) {
  if (!state.candidates.empty()) return {};
  return state.searching ? "searchingMedia" : "noSourceMediaCandidate";
}

std::optional<nlohmann::json> sourceRecord(const MediaItem& chosen, const std::optional<MediaItem>& fresh,
                                           const SourceSheetState& state, const nlohmann::json& media) {
  const auto identity = [](const MediaItem& item) {
    return std::tuple(item.serialSHA256, item.exactBytes, item.logicalSectorBytes, item.mediaRegistryID,
                      item.usbRegistryID, item.model);
  };
  if (!fresh || identity(chosen) != identity(*fresh)) return std::nullopt;
  if (!eligible(fresh->serialSHA256, state)) return std::nullopt;
  if (!CanonicalSelectionRules::potentialExtSource(fresh->currentFormat.text())) return std::nullopt;
  if (!media.is_array()) return std::nullopt;
  for (const nlohmann::json& record : media) {
    if (!record.is_object() || !record.contains("identity") || !record["identity"].is_object()) continue;
    const nlohmann::json& named = record["identity"];
    const auto serial = named.find("serialSHA256");
    if (serial == named.end() || !serial->is_string() || serial->get<std::string>() != fresh->serialSHA256) continue;
    // The first record of the disk decides.
    const auto mediaID = registryValue(named, "mediaRegistryID");
    const auto usbID = registryValue(named, "usbRegistryID");
    if (!mediaID || !usbID || mediaID != fresh->mediaRegistryID || usbID != fresh->usbRegistryID) return std::nullopt;
    return record;
  }
  return std::nullopt;
}

SourceMediaSheet::SourceMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent)
    : MediaSheet(strings, std::move(actions),
                 {.objectName = "sourceMediaSheet",
                  .title = strings.t("sourceMediaSheetTitle"),
                  .notes = {strings.t("sourceMediaSheetDescription"), strings.t("sourceMediaProvisional")},
                  .addTitle = strings.t("addSelectedSourceMedia"),
                  .addObjectName = "addSelectedSourceMedia",
                  .tickPrefix = "source-",
                  // A disk's file system is known only once the runner has read it.
                  .rowFormat = [unconfirmed = strings.t("sourceMediaUnconfirmed")](const MediaItem&) { return unconfirmed; }},
                 parent) {}

void SourceMediaSheet::refresh(const SourceSheetState& state) {
  showStatus(sourceSheetStatusKey(state));
  showRows(state.candidates, [&](const MediaItem& item) { return sourceTick(item, state); });
  rescanButton()->setEnabled(!state.locked);
  showWarning(state.warning);
  addButton()->setEnabled(mayAddSource(state));
  fitHeight();
}

}  // namespace morve::app::window

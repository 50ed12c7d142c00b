/*
 * Decides what the source sheet offers and whether a ticked disk may become a source, in plain
 * functions over SourceSheetState. sourceCandidates narrows a search to possible disks, sourceTick
 * and mayAddSource answer for the current state, and sourceRecord checks the choice again against
 * a fresh read and the runner's records. The sheet class hands the answers to its MediaSheet base
 * and keeps no copy of the state, so refresh must be called after each change.
 */
#include "app/window/source_media_sheet.h"

#include <QPushButton>

#include <algorithm>

#include "app/model/selection_rules.h"

namespace morve::app::window {

namespace {

bool eligible(const std::string& serial, const SourceSheetState& state) {
  // As a set, a target serial listed twice counts once.
  const std::set<std::string> targets(state.targets.begin(), state.targets.end());
  return CanonicalSelectionRules::canAddSource(serial, targets, state.sourceSerials);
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
  // A disk already among the sources reads ui_added. The tick follows pending alone, so a locked
  // sheet still shows the chosen disk ticked, but disabled.
  return {state.sourceSerials.contains(item.serialSHA256) ? "ui_added" : "select",
          state.pending && state.pending->serialSHA256 == item.serialSHA256,
          !state.locked && eligible(item.serialSHA256, state)};
}

bool mayAddSource(const SourceSheetState& state) { return !state.searching && !state.locked && state.pending; }

std::string sourceSheetStatusKey(const SourceSheetState& state) {
  // Rows on screen need no status, even while a new search runs.
  if (!state.candidates.empty()) return {};
  return state.searching ? "searchingMedia" : "noSourceMediaCandidate";
}

std::optional<RunnerMessages::MediaEntry> sourceRecord(const MediaItem& chosen, const std::optional<MediaItem>& fresh,
                                                       const SourceSheetState& state,
                                                       const std::vector<RunnerMessages::MediaEntry>& media) {
  const auto identity = [](const MediaItem& item) {
    return std::tuple(item.serialSHA256, item.exactBytes, item.logicalSectorBytes, item.mediaRegistryID,
                      item.usbRegistryID, item.model);
  };
  // The serial alone is not enough: the same disk with a new registry ID differs here and yields
  // none.
  if (!fresh || identity(chosen) != identity(*fresh)) return std::nullopt;
  if (!eligible(fresh->serialSHA256, state)) return std::nullopt;
  if (!CanonicalSelectionRules::potentialExtSource(fresh->currentFormat.text())) return std::nullopt;
  // The first record of the disk decides.
  const auto record = std::find_if(media.begin(), media.end(), [&](const RunnerMessages::MediaEntry& entry) {
    return entry.identity.serialSHA256 == fresh->serialSHA256;
  });
  if (record == media.end()) return std::nullopt;
  const RunnerMessages::MediaIdentity& named = record->identity;
  // Presence is asked first, since two missing IDs would compare equal and pass as a match.
  if (!named.mediaRegistryID || !named.usbRegistryID || named.mediaRegistryID != fresh->mediaRegistryID ||
      named.usbRegistryID != fresh->usbRegistryID) {
    return std::nullopt;
  }
  return *record;
}

// strings goes to the base without a move because the texts beside it are read from it too, and
// the order in which arguments are evaluated is not fixed. The row format lambda holds its own
// text, as the parameter ends with the constructor.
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
  // A rescan stays possible during a search; only the lock stops it.
  rescanButton()->setEnabled(!state.locked);
  showWarning(state.warning);
  addButton()->setEnabled(mayAddSource(state));
  fitHeight();
}

}  // namespace morve::app::window

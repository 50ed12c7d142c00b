/*
 * Free functions work out from a TargetSheetState alone what may be ticked, whether the ticks may
 * be added and which status applies. refresh() passes their answers to the list, status line and
 * add button that MediaSheet provides, and to the two labels this sheet adds below the rows. The
 * sheet keeps no copy of the state, so the window has to call refresh() after a change.
 */
#include "app/window/target_media_sheet.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/selection_rules.h"

namespace morve::app::window {

namespace {

bool isTarget(const MediaItem& item, const TargetSheetState& state) {
  return std::find(state.targets.begin(), state.targets.end(), item.serialSHA256) != state.targets.end();
}

std::vector<std::string> pendingSerials(const TargetSheetState& state) {
  std::vector<std::string> serials;
  for (const auto& [serial, item] : state.pending) serials.push_back(serial);
  return serials;
}

}  // namespace

TargetTick targetTick(const MediaItem& item, const TargetSheetState& state) {
  const bool target = isTarget(item, state);
  const auto found = state.pending.find(item.serialSHA256);
  // The whole record must match, not just the serial: a drive whose details changed since it was
  // ticked shows as unticked.
  const bool checked = found != state.pending.end() && found->second == item;
  // Targets and ticks share one limit. If it is four, two targets and two ticks fill it: the
  // ticked drives stay enabled so they can be unticked, while the others are disabled.
  const bool full = state.targets.size() + state.pending.size() >=
                    static_cast<std::size_t>(CanonicalSelectionRules::maximumTargets);
  const bool enabled = !target && (checked || !full) && state.operation != RunnerMessages::JobOperation::append;
  return {target ? "ui_added" : "select", checked, enabled};
}

std::vector<MediaItem> pendingInOrder(const TargetSheetState& state) {
  std::vector<MediaItem> items;
  for (const auto& [serial, item] : state.pending) items.push_back(item);  // a map keeps its keys sorted
  return items;
}

bool mayAddPending(const TargetSheetState& state) {
  // Ticks cannot be added while the sheet is locked or a search or observation is under way,
  // whatever the selection rules would say.
  if (state.locked || state.observing || state.searching) return false;
  return CanonicalSelectionRules::canAddBatch(state.targets, pendingSerials(state), state.sourceSerials,
                                              state.operation == RunnerMessages::JobOperation::append);
}

std::string targetSheetStatusKey(const TargetSheetState& state) {
  // This test comes first because an empty search also leaves eligible empty, and would otherwise
  // be reported as a source on the drive. A search that runs while drives are listed does not
  // bring up the searching text.
  if (state.candidates.empty()) return state.searching ? "searchingMedia" : "noMedia";
  // Drives were found, but each holds a source.
  if (state.eligible.empty()) return "sourceOnMedia";
  return {};
}

// The strings are passed on without being moved, since the body still reads them, and rowFormat
// captures its own copy.
TargetMediaSheet::TargetMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent)
    : MediaSheet(strings, std::move(actions),
                 {.objectName = "targetMediaSheet",
                  .title = strings.v1("selectTargetMediaSheetTitle"),
                  .notes = {strings.t("externalPhysicalMedia")},
                  .addTitle = strings.t("addSelectedMedia"),
                  .addObjectName = "addSelectedMedia",
                  .tickPrefix = "tick-",
                  .rowFormat = [strings](const MediaItem& item) { return localizedFormat(ShownFormat(item.currentFormat), strings); }},
                 parent) {
  observing_ = new QLabel(QString::fromStdString(strings.t("searchingMedia")));
  observing_->setStyleSheet("color: rgba(232,232,232,0.66);");
  belowRows()->addWidget(observing_);
  // An empty list has two usual causes: no drive plugged in, or a service
  // that does not answer; the hint names both and where to look.
  noMediaHint_ = new QLabel(QString::fromStdString(strings.t("noMediaHint")));
  noMediaHint_->setObjectName("noMediaHint");
  noMediaHint_->setWordWrap(true);
  noMediaHint_->setStyleSheet("color: rgba(232,232,232,0.66);");
  belowRows()->addWidget(noMediaHint_);
}

void TargetMediaSheet::refresh(const TargetSheetState& state) {
  const std::string status = targetSheetStatusKey(state);
  showStatus(status);
  // Compares with the key from targetSheetStatusKey(), so the two spellings must agree.
  noMediaHint_->setVisible(status == "noMedia");
  showRows(state.eligible, [&](const MediaItem& item) { return targetTick(item, state); });
  observing_->setVisible(state.observing);
  showWarning(state.warning);
  addButton()->setEnabled(mayAddPending(state));
  // Comes last, when the rows, labels and warning that affect the height are in place.
  fitHeight();
}

}  // namespace morve::app::window

// The sheet where the user ticks the drives a MORV writes to: the drives
// the last search found that may be targets, a tick box each (at most four
// targets in all, none while appending), a rescan, a close that drops the
// ticks, and an add that the window resolves against a fresh search.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/window/media_sheet.h"
#include "app/window/window_records.h"
#include "strings/localization.h"

class QLabel;

namespace morve::app::window {

// What the sheet shows, as the window holds it.
struct TargetSheetState {
  std::vector<MediaItem> candidates;
  std::vector<MediaItem> eligible;
  std::vector<std::string> targets;
  std::map<std::string, MediaItem> pending;
  bool searching = false;
  bool observing = false;
  bool locked = false;
  RunnerMessages::JobOperation operation = RunnerMessages::JobOperation::morv;
  std::set<std::string> sourceSerials;
  std::optional<std::string> warning;
};

using TargetTick = MediaTick;

TargetTick targetTick(const MediaItem& item, const TargetSheetState& state);
// The ticked drives in ascending digest order.
std::vector<MediaItem> pendingInOrder(const TargetSheetState& state);
bool mayAddPending(const TargetSheetState& state);
// The status line over the rows: a key, or empty for none.
std::string targetSheetStatusKey(const TargetSheetState& state);

class TargetMediaSheet : public MediaSheet {
 public:
  TargetMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent);

  void refresh(const TargetSheetState& state);
  // Under "no drive": what to do about it.
  QLabel* noMediaHint() const { return noMediaHint_; }

 private:
  QLabel* observing_ = nullptr;
  QLabel* noMediaHint_ = nullptr;
};

}  // namespace morve::app::window

// The sheet where the user ticks the drives a MORV writes to: the drives
// the last search found that may be targets, a tick box each (at most four
// targets in all, none while appending), a rescan, a close that drops the
// ticks, and an add that the window resolves against a fresh search.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/strings/localization.h"
#include "app/window/window_records.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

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
  std::string operation = "MORV";
  std::set<std::string> sourceSerials;
  std::optional<std::string> warning;
};

// One row's tick box.
struct TargetTick {
  std::string labelKey;
  bool checked = false;
  bool enabled = false;
  bool operator==(const TargetTick&) const = default;
};

TargetTick targetTick(const MediaItem& item, const TargetSheetState& state);
// The ticked drives in ascending digest order.
std::vector<MediaItem> pendingInOrder(const TargetSheetState& state);
bool mayAddPending(const TargetSheetState& state);
// The status line over the rows: a key, or empty for none.
std::string targetSheetStatusKey(const TargetSheetState& state);

class TargetMediaSheet : public QDialog {
 public:
  struct Actions {
    std::function<void(const MediaItem&, bool)> tick;
    std::function<void()> rescan;
    std::function<void()> close;
    std::function<void()> add;
  };

  TargetMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent);

  void refresh(const TargetSheetState& state);
  QPushButton* addButton() const { return add_; }
  QPushButton* rescanButton() const { return rescan_; }
  QPushButton* closeButton() const { return close_; }
  QLabel* statusLine() const { return status_; }
  QLabel* warningLine() const { return warning_; }

  void reject() override;

 private:
  AlphaStrings strings_;
  Actions actions_;
  QPushButton* rescan_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* add_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* observing_ = nullptr;
  QLabel* warning_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<std::string> shownRows_;
};

}  // namespace morve::app::window

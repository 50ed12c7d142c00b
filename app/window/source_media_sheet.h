// The sheet where the user picks one external disk with a Linux or unknown
// file system as the job's source: the disks of the last search whose format
// may hold one, a single tick, a rescan, a close that drops the tick, and an
// add that the window checks against a fresh read and the runner's own media
// record before it asks the runner to load the disk ("ext").
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/strings/localization.h"
#include "app/window/window_records.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morve::app::window {

struct SourceSheetState {
  std::vector<MediaItem> candidates;
  std::optional<MediaItem> pending;
  bool searching = false;
  bool locked = false;
  std::vector<std::string> targets;
  std::set<std::string> sourceSerials;
  std::optional<std::string> warning;
};

struct SourceTick {
  std::string labelKey;
  bool checked = false;
  bool enabled = false;
  bool operator==(const SourceTick&) const = default;
};

// The disks of a search whose format may hold a source, in its order.
std::vector<MediaItem> sourceCandidates(const std::vector<MediaItem>& found);
SourceTick sourceTick(const MediaItem& item, const SourceSheetState& state);
bool mayAddSource(const SourceSheetState& state);
std::string sourceSheetStatusKey(const SourceSheetState& state);
// The runner's record of `fresh`, only when the fresh read is the disk that
// was ticked, may still be a source and the record names the same registry
// entries; none otherwise.
std::optional<nlohmann::json> sourceRecord(const MediaItem& chosen, const std::optional<MediaItem>& fresh,
                                           const SourceSheetState& state, const nlohmann::json& media);

class SourceMediaSheet : public QDialog {
 public:
  struct Actions {
    std::function<void(const MediaItem&, bool)> tick;
    std::function<void()> rescan;
    std::function<void()> close;
    std::function<void()> add;
  };

  SourceMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent);

  void refresh(const SourceSheetState& state);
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
  QLabel* warning_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  std::vector<std::string> shownRows_;
};

}  // namespace morve::app::window

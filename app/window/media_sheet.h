// What the source and the target media sheets share: a title with a rescan
// and a close button, notes, a status line, one row a disk (its model, its
// volume, a middle caption and its disk name, its size and a tick box), a
// warning line and the add button. Each sheet keeps its own rules for what
// its rows and ticks say; a close by Escape is the sheet's close action.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "app/window/window_records.h"
#include "strings/localization.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morve::app::window {

// One row's tick box.
struct MediaTick {
  std::string labelKey;
  bool checked = false;
  bool enabled = false;
  bool operator==(const MediaTick&) const = default;
};

class MediaSheet : public QDialog {
 public:
  struct Actions {
    std::function<void(const MediaItem&, bool)> tick;
    std::function<void()> rescan;
    std::function<void()> close;
    std::function<void()> add;
  };

  QPushButton* addButton() const { return add_; }
  QPushButton* rescanButton() const { return rescan_; }
  QPushButton* closeButton() const { return close_; }
  QLabel* statusLine() const { return status_; }
  QLabel* warningLine() const { return warning_; }

  void reject() override;

 protected:
  struct Layout {
    std::string objectName;
    std::string title;
    std::vector<std::string> notes;
    std::string addTitle;
    std::string addObjectName;
    // A row's tick box is named this prefix and the disk's serial digest.
    std::string tickPrefix;
    // The caption between a row's volume and its disk name.
    std::function<std::string(const MediaItem&)> rowFormat;
  };

  MediaSheet(AlphaStrings strings, Actions actions, Layout layout, QWidget* parent);

  const AlphaStrings& strings() const { return strings_; }
  // Lines the sheet shows between its rows and its warning.
  QVBoxLayout* belowRows() const { return belowRows_; }

  // A status key, or empty for none.
  void showStatus(const std::string& key);
  // Rebuilds the rows when other disks are listed, then sets each tick.
  void showRows(const std::vector<MediaItem>& items, const std::function<MediaTick(const MediaItem&)>& tickOf);
  void showWarning(const std::optional<std::string>& warning);
  // The sheet grows and shrinks with its rows and lines.
  void fitHeight();

 private:
  AlphaStrings strings_;
  Actions actions_;
  Layout layout_;
  QPushButton* rescan_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* add_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* warning_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QVBoxLayout* belowRows_ = nullptr;
  std::vector<std::string> shownRows_;
};

}  // namespace morve::app::window

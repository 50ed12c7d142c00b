// The DCP block of the preparation screen: the folder and source-media
// buttons, the area that takes dropped folders, one row per chosen DCP
// with its size and its remove mark, and the total of several.
#pragma once

#include <QFrame>

#include <functional>
#include <string>
#include <vector>

#include "app/window/window_records.h"
#include "strings/localization.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morve::app::window {

class DropArea;

struct DCPBlockState {
  std::vector<DCPRow> rows;
  // A job runs or a request is on its way: no folder is chosen or removed.
  bool locked = false;
  bool sourceMediaAllowed = false;
};

class DCPBlock : public QFrame {
 public:
  struct Actions {
    std::function<void()> chooseFolder;
    std::function<void()> chooseSourceMedia;
    // Dropped folders; false when they are not taken now.
    std::function<bool(const std::vector<std::string>&)> dropFolders;
    std::function<void(const std::string& id)> remove;
  };

  DCPBlock(const AlphaStrings& strings, Actions actions);

  // Shows `state`; true when its rows name other DCPs than the ones shown.
  bool present(const DCPBlockState& state);

  QPushButton* folderButton() const { return folderButton_; }
  QWidget* dropArea() const;

 private:
  void showRows(const std::vector<DCPRow>& rows);

  const AlphaStrings& strings_;
  Actions actions_;
  std::vector<std::string> shownIds_;
  QPushButton* folderButton_ = nullptr;
  QPushButton* sourceMediaButton_ = nullptr;
  QLabel* badge_ = nullptr;
  DropArea* area_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QLabel* total_ = nullptr;
};

}  // namespace morve::app::window

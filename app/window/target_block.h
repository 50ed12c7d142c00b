// The target block of the preparation screen: the target and Append
// buttons, the area that takes dropped drives, one row per chosen drive
// (its model, description, size and remove mark, whether its identity can
// be told, and its status area while two or more are chosen), the
// Serial/Parallel picker with its hint, the last batch's counts, and the
// block's message and warning lines.
#pragma once

#include <QFrame>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/target_progress.h"
#include "app/window/window_records.h"
#include "strings/localization.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace morve::app::window {

class DropArea;

struct TargetRowState {
  MediaItem item;
  // The drive's format as shown; a row whose format changes is drawn again.
  std::string format;
  std::string description;
  bool unavailable = false;
  // Why the drive failed, told in its row (a drive pulled out during the
  // run); empty for none.
  std::string failure;
};

struct TargetBlockState {
  // The chosen drives still listed, in order.
  std::vector<TargetRowState> rows;
  // How many drives are chosen, listed or not.
  std::size_t chosen = 0;
  bool targetButtonEnabled = false;
  // The selection may change: rows may be removed, the picker pressed.
  bool editable = false;
  // The mode the picker shows, and whether its line shows at all.
  RunnerMessages::JobExecution execution = RunnerMessages::JobExecution::serial;
  bool executionShown = false;
  ExecutionHint hint;
  bool observing = false;
  std::optional<CanonicalBatchSummary> closedBatch;
  std::optional<std::string> warning;
};

class TargetBlock : public QFrame {
 public:
  struct Actions {
    // Dropped locations; false when they are not taken now.
    std::function<bool(const std::vector<std::string>&)> dropMedia;
    std::function<void()> chooseTargets;
    std::function<void()> toggleAppend;
    std::function<void(RunnerMessages::JobExecution mode)> chooseExecution;
    std::function<void(const std::string& serial)> remove;
    // A chosen drive's status area, made for its row while two or more are chosen.
    std::function<QWidget*(const MediaItem&)> progressArea;
  };

  TargetBlock(const AlphaStrings& strings, Actions actions);

  void present(const TargetBlockState& state);

  QWidget* dropArea() const;
  QPushButton* appendButton() const { return appendButton_; }
  QWidget* executionPicker() const { return executionPicker_; }
  QLabel* message() const { return message_; }
  QLabel* warning() const { return warning_; }
  // A chosen drive's status area; none with one drive.
  QWidget* progressArea(const std::string& serial) const;

 private:
  QWidget* buildDriveArea();
  QWidget* buildExecutionLine();
  QWidget* buildExecutionPicker();
  QWidget* buildBatchResult();
  void showRows(const std::vector<TargetRowState>& rows);
  QWidget* rowLine(const TargetRowState& row, bool several);

  const AlphaStrings& strings_;
  Actions actions_;
  std::vector<std::string> shownRows_;
  std::map<std::string, QPointer<QWidget>> progressAreas_;
  QLabel* badge_ = nullptr;
  QLabel* placeholder_ = nullptr;
  DropArea* area_ = nullptr;
  QWidget* observing_ = nullptr;
  QVBoxLayout* list_ = nullptr;
  QWidget* executionLine_ = nullptr;
  QWidget* executionPicker_ = nullptr;
  QButtonGroup* executionChoices_ = nullptr;
  QLabel* executionHint_ = nullptr;
  QWidget* batchResult_ = nullptr;
  QLabel* batchCounts_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* warning_ = nullptr;
  QPushButton* targetButton_ = nullptr;
  QPushButton* appendButton_ = nullptr;
};

}  // namespace morve::app::window

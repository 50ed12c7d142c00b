// One chosen drive's status area inside its row, while two drives or more
// are chosen: its state and its cancel, the bar (or the spinner of the
// pause before verifying) with the percentage and the time left, the stop
// and failure lines, the four stage times and the drive's report buttons.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/window/window_records.h"
#include "strings/localization.h"

namespace morve::app::window {

// The form of a drive the runner reports.
struct TargetProgressView {
  std::string stateKey;
  // The state's colour: done, in trouble, or neither.
  enum class Tone { done, warning, plain } tone = Tone::plain;
  bool cancelShown = false;
  bool cancelEnabled = false;
  bool preparingVerification = false;
  // The bar's fraction and its line; none: no bar.
  std::optional<double> fraction;
  ProgressLine line;
  std::optional<std::string> stopDetail;
  // What a stopped drive holds, worded; over the stop's key when known.
  std::optional<std::string> stopText;
  std::optional<std::string> diagnostic;
};

class TargetProgressArea : public QWidget {
 public:
  struct Actions {
    std::function<void()> cancel;
    std::function<void()> openReport;
    std::function<void()> saveReport;
  };

  TargetProgressArea(const MediaItem& item, const AlphaStrings& strings, Actions actions);

  // The stage times by stage ("format", "copy", "verify", "total"), and
  // whether the drive's report exists.
  void showTimes(const std::function<std::string(const std::string& stage)>& timing, bool reported);
  // A drive the runner has not reported yet.
  void showWaiting();
  void show(const TargetProgressView& view);

 private:
  const AlphaStrings& strings_;
  Actions actions_;
};

}  // namespace morve::app::window

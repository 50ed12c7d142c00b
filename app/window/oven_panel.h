// The oven panel at the top of the preparation screen: the preparation
// lamp, the text block (title, detail, the chime's toggle and the status
// line with its spinner, bar and text) and the start button with its glow.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

#include "app-records/oven_presentation.h"
#include "app/window/oven_status.h"
#include "strings/localization.h"

class QFrame;
class QLabel;
class QProgressBar;
class QTimer;
class QToolButton;

namespace morve::app::window {

class OvenGlow;
class OvenLamp;

// What the panel shows at one refresh.
struct OvenView {
  std::string title;
  std::string detail;
  RoroOvenLampTone prepLamp = RoroOvenLampTone::off;
  RoroOvenLampTone startLamp = RoroOvenLampTone::off;
  bool startRunning = false;
  std::string startTitle;
  std::string startAccessibleName;
  bool startEnabled = false;
  bool pulse = false;
  OvenStatus status;
};

class OvenPanel : public QWidget {
 public:
  struct Actions {
    std::function<void()> start;
    std::function<void()> toggleSound;
    // The status line's elapsed seconds move on (once a second while they show).
    std::function<void()> tick;
  };

  OvenPanel(const AlphaStrings& strings, Actions actions);

  void present(const OvenView& view);
  void showSound(bool on);
  // The title stays on one line, shrinking to fit the text block; a panel
  // not laid out yet keeps the full size.
  void fitTitle();

  QLabel* title() const { return title_; }
  QLabel* detail() const { return detail_; }
  OvenLamp* prepLamp() const { return prepLamp_; }
  OvenLamp* startButton() const { return startButton_; }
  OvenGlow* glow() const { return glow_; }
  QToolButton* soundToggle() const { return soundToggle_; }
  QProgressBar* bar() const { return bar_; }
  QLabel* statusText() const { return statusText_; }
  QTimer* statusTimer() const { return statusTimer_; }

 private:
  QWidget* buildStatusLine();
  void showStatus(const OvenStatus& status);

  const AlphaStrings& strings_;
  Actions actions_;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  OvenLamp* prepLamp_ = nullptr;
  OvenLamp* startButton_ = nullptr;
  OvenGlow* glow_ = nullptr;
  QToolButton* soundToggle_ = nullptr;
  QWidget* statusLine_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* statusText_ = nullptr;
  QTimer* statusTimer_ = nullptr;
};

}  // namespace morve::app::window

// A lamp of the oven panel: a round button in the colour of its tone, lit
// (a full ring with a glow) or not (a faint thin ring), with its title in
// the middle and, while running, a small busy mark above it. The panel has
// two: the preparation lamp and the start button.
#pragma once

#include <QPushButton>

#include "app-records/oven_presentation.h"

namespace morve::app::window {

class OvenLamp : public QPushButton {
  Q_OBJECT

 public:
  explicit OvenLamp(const QString& title, QWidget* parent = nullptr);

  void setLamp(RoroOvenLampTone tone, bool lit, bool running);
  RoroOvenLampTone tone() const { return tone_; }
  bool lit() const { return lit_; }
  bool running() const { return running_; }
  // The colour the lamp is drawn in now.
  QColor colour() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RoroOvenLampTone tone_ = RoroOvenLampTone::off;
  bool lit_ = false;
  bool running_ = false;
};

}  // namespace morve::app::window

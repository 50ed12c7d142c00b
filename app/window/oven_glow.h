// The start button's glow while a run may start: a shadow in the lamp's
// colour that swells (opacity 0.48, radius 14) and fades (0.2, radius 7),
// easing in and out over 1.25 s each way, for as long as the pulse is on.
// When the pulse goes off the shadow goes at once.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QAbstractAnimation;
class QGraphicsDropShadowEffect;
class QSequentialAnimationGroup;
class QWidget;

namespace morve::app::window {

class OvenGlow : public QObject {
 public:
  explicit OvenGlow(QWidget* target);

  void set(bool pulse, const QColor& colour);
  bool pulsing() const { return pulsing_; }
  // 0 is the faint end of the swing, 1 the full one.
  double phase() const { return phase_; }
  double shadowOpacity() const;
  double shadowRadius() const;
  // The animation that moves the phase, so that tests can step it.
  QAbstractAnimation* animation() const;

 private:
  void show(double phase);

  QGraphicsDropShadowEffect* shadow_ = nullptr;
  QSequentialAnimationGroup* swing_ = nullptr;
  QColor colour_;
  bool pulsing_ = false;
  double phase_ = 0;
};

}  // namespace morve::app::window

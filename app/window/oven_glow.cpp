/*
 * Drives a drop shadow from one phase between 0 and 1, which a looping animation moves up and
 * down. set() switches the loop and show() turns each phase into opacity and radius.
 */
#include "app/window/oven_glow.h"

#include <QEasingCurve>
#include <QGraphicsDropShadowEffect>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <QWidget>

namespace morve::app::window {

namespace {

constexpr int kSwingMilliseconds = 1250;

double between(double faint, double full, double phase) { return faint + (full - faint) * phase; }

}  // namespace

OvenGlow::OvenGlow(QWidget* target) : QObject(target) {
  // The target takes ownership of the effect, and a widget holds only one, so this replaces any
  // effect it had.
  shadow_ = new QGraphicsDropShadowEffect(target);
  shadow_->setOffset(0, 0);
  shadow_->setEnabled(false);
  target->setGraphicsEffect(shadow_);
  swing_ = new QSequentialAnimationGroup(this);
  // The second half ends where the first begins, so the endless loop has no jump; one full swing
  // takes 2500 ms.
  for (const auto& [from, to] : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}}) {
    auto* half = new QVariantAnimation(swing_);
    half->setStartValue(from);
    half->setEndValue(to);
    half->setDuration(kSwingMilliseconds);
    half->setEasingCurve(QEasingCurve::InOutSine);
    connect(half, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { show(value.toDouble()); });
    swing_->addAnimation(half);
  }
  swing_->setLoopCount(-1);
}

void OvenGlow::set(bool pulse, const QColor& colour) {
  // Stored before the early return, so a new colour shows at the current phase without restarting
  // the swing.
  colour_ = colour;
  if (pulse == pulsing_) {
    if (pulse) show(phase_);
    return;
  }
  // Must be set before the swing starts, because show() draws nothing while this is false.
  pulsing_ = pulse;
  if (pulse) {
    shadow_->setEnabled(true);
    swing_->start();
    show(phase_);
  } else {
    swing_->stop();
    phase_ = 0;
    shadow_->setEnabled(false);
    shadow_->setBlurRadius(0);
  }
}

void OvenGlow::show(double phase) {
  phase_ = phase;
  if (!pulsing_) return;
  QColor colour = colour_;
  // Replaces the colour's own alpha. Halfway, at phase 0.5, the opacity is 0.34 and the radius
  // 10.5.
  colour.setAlphaF(static_cast<float>(shadowOpacity()));
  shadow_->setColor(colour);
  shadow_->setBlurRadius(shadowRadius());
}

double OvenGlow::shadowOpacity() const { return pulsing_ ? between(0.2, 0.48, phase_) : 0; }

double OvenGlow::shadowRadius() const { return pulsing_ ? between(7, 14, phase_) : 0; }

QAbstractAnimation* OvenGlow::animation() const { return swing_; }

}  // namespace morve::app::window

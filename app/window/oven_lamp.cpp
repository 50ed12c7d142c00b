/*
 * Paints a round button entirely by itself, as layered circles with the title in the middle.
 * setLamp stores the state and requests a repaint; paintEvent then derives each colour and size
 * from that state and from whether the button is enabled.
 */
#include "app/window/oven_lamp.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace morve::app::window {

namespace {

QColor qColour(const PaletteColour& colour) {
  return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                          static_cast<float>(colour.blue), static_cast<float>(colour.opacity));
}

QColor withOpacity(QColor colour, double opacity) {
  // Scales the alpha already there rather than replacing it: 0.5 with an opacity of 0.2 gives 0.1.
  colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return colour;
}

void disc(QPainter& painter, QPointF centre, double diameter, const QColor& inner, const QColor& outer) {
  // The gradient's centre lies up and to the left, so the disc looks lit from there; for a
  // diameter of 92 the shift is about 15 each way.
  QRadialGradient gradient(centre - QPointF(diameter / 6, diameter / 6), diameter / 2);
  gradient.setColorAt(0, inner);
  gradient.setColorAt(1, outer);
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

void ring(QPainter& painter, QPointF centre, double diameter, const QColor& colour, double width) {
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour, width));
  // The pen straddles the circle: diameter 74 with width 5 covers radii 34.5 to 39.5.
  painter.drawEllipse(centre, diameter / 2, diameter / 2);
}

}  // namespace

OvenLamp::OvenLamp(const QString& title, QWidget* parent) : QPushButton(title, parent) {
  // The lamp's frame is 112 by 113; the button is a little wider so that
  // the longer translated titles fit.
  setFixedSize(120, 113);
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

void OvenLamp::setLamp(RoroOvenLampTone tone, bool lit, bool running) {
  // An unchanged state asks for no repaint, so this may be called on every refresh.
  if (tone == tone_ && lit == lit_ && running == running_) return;
  tone_ = tone;
  lit_ = lit;
  running_ = running;
  update();
}

QColor OvenLamp::colour() const { return qColour(OvenSemanticPalette::lampColour(tone_)); }

void OvenLamp::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  const bool enabled = isEnabled();
  const QColor lamp = colour();
  disc(painter, centre, 92, QColor(255, 255, 255, enabled ? 46 : 20), QColor(255, 255, 255, enabled ? 10 : 4));
  ring(painter, centre, 84, QColor(255, 255, 255, enabled ? 40 : 18), 5);
  // The glow's strokes are 17, 13 and 9 wide and overlap, so it builds up toward the ring. The
  // widest reaches radius 45.5, just inside the outer disc's 46.
  if (lit_) {
    // The glow: wider, fainter rings under the full one.
    for (int step = 3; step >= 1; --step) ring(painter, centre, 74, withOpacity(lamp, 0.92 * 0.12 * step), 5 + step * 4);
    ring(painter, centre, 74, lamp, 5);
  } else {
    ring(painter, centre, 74, withOpacity(lamp, 0.2), 2);
  }
  // Drawn after the rings so that it covers the glow's inner edge, which reaches in to radius 28.5
  // while this disc ends at 32.
  disc(painter, centre, 64, QColor(40, 43, 49), QColor(22, 24, 28));
  const QColor textColour = enabled ? withOpacity(lamp, 0.96)
                                    : qColour(OvenSemanticPalette::lampDisabledText());
  QFont font = this->font();
  font.setBold(true);
  font.setPixelSize(running_ ? 11 : 15);
  // Set before the title is measured below, since the painter's metrics follow its current font.
  painter.setFont(font);
  painter.setPen(textColour);
  QRectF text(centre.x() - 30, centre.y() - 10, 60, 20);
  if (running_) {
    // The busy mark: an open arc above the title.
    painter.setPen(QPen(textColour, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts in sixteenths of a degree, counter-clockwise from three o'clock: the arc starts at
    // the top and runs 270 degrees, leaving the upper right quarter open.
    painter.drawArc(QRectF(centre.x() - 7, centre.y() - 20, 14, 14), 90 * 16, 270 * 16);
    painter.setPen(textColour);
    // Makes room for the arc: at the fixed size it ends at y 50.5, and the text box now starts at
    // 54.5.
    text.translate(0, 8);
  }
  // A title wider than the 60-pixel box is cut with an ellipsis, so it stays within the inner
  // disc.
  painter.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, text.width() < painter.fontMetrics().horizontalAdvance(this->text())
                                                                     ? painter.fontMetrics().elidedText(this->text(), Qt::ElideRight, 60)
                                                                     : this->text());
}

}  // namespace morve::app::window

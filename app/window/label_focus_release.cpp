/*
 * Watches mouse presses across the whole application and takes the focus from the label when one
 * lands on a listed widget.
 */
#include "app/window/label_focus_release.h"

#include <QApplication>
#include <QEvent>

#include <algorithm>

namespace morve::app::window {

LabelFocusRelease::LabelFocusRelease(QWidget* label, std::vector<QWidget*> areas, std::vector<QWidget*> bare,
                                     QObject* parent)
    : QObject(parent), label_(label) {
  // Guarded pointers turn null when a widget is destroyed, so this object may outlive the widgets
  // it was given.
  for (QWidget* area : areas) areas_.emplace_back(area);
  for (QWidget* widget : bare) bare_.emplace_back(widget);
  qApp->installEventFilter(this);
}

bool LabelFocusRelease::eventFilter(QObject* watched, QEvent* event) {
  // The application's filter also sees objects that are not widgets, so the type check must come
  // before the cast.
  if (event->type() == QEvent::MouseButtonPress && label_ && label_->hasFocus() && watched->isWidgetType() &&
      releases(static_cast<QWidget*>(watched))) {
    label_->clearFocus();
  }
  return false;
}

bool LabelFocusRelease::releases(const QWidget* pressed) const {
  if (std::any_of(bare_.begin(), bare_.end(), [&](const QPointer<QWidget>& widget) { return widget == pressed; })) {
    return true;
  }
  return std::any_of(areas_.begin(), areas_.end(), [&](const QPointer<QWidget>& area) {
    return area && (area == pressed || area->isAncestorOf(pressed));
  });
}

}  // namespace morve::app::window

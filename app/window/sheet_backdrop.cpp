#include "app/window/sheet_backdrop.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QTimer>

namespace morve::app::window {

SheetBackdrop::SheetBackdrop(QWidget* window) : QWidget(window), window_(window) {
  setObjectName("sheetBackdrop");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  hide();
  window_->installEventFilter(this);
  // A dialog's showing and hiding reach its own widget, not the window.
  qApp->installEventFilter(this);
}

bool SheetBackdrop::belongs(const QObject* watched) const {
  const auto* dialog = qobject_cast<const QDialog*>(watched);
  return dialog != nullptr && dialog->parentWidget() != nullptr && dialog->parentWidget()->window() == window_;
}

bool SheetBackdrop::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == window_ && type == QEvent::Resize) {
    setGeometry(window_->rect());
  } else if ((type == QEvent::Show || type == QEvent::Hide) && belongs(watched)) {
    // Looked at once the dialog's own change is done: a hiding dialog still
    // counts as shown while its event is delivered.
    QTimer::singleShot(0, this, [this] { follow(); });
  }
  return QWidget::eventFilter(watched, event);
}

void SheetBackdrop::follow() {
  bool open = false;
  for (const QDialog* dialog : window_->findChildren<QDialog*>()) open = open || dialog->isVisible();
  if (open == isVisible()) return;
  if (open) {
    setGeometry(window_->rect());
    raise();
  }
  setVisible(open);
}

void SheetBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, 110));
}

}  // namespace morve::app::window

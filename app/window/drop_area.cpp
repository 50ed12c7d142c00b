/*
 * Takes drags that carry URLs, keeps the highlight on from entry until leave or drop, and hands
 * the local paths of a drop to the accept callback, whose answer decides the event.
 */
#include "app/window/drop_area.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QStyle>
#include <QUrl>

namespace morve::app::window {

DropArea::DropArea(const char* name, std::function<bool(const std::vector<std::string>&)> accept)
    : accept_(std::move(accept)) {
  setAcceptDrops(true);
  setObjectName(name);
  setMinimumHeight(112);
}

void DropArea::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  setActive(true);
}

void DropArea::dragLeaveEvent(QDragLeaveEvent*) { setActive(false); }

void DropArea::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void DropArea::dropEvent(QDropEvent* event) {
  setActive(false);
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // URLs that are not local files are skipped; if none remain, the callback is not called.
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  if (!paths.empty() && accept_(paths)) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void DropArea::setActive(bool active) {
  setProperty("dropActive", active);
  // Style sheet rules that test a property are not reevaluated when it changes, hence the
  // repolish.
  style()->unpolish(this);
  style()->polish(this);
}

}  // namespace morve::app::window

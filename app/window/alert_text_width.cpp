#include "app/window/alert_text_width.h"

#include <QMessageBox>
#include <QString>

namespace morve::app::window {

void keepAlertTextReadable(QMessageBox& alert) {
  // The box's own labels, by the names Qt gives them; the icon keeps its size.
  alert.setStyleSheet(QString("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: %1px; }")
                          .arg(kAlertTextMinimumWidth));
}

}  // namespace morve::app::window

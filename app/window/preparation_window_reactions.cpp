// Reactions of the screen to what the workspace publishes, beyond the run's
// own rows and sheets.
#include <QMessageBox>

#include "app/window/preparation_window.h"

namespace morve::app::window {

void PreparationWindow::serviceGuidanceShown() {
  cancelRequestPending_ = false;
  if (messageAlert_) messageAlert_->close();
}

}  // namespace morve::app::window

// Reactions of the screen to what the workspace publishes, beyond the run's
// own rows and sheets.
#include <QMessageBox>

#include "app/window/preparation_window.h"

namespace morve::app::window {

void PreparationWindow::serviceGuidanceShown() {
  cancelRequestPending_ = false;
  if (messageAlert_) messageAlert_->close();
}

void PreparationWindow::observeDiagnostic(const WorkspaceSnapshot& state) {
  const std::optional<std::string>& diagnostic = workspace_.diagnostic();
  if (diagnostic == seenDiagnostic_) return;
  seenDiagnostic_ = diagnostic;
  if (!diagnostic || diagnostic->empty() || workspace_.failureRecoveryPending() || workspace_.failureReport()) return;
  if (state.lastResult && state.lastResult->diagnostic == *diagnostic) return;
  // The window may have told the same already, in the user's words.
  if (messageAlert_ && messageAlert_->text().toStdString() == *diagnostic) return;
  showMessage(strings_.displayDiagnostic(*diagnostic));
}

}  // namespace morve::app::window

/*
 * Answers quit and reopen requests, with the waiting flag and the window opener in one state that
 * a pending answer holds only weakly.
 */
#include "app/window/quit_delegate.h"

namespace morve::app::window {

void QuitDelegate::attach(CanonicalWorkspace* workspace, std::function<void()> openMainWindow) {
  workspace_ = workspace;
  state_->openMainWindow = std::move(openMainWindow);
}

bool QuitDelegate::shouldHandleReopen(bool) {
  if (state_->openMainWindow) state_->openMainWindow();
  return false;
}

QuitDelegate::TerminateReply QuitDelegate::shouldTerminate(Reply reply) {
  if (workspace_.isNull()) return TerminateReply::now;
  if (!state_->waiting) {
    // Set before the call, so that an answer given inside prepareForQuit itself still leaves the
    // flag false at the end.
    state_->waiting = true;
    workspace_->prepareForQuit([weak = std::weak_ptr<State>(state_), reply = std::move(reply)](bool mayEnd) {
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      // Reset before the reply, so that a quit after a refusal prepares anew.
      state->waiting = false;
      if (!mayEnd && state->openMainWindow) state->openMainWindow();
      reply(mayEnd);
    });
  }
  return TerminateReply::later;
}

}  // namespace morve::app::window

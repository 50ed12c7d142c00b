// The application's answer to a quit: it ends only after the workspace has
// prepared for it, however long that takes, and a quit the workspace
// refuses brings the main window back. Closing the last window is a quit.
#pragma once

#include <QPointer>

#include <functional>
#include <memory>

#include "app/model/canonical_workspace.h"

namespace morve::app::window {

class QuitDelegate {
 public:
  enum class TerminateReply { now, later };
  // Carries the workspace's answer: true lets the application end.
  using Reply = std::function<void(bool)>;

  // Set each time the main window shows; the workspace may go away first.
  void attach(CanonicalWorkspace* workspace, std::function<void()> openMainWindow);

  static bool shouldTerminateAfterLastWindowClosed() { return true; }
  // Brings the main window back, whatever is visible; no reopen of its own.
  bool shouldHandleReopen(bool hasVisibleWindows);
  // `now` without a workspace; otherwise `later`, and `reply` runs once the
  // one preparation under way answers. A quit while one is under way
  // starts no second preparation and its reply is never called.
  TerminateReply shouldTerminate(Reply reply);

  bool waiting() const { return state_->waiting; }

 private:
  // Shared with a pending answer, which is dropped once the delegate goes.
  struct State {
    std::function<void()> openMainWindow;
    bool waiting = false;
  };
  QPointer<CanonicalWorkspace> workspace_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace morve::app::window

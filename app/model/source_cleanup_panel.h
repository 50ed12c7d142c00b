// The cleanup session around one DCP folder panel as the workspace drives
// it: a baseline of the helpers that hold source files before the panel
// opens, and after it closed a cleanup of the new holders that runs only
// while the workspace still allows it. Every answer comes back on the main
// thread.
#pragma once

#include <functional>

namespace morve::app {

class SourceCleanupPanelSession {
 public:
  virtual ~SourceCleanupPanelSession() = default;
  // Takes the baseline, then `done`.
  virtual void prepare(std::function<void()> done) = 0;
  // Cleans up, asking `canCleanup` right before it acts, then `done`.
  virtual void close(std::function<bool()> canCleanup, std::function<void()> done) = 0;
  // Abandons the session without cleaning up.
  virtual void cancel() = 0;
};

}  // namespace morve::app

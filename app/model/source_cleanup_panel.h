// The cleanup session around one DCP folder panel as the workspace drives
// it: a baseline of the helpers that hold source files before the panel
// opens, and after it closed a cleanup of the new holders that runs only
// while the workspace still allows it. Every answer comes back on the main
// thread.
#pragma once

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace morve::app {

class SourceCleanupPanelSession {
 public:
  virtual ~SourceCleanupPanelSession() = default;
  // Takes the baseline, then `done`.
  virtual void prepare(std::function<void()> done) = 0;
  // A directory the panel showed or the user chose; a session that cleans
  // nothing ignores it.
  virtual void browse(const QUrl&) {}
  // Cleans up, asking `canCleanup` right before it acts, then `done`.
  virtual void close(std::function<bool()> canCleanup, std::function<void()> done) = 0;
  // Abandons the session without cleaning up.
  virtual void cancel() = 0;
};

// What the folder panel reports to its session: every file URL it shows or
// has selected, until finish. Called on the main thread.
class SourceCleanupPanelObserver {
 public:
  explicit SourceCleanupPanelObserver(std::function<void(const QUrl&)> onDirectory)
      : onDirectory_(std::move(onDirectory)) {}

  // The observer of `session`, holding it weakly: a released session
  // receives nothing.
  static std::shared_ptr<SourceCleanupPanelObserver> of(const std::shared_ptr<SourceCleanupPanelSession>& session) {
    std::weak_ptr<SourceCleanupPanelSession> weak = session;
    return std::make_shared<SourceCleanupPanelObserver>([weak](const QUrl& url) {
      if (const auto held = weak.lock()) held->browse(url);
    });
  }

  void observe(const std::optional<QUrl>& url) {
    if (active_ && url && url->isLocalFile()) onDirectory_(*url);
  }
  // The panel's directory, then its selection in the panel's order.
  void selectionChanged(const std::optional<QUrl>& directory, const QList<QUrl>& selection) {
    observe(directory);
    for (const QUrl& url : selection) observe(url);
  }
  void finish() { active_ = false; }

 private:
  bool active_ = true;
  const std::function<void(const QUrl&)> onDirectory_;
};

}  // namespace morve::app

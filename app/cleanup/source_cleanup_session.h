// The source cleanup around one DCP folder panel: a bounded baseline before
// the panel opens, the directories the user browses bound to their DCP
// sources one probe at a time, and after the panel closed at most two
// bounded cleanup passes over those sources. Its state lives on the main
// thread; blocking work runs off it and is given up after a fixed time.
// Every outcome is a reason code in the cleanup's log.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cleanup/source_cleanup_records.h"
#include "app/cleanup/source_cleanup_system.h"
#include "app/model/source_cleanup_panel.h"

namespace morve::app {

// Where the cleanup's steps run and how it tells time. The standard one
// uses the application's main event loop, detached threads and the system
// uptime; tests drive their own.
struct SourceCleanupScheduling {
  using Task = std::function<void()>;

  std::function<double()> uptime;
  // Runs `task` on the main thread once `seconds` have passed.
  std::function<void(double seconds, Task task)> after;
  // Runs `task` on the main thread soon; callable from any thread.
  std::function<void(Task task)> toMain;
  // Runs blocking `task` off the main thread.
  std::function<void(Task task)> background;

  static SourceCleanupScheduling standard();
};

// Source root path to its selection digest.
using SourceCleanupBindings = std::map<std::string, std::string>;
using SourceCleanupAttempts = std::vector<SourceCleanupFD>;

namespace SourceMediaCleanup {

// The bound of the baseline and of each cleanup pass.
inline constexpr double kTimeout = 1.5;

// What the standard baseline and passes observe and act on.
struct Host {
  SourceCleanupScheduling scheduling = SourceCleanupScheduling::standard();
  // The system backend; its expected digests come from the bindings.
  SourceCleanupSystemSettings system{};
  SourceCleanupSelf self = SourceCleanupSelf::current();
  int osMajor = currentOsMajor();
};

// One line "<code> pid=<number>" of the engine's reasons.
void reason(std::string_view code, std::int32_t number);

// The first of the work's value and `seconds` (limited to 0 to 2) reaches
// `done` on the main thread, exactly once; a value that comes later is
// dropped. A work that throws gives nothing at once, its error kept by the
// budget (SourceCleanupBudget::failure) and logged. The timer cancels the budget, so the work can stop early; the
// work runs on until it returns. Without a budget one of `seconds` is made.
template <typename T>
void boundedValue(const SourceCleanupScheduling& scheduling, double seconds,
                  std::shared_ptr<SourceCleanupBudget> budget,
                  std::function<std::optional<T>(const SourceCleanupBudget&)> work,
                  std::function<void(std::optional<T>)> done);

// The baseline of the helpers that hold files now: none (after "SKIP_OS")
// on any system but the one the cleanup knows, on a failed capture or after
// kTimeout.
void capture(const Host& host, std::function<void(std::optional<SourceCleanupBaseline>)> done);
// One pass of the engine over the bound sources within `budget`: the
// descriptors it acted on, or none when the pass ran out of time.
void runPanel(const Host& host, const SourceCleanupBindings& bindings, const SourceCleanupBaseline& baseline,
              std::shared_ptr<SourceCleanupBudget> budget, const SourceCleanupAttempts& alreadyAttempted,
              std::function<void(std::optional<SourceCleanupAttempts>)> done);

}  // namespace SourceMediaCleanup

struct SourceCleanupSessionSettings {
  using Probe = std::function<std::optional<SourceCleanupCandidate>(const std::string&, const SourceCleanupBudget&)>;
  using Capture = std::function<void(std::function<void(std::optional<SourceCleanupBaseline>)>)>;
  using Run = std::function<void(const SourceCleanupBindings&, const SourceCleanupBaseline&,
                                 std::shared_ptr<SourceCleanupBudget>, const SourceCleanupAttempts&,
                                 std::function<void(std::optional<SourceCleanupAttempts>)>)>;

  SourceMediaCleanup::Host host{};
  // Finds the source a directory belongs to; callable from any thread.
  Probe candidateProbe = SourceCleanupCandidates::observe;
  // Only directories below these folders are probed: where removable media
  // are mounted.
  std::vector<std::string> mediaFolders = {"/media/", "/run/media/", "/mnt/"};
  // Empty: the host's baseline and passes.
  Capture capture{};
  Run run{};
};

class SourceCleanupSession final : public SourceCleanupPanelSession,
                                   public std::enable_shared_from_this<SourceCleanupSession> {
  struct PrivateTag {};

 public:
  enum class Phase { idle, capturing, displayed, closing, finished };

  static std::shared_ptr<SourceCleanupSession> create(SourceCleanupSessionSettings settings = {});
  SourceCleanupSession(PrivateTag, SourceCleanupSessionSettings settings);

  void prepare(std::function<void()> done) override;
  void browse(const QUrl& directory) override;
  // Always ends finished; `done` once, also when the session was not shown.
  void close(std::function<bool()> canCleanup, std::function<void()> done) override;
  void cancel() override;

  Phase phase() const { return phase_; }
  const std::optional<std::string>& disabledReason() const { return disabledReason_; }
  const SourceCleanupBindings& bindings() const { return bindings_; }

 private:
  struct Worker {
    bool cancelled = false;
  };
  struct Closing;

  bool belowMediaFolder(const std::string& path) const;
  void startWorker();
  void probeNext(const std::shared_ptr<Worker>& worker);
  void bind(const std::shared_ptr<Worker>& worker, const std::optional<SourceCleanupCandidate>& candidate);
  void endWorker(const std::shared_ptr<Worker>& worker);
  void awaitPendingProbes(const std::shared_ptr<Closing>& closing);
  void startPass(const std::shared_ptr<Closing>& closing);
  void finishPass(const std::shared_ptr<Closing>& closing, const std::shared_ptr<SourceCleanupBudget>& budget,
                  const std::optional<SourceCleanupAttempts>& attempted);
  void endClose(const std::shared_ptr<Closing>& closing, std::optional<std::string> code = std::nullopt);
  void cancelMetadata();
  // Runs `step` on this session when it still exists; `orphaned` otherwise.
  std::function<void()> resume(std::function<void(SourceCleanupSession&)> step, std::function<void()> orphaned = {});

  SourceCleanupSessionSettings settings_;
  Phase phase_ = Phase::idle;
  std::optional<SourceCleanupBaseline> baseline_;
  std::optional<std::string> disabledReason_;
  SourceCleanupBindings bindings_;
  std::set<std::string> visited_;
  std::deque<std::string> pendingDirectories_;
  std::shared_ptr<Worker> candidateWorker_;
  std::shared_ptr<SourceCleanupBudget> cleanupBudget_;
};

const char* name(SourceCleanupSession::Phase phase);
std::optional<SourceCleanupSession::Phase> sourceCleanupPhaseNamed(std::string_view text);

namespace SourceMediaCleanup {

namespace detail {
template <typename T>
class Completion {
 public:
  Completion(std::function<void(std::optional<T>)> continuation, std::function<void(std::function<void()>)> toMain)
      : continuation_(std::move(continuation)), toMain_(std::move(toMain)) {}

  void finish(std::optional<T> value) {
    std::function<void(std::optional<T>)> taken;
    {
      std::lock_guard guard(lock_);
      taken = std::exchange(continuation_, nullptr);
    }
    if (taken) toMain_([taken = std::move(taken), value = std::move(value)] { taken(value); });
  }

 private:
  std::mutex lock_;
  std::function<void(std::optional<T>)> continuation_;
  const std::function<void(std::function<void()>)> toMain_;
};
}  // namespace detail

template <typename T>
void boundedValue(const SourceCleanupScheduling& scheduling, double seconds,
                  std::shared_ptr<SourceCleanupBudget> budget,
                  std::function<std::optional<T>(const SourceCleanupBudget&)> work,
                  std::function<void(std::optional<T>)> done) {
  if (!budget) budget = std::make_shared<SourceCleanupBudget>(seconds, scheduling.uptime);
  const double limit = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, 2.0);
  const auto completion = std::make_shared<detail::Completion<T>>(std::move(done), scheduling.toMain);
  scheduling.background([budget, completion, work = std::move(work)] {
    std::optional<T> value;
    try {
      value = work(*budget);
    } catch (const std::exception& error) {
      // A failed work gives nothing, as a late one does, but the budget
      // keeps why, and the log says it.
      budget->fail(error.what());
      logger().error(std::string("PANEL_WORK_FAILED ") + error.what());
    }
    completion->finish(budget->useUp() ? std::move(value) : std::nullopt);
  });
  scheduling.after(limit, [budget, completion] {
    budget->cancel();
    completion->finish(std::nullopt);
  });
}

}  // namespace SourceMediaCleanup

}  // namespace morve::app

/*
 * Carries one folder panel from the baseline to the cleanup after closing. prepare takes the
 * baseline, browse queues visited folders for a worker that probes them one by one into
 * root-to-digest bindings, and close waits briefly for that worker before running two passes over
 * the bindings. Work goes out through boundedValue and the scheduling, and the callbacks hold the
 * session weakly, so they check the phase again on return. The phase runs from idle to finished
 * and never back, so a session serves one panel.
 */
#include "app/cleanup/source_cleanup_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QTimer>

#include <chrono>
#include <thread>

#include "app/cleanup/source_cleanup_engine.h"
#include "app/cleanup/source_cleanup_policy.h"

namespace morve::app {

namespace {

constexpr double kProbeSeconds = 0.4;
// Counted from the closing and for the whole queue, not for each folder: a probe begun at that
// moment has its 0.4 seconds, but a long queue is cut off.
constexpr double kPendingProbeSeconds = 0.5;
constexpr double kPendingPollSeconds = 0.01;
constexpr double kRecheckPauseSeconds = 0.35;
constexpr std::size_t kMaxVisited = 64;
constexpr int kPasses = 2;

// Capital letters are refused, so a digest has a single spelling and bind can compare digests as
// plain text.
bool lowerHexDigest(const std::string& digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

SourceCleanupScheduling SourceCleanupScheduling::standard() {
  SourceCleanupScheduling scheduling;
  scheduling.uptime = SourceCleanupBudget::uptimeSeconds;
  scheduling.after = [](double seconds, Task task) {
    // Rounds to whole milliseconds, so 0.35 becomes 350, and a negative delay counts as 0.
    const auto delay = std::chrono::milliseconds(std::llround(std::max(seconds, 0.0) * 1000));
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(task));
  };
  scheduling.toMain = [](Task task) {
    // The queued connection defers the task to the event loop even when called on the main thread,
    // so it does not run inside the caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  };
  // Nothing joins the detached thread, so a task must own whatever it uses. The bodies below
  // therefore capture settings and paths by value.
  scheduling.background = [](Task task) { std::thread(std::move(task)).detach(); };
  return scheduling;
}

void SourceMediaCleanup::reason(std::string_view code, std::int32_t number) {
  logger().notice(std::string(code) + " pid=" + std::to_string(number));
}

void SourceMediaCleanup::capture(const Host& host, std::function<void(std::optional<SourceCleanupBaseline>)> done) {
  if (host.osMajor != kSourceCleanupOsMajor) {
    note("SKIP_OS");
    // The refusal also goes through toMain, so `done` is called later here too and not from within
    // capture.
    return host.scheduling.toMain([done = std::move(done)] { done(std::nullopt); });
  }
  SourceCleanupSystemSettings system = host.system;
  // Digests already in the host's settings are dropped for the baseline; runPanel fills the same
  // field with the session's bindings.
  system.expectedSourceDigests.clear();
  boundedValue<SourceCleanupBaseline>(
      host.scheduling, kTimeout, nullptr,
      [system, self = host.self](const SourceCleanupBudget& budget) -> std::optional<SourceCleanupBaseline> {
        SourceCleanupSystem backend(system);
        return SourceCleanupEngine::capture(budget, backend, self);
      },
      std::move(done));
}

void SourceMediaCleanup::runPanel(const Host& host, const SourceCleanupBindings& bindings,
                                  const SourceCleanupBaseline& baseline, std::shared_ptr<SourceCleanupBudget> budget,
                                  const SourceCleanupAttempts& alreadyAttempted,
                                  std::function<void(std::optional<SourceCleanupAttempts>)> done) {
  // The panel is stated as closed and nothing as in progress without a test here. The caller has
  // to make sure of it first, as startPass does with the phase and canCleanup.
  const SourceCleanupSafety safety{host.osMajor, true, false, false};
  SourceCleanupSystemSettings system = host.system;
  system.expectedSourceDigests = bindings;
  std::vector<std::string> paths;
  for (const auto& binding : bindings) paths.push_back(binding.first);
  boundedValue<SourceCleanupAttempts>(
      host.scheduling, kTimeout, std::move(budget),
      [paths, baseline, safety, system, alreadyAttempted, self = host.self](const SourceCleanupBudget& budget) {
        SourceCleanupAttempts attempted;
        SourceCleanupSystem backend(system);
        SourceCleanupEngine::run(
            paths, baseline, safety, budget, backend, alreadyAttempted,
            [&](const std::vector<SourceCleanupFD>& files) { attempted.insert(attempted.end(), files.begin(), files.end()); },
            [](const std::string& code, std::int32_t number) { reason(code, number); }, self);
        // An empty list still means a finished pass. finishPass takes only a missing value as
        // failure or lateness.
        return std::optional<SourceCleanupAttempts>(std::move(attempted));
      },
      std::move(done));
}

const char* name(SourceCleanupSession::Phase phase) {
  switch (phase) {
    case SourceCleanupSession::Phase::idle: return "idle";
    case SourceCleanupSession::Phase::capturing: return "capturing";
    case SourceCleanupSession::Phase::displayed: return "displayed";
    case SourceCleanupSession::Phase::closing: return "closing";
    case SourceCleanupSession::Phase::finished: return "finished";
  }
  return "idle";
}

std::optional<SourceCleanupSession::Phase> sourceCleanupPhaseNamed(std::string_view text) {
  using Phase = SourceCleanupSession::Phase;
  // Compares with name(), so both directions share one spelling. A new phase has to be added to
  // this list as well as to the switch.
  for (const Phase phase : {Phase::idle, Phase::capturing, Phase::displayed, Phase::closing, Phase::finished}) {
    if (text == name(phase)) return phase;
  }
  return std::nullopt;
}

// The state of one closing, held by the callbacks rather than the session, so `done` can still be
// called when the session is gone. `attempted` grows from pass to pass.
struct SourceCleanupSession::Closing {
  std::function<bool()> canCleanup;
  std::function<void()> done;
  double start = 0;
  int passes = 0;
  SourceCleanupAttempts attempted;
};

// The later steps use weak_from_this(), which needs a session owned by a shared pointer.
std::shared_ptr<SourceCleanupSession> SourceCleanupSession::create(SourceCleanupSessionSettings settings) {
  return std::make_shared<SourceCleanupSession>(PrivateTag{}, std::move(settings));
}

SourceCleanupSession::SourceCleanupSession(PrivateTag, SourceCleanupSessionSettings settings)
    : settings_(std::move(settings)) {
  // The default functions capture this copy instead of the session, so they do not depend on its
  // lifetime.
  const SourceMediaCleanup::Host host = settings_.host;
  if (!settings_.capture) {
    settings_.capture = [host](auto done) { SourceMediaCleanup::capture(host, std::move(done)); };
  }
  if (!settings_.run) {
    settings_.run = [host](const SourceCleanupBindings& bindings, const SourceCleanupBaseline& baseline,
                           std::shared_ptr<SourceCleanupBudget> budget, const SourceCleanupAttempts& attempted,
                           auto done) {
      SourceMediaCleanup::runPanel(host, bindings, baseline, std::move(budget), attempted, std::move(done));
    };
  }
}

// Locking the weak pointer keeps the session alive while `step` runs. If it is already gone,
// `orphaned` runs instead; close passes its `done` there so that its caller is not left waiting,
// and startWorker passes nothing.
std::function<void()> SourceCleanupSession::resume(std::function<void(SourceCleanupSession&)> step,
                                                   std::function<void()> orphaned) {
  return [weak = weak_from_this(), step = std::move(step), orphaned = std::move(orphaned)] {
    if (const auto session = weak.lock()) return step(*session);
    if (orphaned) orphaned();
  };
}

void SourceCleanupSession::prepare(std::function<void()> done) {
  // A repeated call starts no second capture and calls `done` at once, even while the first
  // capture is still running.
  if (phase_ != Phase::idle) return done();
  phase_ = Phase::capturing;
  SourceMediaCleanup::note("PANEL_BASELINE_BEGIN");
  auto shared = std::make_shared<std::function<void()>>(std::move(done));
  settings_.capture([weak = weak_from_this(), shared](std::optional<SourceCleanupBaseline> baseline) {
    const auto session = weak.lock();
    // If cancel() came during the capture, the phase is already finished and the late baseline is
    // dropped; `done` is called all the same.
    if (session && session->phase_ == Phase::capturing) {
      session->baseline_ = std::move(baseline);
      if (session->baseline_) {
        SourceMediaCleanup::note("PANEL_BASELINE_READY", static_cast<long>(session->baseline_->observations.size()));
      } else {
        session->disabledReason_ = "SKIP_PANEL_BASELINE_FAILED";
        SourceMediaCleanup::note("SKIP_PANEL_BASELINE_FAILED");
      }
      // Reached without a baseline too. The reason set above then makes browse ignore folders, and
      // close ends with that code.
      session->phase_ = Phase::displayed;
    }
    (*shared)();
  });
}

bool SourceCleanupSession::belowMediaFolder(const std::string& path) const {
  return std::any_of(settings_.mediaFolders.begin(), settings_.mediaFolders.end(), [&](const std::string& folder) {
    // Compared as text with no check at a slash: the folder "/media/" refuses "/media2/a", while
    // "/media" would take it.
    return path.size() > folder.size() && path.starts_with(folder);
  });
}

void SourceCleanupSession::browse(const QUrl& directory) {
  if (phase_ != Phase::displayed || disabledReason_ || !directory.isLocalFile()) return;
  // cleanPath drops a trailing slash and resolves "..", so "/media/a/" and "/media/a" count as one
  // visit.
  const std::string path = QDir::cleanPath(directory.toLocalFile()).toStdString();
  if (!SourceCleanupPolicy::cleanAbsolute(path) || !belowMediaFolder(path) || visited_.contains(path)) return;
  // Counts distinct folders over the whole session, as probed ones stay in the set: the 65th is
  // noted and not probed.
  if (visited_.size() >= kMaxVisited) return SourceMediaCleanup::note("SKIP_PANEL_HISTORY_LIMIT");
  visited_.insert(path);
  pendingDirectories_.push_back(path);
  if (!candidateWorker_) startWorker();
}

void SourceCleanupSession::startWorker() {
  const auto worker = std::make_shared<Worker>();
  // Set before the queued step runs, so further calls of browse only add to the queue and do not
  // start a second worker.
  candidateWorker_ = worker;
  settings_.host.scheduling.toMain(resume([worker](SourceCleanupSession& session) { session.probeNext(worker); }));
}

void SourceCleanupSession::probeNext(const std::shared_ptr<Worker>& worker) {
  // One round of the worker: take a folder, probe it, and let bind call back here. An empty queue
  // ends the worker, and the next new folder starts another.
  if (pendingDirectories_.empty() || phase_ == Phase::finished || worker->cancelled) return endWorker(worker);
  const std::string path = pendingDirectories_.front();
  pendingDirectories_.pop_front();
  const SourceCleanupScheduling& scheduling = settings_.host.scheduling;
  const auto budget = std::make_shared<SourceCleanupBudget>(kProbeSeconds, scheduling.uptime);
  SourceMediaCleanup::boundedValue<SourceCleanupCandidate>(
      scheduling, kProbeSeconds, budget,
      [probe = settings_.candidateProbe, path](const SourceCleanupBudget& budget) { return probe(path, budget); },
      [weak = weak_from_this(), worker](std::optional<SourceCleanupCandidate> candidate) {
        if (const auto session = weak.lock()) session->bind(worker, candidate);
      });
}

void SourceCleanupSession::bind(const std::shared_ptr<Worker>& worker,
                                const std::optional<SourceCleanupCandidate>& candidate) {
  if (phase_ == Phase::finished || worker->cancelled) return endWorker(worker);
  // A folder without a candidate costs only itself; the worker goes on with the next.
  if (!candidate) {
    SourceMediaCleanup::note("PANEL_DIRECTORY_NOT_BOUND");
    return probeNext(worker);
  }
  const auto bound = bindings_.find(candidate->root);
  // Several folders may lead to one root, which is fine while the digest stays equal. A different
  // digest for a bound root, or a malformed candidate, disables the session: the bindings are
  // dropped, browse ignores further folders and close ends with this reason.
  if (!SourceCleanupPolicy::cleanAbsolute(candidate->root) || !lowerHexDigest(candidate->digest) ||
      (bound != bindings_.end() && bound->second != candidate->digest)) {
    disabledReason_ = "SKIP_PANEL_SOURCE_IDENTITY_CHANGED";
    bindings_.clear();
    return endWorker(worker);
  }
  bindings_[candidate->root] = candidate->digest;
  SourceMediaCleanup::note("PANEL_CANDIDATE_HISTORY", static_cast<long>(bindings_.size()));
  probeNext(worker);
}

void SourceCleanupSession::endWorker(const std::shared_ptr<Worker>& worker) {
  // Clears the field only while it still holds this worker, so a late end cannot remove another
  // one.
  if (candidateWorker_ == worker) candidateWorker_.reset();
}

void SourceCleanupSession::close(std::function<bool()> canCleanup, std::function<void()> done) {
  // Outside the displayed phase, such as during the capture, this only calls `done` and leaves the
  // phase as it is.
  if (phase_ != Phase::displayed) return done();
  phase_ = Phase::closing;
  SourceMediaCleanup::note("PANEL_CLOSED");
  auto closing = std::make_shared<Closing>();
  closing->canCleanup = std::move(canCleanup);
  closing->done = std::move(done);
  closing->start = settings_.host.scheduling.uptime();
  awaitPendingProbes(closing);
}

void SourceCleanupSession::awaitPendingProbes(const std::shared_ptr<Closing>& closing) {
  const SourceCleanupScheduling& scheduling = settings_.host.scheduling;
  // Polls every 0.01 seconds until the worker is done, the session is disabled or finished, or 0.5
  // seconds have passed since the closing.
  if (candidateWorker_ && !disabledReason_ && phase_ == Phase::closing &&
      scheduling.uptime() - closing->start < kPendingProbeSeconds) {
    return scheduling.after(kPendingPollSeconds,
                            resume([closing](SourceCleanupSession& session) { session.awaitPendingProbes(closing); },
                                   closing->done));
  }
  // A worker still busy is cancelled and its open folders are given up; the pass goes on with the
  // roots bound so far.
  if (candidateWorker_) {
    SourceMediaCleanup::note("SKIP_PENDING_PANEL_CANDIDATES");
    candidateWorker_->cancelled = true;
  }
  // Asked only after the wait, because the answer may have changed meanwhile.
  if (phase_ != Phase::closing || !closing->canCleanup()) return endClose(closing, "SKIP_PANEL_NOT_IDLE");
  if (!baseline_ || disabledReason_) return endClose(closing, disabledReason_.value_or("SKIP_PANEL_BASELINE_FAILED"));
  if (bindings_.empty()) return endClose(closing, "SKIP_NO_PANEL_CANDIDATE");
  startPass(closing);
}

void SourceCleanupSession::startPass(const std::shared_ptr<Closing>& closing) {
  // Tested again because the second pass starts after a pause. The phase test also guards the
  // baseline used below: only cancelMetadata resets it, and that sets the phase to finished.
  if (phase_ != Phase::closing || !closing->canCleanup()) return endClose(closing, "SKIP_PANEL_NOT_IDLE");
  SourceMediaCleanup::note(closing->passes == 0 ? "PANEL_CLEANUP_BEGIN" : "PANEL_DELAYED_RECHECK");
  const auto budget = std::make_shared<SourceCleanupBudget>(SourceMediaCleanup::kTimeout, settings_.host.scheduling.uptime);
  // Kept in the session so that cancelMetadata can stop a pass that is under way.
  cleanupBudget_ = budget;
  settings_.run(bindings_, *baseline_, budget, closing->attempted,
                [weak = weak_from_this(), closing, budget](std::optional<SourceCleanupAttempts> attempted) {
                  if (const auto session = weak.lock()) return session->finishPass(closing, budget, attempted);
                  closing->done();
                });
}

void SourceCleanupSession::finishPass(const std::shared_ptr<Closing>& closing,
                                      const std::shared_ptr<SourceCleanupBudget>& budget,
                                      const std::optional<SourceCleanupAttempts>& attempted) {
  // Comes first, so that work still running on this budget can send no further signal, whatever
  // the result was.
  budget->cancel();
  if (!attempted) return endClose(closing, budget->failure() ? "PANEL_CLEANUP_FAILED" : "PANEL_CLEANUP_DEADLINE");
  // Handed to the next pass as already attempted, and counted in the closing note.
  closing->attempted.insert(closing->attempted.end(), attempted->begin(), attempted->end());
  if (cleanupBudget_ == budget) cleanupBudget_.reset();
  // After the first pass 1 < 2 schedules the recheck; after the second 2 < 2 fails and the closing
  // ends.
  if (++closing->passes < kPasses) {
    return settings_.host.scheduling.after(
        kRecheckPauseSeconds, resume([closing](SourceCleanupSession& session) { session.startPass(closing); }, closing->done));
  }
  SourceMediaCleanup::note("PANEL_CLEANUP_END", static_cast<long>(closing->attempted.size()));
  endClose(closing);
}

void SourceCleanupSession::endClose(const std::shared_ptr<Closing>& closing, std::optional<std::string> code) {
  if (code) SourceMediaCleanup::note(*code);
  // Runs before `done`, so the caller finds the session finished and its records cleared.
  cancelMetadata();
  closing->done();
}

void SourceCleanupSession::cancelMetadata() {
  if (const auto budget = std::exchange(cleanupBudget_, nullptr)) budget->cancel();
  if (candidateWorker_) candidateWorker_->cancelled = true;
  phase_ = Phase::finished;
  baseline_.reset();
  bindings_.clear();
  visited_.clear();
  pendingDirectories_.clear();
}

// Calls no pending `done` itself. A closing under way finds the phase finished at its next step
// and ends there through endClose.
void SourceCleanupSession::cancel() {
  cancelMetadata();
  SourceMediaCleanup::note("PANEL_CLEANUP_CANCELLED");
}

}  // namespace morve::app

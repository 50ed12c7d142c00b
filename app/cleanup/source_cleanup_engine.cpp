#include "app/cleanup/source_cleanup_engine.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/cleanup/source_cleanup_policy.h"

namespace morve::app::SourceCleanupEngine {

namespace {

constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kMaxVolumes = 8;
constexpr std::size_t kMaxCandidates = 8;
constexpr auto kReleasePause = std::chrono::milliseconds(30);

[[noreturn]] void fail(SourceCleanupFailure failure) { throw SourceCleanupError(failure); }

bool actsAsOrdinaryUser(const SourceCleanupSelf& self) { return self.realUid != 0 && self.effectiveUid == self.realUid; }

bool plausibleCandidate(const SourceCleanupProcess& process, const SourceCleanupSelf& self,
                        const SourceCleanupAllowedPrograms& allowed) {
  return process.pid >= 2 && process.pid != self.pid && process.uid == self.realUid && process.seconds >= 1 &&
         process.microseconds >= 0 && process.microseconds <= 999999 && allowed.contains(process.executable);
}

bool sameFile(const SourceCleanupFD& a, const SourceCleanupFD& b) {
  return a.path == b.path || (a.device == b.device && a.inode == b.inode);
}

bool anySameFile(const std::vector<SourceCleanupFD>& files, const std::vector<SourceCleanupFD>& others) {
  return std::any_of(files.begin(), files.end(), [&](const SourceCleanupFD& file) {
    return std::any_of(others.begin(), others.end(), [&](const SourceCleanupFD& other) { return sameFile(file, other); });
  });
}

double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CleanupPass {
 public:
  CleanupPass(const std::vector<std::string>& paths, const std::optional<SourceCleanupBaseline>& baseline,
              const SourceCleanupBudget& budget, SourceCleanupBackend& backend,
              const std::vector<SourceCleanupFD>& alreadyAttempted, const AttemptSink& onAttempt, const ReasonLog& log,
              const SourceCleanupSelf& self)
      : paths_(paths), baseline_(*baseline), budget_(budget), backend_(backend), alreadyAttempted_(alreadyAttempted),
        onAttempt_(onAttempt), log_(log), self_(self) {}

  void discoverAndAct() {
    try {
      volumes_ = backend_.volumes(paths_, budget_);
    } catch (const std::exception&) {
      return log_("SKIP_DISCOVERY", 0);
    }
    if (volumes_.empty() || volumes_.size() > kMaxVolumes || !budget_.available()) return log_("SKIP_VOLUME", 0);
    std::vector<SourceCleanupProcess> candidates;
    try {
      candidates = backend_.candidates(budget_);
    } catch (const std::exception&) {
      return log_("SKIP_DISCOVERY", 0);
    }
    if (candidates.size() > kMaxCandidates) return log_("SKIP_CANDIDATE_LIMIT", 0);
    if (candidates.empty()) return log_("NO_CANDIDATES", 0);
    for (const SourceCleanupProcess& candidate : candidates) {
      if (!budget_.available()) return log_("TIMEOUT", 0);
      examine(candidate);
    }
  }

  void confirmRelease() {
    if (signalled_.empty()) return;
    if (!budget_.available()) return log_("SOURCE_FD_RELEASE_UNCONFIRMED", 0);
    SourceCleanupReleaseState state = backend_.releaseState(signalled_, budget_);
    for (int look = 0; look < 2 && state == SourceCleanupReleaseState::held; ++look) {
      if (!budget_.available()) return log_("SOURCE_FD_RELEASE_UNCONFIRMED", 0);
      std::this_thread::sleep_for(kReleasePause);
      if (!budget_.available()) return log_("SOURCE_FD_RELEASE_UNCONFIRMED", 0);
      state = backend_.releaseState(signalled_, budget_);
    }
    switch (state) {
      case SourceCleanupReleaseState::held: return log_("SOURCE_FDS_STILL_HELD", 0);
      case SourceCleanupReleaseState::released: return log_("SOURCE_FDS_RELEASED_VISIBLE", 0);
      case SourceCleanupReleaseState::unknown: return log_("SOURCE_FD_RELEASE_UNCONFIRMED", 0);
    }
  }

 private:
  bool identityHolds(const SourceCleanupProcess& candidate) {
    if (!plausibleCandidate(candidate, self_, backend_.allowedPrograms())) return false;
    if (!seenPids_.insert(candidate.pid).second) return false;
    if (!backend_.sameProcess(candidate)) return false;
    return std::all_of(volumes_.begin(), volumes_.end(),
                       [&](const SourceCleanupVolume& volume) { return backend_.sameVolume(volume); });
  }

  // A helper in the baseline may be acted on only if it held nothing but
  // system resources then; one missing from it only if it started later.
  const char* baselineRefusal(const SourceCleanupProcess& candidate) const {
    const auto& observations = baseline_.observations;
    const auto seen = std::find_if(observations.begin(), observations.end(),
                                   [&](const SourceCleanupObservation& observation) { return observation.process == candidate; });
    if (seen != observations.end()) {
      const bool onlySystem = std::all_of(seen->files.begin(), seen->files.end(), SourceCleanupPolicy::systemResource);
      return onlySystem ? nullptr : "SKIP_PREEXISTING_PROCESS_HOLD";
    }
    return candidate.startTime() >= baseline_.completedAt ? nullptr : "SKIP_UNOBSERVED_OLD_PROCESS";
  }

  bool sourceFilesCheck(const std::vector<SourceCleanupFD>& files) {
    for (const SourceCleanupFD& file : files) {
      if (!SourceCleanupPolicy::matchingSource(file, paths_)) return false;
    }
    for (const SourceCleanupFD& file : files) {
      const std::optional<SourceCleanupVolume> volume = SourceCleanupPolicy::matchingVolume(file, volumes_);
      if (!volume || !backend_.fileMatches(file, *volume)) return false;
    }
    return true;
  }

  std::vector<SourceCleanupFD> baselineHolds() const {
    std::vector<SourceCleanupFD> held;
    for (const SourceCleanupObservation& observation : baseline_.observations) {
      for (const SourceCleanupFD& file : observation.files) {
        if (!SourceCleanupPolicy::systemResource(file)) held.push_back(file);
      }
    }
    return held;
  }

  std::optional<std::vector<SourceCleanupFD>> observe(const SourceCleanupProcess& candidate) {
    try {
      return backend_.descriptors(candidate, budget_);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool revalidates(const SourceCleanupProcess& candidate, const std::string& identifier,
                   const std::vector<SourceCleanupFD>& relevant, const std::vector<SourceCleanupFD>& files) {
    const auto current = SourceCleanupPolicy::relevantFDs(files, volumes_);
    return current && *current == relevant && sourceFilesCheck(*current) &&
           std::all_of(volumes_.begin(), volumes_.end(),
                       [&](const SourceCleanupVolume& volume) { return backend_.sameVolume(volume); }) &&
           backend_.sameProcess(candidate) && budget_.available() &&
           backend_.appleCodeMatches(candidate, identifier) &&
           backend_.clientUse(candidate, *current, budget_) == SourceCleanupClientUse::noContraryEvidence &&
           budget_.available();
  }

  void examine(const SourceCleanupProcess& candidate) {
    const std::int32_t pid = candidate.pid;
    if (!identityHolds(candidate)) return log_("SKIP_IDENTITY", pid);
    const std::string identifier = backend_.allowedPrograms().at(candidate.executable);
    if (const char* refusal = baselineRefusal(candidate)) return log_(refusal, pid);
    const auto first = observe(candidate);
    if (!first) return log_("SKIP_OBSERVATION", pid);
    const auto relevant = SourceCleanupPolicy::relevantFDs(*first, volumes_);
    if (!relevant || !sourceFilesCheck(*relevant) || !budget_.available() ||
        !backend_.appleCodeMatches(candidate, identifier)) {
      return log_("SKIP_FD_OR_SIGNATURE", pid);
    }
    if (anySameFile(*relevant, baselineHolds())) return log_("SKIP_PREEXISTING_FILE_HOLD", pid);
    if (anySameFile(*relevant, alreadyAttempted_)) return log_("SKIP_ALREADY_ATTEMPTED_HOLD", pid);
    log_("NEW_SOURCE_HOLD", pid);
    switch (backend_.clientUse(candidate, *relevant, budget_)) {
      case SourceCleanupClientUse::otherClient: return log_("SKIP_OTHER_CLIENT", pid);
      case SourceCleanupClientUse::unavailable: return log_("SKIP_CLIENT_OBSERVATION_FAILED", pid);
      case SourceCleanupClientUse::noContraryEvidence: break;
    }
    const auto second = observe(candidate);
    if (!second) return log_("SKIP_OBSERVATION", pid);
    if (!revalidates(candidate, identifier, *relevant, *second)) return log_("SKIP_REVALIDATION", pid);
    log_("ALLOW_NEW_SOURCE_HOLD", pid);
    onAttempt_(*relevant);
    const std::optional<std::int32_t> signal = backend_.sendTERM(candidate, budget_);
    if (!signal) return log_("TIMEOUT", pid);
    if (*signal != 0) return log_("TERM_FAILED", pid);
    signalled_.insert(signalled_.end(), relevant->begin(), relevant->end());
    log_("TERM_REQUESTED", pid);
  }

  const std::vector<std::string>& paths_;
  const SourceCleanupBaseline& baseline_;
  const SourceCleanupBudget& budget_;
  SourceCleanupBackend& backend_;
  const std::vector<SourceCleanupFD>& alreadyAttempted_;
  const AttemptSink& onAttempt_;
  const ReasonLog& log_;
  const SourceCleanupSelf& self_;
  std::set<std::int32_t> seenPids_;
  std::vector<SourceCleanupFD> signalled_;
  std::vector<SourceCleanupVolume> volumes_;
};

}  // namespace

SourceCleanupBaseline capture(const SourceCleanupBudget& budget, SourceCleanupBackend& backend,
                              const SourceCleanupSelf& self) {
  if (!actsAsOrdinaryUser(self) || !budget.available()) fail(SourceCleanupFailure::unavailable);
  std::vector<SourceCleanupProcess> first = backend.candidates(budget);
  if (first.size() > kMaxCandidates) fail(SourceCleanupFailure::limit);
  std::set<std::int32_t> pids;
  for (const SourceCleanupProcess& process : first) {
    if (!pids.insert(process.pid).second) fail(SourceCleanupFailure::limit);
  }
  SourceCleanupBaseline baseline;
  for (const SourceCleanupProcess& process : first) {
    if (!plausibleCandidate(process, self, backend.allowedPrograms())) fail(SourceCleanupFailure::unavailable);
    const std::string& identifier = backend.allowedPrograms().at(process.executable);
    if (!budget.available() || !backend.sameProcess(process) || !backend.appleCodeMatches(process, identifier)) {
      fail(SourceCleanupFailure::unavailable);
    }
    std::vector<SourceCleanupFD> files = backend.descriptors(process, budget);
    if (!budget.available() || !backend.sameProcess(process)) fail(SourceCleanupFailure::unavailable);
    baseline.observations.push_back({process, std::move(files)});
  }
  std::vector<SourceCleanupProcess> second = backend.candidates(budget);
  const auto byPid = [](const SourceCleanupProcess& a, const SourceCleanupProcess& b) { return a.pid < b.pid; };
  std::vector<SourceCleanupProcess> sortedFirst = first;
  std::sort(sortedFirst.begin(), sortedFirst.end(), byPid);
  std::sort(second.begin(), second.end(), byPid);
  if (sortedFirst != second || !budget.available()) fail(SourceCleanupFailure::unavailable);
  baseline.completedAt = wallClockNow();
  return baseline;
}

void run(const std::vector<std::string>& paths, const std::optional<SourceCleanupBaseline>& baseline,
         const SourceCleanupSafety& safety, const SourceCleanupBudget& budget, SourceCleanupBackend& backend,
         const std::vector<SourceCleanupFD>& alreadyAttempted, const AttemptSink& onAttempt, const ReasonLog& log,
         const SourceCleanupSelf& self) {
  if (!safety.permitsCleanup() || !actsAsOrdinaryUser(self) || !budget.available()) return log("SKIP_GATE", 0);
  if (!baseline) return log("SKIP_BASELINE", 0);
  for (const SourceCleanupObservation& observation : baseline->observations) {
    if (std::any_of(observation.files.begin(), observation.files.end(),
                    [](const SourceCleanupFD& file) { return file.isUnresolved(); })) {
      return log("SKIP_BASELINE_UNRESOLVED_FD", 0);
    }
  }
  if (paths.empty() || paths.size() > kMaxRoots ||
      !std::all_of(paths.begin(), paths.end(), [](const std::string& path) { return SourceCleanupPolicy::cleanAbsolute(path); })) {
    return log("SKIP_NO_SOURCE_HISTORY", 0);
  }
  CleanupPass pass(paths, baseline, budget, backend, alreadyAttempted, onAttempt, log, self);
  pass.discoverAndAct();
  pass.confirmRelease();
}

}  // namespace morve::app::SourceCleanupEngine

/*
 * Takes one append phase at a time from admission to retirement, between the broker and a consumer
 * process. A start validates the request, publishes a waiting status and hands the phase to a
 * detached thread. That thread accepts the consumer, enrolls it with the dispatcher, sends it a
 * descriptor, collects its transcript and has it retired, making its dispatcher calls on the
 * core's state queue. Status and progress sit in one shared state behind a mutex, and a watch is
 * told of status changes once the lock is released. A cancel only writes a request file into the
 * phase's control folder; the phase still ends through its own thread.
 */
#include "core/append/append_root_transport.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/append/append_dispatcher.h"
#include "core/append/append_durable.h"
#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/model/append_events.h"
#include "core/model/broker_error.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "core/model/append_phase.h"
#include "core/protocol/guest_cancel_request.h"
#include "platform/process_identity.h"
#include "platform/uuid.h"

namespace morve {

namespace {

constexpr std::uint64_t kLastSequence = std::numeric_limits<std::uint64_t>::max();
constexpr double kPublicationInterval = 1.0;
constexpr std::string_view kCancelFileName = GuestCancelRequest::appendFileName;

const Logger& transportLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve.roro.Runtime.broker", "AppendTransport");
  return log;
}

[[noreturn]] void refuseOutOfOrder() { throw V2BrokerError(V2BrokerErrorCode::outOfOrder); }

// `value` when it is a whole number of 0 or more, whether it was parsed or
// built; never a fraction, a Boolean or a text.
std::optional<std::uint64_t> wholeNumber(const Json& value) {
  // The JSON library stores a parsed non-negative number as unsigned, but one built from a signed
  // integer as signed, so both kinds are checked.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// request["phase"] when it is a whole number from 0 to 5.
std::optional<int> requestedPhase(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto phase = request.find("phase");
  if (phase == request.end()) return std::nullopt;
  const std::optional<std::uint64_t> value = wholeNumber(*phase);
  // The range is checked at 64 bits, before narrowing: 4294967296 cast to int first could pass as
  // phase 0.
  if (!value || *value > 5) return std::nullopt;
  return static_cast<int>(*value);
}

// A cancel request alone does not count. The commit state must still be preCommit and no
// durability may be recorded.
bool confirmedCancelBeforeCommit(const AppendDispatchReport& report) {
  return report.cancelRequested && report.commitState == AppendCommitState::preCommit && !report.durability;
}

// Both entries must be present with exactly these values. A missing one counts as not removed, so
// phase 5 is still admitted.
bool stagingRemovedBySameWriter(const AppendDispatchReport& report) {
  const auto cleanup = report.staging.find("cleanup");
  const auto method = report.staging.find("cleanupMethod");
  return cleanup != report.staging.end() && cleanup->second == "PASS_OPERATION_STAGE_REMOVED" &&
         method != report.staging.end() && method->second == "SAME_WRITER_MOUNT";
}

// Other code reads these texts back. cancelActiveConsumer() compares the state and the four
// binding fields and takes the control folder from here, and PhaseRun::progress() compares the
// phase. A preparation without a control text gives an empty one, which insideStagingRoot()
// refuses.
AppendPhaseStatus awaitingStatus(const AppendDispatchBinding& binding, int phase,
                                 const AppendPhaseAdmission& admission, std::uint32_t audit) {
  return {{"state", "AWAITING_SIGNED_CONSUMER"},
          {"operationId", binding.operationId},
          {"attemptId", binding.attemptId},
          {"targetIdentity", binding.targetIdentity},
          {"generation", binding.generation},
          {"phase", std::to_string(phase)},
          {"socket", admission.socket},
          {"nonce", admission.nonce},
          {"initrd", jsonText(admission.preparation, "initrd").value_or("")},
          {"control", jsonText(admission.preparation, "control").value_or("")},
          {"auditSession", std::to_string(audit)}};
}

// Whether `control` is a folder below the staging root, spelled so that no
// "." or ".." can lead the cancel file out of it.
bool insideStagingRoot(const std::string& control) {
  // The root is matched as leading text. For a root of "/tmp/x-", "/tmp/x-1/c" passes, while
  // "/tmp/x-" itself and "/tmp/x-1/../y" are refused.
  const std::string root = temporaryFolder() + "/" + std::string(kAppendStagingPrefix);
  if (!control.starts_with(root) || control.size() == root.size()) return false;
  const std::filesystem::path path(control);
  for (const std::filesystem::path& part : path) {
    if (part == "." || part == "..") return false;
  }
  return path.lexically_normal() == path;
}

template <typename Call>
void ignoringErrors(Call&& call) {
  try {
    call();
  } catch (...) {
    // A clean-up step on a failure path: the phase's own error is reported.
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The state every slot reads, guarded by `mutex`; a leaf lock: nothing is
// called while it is held.

struct AppendRootTransportState {
  AppendRootTransportState(AppendPhaseRetiredHook retiredHook, AppendPhaseAdmissionSeam seam)
      : retired(std::move(retiredHook)), admission(std::move(seam)) {}

  const AppendPhaseRetiredHook retired;
  const AppendPhaseAdmissionSeam admission;
  // Told of every change of `last`, after the lock is let go.
  const std::shared_ptr<AppendStatusWatch> watch = std::make_shared<AppendStatusWatch>();

  mutable std::mutex mutex;
  // A start between its first check and its end: no second start, no
  // recovery meanwhile.
  bool admitting = false;
  // Set when a start publishes its waiting status, and cleared when the phase retires or fails or
  // its thread cannot be started. `admitting` is cleared only after this is set, so no gap between
  // the two lets a second start in.
  bool active = false;
  AppendPhaseStatus last;
  std::optional<AppendVisualProgressSample> visual;
  // Kept apart from `visual` because a new phase resets the sample but not the numbering. Only
  // completeRecovery() sets it back to 0.
  std::uint64_t visualSequence = 0;
  double visualStarted = 0;

  // The caller holds `mutex`. A sample exists only when its total is not 0, so total minus one
  // cannot wrap. With a total of 1000, a running phase that has counted all 1000 shows 999, and
  // the closing sample shows 1000. At the last sequence number publishing stops, so the numbers
  // never start over.
  void publishProgressLocked(std::uint64_t completed, bool complete) {
    if (!visual || visualSequence == kLastSequence) return;
    ++visualSequence;
    visual->sequence = visualSequence;
    // A running phase never shows all bytes done: that is the closing
    // sample's, made only for an accepted retirement.
    visual->completedBytes = complete ? visual->totalBytes : std::min(completed, visual->totalBytes - 1);
    visual->elapsedSeconds = std::max(0.0, uptimeSeconds() - visualStarted);
    visual->phaseComplete = complete;
  }

  // Replaces the whole status, so the ended phase's socket, nonce and control folder are no longer
  // shown. `visual` keeps its last sample.
  void endLocked(AppendPhaseStatus status) {
    last = std::move(status);
    active = false;
  }
};

namespace {

// One admitted phase's run, on its own thread.
class PhaseRun {
 public:
  PhaseRun(std::shared_ptr<AppendRootTransportState> state, AppendPhaseAdmission admission,
           std::shared_ptr<V2BrokerCore> core, std::shared_ptr<AppendDispatcher> dispatcher,
           AppendDispatchBinding binding, int phase, std::uint64_t totalBytes, AppendPhaseRetiredHook retired)
      : state_(std::move(state)),
        admission_(std::move(admission)),
        core_(std::move(core)),
        dispatcher_(std::move(dispatcher)),
        binding_(std::move(binding)),
        phase_(phase),
        totalBytes_(totalBytes),
        retired_(std::move(retired)),
        stream_(phase, totalBytes),
        nextPublication_(uptimeSeconds()) {}

  AppendPhaseAdmission& admission() { return admission_; }

  // An exception that left a detached thread would end the process, so every one is caught here.
  // The session is closed and the admission cleaned up after success and failure alike; on some
  // failure paths the session has been closed before.
  void run() noexcept {
    try {
      runSteps();
    } catch (...) {
      failTransport(std::current_exception());
    }
    if (session_) session_->close();
    ignoringErrors([this] { state_->admission.cleanup(admission_); });
  }

 private:
  template <typename Work>
  auto onStateQueue(Work&& work) {
    // Waits for the work and hands back its result or its exception. The steps below rely on both:
    // they capture locals by reference and catch what the dispatcher throws.
    return core_->stateQueue()->sync(std::forward<Work>(work));
  }

  void runSteps() {
    try {
      // Until a session is accepted the dispatcher has no consumer enrolled, so a failure here
      // needs only to be recorded.
      session_ = state_->admission.accept(admission_);
      if (!session_) throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
    } catch (...) {
      return failTransport(std::current_exception());
    }
    // Made anew for each run; enrollment and retirement must name the same consumer.
    consumerId_ = Uuid::random().lowercase();
    int descriptor = -1;
    try {
      descriptor = onStateQueue([this] { return dispatcher_->enroll(binding_, phase_, session_->pid(), consumerId_); });
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // No transcript has been collected yet, so the dispatcher is given an empty one. Errors of
      // this clean-up are dropped so that the enrollment's own error is the one reported.
      session_->close();
      ignoringErrors([this] { onStateQueue([this] { dispatcher_->failedTransport({}); }); });
      return failTransport(error);
    }
    try {
      session_->sendBorrower(descriptor, binding_, phase_);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // The dispatcher hears that the sender is done with the descriptor on this path too, before
      // it is told that the transport failed.
      ignoringErrors([this, descriptor] { onStateQueue([this, descriptor] { dispatcher_->senderClosed(descriptor); }); });
      session_->close();
      ignoringErrors([this] { onStateQueue([this] { dispatcher_->failedTransport({}); }); });
      return failTransport(error);
    }
    try {
      onStateQueue([this, descriptor] { dispatcher_->senderClosed(descriptor); });
    } catch (...) {
      return failTransport(std::current_exception());
    }
    Bytes transcript;
    try {
      // Retirement needs both a complete transcript and the consumer's exit. If either step
      // throws, the run goes to failCollection() and never reaches retire().
      transcript = session_->collectBoundedTranscript([this](ByteView chunk) { progress(chunk); });
      onStateQueue([this] { dispatcher_->awaitConsumerExit(); });
    } catch (...) {
      return failCollection(std::current_exception());
    }
    onStateQueue([this, &transcript] { retire(transcript); });
  }

  // The dispatcher gets whatever part of the transcript was observed. If it throws while recording
  // that, its error replaces the collection's as the reported reason.
  void failCollection(std::exception_ptr error) {
    session_->close();
    try {
      onStateQueue([this] { dispatcher_->failedTransport(session_->observedTranscript()); });
    } catch (...) {
      error = std::current_exception();
    }
    failTransport(error);
  }

  // Recorded on the state queue later; the run goes on to its clean-up.
  void failTransport(const std::exception_ptr& error) noexcept {
    try {
      const std::string reason = appendPhaseFailureReason(error);
      transportLog().error("append phase " + std::to_string(phase_) + " transport failed: " + reason);
      // The task holds its own references and not `this`, because the run may be gone before the
      // queue gets to it. The dispatcher is cancelled before the state ends, so the phase still
      // counts as active and no new start gets in between.
      core_->stateQueue()->async([state = state_, dispatcher = dispatcher_, reason] {
        ignoringErrors([&] { dispatcher->cancel(); });
        {
          const std::lock_guard lock(state->mutex);
          state->endLocked({{"state", "TRANSPORT_FAILED"}, {"reason", reason}});
        }
        state->watch->changed();
      });
    } catch (...) {
      // Without a queue to record on, the phase must still end.
      {
        const std::lock_guard lock(state_->mutex);
        state_->endLocked({{"state", "TRANSPORT_FAILED"}, {"reason", "productionUnavailable"}});
      }
      state_->watch->changed();
    }
  }

  // On the state queue.
  void retire(const Bytes& transcript) {
    // An exception from the retired hook fails the phase just as one from the dispatcher does,
    // even though the dispatcher has by then retired the consumer.
    try {
      dispatcher_->retire(binding_, consumerId_, transcript, true);
      if (retired_) retired_(phase_, transcript);
    } catch (...) {
      const std::string reason = appendPhaseFailureReason(std::current_exception());
      transportLog().error("append phase " + std::to_string(phase_) + " failed: " + reason);
      ignoringErrors([this] { dispatcher_->cancel(); });
      {
        const std::lock_guard lock(state_->mutex);
        state_->endLocked({{"state", "PHASE_FAILED"}, {"reason", reason}});
      }
      state_->watch->changed();
      return;
    }
    // Taken before locking, since nothing may be called under the mutex. A consumer that was
    // retired but not accepted still gives PHASE_RETIRED, only without the closing sample, so its
    // progress never shows the full total.
    const AppendDispatchReport report = dispatcher_->snapshot();
    const bool accepted = !report.consumers.empty() && report.consumers.back().accepted;
    {
      const std::lock_guard lock(state_->mutex);
      state_->last = {{"state", "PHASE_RETIRED"}, {"phase", std::to_string(phase_)}};
      if (accepted) state_->publishProgressLocked(totalBytes_, true);
      state_->active = false;
    }
    state_->watch->changed();
  }

  // On the collecting thread, for every chunk. Nothing here may end the
  // collection: progress only informs.
  void progress(ByteView chunk) noexcept {
    try {
      // Every chunk goes through the stream, including those that publish nothing, because the
      // count depends on all the bytes. Samples are then held to at most one a second.
      stream_.consume(chunk);
      const double now = uptimeSeconds();
      if (now < nextPublication_) return;
      nextPublication_ = now + kPublicationInterval;
      const std::uint64_t completed = stream_.completedBytes();
      // The state may have moved on, so a sample is published only while the active phase,
      // operation and attempt are this run's.
      const std::lock_guard lock(state_->mutex);
      const auto phase = state_->last.find("phase");
      if (!state_->active || phase == state_->last.end() || phase->second != std::to_string(phase_) ||
          !state_->visual || state_->visual->binding.operation != binding_.operationId ||
          state_->visual->binding.attempt != binding_.attemptId) {
        return;
      }
      // Only a higher count makes a new sample, so completed bytes never go back. The watch is not
      // told of these samples: a reader waiting on status changes has to ask for progress itself.
      if (state_->visual->completedBytes < completed) state_->publishProgressLocked(completed, false);
    } catch (...) {
      // A sample less; the phase runs on.
    }
  }

  // Shared ownership lets the detached thread finish even if the transport is destroyed meanwhile.
  const std::shared_ptr<AppendRootTransportState> state_;
  AppendPhaseAdmission admission_;
  const std::shared_ptr<V2BrokerCore> core_;
  const std::shared_ptr<AppendDispatcher> dispatcher_;
  const AppendDispatchBinding binding_;
  const int phase_;
  const std::uint64_t totalBytes_;
  const AppendPhaseRetiredHook retired_;
  // Null until a consumer is accepted, which is why run() tests it before closing.
  std::unique_ptr<AppendPhysicalConsumerSession> session_;
  std::string consumerId_;
  AppendVisualProgressStream stream_;
  double nextPublication_;
};

// Clears the admitting mark of a start however it ends.
class AdmittingMark {
 public:
  explicit AdmittingMark(AppendRootTransportState& state) : state_(state) {}
  // Takes the mutex itself, so start() must not hold the lock when it returns or throws; its locks
  // are confined to inner blocks.
  ~AdmittingMark() {
    const std::lock_guard lock(state_.mutex);
    state_.admitting = false;
  }
  AdmittingMark(const AdmittingMark&) = delete;
  AdmittingMark& operator=(const AdmittingMark&) = delete;

 private:
  AppendRootTransportState& state_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::uint64_t appendReferenceTotalBytes(const Bytes& reference) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // yields 0. An included total of 4096 gives 4096, while "4096" as text or -1 gives 0. start()
  // takes 0 as an unknown total and shows no progress.
  const Json document = Json::parse(reference.begin(), reference.end(), nullptr, false);
  if (!document.is_object()) return 0;
  const auto included = document.find("included");
  if (included == document.end() || !included->is_object()) return 0;
  const auto total = included->find("total_payload_bytes");
  if (total == included->end()) return 0;
  return wholeNumber(*total).value_or(0);
}

// `error` must hold an exception, as rethrowing a null pointer is undefined. The first matching
// handler wins, so the general ones stand last. The text becomes the "reason" in the published
// status.
std::string appendPhaseFailureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const V2BrokerError& caught) {
    return caught.text();
  } catch (const AppendDispatchError& caught) {
    return name(caught.code());
  } catch (const AppendTransportError& caught) {
    return name(caught.code());
  } catch (const AppendCancelGateError& caught) {
    return name(caught.code());
  } catch (const V2EffectError& caught) {
    return name(caught.code());
  } catch (const DurableFileError& caught) {
    return name(caught.code());
  } catch (const DispatchError& caught) {
    return name(caught.code());
  } catch (const std::system_error& caught) {
    // Only these two categories carry errno values that strerror() can explain; others supply
    // their own message.
    return caught.code().category() == std::generic_category() || caught.code().category() == std::system_category()
               ? std::string(std::strerror(caught.code().value()))
               : caught.code().message();
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

AppendRootTransport::AppendRootTransport(AppendPhaseRetiredHook retired, AppendPhaseAdmissionSeam admission)
    : state_(std::make_shared<AppendRootTransportState>(std::move(retired), std::move(admission))) {}

AppendRootTransport::~AppendRootTransport() = default;

void AppendRootTransport::start(const std::shared_ptr<V2BrokerCore>& core,
                                const std::shared_ptr<AppendDispatcher>& dispatcher,
                                const AppendDispatchBinding& binding, const V2ValidatedPeer& peer,
                                const Json& request, const Bytes& reference, const std::optional<Bytes>& baseline,
                                std::uint64_t rdev, bool ownedFixture, AppendPhaseRetiredHook onRetired) {
  {
    const std::lock_guard lock(state_->mutex);
    // The test and the mark share one lock, so of two starts at the same time only one passes.
    if (state_->active || state_->admitting) refuseOutOfOrder();
    state_->admitting = true;
  }
  const AdmittingMark mark(*state_);
  const std::optional<int> phase = requestedPhase(request);
  if (!phase) refuseOutOfOrder();
  // requestedPhase() has already shown that the request is an object, so the lookup is valid.
  const auto preparation = request.find("preparation");
  if (preparation == request.end() || !preparation->is_object()) refuseOutOfOrder();
  const std::optional<std::uint32_t> uid = peer.effectiveUID();
  const std::optional<std::uint32_t> audit = peer.auditSessionID();
  if (!uid || !audit || *audit == kNoAuditSession || !core || !dispatcher) refuseOutOfOrder();

  const AppendDispatchReport report = dispatcher->snapshot();
  // After a confirmed cancel, phases 0 to 3 are refused while 4 and 5 may still run. Phase 5 is
  // refused separately when the report shows the stage already removed.
  if (*phase <= 3 && confirmedCancelBeforeCommit(report)) {
    dispatcher->timing("staged_verifier_admission_rejected_confirmed_cancel");
    refuseOutOfOrder();
  }
  if (*phase == 5 && stagingRemovedBySameWriter(report)) {
    dispatcher->timing("duplicate_cleanup_admission_rejected_same_writer_proof");
    refuseOutOfOrder();
  }
  const std::optional<Bytes> verifiedTree = dispatcher->verifiedTreeForAdmission(*phase);
  // From here on there is an admission to undo: a later failure has to close its listener and call
  // the seam's cleanup.
  AppendPhaseAdmission admission = state_->admission.validate(*preparation, binding, *phase, *uid, *audit, reference,
                                                              baseline, rdev, ownedFixture, verifiedTree);
  // A CLEANUP that brings back earlier attempts is told their stages.
  if (const std::optional<std::vector<std::string>> stages = dispatcher->recoveryForAdmission(*phase)) {
    // Each stage takes one line, so "a" and "b" give two lines. Without a list no file is written.
    // The file is in place before the run's thread starts, and so before a consumer is accepted.
    std::string lines;
    for (const std::string& stage : *stages) lines += stage + "\n";
    try {
      appendPersist(asBytes(lines),
                    std::filesystem::path(admission.preparation.at("control").get<std::string>()) /
                        std::string(append_events::kRecoveryStagesFile),
                    0644);
    } catch (...) {
      if (admission.listener >= 0) ::close(admission.listener);
      // Marked as closed before the cleanup sees the admission, because the descriptor number may
      // already belong to something else.
      admission.listener = -1;
      ignoringErrors([&] { state_->admission.cleanup(admission); });
      throw;
    }
  }
  dispatcher->timing("phase_admitted", Json{{"phase", *phase}});

  const std::uint64_t totalBytes = appendReferenceTotalBytes(reference);
  // Built first because the admission is moved into the run on the next statement.
  const AppendPhaseStatus awaiting = awaitingStatus(binding, *phase, admission, *audit);
  auto run = std::make_shared<PhaseRun>(state_, std::move(admission), core, dispatcher, binding, *phase, totalBytes,
                                        onRetired ? std::move(onRetired) : state_->retired);
  AppendPhaseStatus previous;
  std::optional<AppendVisualProgressSample> previousVisual;
  {
    const std::lock_guard lock(state_->mutex);
    // Kept only for a failed thread start, which puts them back. The sequence number is not put
    // back, so a number once shown is not used again.
    previous = state_->last;
    previousVisual = state_->visual;
    // Set before the thread exists; otherwise a phase that ended at once could be marked active
    // again after its end.
    state_->active = true;
    state_->last = awaiting;
    state_->visual.reset();
    state_->visualStarted = uptimeSeconds();
    const auto identity = AppendVisualProgressSample::identity(*phase);
    // Other phases show no sample at all: the earlier one was reset above and none replaces it.
    const bool countsOwnBytes = *phase == append_phase::kWriter || *phase == append_phase::kVerifier;
    if (countsOwnBytes && identity && totalBytes != 0 && state_->visualSequence < kLastSequence) {
      ++state_->visualSequence;
      state_->visual = AppendVisualProgressSample{.schema = std::string(AppendVisualProgressSample::kSchema),
                                                  .binding = AppendVisualProgressBinding::of(binding),
                                                  .phase = *phase,
                                                  .phaseID = identity->first,
                                                  .stage = identity->second,
                                                  .sequence = state_->visualSequence,
                                                  .completedBytes = 0,
                                                  .totalBytes = totalBytes,
                                                  .elapsedSeconds = 0,
                                                  .phaseComplete = false};
    }
  }
  state_->watch->changed();
  try {
    // The lambda's copy of the pointer keeps the run alive after start() returns.
    std::thread([run] { run->run(); }).detach();
  } catch (...) {
    // No thread to run the phase: undo the admission whole.
    if (run->admission().listener >= 0) ::close(run->admission().listener);
    run->admission().listener = -1;
    ignoringErrors([&] { state_->admission.cleanup(run->admission()); });
    {
      const std::lock_guard lock(state_->mutex);
      state_->active = false;
      state_->last = std::move(previous);
      state_->visual = std::move(previousVisual);
    }
    state_->watch->changed();
    throw;
  }
}

AppendPhaseStatus AppendRootTransport::status() const {
  const std::lock_guard lock(state_->mutex);
  return state_->last;
}

std::uint64_t AppendRootTransport::revision() const { return state_->watch->revision(); }

const std::shared_ptr<AppendStatusWatch>& AppendRootTransport::statusWatch() const { return state_->watch; }

std::optional<AppendVisualProgressSample> AppendRootTransport::visualProgress() const {
  const std::lock_guard lock(state_->mutex);
  return state_->visual;
}

// False means no phase is active. True means the request file was written, not that the consumer
// has stopped. A status that does not match the binding in every field, or that is no longer the
// waiting one, throws bindingDrift and writes nothing.
bool AppendRootTransport::cancelActiveConsumer(const AppendDispatchBinding& binding) {
  AppendPhaseStatus status;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->active) return false;
    // Copied so that the checks and the file write happen without the lock.
    status = state_->last;
  }
  const auto entry = [&status](const char* key) {
    const auto found = status.find(key);
    return found == status.end() ? std::string() : found->second;
  };
  const std::string control = entry("control");
  if (entry("state") != "AWAITING_SIGNED_CONSUMER" || entry("operationId") != binding.operationId ||
      entry("attemptId") != binding.attemptId || entry("targetIdentity") != binding.targetIdentity ||
      entry("generation") != binding.generation || !insideStagingRoot(control)) {
    throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
  }
  const std::string request = GuestCancelRequest::appendText(binding.operationId);
  appendPersist(asBytes(request), std::filesystem::path(control) / kCancelFileName, 0644);
  return true;
}

// The answer holds only for the moment it is given, so completeRecovery() tests the same two marks
// again under its own lock.
bool AppendRootTransport::recoveryReady() const {
  const std::lock_guard lock(state_->mutex);
  return !state_->active && !state_->admitting;
}

void AppendRootTransport::completeRecovery() {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->active || state_->admitting) refuseOutOfOrder();
    state_->last.clear();
    state_->visual.reset();
    // The next phase that shows progress starts again at sequence 1.
    state_->visualSequence = 0;
    state_->visualStarted = 0;
  }
  state_->watch->changed();
}

}  // namespace morve

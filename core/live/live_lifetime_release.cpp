// The second half of a live write: the writer's end, the verifier's
// hand-off and end, the after-run source check, the release of every native
// hold, the host-return window, the live gates, and the phase observer
// started again once the writer is released.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/live_carrier_registry.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/live/live_driver.h"
#include "core/live/live_lifetime.h"
#include "core/scope/handoff_log.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// Counted from sourceAfterStartedAt_, stamped when the verifier or the cancelled writer was
// released. The comparison is strict: a report still missing after 7199 seconds is awaited, at
// 7200 it is refused.
constexpr std::chrono::seconds kDelegatedSourceAfterLimit{7200};
// Counted from the sample that completed the host-return window, not from the release of the
// claim, so the window's own length does not use up this limit.
constexpr std::chrono::seconds kDelegatedHostReturnSourceLimit{120};

// Two time bases: the steady seconds, which a change of the system time cannot move, feed the
// host-return window; the system time stamps and measures the waits for delegated source reports.
class SystemClock final : public V2LiveClock {
 public:
  double monotonicSeconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

// Builds the detail of a journal row. Nothing is escaped, and the separator is added only once the
// text is non-empty: {"a", "", "b"} gives "a::b", but {"", "a"} gives just "a".
std::string joined(std::initializer_list<std::string> fields) {
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) text += ':';
    text += field;
  }
  return text;
}

}  // namespace

// One stateless instance, made at the first call and shared by its callers; C++ makes the
// initialisation of a local static thread-safe.
std::shared_ptr<const V2LiveClock> V2LiveClock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Defined here and not in the header, so only this file can instantiate it implicitly. A step that
// returns, even with false for "still waiting", leaves the stage alone; only an exception changes
// it, and the bare rethrow keeps the error's own type.
template <typename Step>
auto V2BrokerLiveLifetime::orRecovery(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    stage_ = Stage::recoveryRequired;
    throw;
  }
}

// Turns a missing evidence service into an error in place of a null dereference. Inside orRecovery
// that error also ends the write in recoveryRequired; issueLiveGateSet calls it outside and keeps
// its stage.
V2LiveSourceEvidence& V2BrokerLiveLifetime::evidence() const {
  if (!services_.evidence) throw V2BrokerError(Code::productionUnavailable);
  return *services_.evidence;
}

void V2BrokerLiveLifetime::acceptProof(const std::shared_ptr<const V2SealedCarrierProof>& proof,
                                       std::string_view role) {
  // A null proof is refused first, before it is dereferenced. The proof must match the anchor's
  // present digest and sequence, so callers accept it before they journal the row that cites it:
  // one sealed at sequence 9 no longer fits an anchor standing at 10.
  const bool accepted = proof && proof->role() == role &&
                        proof->context().binding == operationCarrierBinding() &&
                        proof->context().journalDigest == anchor_->ledgerDigest() &&
                        proof->context().journalSequence == anchor_->sequence();
  if (!accepted) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::bindingDrift);
  }
}

void V2BrokerLiveLifetime::closeRetainedAfterWriter() {
  alpha_fd_binding binding = fdBinding_;
  v2_carrier_binding carrierBinding = carrierBinding_;
  v2_phaseb_da_binding daBinding = daBinding_;
  // An OK status alone is not enough: the handle must be gone, the closing proof must exist and
  // the claim must still hold. The claim is asked last, after the close, because it has to outlive
  // the descriptor. The native calls get copies of the bindings, so the lifetime's own cannot be
  // altered through those pointers.
  const bool closed =
      alpha_live_fd_close_after_remote_exit(&fd_, &binding, remoteCarrier_, &carrierBinding,
                                            &fdCloseProof_) == ALPHA_LIVE_FD_OK &&
      fd_ == nullptr && fdCloseProof_ != nullptr &&
      v2_phaseb_da_claim_continuity(da_, &daBinding) == V2_PHASEB_DA_OK;
  if (!closed) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  }
}

bool V2BrokerLiveLifetime::sealCancelledWriterIfAcknowledged(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("sealCancelledWriterIfAcknowledged");
  if (stage_ != Stage::carrierExited || fd_ == nullptr || fdCloseProof_ != nullptr ||
      da_ == nullptr || remoteCarrier_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  std::shared_ptr<const V2SealedCarrierProof> proof;
  try {
    // A refusal by the registry is an answer here, not a failure: the stage is still carrierExited
    // and the descriptor still open, so the caller can go on with sealWriterForRetainedVerifier.
    // Past this call every failure throws.
    proof = registry.sealCancelledWriterAfterObservedExit(operationCarrierBinding());
  } catch (const std::exception&) {
    return false;
  }
  acceptProof(proof, V2SealedCarrierProof::roleCancelledWrite);
  closeRetainedAfterWriter();
  // Written only after the close succeeded, since the row states that the writable original is
  // closed. Should the commit fail, the flag and stage below are not set and record() leaves
  // recoveryRequired.
  record(V2BrokerNativeEffect::writerReleased,
         joined({"cancelled-clean", proof->producerDigest(), proof->transcriptDigest(),
                 proof->nonce().lowercase(), std::to_string(proof->pid()),
                 "writable-original-closed", "da-retained"}));
  // Steers the rest of the run: observeSourceAfter follows directly, the host window is opened
  // without a verifier, and sampleHostReturn asks for the cancelled writer's proof.
  cancelledWriter_ = true;
  stage_ = Stage::cancelledWriterReleased;
  sourceAfterStartedAt_ = services_.clock->now();
  return true;
}

void V2BrokerLiveLifetime::sealWriterForRetainedVerifier(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("sealWriterForRetainedVerifier");
  if (stage_ != Stage::carrierExited || fd_ == nullptr || fdCloseProof_ != nullptr ||
      da_ == nullptr || remoteCarrier_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  h8Note("H7_HANDOFF_PREPARE_BEGIN");
  anchor_->requireCurrent();
  const auto proof = registry.sealWriterAfterObservedExit(operationCarrierBinding());
  acceptProof(proof, V2SealedCarrierProof::roleWrite);

  alpha_fd_binding binding = fdBinding_;
  v2_carrier_binding carrierBinding = carrierBinding_;
  v2_phaseb_da_binding daBinding = daBinding_;
  // The handle is passed by value, unlike in closeRetainedAfterWriter: the writer's role ends
  // while the descriptor stays open and no closing proof arises. The checks on fd_ and
  // fdCloseProof_ hold the code to that, and the claim must have lasted too.
  const bool retired =
      alpha_live_fd_retire_writer(fd_, &binding, remoteCarrier_, &carrierBinding) ==
          ALPHA_LIVE_FD_OK &&
      fd_ != nullptr && fdCloseProof_ == nullptr &&
      v2_phaseb_da_claim_continuity(da_, &daBinding) == V2_PHASEB_DA_OK;
  if (!retired) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  }
  record(V2BrokerNativeEffect::writerAuthorityRetained,
         joined({proof->producerDigest(), proof->transcriptDigest(), proof->nonce().lowercase(),
                 std::to_string(proof->pid()), std::to_string(proof->uid()),
                 std::to_string(proof->auditSession()),
                 "writer-consumers-exited:provider-rw-retained", "da-retained"}));
  stage_ = Stage::writerReleased;
  // Comes last on purpose: a failed commit above throws before this line, so no verifier is let in
  // for a writer whose release was not journaled.
  registry.enableVerifierAfterDurableWriterRelease(anchor_->binding().operationUUID);
}

void V2BrokerLiveLifetime::cancelCompletedWriterBeforeVerifier(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("cancelCompletedWriterBeforeVerifier");
  // The verifier fields must be empty: once prepareRetainedForRegisteredVerifier has bound a
  // verifier, a cancel has to go through that verifier's stop and exit, because the retained
  // descriptor is then no longer the writer's alone.
  if (stage_ != Stage::writerReleased || fd_ == nullptr || fdCloseProof_ != nullptr ||
      verifierBorrowedRWFD_ >= 0 || verifierCarrier_ != nullptr || remoteCarrier_ == nullptr ||
      da_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  const auto proof = registry.cancelCompletedWriterBeforeVerifier(operationCarrierBinding());
  // Without a proof nothing has been closed or journaled by this method, and the stage stays
  // writerReleased.
  if (!proof) throw V2BrokerError(Code::outOfOrder);
  closeRetainedAfterWriter();
  record(V2BrokerNativeEffect::writerReleased,
         "cancelled-after-writer-complete:no-verifier:" + proof->producerDigest());
  // Both flags are set: the first sends the later steps down the road without a verifier, the
  // second keeps the fact that the writer had finished before the cancel. For this case
  // sampleHostReturn also accepts the role roleCancelledWriteAfterComplete.
  cancelledWriter_ = true;
  cancelledCompletedWriter_ = true;
  stage_ = Stage::cancelledWriterReleased;
  sourceAfterStartedAt_ = services_.clock->now();
}

// Touches no state of the lifetime. The stage stays verifierActive until
// observeVerifierExitAndRelease sees the exit and finds out from the sealed transcript whether the
// stop took effect.
void V2BrokerLiveLifetime::requestReadOnlyVerifierStop(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("requestReadOnlyVerifierStop");
  registry.requestVerifierReadOnlyStop(operationCarrierBinding());
}

void V2BrokerLiveLifetime::prepareRetainedForRegisteredVerifier(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("prepareRetainedForRegisteredVerifier");
  if (stage_ != Stage::writerReleased || fd_ == nullptr || fdCloseProof_ != nullptr ||
      verifierBorrowedRWFD_ >= 0 || da_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  h8Note("H7_HANDOFF_PREPARE_BEGIN");
  anchor_->requireCurrent();
  const std::int32_t pid = registry.registeredPeerPID(operationCarrierBinding(), "verify");
  v2_carrier_binding carrierBinding = carrierBinding_;
  // The null test runs first, so a record already held is never overwritten by a new one. The exit
  // watch must exist before the descriptor is made, because the duplication below is bound to this
  // record.
  if (verifierCarrier_ != nullptr ||
      v2_remote_carrier_create(pid, &carrierBinding, &verifierCarrier_) !=
          V2_REMOTE_CARRIER_CREATED) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (!reobserver_) throw V2BrokerError(Code::productionUnavailable);
  // First of two observations around the making of the descriptor. This one must show the same raw
  // device number as the snapshot taken at creation; the second must agree with this one, so a
  // disk swapped in between is noticed before anything is lent.
  const v2_phaseb_target_observation first =
      reobserver_->observeForFreshVerifier(da_, daBinding_);
  if (first.raw_rdev != snapshot_.raw_rdev) throw V2BrokerError(Code::bindingDrift);

  alpha_fd_binding binding = fdBinding_;
  // Evaluated from left to right: the retained descriptor is revalidated before a duplicate is
  // taken from it, and a negative result is refused even when the call reports OK.
  if (alpha_live_fd_revalidate(fd_, &binding) != ALPHA_LIVE_FD_OK ||
      alpha_live_fd_dup_for_verifier(fd_, &binding, verifierCarrier_, &carrierBinding,
                                     &verifierBorrowedRWFD_) != ALPHA_LIVE_FD_OK ||
      verifierBorrowedRWFD_ < 0) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  // The verifier only reads: a descriptor that would let it write is never
  // lent, whatever produced it.
  const int statusFlags = ::fcntl(verifierBorrowedRWFD_, F_GETFL);
  // O_ACCMODE masks out all but the access mode, so O_RDWR is refused while a flag such as
  // O_NONBLOCK makes no difference. A failed fcntl gives -1 and counts as not read-only. Despite
  // the RW in its name, the field has to hold a read-only descriptor.
  const bool readOnly = statusFlags >= 0 && (statusFlags & O_ACCMODE) == O_RDONLY;

  try {
    // Thrown inside the try block so that a refused descriptor is closed by the same handler as a
    // failed observation or commit.
    if (!readOnly) throw V2BrokerError(Code::bindingDrift);
    const v2_phaseb_target_observation second =
        reobserver_->observeForFreshVerifier(da_, daBinding_);
    if (second.raw_rdev != first.raw_rdev || second.media_registry_id != first.media_registry_id) {
      throw V2BrokerError(Code::bindingDrift);
    }
    record(V2BrokerNativeEffect::freshTargetObserved,
           "retained-authority:" + std::to_string(second.media_registry_id));
    record(V2BrokerNativeEffect::verifierROAcquired,
           "HYBRID_VERIFY_HOST_RW_GUEST_RO:" + std::to_string(second.raw_rdev));
  } catch (...) {
    ::close(verifierBorrowedRWFD_);
    // Marks the number as given up: the system may reuse it at once, and a later close through
    // this field would hit a stranger's descriptor. The verifier's record is kept for the cleanup,
    // which releases it after the exit.
    verifierBorrowedRWFD_ = -1;
    stage_ = Stage::recoveryRequired;
    throw;
  }
  stage_ = Stage::verifierROAcquired;
}

void V2BrokerLiveLifetime::handoffRetainedRWToVerifier(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("handoffRetainedRWToVerifier");
  if (stage_ != Stage::verifierROAcquired || verifierBorrowedRWFD_ < 0 ||
      verifierCarrier_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  h8Note("H7_HANDOFF_PREPARE_BEGIN");
  anchor_->requireCurrent();
  // A failed hand-over is not tried again, as it may be unknown how far it came; the write goes to
  // recoveryRequired. On success this side keeps its own descriptor open, and
  // observeVerifierExitAndRelease requires it and closes it after the exit.
  orRecovery([&] {
    registry.handoffRetainedFD(verifierBorrowedRWFD_, snapshot_.raw_rdev, snapshot_.exact_bytes,
                               snapshot_.logical_sector_bytes, "verify");
  });
  record(V2BrokerNativeEffect::verifierStarted, "fresh-signed-peer:one-shot-captured-rw:guest-ro");
  stage_ = Stage::verifierActive;
}

// A cancel can meet a verifier that has already read everything back: its
// transcript is then a whole verification, not a stop, and it is sealed as
// such; the cancel still ends the run, after a verified write.
std::shared_ptr<const V2SealedCarrierProof> V2BrokerLiveLifetime::sealExitedVerifier(
    V2LiveCarrierRegistry& registry, bool cancelled) {
  if (cancelled) {
    // Just these two error types fall through to the whole verification; another error leaves the
    // method at once. If the transcript is no whole verification either, the second seal's error
    // reaches the caller.
    try {
      return registry.sealCancelledVerifierAfterObservedExit(operationCarrierBinding());
    } catch (const V2BrokerError&) {
      // Not a stop: sealed below as a whole verification, or refused there.
    } catch (const V2GuestTranscriptError&) {
      // Not a stop: sealed below as a whole verification, or refused there.
    }
  }
  return registry.sealVerifierAfterObservedExit(operationCarrierBinding());
}

bool V2BrokerLiveLifetime::observeVerifierExitAndRelease(V2LiveCarrierRegistry& registry,
                                                         bool cancelled) {
  requireOnStateQueue("observeVerifierExitAndRelease");
  if (stage_ != Stage::verifierActive || verifierCarrier_ == nullptr ||
      verifierBorrowedRWFD_ < 0) {
    throw V2BrokerError(Code::outOfOrder);
  }
  v2_carrier_binding carrierBinding = carrierBinding_;
  const std::int32_t polled = v2_remote_carrier_poll(verifierCarrier_, &carrierBinding);
  if (polled == V2_REMOTE_CARRIER_RUNNING) return false;
  // Neither running nor exited means the watch can no longer tell. Taking that for an exit could
  // close descriptors under a live verifier, so the write goes to recovery.
  if (polled != V2_REMOTE_CARRIER_EXITED) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  }
  // Set before sealing, so that the exit is handled once: a further call fails the stage test
  // above.
  stage_ = Stage::verifierExited;
  const auto proof = sealExitedVerifier(registry, cancelled);
  // From here the flag says what was sealed, not what was asked for. A cancel that met a complete
  // read-back yields roleVerify, so cancelledVerifier_ stays false and the run later uses the
  // ordinary success proofs.
  cancelled = proof->role() == V2SealedCarrierProof::roleCancelledVerify;
  acceptProof(proof, cancelled ? V2SealedCarrierProof::roleCancelledVerify : V2SealedCarrierProof::roleVerify);

  alpha_fd_binding binding = fdBinding_;
  const auto refuse = [&] {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  };
  // The order matters. The verifier's role is retired while its record is still held, then the
  // lent descriptor is closed, then the retained one, and the verifier's record goes last because
  // the first call needs it. refuse() throws, so no step runs after a failed one.
  if (alpha_live_fd_retire_verifier(fd_, &binding, verifierCarrier_, &carrierBinding) !=
      ALPHA_LIVE_FD_OK) {
    refuse();
  }
  if (::close(verifierBorrowedRWFD_) != 0) refuse();
  verifierBorrowedRWFD_ = -1;
  // Closed against the writer's record, not the verifier's: remoteCarrier_ has been kept since the
  // writer exited and is needed once more, with this proof, when the claim is released.
  if (alpha_live_fd_close_after_remote_exit(&fd_, &binding, remoteCarrier_, &carrierBinding,
                                            &fdCloseProof_) != ALPHA_LIVE_FD_OK ||
      fd_ != nullptr || fdCloseProof_ == nullptr) {
    refuse();
  }
  if (v2_remote_carrier_release(&verifierCarrier_, &carrierBinding) != V2_REMOTE_CARRIER_RELEASED) {
    refuse();
  }
  record(V2BrokerNativeEffect::verifierReleased,
         joined({proof->producerDigest(), proof->transcriptDigest(), proof->frameDigest(),
                 proof->detailedEvidenceDigest(), proof->nonce().lowercase(),
                 std::to_string(proof->pid()), std::to_string(proof->uid()),
                 std::to_string(proof->auditSession()),
                 "verifier-consumer-closed:provider-master-closed"}));
  cancelledVerifier_ = cancelled;
  stage_ = Stage::verifierReleased;
  sourceAfterStartedAt_ = services_.clock->now();
  return true;
}

bool V2BrokerLiveLifetime::observeSourceAfter() {
  requireOnStateQueue("observeSourceAfter");
  // Two roads meet here: a verifier that was released, or a writer cancelled without one. Both
  // have stamped sourceAfterStartedAt_. The test stands outside orRecovery, so a call at the wrong
  // stage does not spoil the write.
  if ((stage_ != Stage::verifierReleased && stage_ != Stage::cancelledWriterReleased) ||
      verifierCarrier_ != nullptr || verifierBorrowedRWFD_ >= 0) {
    throw V2BrokerError(Code::outOfOrder);
  }
  return orRecovery([&] {
    const V2CarrierOperationBinding binding = operationCarrierBinding();
    const V2BrokerProducerContext context = evidence().producerContext(binding);
    if (!context.qualifiedManifest) throw V2BrokerError(Code::bindingDrift);
    std::optional<V2BrokerSourceAfterObservation> observation;
    if (context.qualifiedManifest->delegatedSourceProducer()) {
      observation = evidence().consumeDelegatedSourceAfter(
          binding.operationUUID, binding.brokerSessionUUID, context.journalSequence);
      if (!observation) {
        // Without a start time the limit could not be measured and the wait might never end, so it
        // is refused.
        if (!sourceAfterStartedAt_) throw V2BrokerError(Code::productionUnavailable);
        if (services_.clock->now() - *sourceAfterStartedAt_ < kDelegatedSourceAfterLimit) {
          // Leaves only the lambda; orRecovery passes the false on and the stage stays, so the
          // caller can ask again later.
          return false;
        }
        throw V2BrokerError(Code::productionUnavailable);
      }
    } else {
      // The broker's own inspection answers at once, so this branch has no waiting and no limit.
      observation = V2BrokerSourceAfterMonitor::observe(
          context.brokerBinding, context.source, context.qualifiedManifest->sourceAnchor(),
          context.qualifiedManifest->inspection(), context.journalSequence);
    }
    // Journaled before the proof is stored and the stage moves, so sourceAfterStable always has
    // its row. The digest is also read before the move below empties the observation.
    record(V2BrokerNativeEffect::sourceAfterStable, observation->observationDigest);
    sourceAfterProof_ = std::move(observation);
    stage_ = Stage::sourceAfterStable;
    return true;
  });
}

void V2BrokerLiveLifetime::releaseSuccessfulNativeResources() {
  requireOnStateQueue("releaseSuccessfulNativeResources");
  if (stage_ != Stage::sourceAfterStable || fd_ != nullptr || verifierBorrowedRWFD_ >= 0 ||
      verifierCarrier_ != nullptr || remoteCarrier_ == nullptr || fdCloseProof_ == nullptr ||
      da_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  v2_carrier_binding carrierBinding = carrierBinding_;
  alpha_fd_binding binding = fdBinding_;
  // The writer's exit is confirmed before the claim is touched. The release takes the addresses of
  // the claim, the writer's record and the closing proof, and counts as done only when all three
  // have become null; a partial release ends in recovery.
  const bool released =
      v2_remote_carrier_exit_observed(remoteCarrier_, &carrierBinding) &&
      v2_phaseb_da_release_after_remote_proofs(&da_, &remoteCarrier_, &carrierBinding,
                                               &fdCloseProof_, &binding) == V2_PHASEB_DA_OK &&
      da_ == nullptr && remoteCarrier_ == nullptr && fdCloseProof_ == nullptr;
  if (!released) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  }
  // Kept because issueLiveGateSet later ties the gates to this very row.
  daReleaseJournalDigest_ =
      record(V2BrokerNativeEffect::daReleased,
             cancelledWriter_ ? "cancelled-writer-exited:writable-fd-closed"
                              : "exact-carriers-exited:writer-and-verifier-fds-closed");
  const V2BrokerBinding& bound = anchor_->binding();
  // The last argument is false only for a cancelled writer, whose road has no verifier to prove; a
  // cancelled verifier still counts as one. The window is bound to the operation, target digest
  // and generation that each sample repeats.
  hostWindow_.emplace(bound.operationUUID, bound.targetTokenDigest, bound.targetGeneration,
                      !cancelledWriter_);
  stage_ = Stage::daReleased;
}

// False as well before the release, when no window exists yet.
bool V2BrokerLiveLifetime::hostReturnWindowComplete() const {
  requireOnStateQueue("hostReturnWindowComplete");
  return hostWindow_ && hostWindow_->dataOnlyWindowComplete();
}

bool V2BrokerLiveLifetime::hostReturnSampleDue() const {
  requireOnStateQueue("hostReturnSampleDue");
  // The window is asked with the same monotonic time base that sampleHostReturn feeds it; system
  // time would not be comparable.
  return stage_ == Stage::daReleased && hostWindow_ &&
         hostWindow_->completesAt(services_.clock->monotonicSeconds());
}

bool V2BrokerLiveLifetime::sampleHostReturn(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("sampleHostReturn");
  const Uuid& operation = anchor_->binding().operationUUID;
  if (stage_ != Stage::daReleased || !hostWindow_ || !nativeResourcesReleased() ||
      !sourceAfterProof_ || sourceAfterProof_->operation != operation) {
    throw V2BrokerError(Code::outOfOrder);
  }
  return orRecovery([&] {
    using Proof = V2LiveCarrierRegistry::Proof;
    Proof writer;
    Proof verifier;
    // The road taken decides which sealed proofs the registry is asked for. A cancelled writer
    // leaves the verifier's proof null; on the other roads a null one makes verifierSealed false,
    // which the final test below refuses.
    if (cancelledWriter_) {
      writer = registry.cancelledHostReturnProducerProof(operation);
    } else if (cancelledVerifier_) {
      std::tie(writer, verifier) = registry.cancelledVerifierHostReturnProof(operation);
    } else {
      std::tie(writer, verifier) = registry.successHostReturnProducerProof(operation);
    }
    if (!writer) throw V2BrokerError(Code::bindingDrift);

    if (!reobserver_) throw V2BrokerError(Code::productionUnavailable);
    // Observed afresh at every call, also after the window completed. A target that came back with
    // another generation digest than the authorized one ends the write in recovery at once, not
    // just a sample.
    const std::string topology =
        V2TargetIdentityV2::fromNative(reobserver_->observeAfterRelease()).generationDigest();
    if (topology != anchor_->binding().targetGeneration) throw V2BrokerError(Code::bindingDrift);

    const bool carriersGone = registry.canTeardown(operation);
    // With a verifier, exactCarriersExited asks that the two proofs come from different processes:
    // pids 410 and 411 pass, 410 twice does not. Without one it falls back to the registry's
    // teardown answer, which also fills taskOwnedProcessesGone.
    V2HostReturnSample sample{
        .operation = operation,
        .targetDigest = anchor_->binding().targetTokenDigest,
        .generation = anchor_->binding().targetGeneration,
        .topologyDigest = topology,
        .writerSealed = cancelledWriter_
                            ? (writer->role() == V2SealedCarrierProof::roleCancelledWrite ||
                               writer->role() == V2SealedCarrierProof::roleCancelledWriteAfterComplete)
                            : writer->role() == V2SealedCarrierProof::roleWrite,
        .verifierSealed = verifier && verifier->role() ==
                                          (cancelledVerifier_ ? V2SealedCarrierProof::roleCancelledVerify
                                                              : V2SealedCarrierProof::roleVerify),
        .exactCarriersExited = verifier ? verifier->pid() != writer->pid()
                                        : registry.canTeardown(operation),
        .targetFDsClosed = fd_ == nullptr && verifierBorrowedRWFD_ < 0,
        .daReleased = da_ == nullptr,
        .taskOwnedProcessesGone = carriersGone,
        .authorityQuiescent = nativeResourcesReleased(),
        .sourceStable = sourceAfterProof_->operation == operation};

    // Once complete, the window is fed no more samples; later calls come here only to wait for the
    // delegated source report. Completion fixes the topology and starts the 120-second limit, once
    // per write.
    if (!hostWindow_->dataOnlyWindowComplete()) {
      hostWindow_->observe(sample, services_.clock->monotonicSeconds());
      if (!hostWindow_->dataOnlyWindowComplete()) return false;
      completedHostTopologyDigest_ = topology;
      hostReturnSourceStartedAt_ = services_.clock->now();
    }
    // Checked again at each call after completion, because minutes may pass before the source
    // report comes. A topology or release fact that changed meanwhile is bindingDrift, even though
    // the window itself was complete.
    const bool released =
        completedHostTopologyDigest_ == topology && sample.writerSealed &&
        (cancelledWriter_ || sample.verifierSealed) && sample.exactCarriersExited &&
        sample.targetFDsClosed && sample.daReleased && sample.taskOwnedProcessesGone &&
        sample.authorityQuiescent && sample.sourceStable;
    if (!released) throw V2BrokerError(Code::bindingDrift);

    const V2CarrierOperationBinding binding = operationCarrierBinding();
    const V2BrokerProducerContext context = evidence().producerContext(binding);
    if (!context.qualifiedManifest) throw V2BrokerError(Code::bindingDrift);
    std::optional<V2BrokerSourceAfterObservation> observation;
    if (context.qualifiedManifest->delegatedSourceProducer()) {
      observation = evidence().consumeDelegatedHostReturnSource(
          binding.operationUUID, binding.brokerSessionUUID, context.journalSequence);
      if (!observation) {
        // Waits only while a start time exists and the limit has not been reached: 119 seconds
        // give false, 120 an error and recoveryRequired.
        if (hostReturnSourceStartedAt_ &&
            services_.clock->now() - *hostReturnSourceStartedAt_ < kDelegatedHostReturnSourceLimit) {
          return false;
        }
        throw V2BrokerError(Code::productionUnavailable);
      }
    } else {
      observation = V2BrokerSourceAfterMonitor::observeHostReturn(
          context.brokerBinding, context.source, context.qualifiedManifest->sourceAnchor(),
          context.qualifiedManifest->inspection(), context.journalSequence, false);
    }
    record(V2BrokerNativeEffect::hostReturnObserved,
           joined({topology, observation->observationDigest, writer->producerDigest(),
                   verifier ? verifier->producerDigest() : std::string("cancelled-no-verifier"),
                   "30-60"}));
    // Stored after the commit and used only by issueLiveGateSet; the stage moves last, so
    // hostReturned implies that both digests are there.
    hostTopologyDigest_ = topology;
    hostSourceDigest_ = observation->observationDigest;
    stage_ = Stage::hostReturned;
    return true;
  });
}

std::shared_ptr<V2BrokerLiveGateSet> V2BrokerLiveLifetime::issueLiveGateSet(
    V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("issueLiveGateSet");
  // Each optional is filled by an earlier step: the source proof by observeSourceAfter, the
  // release digest by releaseSuccessfulNativeResources, the two host digests by sampleHostReturn.
  // Testing them here makes the dereferences below valid.
  if (cancelledVerifier_ || stage_ != Stage::hostReturned || !nativeResourcesReleased() ||
      !hostReturnWindowComplete() || !sourceAfterProof_ || !hostTopologyDigest_ ||
      !hostSourceDigest_ || !daReleaseJournalDigest_) {
    throw V2BrokerError(Code::outOfOrder);
  }
  h8Note("H7_HANDOFF_PREPARE_BEGIN");
  anchor_->requireCurrent();
  const V2BrokerProducerContext context = evidence().producerContext(operationCarrierBinding());
  // The proofs are fetched from the registry again, not kept by the lifetime. Both are needed, and
  // a missing one is an error that leaves the stage at hostReturned.
  const auto [writer, verifier] =
      registry.successHostReturnProducerProof(anchor_->binding().operationUUID);
  if (!writer || !verifier) throw V2BrokerError(Code::bindingDrift);
  return V2BrokerLiveGateSet::issue(context, *writer, *verifier, *sourceAfterProof_,
                                    *hostTopologyDigest_, *hostSourceDigest_,
                                    *daReleaseJournalDigest_);
}

void V2BrokerLiveLifetime::restartPhaseObserver() {
  requireOnStateQueue("restartPhaseObserver");
  // The cast gives null for a missing registry or one of another type, and then nothing is
  // started. shared_from_this() needs the lifetime to be held by a shared_ptr, as create() returns
  // it.
  const auto registry = std::dynamic_pointer_cast<V2LiveCarrierRegistry>(core_->carrierRegistry());
  if (registry) V2LiveDriver::startPhaseObserver(core_, shared_from_this(), registry);
}

}  // namespace morve

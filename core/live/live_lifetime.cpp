#include "core/live/live_lifetime.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "core/bridge/native_callback.h"
#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/native_effect_proof.h"
#include "core/broker/live_carrier_registry.h"
#include "core/scope/handoff_log.h"
#include "platform/crypto.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

constexpr std::chrono::seconds kCleanupInterval{1};
// Seconds between two notes of a cleanup that keeps failing.
constexpr double kCleanupNoteInterval = 60.0;

std::string resultDigest(const V2BrokerEffectAnchor& anchor, V2BrokerNativeEffect effect,
                         std::string_view detail) {
  const std::string operation = anchor.binding().operationUUID.lowercase();
  const std::string session = anchor.sessionID().lowercase();
  std::string joined(V2BrokerLiveLifetime::resultDigestDomain);
  for (const std::string_view part :
       {text(effect), std::string_view(operation), std::string_view(session),
        std::string_view(anchor.binding().targetTokenDigest), detail}) {
    joined.push_back('\0');
    joined.append(part);
  }
  return sha256Hex(joined);
}

// The borrowed duplicate of a hand-off is closed on every way out of it.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor() = default;
  ~BorrowedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  std::int32_t* place() { return &fd_; }
  std::int32_t get() const { return fd_; }

 private:
  std::int32_t fd_ = -1;
};

}  // namespace

void V2BrokerLiveLifetime::put(std::string_view text, char* field, std::size_t size) {
  if (text.empty() || text.size() >= size) throw V2BrokerError(Code::invalidRequest);
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size());
}

std::shared_ptr<V2BrokerLiveLifetime> V2BrokerLiveLifetime::create(
    std::shared_ptr<V2BrokerCore> core, std::shared_ptr<V2BrokerEffectAnchor> anchor,
    std::string wholeDiskLocator, const AuthorizationExternalForm& externalForm, V2LivePlaces places,
    V2LiveServices services) {
  if (!core || !anchor) throw V2BrokerError(Code::invalidRequest);
  core->stateQueue()->requireCurrent("V2BrokerLiveLifetime.create");
  anchor->requireCurrent();

  auto reobserver = std::make_unique<V2BrokerNativeTargetReobserver>(
      anchor, std::move(wholeDiskLocator), places.roots ? &*places.roots : nullptr);
  reobserver->importAlreadyGranted(externalForm);
  const v2_phaseb_target_observation snapshot = reobserver->observeAfterAuthorization();

  V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(snapshot);
  const V2BrokerBinding& binding = anchor->binding();
  identity.requireBinding(binding.operationUUID, binding.targetTokenDigest,
                          binding.targetGeneration);
  if (snapshot.raw_rdev > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw V2BrokerError(Code::bindingDrift);
  }

  auto lifetime = std::make_shared<V2BrokerLiveLifetime>(
      PrivateTag{}, std::move(core), std::move(anchor), std::move(reobserver), externalForm,
      snapshot, std::move(identity), places, std::move(services));
  lifetime->record(V2BrokerNativeEffect::authorizationImported, "granted-rights-imported");
  lifetime->record(V2BrokerNativeEffect::targetRevalidated,
                   lifetime->identity_.generationDigest());
  return lifetime;
}

V2BrokerLiveLifetime::V2BrokerLiveLifetime(
    PrivateTag, std::shared_ptr<V2BrokerCore> core, std::shared_ptr<V2BrokerEffectAnchor> anchor,
    std::unique_ptr<V2BrokerNativeTargetReobserver> reobserver,
    const AuthorizationExternalForm& externalForm, const v2_phaseb_target_observation& snapshot,
    V2TargetIdentityV2 identity, V2LivePlaces places, V2LiveServices services)
    : anchor_(std::move(anchor)),
      core_(std::move(core)),
      reobserver_(std::move(reobserver)),
      externalForm_(externalForm),
      snapshot_(snapshot),
      identity_(std::move(identity)),
      places_(places),
      services_{std::move(services.evidence),
                services.clock ? std::move(services.clock) : V2LiveClock::system(),
                std::move(services.appendOwnerLost)} {
  const V2BrokerBinding& binding = anchor_->binding();
  const std::string operation = binding.operationUUID.lowercase();
  put(operation, daBinding_.operation_uuid);
  put(operation, fdBinding_.operation_uuid);
  put(operation, carrierBinding_.operation_uuid);
  put(binding.targetTokenDigest, daBinding_.target_digest);
  put(binding.targetTokenDigest, fdBinding_.target_digest);
  put(binding.targetTokenDigest, carrierBinding_.target_digest);
  put(binding.targetGeneration, daBinding_.generation_digest);
  put(binding.targetGeneration, fdBinding_.generation_digest);
  put(binding.targetGeneration, carrierBinding_.generation_digest);
  put(identity_.wholeDisk(), daBinding_.whole_disk);
  daBinding_.expected_media_registry_id = snapshot_.media_registry_id;
  daBinding_.exact_bytes = snapshot_.exact_bytes;
  daBinding_.logical_sector_bytes = snapshot_.logical_sector_bytes;
  fdBinding_.expected_rdev = static_cast<std::int32_t>(snapshot_.raw_rdev);
  fdBinding_.exact_bytes = snapshot_.exact_bytes;
  fdBinding_.logical_sector_bytes = snapshot_.logical_sector_bytes;
}

V2BrokerLiveLifetime::~V2BrokerLiveLifetime() = default;

void V2BrokerLiveLifetime::requireOnStateQueue(std::string_view member) const {
  core_->stateQueue()->requireCurrent("V2BrokerLiveLifetime." + std::string(member));
}

V2BrokerLiveLifetime::Stage V2BrokerLiveLifetime::stage() const {
  requireOnStateQueue("stage");
  return stage_;
}

bool V2BrokerLiveLifetime::nativeResourcesReleased() const {
  requireOnStateQueue("nativeResourcesReleased");
  return fd_ == nullptr && da_ == nullptr && remoteCarrier_ == nullptr &&
         verifierCarrier_ == nullptr && verifierBorrowedRWFD_ < 0 && appendDispatcher_ == nullptr;
}

bool V2BrokerLiveLifetime::cleanupRunning() const {
  requireOnStateQueue("cleanupRunning");
  return cleanupTimer_ != nullptr;
}

std::string V2BrokerLiveLifetime::mediaRegistryIDText() const {
  return std::to_string(snapshot_.media_registry_id);
}

V2CarrierOperationBinding V2BrokerLiveLifetime::operationCarrierBinding() const {
  const V2BrokerBinding& binding = anchor_->binding();
  return V2CarrierOperationBinding{.operationUUID = binding.operationUUID,
                                   .brokerSessionUUID = anchor_->sessionID(),
                                   .targetDigest = binding.targetTokenDigest,
                                   .targetGeneration = binding.targetGeneration,
                                   .profileDigest = binding.profileDigest,
                                   .manifestDigest = binding.manifestDigest};
}

std::string V2BrokerLiveLifetime::record(V2BrokerNativeEffect effect, std::string_view detail) {
  requireOnStateQueue("record");
  V2NativeEffectProof proof(effect, resultDigest(*anchor_, effect, detail), std::string(detail),
                            anchor_);
  try {
    return core_->commitNativeEffect(*anchor_, proof);
  } catch (const V2BrokerError& error) {
    h8Note("NATIVE_RECORD_REJECT", "effect=" + std::string(text(effect)));
    stage_ = Stage::recoveryRequired;
    // The journal could not be written (a full or failing state disk): the
    // batch hears it under that name, not later as a recovery of unknown
    // scope.
    if (error.code() == Code::journalIO && core_->environment().nativeFailure) {
      core_->environment().nativeFailure(core_, std::string(kJournalIoFailure));
    }
    throw;
  } catch (...) {
    h8Note("NATIVE_RECORD_REJECT", "effect=" + std::string(text(effect)));
    stage_ = Stage::recoveryRequired;
    throw;
  }
}

void V2BrokerLiveLifetime::prepareSessionWritableAcquisition() {
  requireOnStateQueue("prepareSessionWritableAcquisition");
  if (stage_ != Stage::targetRevalidated || da_ != nullptr || fd_ != nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  anchor_->requireCurrent();

  v2_phaseb_da_binding binding = daBinding_;
  const std::int32_t opened = places_.da ? v2_phaseb_da_open_at(&*places_.da, &binding, &da_)
                                         : v2_phaseb_da_open(&binding, &da_);
  if (opened != V2_PHASEB_DA_OK || da_ == nullptr) {
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError(Code::productionUnavailable);
  }
  stage_ = Stage::daOpened;
  record(V2BrokerNativeEffect::daOpened, mediaRegistryIDText());

  const std::int32_t unmounted = v2_phaseb_da_unmount(da_);
  if (unmounted != V2_PHASEB_DA_OK) {
    const V2BrokerBinding& bound = anchor_->binding();
    h8Note("TARGET_AUTO_UNMOUNT_FAILED", "rc=" + std::to_string(unmounted) +
                                             " target=" + bound.targetTokenDigest +
                                             " generation=" + bound.targetGeneration);
    stage_ = Stage::recoveryRequired;
    throw V2BrokerError::targetUnmountFailed(unmounted);
  }
  stage_ = Stage::daUnmounted;
  record(V2BrokerNativeEffect::daUnmounted, mediaRegistryIDText());
}

void V2BrokerLiveLifetime::acceptSessionWritableFD(std::int32_t descriptor) {
  requireOnStateQueue("acceptSessionWritableFD");
  if (stage_ != Stage::daUnmounted || fd_ != nullptr || descriptor < 0) {
    throw h8Reject(V2BrokerError(Code::outOfOrder), "V2BrokerCore_acceptSessionWritableFD_4");
  }
  anchor_->requireCurrent();

  // Linux has one node per disk, both raw and block device.
  const std::string rawPath = "/dev/" + identity_.wholeDisk();
  alpha_fd_binding binding = fdBinding_;
  if (v2_phaseb_accept_session_writable(descriptor, rawPath.c_str(), &binding, &fd_) !=
          V2_PHASEB_AUTHOPEN_OK ||
      fd_ == nullptr) {
    stage_ = Stage::recoveryRequired;
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2BrokerCore_acceptSessionWritableFD_5");
  }
  stage_ = Stage::fdAcquired;
  h8Note("H7_MASTER_ACQUIRED");
  h8Note("H7_IDENTITY_VALIDATED");
  record(V2BrokerNativeEffect::fdAcquired, std::to_string(snapshot_.raw_rdev));

  stage_ = Stage::fdQualified;
  h8Note("H7_EXLOCK_HELD");
  record(V2BrokerNativeEffect::fdExlockQualified,
         "signed-user-session:" + std::to_string(identity_.children().size() + 1));

  if (v2_phaseb_da_claim(da_) != V2_PHASEB_DA_OK) {
    stage_ = Stage::recoveryRequired;
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2BrokerCore_acceptSessionWritableFD_6");
  }
  stage_ = Stage::daClaimed;
  h8Note("H7_DA_CLAIM_HELD");
  record(V2BrokerNativeEffect::daClaimed, mediaRegistryIDText());
}

void V2BrokerLiveLifetime::handoffToRegisteredUserCarrier(V2LiveCarrierRegistry& registry) {
  requireOnStateQueue("handoffToRegisteredUserCarrier");
  if (stage_ != Stage::daClaimed || fd_ == nullptr || remoteCarrier_ != nullptr) {
    throw h8Reject(V2BrokerError(Code::outOfOrder),
                   "V2BrokerCore_handoffToRegisteredUserCarrier_7");
  }
  h8Note("H7_HANDOFF_PREPARE_BEGIN");
  anchor_->requireCurrent();

  const std::int32_t pid = registry.registeredPeerPID(operationCarrierBinding(), "write");
  h8Note("PEER_VALIDATED", "peer_pid=" + std::to_string(pid));

  v2_carrier_binding carrierBinding = carrierBinding_;
  if (v2_remote_carrier_create(pid, &carrierBinding, &remoteCarrier_) !=
          V2_REMOTE_CARRIER_CREATED ||
      remoteCarrier_ == nullptr) {
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2BrokerCore_handoffToRegisteredUserCarrier_8");
  }
  h8Note("REMOTE_OWNER_CREATED");

  BorrowedDescriptor borrowed;
  alpha_fd_binding binding = fdBinding_;
  if (alpha_live_fd_dup_for_carrier(fd_, &binding, borrowed.place()) != ALPHA_LIVE_FD_OK ||
      borrowed.get() < 0) {
    stage_ = Stage::recoveryRequired;
    throw h8Reject(V2BrokerError(Code::productionUnavailable),
                   "V2BrokerCore_handoffToRegisteredUserCarrier_9");
  }
  const int statusFlags = ::fcntl(borrowed.get(), F_GETFL);
  const int descriptorFlags = ::fcntl(borrowed.get(), F_GETFD);
  h8Note("H7_HANDOFF_PREPARED",
         "borrowed_fd=" + std::to_string(borrowed.get()) +
             " mode=" + std::to_string(statusFlags < 0 ? -1 : (statusFlags & O_ACCMODE)) +
             " cloexec=" + std::to_string((descriptorFlags & FD_CLOEXEC) != 0 ? 1 : 0));

  try {
    registry.handoffRetainedFD(borrowed.get(), snapshot_.raw_rdev, snapshot_.exact_bytes,
                               snapshot_.logical_sector_bytes, "write");
  } catch (...) {
    stage_ = Stage::recoveryRequired;
    throw;
  }
  stage_ = Stage::carrierActive;
  record(V2BrokerNativeEffect::carrierStarted, "signed-user-peer-one-shot-fd");
}

bool V2BrokerLiveLifetime::observeCarrierExit() {
  requireOnStateQueue("observeCarrierExit");
  if (stage_ != Stage::carrierActive || remoteCarrier_ == nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  v2_carrier_binding binding = carrierBinding_;
  switch (v2_remote_carrier_poll(remoteCarrier_, &binding)) {
    case V2_REMOTE_CARRIER_RUNNING:
      return false;
    case V2_REMOTE_CARRIER_EXITED:
      stage_ = Stage::carrierExited;
      record(V2BrokerNativeEffect::carrierExited, "signed-peer-kqueue-note-exit");
      return true;
    default:
      stage_ = Stage::recoveryRequired;
      throw V2BrokerError(Code::productionUnavailable);
  }
}

UniqueFd V2BrokerLiveLifetime::carrierExitDescriptor() const {
  requireOnStateQueue("carrierExitDescriptor");
  v2_remote_carrier* const carrier = stage_ == Stage::carrierActive    ? remoteCarrier_
                                     : stage_ == Stage::verifierActive ? verifierCarrier_
                                                                       : nullptr;
  if (carrier == nullptr) return {};
  v2_carrier_binding binding = carrierBinding_;
  std::int32_t descriptor = -1;
  if (v2_remote_carrier_exit_descriptor(carrier, &binding, &descriptor) != V2_REMOTE_CARRIER_CREATED) return {};
  return UniqueFd(descriptor);
}

void V2BrokerLiveLifetime::connectionLost() {
  requireOnStateQueue("connectionLost");
  // The dispatcher owns the descriptor and the claim: a cleanup here could
  // close nothing and would wait on the dispatcher forever. The append
  // side's orphan cleanup finishes it.
  if (appendDispatcher_) {
    if (services_.appendOwnerLost) services_.appendOwnerLost(core_, appendDispatcher_);
    return;
  }
  stage_ = Stage::recoveryRequired;
  if (cleanupTimer_) return;
  // The timer's handler keeps the lifetime alive while the cleanup runs,
  // even once the core has let go of it.
  cleanupTimer_ = std::make_unique<DispatchTimer>(
      core_->stateQueue(), [self = shared_from_this()] { self->cleanupTick(); });
  cleanupTimer_->startRepeating(std::chrono::nanoseconds::zero(), kCleanupInterval);
}

void V2BrokerLiveLifetime::cleanupTick() {
  // Whatever fails here, of the broker's errors or any other (a journal
  // write on a full disk, a clock), is noted and tried again a second later:
  // nothing may escape the timer and skip the rest of the cleanup.
  const auto noted = [this](std::string_view step, auto&& action) {
    try {
      action();
      return true;
    } catch (const std::exception& error) {
      noteCleanupPending(step, error.what());
    } catch (...) {
      noteCleanupPending(step, "unknown error");
    }
    return false;
  };
  // A close that cannot complete yet (a carrier still running, a copy of the
  // descriptor still open somewhere) is simply tried again a second later.
  if (remoteCarrier_ != nullptr) {
    v2_carrier_binding binding = carrierBinding_;
    if (!v2_remote_carrier_exit_observed(remoteCarrier_, &binding) ||
        (verifierCarrier_ != nullptr && !v2_remote_carrier_exit_observed(verifierCarrier_, &binding))) {
      noted("stopCarriers", [this] { stopCarriersAfterLimit(); });
      return;
    }
    noted("closeAfterCarrierExit", [this] { closeFailedAfterCarrierExit(); });
  } else if (!nativeResourcesReleased()) {
    noted("closeBeforeCarrier", [this] { closeFailedBeforeCarrier(); });
  }
  if (!nativeResourcesReleased()) return;
  // Retried on the next tick when the orphan's terminal cannot be written.
  if (!noted("orphanTerminal", [this] { core_->finishOrphanedAfterCleanup(); })) return;
  // Stopping the timer drops the handler, and with it the reference that
  // kept this lifetime alive; hold it until the tick is over.
  const auto self = shared_from_this();
  cleanupTimer_.reset();
}

// A cleanup step that keeps failing is said on the first try and then at
// most once a minute, so that a hold that is never given back can be found
// without a line every second.
void V2BrokerLiveLifetime::noteCleanupPending(std::string_view step, std::string_view error) {
  ++cleanupFailures_;
  const double now = services_.clock->monotonicSeconds();
  if (cleanupNotedAt_ && now - *cleanupNotedAt_ < kCleanupNoteInterval) return;
  cleanupNotedAt_ = now;
  h8Note("CLEANUP_CLOSE_PENDING", "stage=" + std::string(text(stage_)) + " step=" + std::string(step) +
                                      " error=" + std::string(error) +
                                      " attempts=" + std::to_string(cleanupFailures_));
}

void V2BrokerLiveLifetime::stopCarriersAfterLimit() {
  const auto now = services_.clock->now();
  if (!carriersAwaitedSince_) carriersAwaitedSince_ = now;
  if (now - *carriersAwaitedSince_ < carrierStopLimit) return;
  v2_carrier_binding binding = carrierBinding_;
  for (v2_remote_carrier* record : {remoteCarrier_, verifierCarrier_}) {
    if (record == nullptr || v2_remote_carrier_exit_observed(record, &binding)) continue;
    const std::int32_t stopped = v2_remote_carrier_terminate(record, &binding);
    h8Note("CLEANUP_CARRIER_STOPPED", "rc=" + std::to_string(stopped));
  }
}

void V2BrokerLiveLifetime::closeFailedAfterCarrierExit() {
  requireOnStateQueue("closeFailedAfterCarrierExit");
  switch (stage_) {
    case Stage::carrierExited:
    case Stage::writerReleased:
    case Stage::verifierROAcquired:
    case Stage::verifierActive:
    case Stage::verifierExited:
    case Stage::verifierReleased:
    case Stage::recoveryRequired:
      break;
    default:
      throw V2BrokerError(Code::outOfOrder);
  }
  if (remoteCarrier_ == nullptr) throw V2BrokerError(Code::outOfOrder);

  v2_carrier_binding carrierBinding = carrierBinding_;
  alpha_fd_binding binding = fdBinding_;
  if (!v2_remote_carrier_exit_observed(remoteCarrier_, &carrierBinding)) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (verifierCarrier_ != nullptr &&
      !v2_remote_carrier_exit_observed(verifierCarrier_, &carrierBinding)) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (verifierBorrowedRWFD_ >= 0) {
    if (::close(verifierBorrowedRWFD_) != 0) throw V2BrokerError(Code::productionUnavailable);
    verifierBorrowedRWFD_ = -1;
  }
  if (verifierCarrier_ != nullptr) {
    if (fd_ == nullptr ||
        alpha_live_fd_retire_verifier(fd_, &binding, verifierCarrier_, &carrierBinding) !=
            ALPHA_LIVE_FD_OK ||
        v2_remote_carrier_release(&verifierCarrier_, &carrierBinding) !=
            V2_REMOTE_CARRIER_RELEASED) {
      throw V2BrokerError(Code::productionUnavailable);
    }
  }
  if (fd_ != nullptr &&
      alpha_live_fd_close_after_remote_exit(&fd_, &binding, remoteCarrier_, &carrierBinding,
                                            &fdCloseProof_) != ALPHA_LIVE_FD_OK) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (fdCloseProof_ == nullptr || da_ == nullptr) throw V2BrokerError(Code::productionUnavailable);
  // A disk that vanished while claimed is released all the same.
  const std::int32_t released = v2_phaseb_da_release_after_remote_proofs(
      &da_, &remoteCarrier_, &carrierBinding, &fdCloseProof_, &binding);
  if (released != V2_PHASEB_DA_OK && released != V2_PHASEB_DA_VANISHED) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  stage_ = Stage::recoveryRequired;
}

void V2BrokerLiveLifetime::closeFailedBeforeCarrier() {
  requireOnStateQueue("closeFailedBeforeCarrier");
  if (stage_ != Stage::recoveryRequired && stage_ != Stage::daClaimed) {
    throw V2BrokerError(Code::outOfOrder);
  }
  alpha_fd_binding binding = fdBinding_;
  if (fd_ != nullptr &&
      alpha_live_fd_close_before_handoff(&fd_, &binding, &fdCloseProof_) != ALPHA_LIVE_FD_OK) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  if (da_ != nullptr) {
    const std::int32_t released =
        fdCloseProof_ != nullptr ? v2_phaseb_da_release_before_carrier(&da_, &fdCloseProof_, &binding)
                                 : v2_phaseb_da_release(&da_);
    // A disk that vanished while held is released all the same.
    if (released != V2_PHASEB_DA_OK && released != V2_PHASEB_DA_VANISHED) {
      throw V2BrokerError(Code::productionUnavailable);
    }
  }
  stage_ = Stage::recoveryRequired;
}

void V2BrokerLiveLifetime::endAbandonedCycleAfterClosed() {
  requireOnStateQueue("endAbandonedCycleAfterClosed");
  if (!nativeResourcesReleased()) throw V2BrokerError(Code::productionUnavailable);
  cleanupTimer_.reset();
}

std::string_view V2BrokerLiveLifetime::stageName() const { return text(stage()); }

std::string_view text(V2BrokerLiveLifetime::Stage stage) {
  switch (stage) {
    case Stage::targetRevalidated: return "targetRevalidated";
    case Stage::daOpened: return "daOpened";
    case Stage::daUnmounted: return "daUnmounted";
    case Stage::fdAcquired: return "fdAcquired";
    case Stage::fdQualified: return "fdQualified";
    case Stage::daClaimed: return "daClaimed";
    case Stage::carrierActive: return "carrierActive";
    case Stage::carrierExited: return "carrierExited";
    case Stage::writerReleased: return "writerReleased";
    case Stage::cancelledWriterReleased: return "cancelledWriterReleased";
    case Stage::freshTargetObserved: return "freshTargetObserved";
    case Stage::verifierROAcquired: return "verifierROAcquired";
    case Stage::verifierActive: return "verifierActive";
    case Stage::verifierExited: return "verifierExited";
    case Stage::verifierReleased: return "verifierReleased";
    case Stage::sourceAfterStable: return "sourceAfterStable";
    case Stage::fdClosed: return "fdClosed";
    case Stage::daReleased: return "daReleased";
    case Stage::hostReturned: return "hostReturned";
    case Stage::recoveryRequired: return "recoveryRequired";
  }
  return "";
}

}  // namespace morve

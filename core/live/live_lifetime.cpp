#include "core/live/live_lifetime.h"

#include <chrono>
#include <utility>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/broker/native_effect_proof.h"
#include "core/scope/handoff_log.h"
#include "platform/crypto.h"

namespace morve {

namespace {

using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

constexpr std::chrono::seconds kCleanupInterval{1};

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

}  // namespace

std::shared_ptr<V2BrokerLiveLifetime> V2BrokerLiveLifetime::create(
    std::shared_ptr<V2BrokerCore> core, std::shared_ptr<V2BrokerEffectAnchor> anchor,
    const v2_phaseb_da_binding& daBinding, std::optional<v2_phaseb_da_options> daPlaces) {
  if (!core || !anchor) throw V2BrokerError(Code::invalidRequest);
  core->stateQueue()->requireCurrent("V2BrokerLiveLifetime.create");
  anchor->requireCurrent();
  return std::make_shared<V2BrokerLiveLifetime>(PrivateTag{}, std::move(core), std::move(anchor),
                                                daBinding, daPlaces);
}

V2BrokerLiveLifetime::V2BrokerLiveLifetime(PrivateTag, std::shared_ptr<V2BrokerCore> core,
                                           std::shared_ptr<V2BrokerEffectAnchor> anchor,
                                           const v2_phaseb_da_binding& daBinding,
                                           std::optional<v2_phaseb_da_options> daPlaces)
    : anchor_(std::move(anchor)),
      core_(std::move(core)),
      daBinding_(daBinding),
      daPlaces_(daPlaces) {}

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
  return da_ == nullptr;
}

bool V2BrokerLiveLifetime::cleanupRunning() const {
  requireOnStateQueue("cleanupRunning");
  return cleanupTimer_ != nullptr;
}

std::string V2BrokerLiveLifetime::mediaRegistryIDText() const {
  return std::to_string(daBinding_.expected_media_registry_id);
}

std::string V2BrokerLiveLifetime::record(V2BrokerNativeEffect effect, std::string_view detail) {
  requireOnStateQueue("record");
  V2NativeEffectProof proof(effect, resultDigest(*anchor_, effect, detail), std::string(detail),
                            anchor_);
  try {
    return core_->commitNativeEffect(*anchor_, proof);
  } catch (...) {
    h8Note("NATIVE_RECORD_REJECT", "effect=" + std::string(text(effect)));
    stage_ = Stage::recoveryRequired;
    throw;
  }
}

void V2BrokerLiveLifetime::prepareSessionWritableAcquisition() {
  requireOnStateQueue("prepareSessionWritableAcquisition");
  if (stage_ != Stage::targetRevalidated || da_ != nullptr) {
    throw V2BrokerError(Code::outOfOrder);
  }
  anchor_->requireCurrent();

  v2_phaseb_da_binding binding = daBinding_;
  const std::int32_t opened = daPlaces_ ? v2_phaseb_da_open_at(&*daPlaces_, &binding, &da_)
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

void V2BrokerLiveLifetime::connectionLost() {
  requireOnStateQueue("connectionLost");
  stage_ = Stage::recoveryRequired;
  if (cleanupTimer_) return;
  // The timer's handler keeps the lifetime alive while the cleanup runs,
  // even once the core has let go of it.
  cleanupTimer_ = std::make_unique<DispatchTimer>(
      core_->stateQueue(), [self = shared_from_this()] { self->cleanupTick(); });
  cleanupTimer_->startRepeating(std::chrono::nanoseconds::zero(), kCleanupInterval);
}

void V2BrokerLiveLifetime::cleanupTick() {
  if (!nativeResourcesReleased()) {
    // A refused release stays held and is tried again on the next tick.
    try {
      closeFailedBeforeCarrier();
    } catch (const V2BrokerError&) {
    }
  }
  if (nativeResourcesReleased()) cleanupTimer_.reset();
}

void V2BrokerLiveLifetime::closeFailedBeforeCarrier() {
  requireOnStateQueue("closeFailedBeforeCarrier");
  if (stage_ != Stage::recoveryRequired && stage_ != Stage::daClaimed) {
    throw V2BrokerError(Code::outOfOrder);
  }
  if (da_ != nullptr && v2_phaseb_da_release(&da_) != V2_PHASEB_DA_OK) {
    throw V2BrokerError(Code::productionUnavailable);
  }
  stage_ = Stage::recoveryRequired;
}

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

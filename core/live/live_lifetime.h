// The broker's live ownership of one physical write of one target disk: how
// far the write has come, the native holds it owns, and the journal row of
// every native step, committed through the slot's core under the effect
// anchor the write was authorized with.
//
// This form takes the target as far as the Disk Arbitration session: it
// opens the session and unmounts the target, and on a lost connection gives
// the session back under its cleanup timer. Everything runs on the core's
// state queue. The lifetime holds its core strongly; the core drops the
// lifetime at the operation's end, which breaks the cycle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/slot_ports.h"
#include "core/model/broker_phase.h"
#include "core/model/effect_anchor.h"
#include "core/native/disk_claim.h"
#include "platform/dispatch.h"

namespace morve {

class V2BrokerCore;

class V2BrokerLiveLifetime : public V2BrokerLiveLifetimePort,
                             public std::enable_shared_from_this<V2BrokerLiveLifetime> {
  struct PrivateTag {};

 public:
  // How far the write has come. The stage only moves forward along this
  // order, or to recoveryRequired, which it never leaves.
  enum class Stage {
    targetRevalidated,
    daOpened,
    daUnmounted,
    fdAcquired,
    fdQualified,
    daClaimed,
    carrierActive,
    carrierExited,
    writerReleased,
    cancelledWriterReleased,
    freshTargetObserved,
    verifierROAcquired,
    verifierActive,
    verifierExited,
    verifierReleased,
    sourceAfterStable,
    fdClosed,
    daReleased,
    hostReturned,
    recoveryRequired,
  };

  static constexpr std::array<Stage, 20> allStages = {
      Stage::targetRevalidated,  Stage::daOpened,          Stage::daUnmounted,
      Stage::fdAcquired,         Stage::fdQualified,       Stage::daClaimed,
      Stage::carrierActive,      Stage::carrierExited,     Stage::writerReleased,
      Stage::cancelledWriterReleased, Stage::freshTargetObserved, Stage::verifierROAcquired,
      Stage::verifierActive,     Stage::verifierExited,    Stage::verifierReleased,
      Stage::sourceAfterStable,  Stage::fdClosed,          Stage::daReleased,
      Stage::hostReturned,       Stage::recoveryRequired,
  };

  // Opens the first text of every native effect's result digest.
  static constexpr std::string_view resultDigestDomain = "morve-effect-v01";
  static_assert(resultDigestDomain.size() == 16);

  // A lifetime at targetRevalidated for the disk of `daBinding`, found in the
  // places of `daPlaces` (the system's when none; its texts must outlive the
  // lifetime). Requires the anchor to be current and throws its error
  // otherwise. Call on the core's state queue.
  static std::shared_ptr<V2BrokerLiveLifetime> create(
      std::shared_ptr<V2BrokerCore> core, std::shared_ptr<V2BrokerEffectAnchor> anchor,
      const v2_phaseb_da_binding& daBinding,
      std::optional<v2_phaseb_da_options> daPlaces = std::nullopt);

  V2BrokerLiveLifetime(PrivateTag, std::shared_ptr<V2BrokerCore> core,
                       std::shared_ptr<V2BrokerEffectAnchor> anchor,
                       const v2_phaseb_da_binding& daBinding,
                       std::optional<v2_phaseb_da_options> daPlaces);
  // Gives back no native hold: a lifetime is detached only after its holds
  // were released (nativeResourcesReleased()).
  ~V2BrokerLiveLifetime() override;
  V2BrokerLiveLifetime(const V2BrokerLiveLifetime&) = delete;
  V2BrokerLiveLifetime& operator=(const V2BrokerLiveLifetime&) = delete;

  // Fixed for the lifetime's life; readable from any thread.
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const override { return anchor_; }
  const std::shared_ptr<V2BrokerCore>& core() const { return core_; }
  const v2_phaseb_da_binding& daBinding() const { return daBinding_; }

  Stage stage() const;
  bool atTargetRevalidated() const override { return stage() == Stage::targetRevalidated; }
  // True when the lifetime holds no native handle.
  bool nativeResourcesReleased() const;
  // True while the connection-loss cleanup ticks.
  bool cleanupRunning() const;

  // Journals one native effect through the core and returns the new journal
  // digest. When the commit fails: logs "NATIVE_RECORD_REJECT", moves to
  // recoveryRequired and rethrows the commit's error.
  std::string record(V2BrokerNativeEffect effect, std::string_view detail);

  // targetRevalidated to daUnmounted: opens the Disk Arbitration session on
  // the target (journals "DA_OPENED") and unmounts it (journals
  // "DA_UNMOUNTED"). Throws V2BrokerError outOfOrder from another stage or
  // with a session held; the anchor's error; productionUnavailable when the
  // session cannot be opened and targetUnmountFailed with the native code
  // when the unmount fails (both leave recoveryRequired, the session kept
  // for the cleanup); or a commit's error.
  void prepareSessionWritableAcquisition() override;

  // The client is gone: the stage becomes recoveryRequired and a cleanup
  // timer on the state queue, first at once and then every second, gives
  // back what the lifetime holds until nothing is left. A second call while
  // the cleanup runs starts nothing new. Never fails.
  void connectionLost() override;

  // Gives back the Disk Arbitration session of a write that never reached a
  // carrier. Throws V2BrokerError outOfOrder unless at recoveryRequired or
  // daClaimed, productionUnavailable when the release is refused (the
  // session is kept for the next try).
  void closeFailedBeforeCarrier();

 private:
  void requireOnStateQueue(std::string_view member) const;
  void cleanupTick();
  std::string mediaRegistryIDText() const;

  const std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  const std::shared_ptr<V2BrokerCore> core_;
  const v2_phaseb_da_binding daBinding_;
  const std::optional<v2_phaseb_da_options> daPlaces_;
  Stage stage_ = Stage::targetRevalidated;
  v2_phaseb_da_handle* da_ = nullptr;
  std::unique_ptr<DispatchTimer> cleanupTimer_;
};

// The stage's case name, such as "daUnmounted".
std::string_view text(V2BrokerLiveLifetime::Stage stage);

}  // namespace morve

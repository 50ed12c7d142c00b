// The broker's live ownership of one physical write of one target disk: how
// far the write has come, the native holds it owns (the Disk Arbitration
// session and claim, the retained read-write descriptor and the proof of its
// closing, the exit-watched writer and verifier records, the verifier's
// descriptor) and the journal row of every native step, committed through the
// slot's core under the effect anchor the write was authorized with.
//
// Everything runs on the core's state queue; members called elsewhere throw
// DispatchError calledOffQueue. Destruction gives back no native hold: the
// holds are released only by the explicit closes below, so a lifetime is
// detached from its core only once nativeResourcesReleased() is true. The
// lifetime holds its core strongly; the core drops the lifetime at the
// operation's end, which breaks the cycle.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/live_gate_set.h"
#include "core/broker/slot_ports.h"
#include "core/live/live_services.h"
#include "core/model/broker_phase.h"
#include "core/model/effect_anchor.h"
#include "core/native/authorized_open.h"
#include "core/native/disk_claim.h"
#include "core/native/exit_watch.h"
#include "core/native/retained_descriptor.h"
#include "core/target/host_return_window.h"
#include "core/target/target_reobserver.h"
#include "core/target/target_token.h"
#include "platform/dispatch.h"
#include "platform/unique_fd.h"

namespace morve {

class AppendDispatcher;
class V2BrokerCore;
class V2LiveCarrierRegistry;
struct V2BatchLifetimeAccess;
namespace testing {
struct LiveLifetimeProbe;
}

// Where the lifetime finds the target: the observation roots and the Disk
// Arbitration places. The system's own in production; tests point them at a
// fixture tree. The texts must outlive every lifetime made with them.
struct V2LivePlaces {
  std::optional<v2_phaseb_roots> roots;
  std::optional<v2_phaseb_da_options> da;
};

class V2BrokerLiveLifetime : public V2BrokerLiveLifetimePort,
                             public std::enable_shared_from_this<V2BrokerLiveLifetime> {
  friend struct testing::LiveLifetimeProbe;
  // The batch road, its evidence and the append hand-over read and move the
  // native holds.
  friend struct V2BatchLifetimeAccess;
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

  // How long the cleanup of a lost client waits for its carriers to exit
  // before it stops them: a carrier that hangs, or whose exit can no longer
  // be watched, must not keep the target claimed for ever.
  static constexpr std::chrono::seconds carrierStopLimit{60};

  // Opens the first text of every native effect's result digest.
  static constexpr std::string_view resultDigestDomain = "morve-effect-v01";
  static_assert(resultDigestDomain.size() == 16);

  // The write of the disk `wholeDiskLocator` ("sdb") under `anchor`: requires
  // the anchor to be current, imports the client's already granted rights from
  // `externalForm`, observes the disk and requires its token to be the
  // anchor's, fills the three native bindings and journals
  // "AUTHORIZATION_IMPORTED" and "TARGET_REVALIDATED". Any failure leaves no
  // lifetime; rows written before it stay. A raw device number that is not
  // a non-negative 32-bit value is bindingDrift. Call on the core's queue.
  static std::shared_ptr<V2BrokerLiveLifetime> create(std::shared_ptr<V2BrokerCore> core,
                                                      std::shared_ptr<V2BrokerEffectAnchor> anchor,
                                                      std::string wholeDiskLocator,
                                                      const AuthorizationExternalForm& externalForm,
                                                      V2LivePlaces places = {},
                                                      V2LiveServices services = {});

  V2BrokerLiveLifetime(PrivateTag, std::shared_ptr<V2BrokerCore> core,
                       std::shared_ptr<V2BrokerEffectAnchor> anchor,
                       std::unique_ptr<V2BrokerNativeTargetReobserver> reobserver,
                       const AuthorizationExternalForm& externalForm,
                       const v2_phaseb_target_observation& snapshot, V2TargetIdentityV2 identity,
                       V2LivePlaces places, V2LiveServices services);
  ~V2BrokerLiveLifetime() override;
  V2BrokerLiveLifetime(const V2BrokerLiveLifetime&) = delete;
  V2BrokerLiveLifetime& operator=(const V2BrokerLiveLifetime&) = delete;

  // Copies `text` into the fixed-width field `field` of `size` bytes, zeroed
  // first, leaving at least one NUL after it. Throws V2BrokerError
  // invalidRequest for an empty text or one of `size` bytes or more; the
  // field is then left as it was.
  static void put(std::string_view text, char* field, std::size_t size);
  template <std::size_t N>
  static void put(std::string_view text, char (&field)[N]) {
    put(text, field, N);
  }

  // Fixed for the lifetime's life; readable from any thread.
  const std::shared_ptr<V2BrokerEffectAnchor>& anchor() const override { return anchor_; }
  const std::shared_ptr<V2BrokerCore>& core() const { return core_; }
  const v2_phaseb_target_observation& snapshot() const { return snapshot_; }
  const V2TargetIdentityV2& identity() const { return identity_; }
  const v2_phaseb_da_binding& daBinding() const { return daBinding_; }
  const alpha_fd_binding& fdBinding() const { return fdBinding_; }
  const v2_carrier_binding& carrierBinding() const { return carrierBinding_; }
  // The whole-disk name of the target, for diagnostics.
  const std::string& diagnosticTargetLocator() const { return identity_.wholeDisk(); }

  Stage stage() const;
  bool atTargetRevalidated() const override { return stage() == Stage::targetRevalidated; }
  // True when no native handle, no verifier descriptor and no append
  // dispatcher is left.
  bool nativeResourcesReleased() const override;
  // True while the connection-loss cleanup ticks.
  bool cleanupRunning() const;

  // Journals one native effect through the core and returns the new journal
  // digest. When the commit fails: logs "NATIVE_RECORD_REJECT", moves to
  // recoveryRequired and rethrows the commit's error.
  std::string record(V2BrokerNativeEffect effect, std::string_view detail);

  // targetRevalidated to daUnmounted: opens the Disk Arbitration session on
  // the target (journals "DA_OPENED") and unmounts it ("DA_UNMOUNTED").
  // Throws V2BrokerError outOfOrder from another stage or with a hold; the
  // anchor's error; productionUnavailable when the session cannot be opened
  // and targetUnmountFailed with the native code when the unmount fails
  // (both leave recoveryRequired, the session kept for the cleanup).
  void prepareSessionWritableAcquisition() override;

  // daUnmounted to daClaimed: keeps a duplicate of the client's read-write
  // descriptor `descriptor` (the caller keeps and closes its own), journals
  // "FD_ACQUIRED" and "FD_EXLOCK_QUALIFIED", claims the disk and journals
  // "DA_CLAIMED". outOfOrder (site "..._4") before any native call for a
  // negative descriptor, another stage or a descriptor held;
  // productionUnavailable (sites "..._5", "..._6") with recoveryRequired
  // when the descriptor or the claim is refused.
  void acceptSessionWritableFD(std::int32_t descriptor);

  // daClaimed to carrierActive: binds the registered writer's process and
  // lends it one duplicate of the retained descriptor, which this side
  // closes again on every path; journals "CARRIER_STARTED".
  void handoffToRegisteredUserCarrier(V2LiveCarrierRegistry& registry);

  // At carrierActive: false while the writer runs; true once its exit was
  // seen and "CARRIER_EXITED" journaled (stage carrierExited). outOfOrder
  // elsewhere; productionUnavailable (recoveryRequired) when the watch can
  // no longer tell.
  bool observeCarrierExit();
  // At carrierActive and verifierActive: a descriptor that becomes readable
  // once the carrier the stage waits for has exited (see
  // v2_remote_carrier_exit_descriptor); invalid at any other stage or when
  // the carrier's watch cannot give one.
  UniqueFd carrierExitDescriptor() const;

  // ---- After the writer's exit (all at the stage each names; outOfOrder
  // elsewhere, nothing changed) ----

  // At carrierExited, when a cancel was requested: seals the writer's
  // acknowledged cancel, closes the retained descriptor with its proof and
  // journals "WRITER_RELEASED_DURABLE" (cancelledWriterReleased). False,
  // with nothing changed, when the registry has no acknowledgement to seal.
  bool sealCancelledWriterIfAcknowledged(V2LiveCarrierRegistry& registry);
  // At carrierExited: seals the completed writer, retires its role on the
  // retained descriptor, which stays open with the claim for the verifier,
  // journals "WRITER_RELEASED_PROVIDER_RETAINED" (writerReleased) and lets a
  // verifier register.
  void sealWriterForRetainedVerifier(V2LiveCarrierRegistry& registry);
  // At writerReleased, a cancel before any verifier: the sealed writer
  // becomes a cancelled one and the retained descriptor is closed.
  void cancelCompletedWriterBeforeVerifier(V2LiveCarrierRegistry& registry);
  // Asks the running verifier to stop, read-only; the registry sends it once.
  void requestReadOnlyVerifierStop(V2LiveCarrierRegistry& registry);
  // At writerReleased: watches the registered verifier, re-observes the
  // target twice under the claim and makes the verifier's descriptor, a
  // read-only reopen that is refused should it ever allow writing
  // (verifierROAcquired).
  void prepareRetainedForRegisteredVerifier(V2LiveCarrierRegistry& registry);
  // At verifierROAcquired: lends the verifier's descriptor once
  // (verifierActive).
  void handoffRetainedRWToVerifier(V2LiveCarrierRegistry& registry);

  // At verifierActive: false while the verifier runs; once it exited, seals
  // it (as a cancelled read-only verifier when `cancelled`), takes back and
  // closes every descriptor with its proof and releases the verifier's
  // record (verifierReleased).
  bool observeVerifierExitAndRelease(V2LiveCarrierRegistry& registry, bool cancelled);
  // At verifierReleased or cancelledWriterReleased: the after-run source
  // check, from the source producer's report (false while it is awaited, at
  // most two hours) or the broker's own re-inspection (sourceAfterStable).
  bool observeSourceAfter();
  // At sourceAfterStable: gives the claim and session back against the
  // proofs, journals "DA_RELEASED" and opens the host-return window
  // (daReleased).
  void releaseSuccessfulNativeResources();
  // At daReleased: one host-return sample; true once the window completed,
  // the source was observed again and "HOST_RETURN_OBSERVED_DURABLE" was
  // journaled (hostReturned).
  bool sampleHostReturn(V2LiveCarrierRegistry& registry);
  // At hostReturned after a run that finished normally: the thirteen live
  // gates. Changes nothing.
  std::shared_ptr<V2BrokerLiveGateSet> issueLiveGateSet(V2LiveCarrierRegistry& registry);

  bool hostReturnWindowComplete() const override;
  bool hostReturnSampleDue() const override;
  bool cancelledWriter() const override { return cancelledWriter_; }
  // The stage's case name, as text() gives it.
  std::string_view stageName() const override;
  // Restarts the core's phase observer while the slot serves carriers.
  void restartPhaseObserver() override;
  // The report of the append dispatcher the captured target was handed to.
  std::optional<V2AppendSourceReport> appendSourceReport() const override;
  bool cancelledCompletedWriter() const { return cancelledCompletedWriter_; }
  bool cancelledVerifier() const { return cancelledVerifier_; }

  // The client is gone: the stage becomes recoveryRequired and a cleanup
  // timer on the state queue, first at once and then every second, gives
  // back what the lifetime holds as soon as the carriers have exited, then
  // runs the core's orphan terminal until it succeeds. A second call while
  // the cleanup runs starts nothing new. A target handed to an append
  // dispatcher is the dispatcher's to close: then neither the stage nor a
  // timer changes, and the append road's owner-lost handling ends it. Never
  // fails.
  void connectionLost() override;

  // Gives back everything once the carriers exited: the verifier's
  // descriptor and record, the retained descriptor against its closing
  // proof, then the claim, the session and the writer's record against the
  // proofs. Writes no row. outOfOrder before a carrier was started;
  // productionUnavailable at the first step that cannot be done yet (what
  // was released stays released).
  void closeFailedAfterCarrierExit();

  // Gives back the descriptor (with its proof) and the session of a write
  // that never reached a carrier. outOfOrder unless at recoveryRequired or
  // daClaimed; productionUnavailable when a release is refused.
  void closeFailedBeforeCarrier();

  // Stops the cleanup timer of an operation that was torn down by the
  // execution cycle. productionUnavailable while anything is still held.
  void endAbandonedCycleAfterClosed();

 private:
  void requireOnStateQueue(std::string_view member) const;
  void cleanupTick();
  // Once the carriers were awaited for carrierStopLimit, ends the ones that
  // have not exited (through their own process descriptors).
  void stopCarriersAfterLimit();
  void noteCleanupPending(std::string_view step, std::string_view error);
  std::string mediaRegistryIDText() const;
  // Runs `step`; any error sends the write to recoveryRequired and is
  // rethrown unchanged.
  template <typename Step>
  auto orRecovery(Step&& step) -> decltype(step());
  // The exited verifier's proof: a stop for the cancel when `cancelled` and
  // its transcript is one, else its whole read-back.
  std::shared_ptr<const V2SealedCarrierProof> sealExitedVerifier(V2LiveCarrierRegistry& registry, bool cancelled);
  // Accepts a sealed proof of `role` only when it was sealed against this
  // operation at the anchor's current journal position; else
  // recoveryRequired and bindingDrift.
  void acceptProof(const std::shared_ptr<const V2SealedCarrierProof>& proof,
                   std::string_view role);
  // Closes the retained descriptor after the writer's exit, keeping the
  // claim: recoveryRequired and productionUnavailable when refused.
  void closeRetainedAfterWriter();
  V2LiveSourceEvidence& evidence() const;

 public:
  V2CarrierOperationBinding operationCarrierBinding() const;

 private:

  const std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  const std::shared_ptr<V2BrokerCore> core_;
  const std::unique_ptr<V2BrokerNativeTargetReobserver> reobserver_;
  const AuthorizationExternalForm externalForm_;
  const v2_phaseb_target_observation snapshot_;
  const V2TargetIdentityV2 identity_;
  const V2LivePlaces places_;
  const V2LiveServices services_;
  Stage stage_ = Stage::targetRevalidated;
  v2_phaseb_da_handle* da_ = nullptr;
  alpha_live_fd* fd_ = nullptr;
  alpha_fd_closed_proof* fdCloseProof_ = nullptr;
  v2_remote_carrier* remoteCarrier_ = nullptr;
  v2_remote_carrier* verifierCarrier_ = nullptr;
  std::int32_t verifierBorrowedRWFD_ = -1;
  // Set once the captured target was handed to an append dispatcher, which
  // then owns the descriptor and the claim.
  std::shared_ptr<AppendDispatcher> appendDispatcher_;
  std::unique_ptr<DispatchTimer> cleanupTimer_;
  std::optional<std::chrono::system_clock::time_point> carriersAwaitedSince_;
  // Failed cleanup steps so far, and the monotonic second of the last one
  // that was logged.
  std::uint64_t cleanupFailures_ = 0;
  std::optional<double> cleanupNotedAt_;
  std::optional<V2HostReturnWindow> hostWindow_;
  bool cancelledWriter_ = false;
  bool cancelledVerifier_ = false;
  bool cancelledCompletedWriter_ = false;
  std::optional<std::chrono::system_clock::time_point> hostReturnSourceStartedAt_;
  std::optional<std::string> completedHostTopologyDigest_;
  std::optional<V2BrokerSourceAfterObservation> sourceAfterProof_;
  std::optional<std::chrono::system_clock::time_point> sourceAfterStartedAt_;
  std::optional<std::string> daReleaseJournalDigest_;
  std::optional<std::string> hostTopologyDigest_;
  std::optional<std::string> hostSourceDigest_;
  v2_phaseb_da_binding daBinding_{};
  alpha_fd_binding fdBinding_{};
  v2_carrier_binding carrierBinding_{};
};

// The stage's case name, such as "daUnmounted".
std::string_view text(V2BrokerLiveLifetime::Stage stage);

}  // namespace morve

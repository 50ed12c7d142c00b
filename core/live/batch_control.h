// What the batch provider and the append control ask of a slot's core
// besides the three requests of the batch road: that a control request
// comes from the client that owns the slot's operation, the facts of the
// qualified source, the slot's live stage and diagnostics, a cooperative
// stop, the clean-up of a capture that failed or is released unused, and
// the journal digest of the slot's durable live terminal. All run on the
// slot core's state queue and keep no state of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/live/batch_road.h"
#include "core/model/broker_binding.h"
#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve {

// What the broker observes of a slot's captured master while it waits for
// activation, taken from the live lifetime itself.
struct S4CapturedFacts {
  S4CapturedAdmission admission;
  // The retained descriptor exists and revalidated against its binding.
  bool masterAlive = false;
  // The disk claim is held.
  bool daClaimHeld = false;
  // No writer carrier has been bound or lent the descriptor.
  bool noWriter = false;
  // No verifier carrier and no verifier descriptor exist.
  bool noVerifier = false;
  // The session descriptor's exclusive lock: checked when the descriptor is
  // accepted, not observed afterwards, so never set here.
  std::optional<bool> exlockHeld;
};

struct V2BatchControl {
  V2BatchControl() = delete;

  static constexpr std::string_view diagnosticsSchema = "s4_broker_diagnostics_v1";
  static constexpr std::string_view diagnosticsScope = "last6 already-read verified rows; not full journal";
  static constexpr std::string_view noLiveOwner = "NO_LIVE_OWNER";

  // The active session's binding when `peer` is the very client of that
  // session, operation and session id (any phase); untrustedPeer otherwise.
  static V2BrokerBinding s4ValidateControlPeer(const V2BrokerCore& core, const V2ValidatedPeer& peer,
                                               const Uuid& operation, const Uuid& session);

  // The canonical batch admission's source snapshot digest of the
  // qualified manifest; bindingDrift when the manifest is revoked or no
  // longer the coordinator's.
  static std::string s4QualifiedSourceSnapshotDigest(const V2BrokerCore& core, S4BatchProviderPort& provider);
  // Returns when the source may feed a parallel batch: read-only payload and
  // control shares, at least one root, and a folder source the admission
  // allows. productionUnavailable otherwise.
  static void s4RequireParallelFolderSource(const V2BrokerCore& core, S4BatchProviderPort& provider);

  // Releases a captured master that never started a carrier; outOfOrder at
  // any other stage, nothing cleaned up then.
  static void s4ReleaseCaptureOnly(const std::shared_ptr<V2BrokerCore>& core);

  // The "s4_broker_diagnostics_v1" document of `operation`, built now.
  // `verifier` is the transcript assessment's snapshot of the operation's
  // verifier; a null value reads as not observed. Never throws.
  static Json s4DiagnosticSnapshot(const V2BrokerCore& core, const Uuid& operation,
                                   const Json& verifier = Json());

  // The captured master's admission (as s4WaitingAdmission) and the holds
  // the lifetime has now; outOfOrder without a waiting captured master,
  // bindingDrift when it no longer revalidates.
  static S4CapturedFacts s4CapturedFacts(const std::shared_ptr<V2BrokerCore>& core, S4BatchProviderPort& provider);

  // The live lifetime's stage name, or "NO_LIVE_OWNER". Never throws.
  static std::string s4NativePhase(const V2BrokerCore& core);

  // The journal digest of the operation's durable live terminal, once the
  // core terminalized it and holds no lifetime; outOfOrder before, or for a
  // replay that is not complete and ready.
  static std::string s4TerminalDigest(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding);

  // Whether the core terminalized the operation, holds no lifetime, and its
  // journal proves the live cancel terminal. Never throws.
  static bool s4CancelledTerminal(const std::shared_ptr<V2BrokerCore>& core, const V2BrokerBinding& binding);

  // A cooperative stop of the slot's operation: the cancel request once,
  // then the running verifier asked to stop, or an unstarted one drained.
  // Does nothing for a missing or foreign session.
  static void s4RequestCooperativeStop(const std::shared_ptr<V2BrokerCore>& core, const V2ValidatedPeer& peer,
                                       const Uuid& operation, const Uuid& session);

  // Ends the session as a lost client would, or tells a remaining lifetime
  // its connection is lost. Never throws.
  static void s4CaptureFailureCleanup(const std::shared_ptr<V2BrokerCore>& core);

  // The active session's binding, if any.
  static std::optional<V2BrokerBinding> s4ContextBinding(const V2BrokerCore& core);
};

}  // namespace morve

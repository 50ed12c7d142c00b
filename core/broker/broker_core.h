// The broker core of one slot: everything the broker knows about the one
// physical operation the slot serves (the client's session, the coordinator,
// the qualified manifest, the capacity evidence, the source producer's
// challenge and evidence, the live lifetime, the cancel request, the phase
// observer and the append flags), the slot's journal, and the serial state
// queue that owns all of it.
//
// Every member that touches state must run on `stateQueue()`; called from
// any other thread it logs a fault and throws DispatchError calledOffQueue
// without touching anything. There is no lock: code elsewhere hops onto the
// queue first. Made only by create(), since effect anchors, the carrier
// registry and the live lifetime refer to the core by shared reference.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/carrier_peer_facts.h"
#include "core/broker/carrier_peer_gate.h"
#include "core/broker/carrier_retirement.h"
#include "core/broker/ledger.h"
#include "core/broker/native_effect_proof.h"
#include "core/broker/physical_operation_coordinator.h"
#include "core/broker/producer_context.h"
#include "core/broker/qualified_frozen_manifest.h"
#include "core/broker/slot_ports.h"
#include "core/protocol/source_evidence_request.h"
#include "core/broker/validated_peer.h"
#include "core/capacity/capacity_evidence.h"
#include "core/model/broker_binding.h"
#include "core/model/broker_message.h"
#include "core/model/broker_phase.h"
#include "core/model/broker_result.h"
#include "core/model/effect_anchor.h"
#include "core/native/native.h"
#include "core/source/frozen_manifest.h"
#include "core/source/source_after_observation.h"
#include "core/source/source_share_contract.h"
#include "core/source/source_volume_anchor.h"
#include "platform/bytes.h"
#include "platform/dispatch.h"
#include "platform/read_source.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {

class V2BrokerCore : public V2BrokerEffectAnchorIssuer,
                     public std::enable_shared_from_this<V2BrokerCore> {
  struct PrivateTag {};

 public:
  // The same label for every slot; each core still has a queue of its own.
  static constexpr std::string_view stateQueueLabel =
      "com.brindlemoss.qel-dcp-morve.roro.Runtime.broker.state";

  // The source producer's purposes, compared exactly.
  static constexpr std::string_view purposeSourceBefore = "SOURCE_BEFORE";
  static constexpr std::string_view purposeSourceAfter = "SOURCE_AFTER";
  static constexpr std::string_view purposeSourceHostReturn = "SOURCE_HOST_RETURN";

  // The client session of the operation bound to the slot. A value, copied
  // on read; only `phase`, `sequence`, `journalDigest` and `effectAnchor`
  // ever change after the bind.
  struct Session {
    V2BrokerBinding binding;
    Uuid connectionID;
    std::string peerIdentity;
    V2BrokerTrustClass trustClass = V2BrokerTrustClass::developmentTest;
    std::optional<std::uint32_t> requestingUID;
    std::optional<std::uint32_t> requestingAuditSessionID;
    std::optional<std::int32_t> requestingPID;
    Uuid sessionID;
    V2BrokerPhase phase = V2BrokerPhase::bind;
    // The operation's newest journal row.
    std::uint64_t sequence = 0;
    std::string journalDigest;
    // Issued once, with the "DESTRUCTIVE_INTENT_DURABLE" row.
    std::shared_ptr<V2BrokerEffectAnchor> effectAnchor;
  };

  // The one outstanding challenge for the source producer. Single use and
  // without expiry: it is good only while the session's journal tail is the
  // one it was made at.
  struct SourceChallenge {
    Uuid nonce;
    // One of the three purpose texts.
    std::string purpose;
    Uuid connectionID;
    Uuid sessionID;
    std::string journalDigest;
    std::uint64_t journalSequence = 0;
  };

  // The source producer's accepted before-run evidence, until the
  // coordinator binding consumes it.
  struct DelegatedSourceEvidence {
    V2SourceShareContract source;
    V2NativeSourceVolumeAnchor anchor;
    V2FrozenManifestInspection inspection;
    std::int32_t producerPID = 0;
    Uuid producerNonce;
    std::uint32_t producerAuditSession = 0;
  };

  // A descriptor that becomes readable when a carrier exits, watched on the
  // state queue. Its source goes before its descriptor is closed.
  struct PhaseExitEvent {
    UniqueFd descriptor;
    std::shared_ptr<DispatchReadSource> source;
  };

  // The per-operation state that the request, live, batch and append
  // operations read and write directly, on the state queue. The fields with
  // stricter rules (the live lifetime, the registries, the terminalized
  // operations) have members of their own below.
  struct State {
    // Append mode, for `appendSourceObservationOperation`.
    bool appendOwnersClosed = false;
    bool appendSourceAfterComplete = false;
    bool appendHostSourceComplete = false;
    std::optional<Uuid> appendSourceObservationOperation;

    std::optional<Session> active;
    // The session whose client connection was lost, kept until the orphaned
    // operation's terminal rows are written.
    std::optional<Session> orphaned;
    std::shared_ptr<V2PhysicalOperationCoordinator> coordinator;
    std::shared_ptr<V2BrokerQualifiedFrozenManifest> qualifiedManifest;
    std::shared_ptr<const V2BrokerCapacityEvidence> capacityEvidence;

    std::optional<SourceChallenge> sourceChallenge;
    std::optional<DelegatedSourceEvidence> delegatedSourceEvidence;
    std::optional<V2BrokerSourceAfterObservation> delegatedSourceAfterEvidence;
    std::optional<V2BrokerSourceAfterObservation> delegatedHostReturnSourceEvidence;
    // Host-return evidence is taken only while this is set, and only from
    // another process.
    std::optional<std::int32_t> sourceAfterProducerPID;

    bool cancelRequested = false;
    std::optional<std::string> cancelRequestedAtStage;
    // The one-second phase observer, created on the state queue, and what
    // each of its ticks runs.
    std::unique_ptr<DispatchTimer> phaseTimer;
    std::function<void()> phaseTick;
    std::chrono::nanoseconds phaseInterval = std::chrono::seconds(1);
    // What makes the phase observer tick at once when a carrier it waits
    // for exits; goes with the observer.
    std::unique_ptr<PhaseExitEvent> phaseExitEvent;
  };

  // What the core's requests need of the machine they run on. The defaults
  // are production's.
  struct Environment {
    // The broker's own user: no client may be it (root in production).
    std::uint32_t brokerUID = 0;
    // Where targets are observed; null members mean the system's own.
    v2_phaseb_roots targetRoots{nullptr, nullptr, nullptr};
    // Whether the batch provider is retiring the service; no new operation
    // is bound then.
    std::function<bool()> providerRetiring;
    // The batch provider's failure handling, unset outside the daemon: told
    // when the client connection that owns the active session ends (before
    // the session is ended), and when the live operation's phase observer
    // fails, with the reason the target's carrier gave when the failure is
    // the target's own.
    std::function<void(const std::shared_ptr<V2BrokerCore>&)> ownerInvalidated;
    std::function<void(const std::shared_ptr<V2BrokerCore>&, const std::optional<std::string>&)> nativeFailure;
    // Told, on the state queue, once the live operation's success terminal
    // is durable: the batch provider looks at the slot's return then, not
    // only on its next second.
    std::function<void(const std::shared_ptr<V2BrokerCore>&)> liveTerminalDurable;
  };

  struct UuidOrder {
    bool operator()(const Uuid& a, const Uuid& b) const { return a.bytes < b.bytes; }
  };
  using OperationSet = std::set<Uuid, UuidOrder>;

  // One core per slot, with that slot's journal; the daemon requires
  // productionSigned. Never fails for a ledger; a null ledger is refused
  // with V2BrokerError invalidRequest.
  static std::shared_ptr<V2BrokerCore> create(std::shared_ptr<V2BrokerLedger> ledger,
                                              V2BrokerTrustClass requiredTrust);
  static std::shared_ptr<V2BrokerCore> create(std::shared_ptr<V2BrokerLedger> ledger,
                                              V2BrokerTrustClass requiredTrust, Environment environment);

  V2BrokerCore(PrivateTag, std::shared_ptr<V2BrokerLedger> ledger,
               V2BrokerTrustClass requiredTrust, Environment environment);
  ~V2BrokerCore() override;
  V2BrokerCore(const V2BrokerCore&) = delete;
  V2BrokerCore& operator=(const V2BrokerCore&) = delete;

  // Callable from any thread: the queue is how callers get onto it.
  const std::shared_ptr<SerialQueue>& stateQueue() const { return stateQueue_; }
  // Fixed at creation; callable from any thread.
  V2BrokerTrustClass requiredTrust() const { return requiredTrust_; }

  // Fixed at creation; callable from any thread.
  const Environment& environment() const { return environment_; }

  // The slot's journal. Its writers run here, on the state queue.
  V2BrokerLedger& ledger() const;

  // The per-operation state, to read. It changes only through the core's
  // requests and the events below.
  const State& state() const;

  // ---- What the live operation and the service tell the core happened.
  // Each runs on the state queue.

  // The append road's terminal row of `operation` stands at `sequence` with
  // `digest`: the operation's session moves there, the active one or,
  // after its client was lost, the one moved aside (outOfOrder without
  // either).
  void appendTerminalJournaled(const Uuid& operation, std::string digest, std::uint64_t sequence);
  // A closing row of the live road stands at `sequence` with `digest`: the
  // active session, its effect anchor and the coordinator move there
  // (outOfOrder without a session).
  void closingRowJournaled(const std::string& digest, std::uint64_t sequence);
  // The live operation's journal is closed: `anchor`, the coordinator and
  // the manifest are revoked, every per-operation field, the lifetime and
  // the cancel request are dropped, and the operation counts as
  // terminalized.
  void liveOperationClosed(const Uuid& operation, V2BrokerEffectAnchor& anchor);
  // The one-second phase observer: `tick` runs every second on the state
  // queue from one second on, replacing any observer before; stopped, it
  // never runs again. Only a test that must tell an event's tick from the
  // grid's gives another `interval`.
  void startPhaseObserver(std::function<void()> tick,
                          std::chrono::nanoseconds interval = std::chrono::seconds(1));
  void stopPhaseObserver();
  // The running phase observer ticks at once (then each second from there):
  // what its next tick waits for has just come.
  void tickPhaseObserverNow();
  // The running phase observer ticks now, inside the caller's request,
  // before the caller goes on; its grid of ticks stays as it was.
  void tickPhaseObserverInPlace();
  // The running phase observer ticks at once, as tickPhaseObserverNow, when
  // `exitDescriptor` (taken over; readable once a carrier has exited)
  // becomes readable and `stillWaiting` says the observer still waits for
  // that exit; once. The tick itself still polls the carrier, so it does and
  // journals what the next one-second tick would have, only sooner, and a
  // tick that comes first handles the exit as before. Replaces the event
  // before; goes when the observer is started again or stopped. False, with
  // nothing watched, when the descriptor cannot be watched: the one-second
  // ticks then see the exit alone.
  bool tickPhaseObserverOnExit(UniqueFd exitDescriptor, std::function<bool()> stillWaiting);
  bool phaseObserverWatchesAnExit() const;
  // The running phase observer's next tick one second from now (then each
  // second from there): its ticks come a whole second after what this one
  // did last.
  void realignPhaseObserver();
  // The append operation's native owners were handed over and closed.
  void appendNativeOwnersClosed();
  // The append road's source context ended: anchor, coordinator and
  // manifest are revoked, and session, orphan, capacity evidence and
  // lifetime dropped.
  void appendSourceContextFinished();
  // The abandoned operation's journal is closed and its carriers are gone:
  // the slot holds nothing of it any more.
  void abandonedOperationTornDown();
  // The slot holds no operation and is recovered: the manifest is revoked,
  // the capacity evidence, append observations, cancel request and phase
  // observer dropped.
  void slotReadyForRecovery();

  // Returns when `anchor` is the active session's own anchor object, not
  // revoked, the session stands at destructiveIntentDurable with the
  // anchor's binding, connection, session, digest and sequence, and the
  // journal's last row on disk carries that digest and sequence. Throws
  // V2BrokerError replay ("ANCHOR_CURRENT_SESSION") or journalMismatch
  // ("ANCHOR_LEDGER_TAIL"), or the ledger's own error. Changes nothing.
  void requireCurrent(const V2BrokerEffectAnchor& anchor) const override;

  // A new anchor issued by this core, at the journal position given (that
  // of the "DESTRUCTIVE_INTENT_DURABLE" row just written). The request gate
  // stores it in the session itself.
  std::shared_ptr<V2BrokerEffectAnchor> makeEffectAnchor(V2BrokerBinding binding, Uuid sessionID,
                                                         Uuid connectionID,
                                                         std::string authorizationFormDigest,
                                                         std::string ledgerDigest,
                                                         std::uint64_t sequence) const;

  // Journals the effect of `proof` under `anchor` and returns the new row's
  // digest. Requires the anchor to be current (its error passes through);
  // then the proof must have been made under this very anchor by this
  // process and be unspent, the active session must hold the anchor and its
  // sequence must be below 2^63 - 1, else V2BrokerError replay. The ledger's
  // error (invalidRequest for a bad digest or detail, journalIO) passes
  // through with proof, session and anchor unchanged. On success the proof
  // is spent and session and anchor stand at the new row; the coordinator is
  // then told the new position, and its refusal (replay) is thrown although
  // the row is durable.
  std::string commitNativeEffect(const V2BrokerEffectAnchor& anchor, V2NativeEffectProof& proof);

  // Installs the slot's carrier registry, held weakly, unless one is still
  // alive (V2BrokerError replay, the old one kept). A null registry is
  // refused with invalidRequest.
  void installCarrierRegistry(const std::shared_ptr<V2BrokerCarrierRegistryPort>& registry);
  // The installed registry while it lives, else null.
  std::shared_ptr<V2BrokerCarrierRegistryPort> carrierRegistry() const;

  // Installs the slot's read-only probe registry once. Throws V2BrokerError
  // replay when one is installed, invalidRequest for a null registry or one
  // that does not run on this core's state queue.
  void installRetirementProbe(std::shared_ptr<V2BrokerProbeRegistryPort> registry);
  std::shared_ptr<V2BrokerProbeRegistryPort> retirementProbe() const;

  // Installs the lifetime built for `anchor`: the anchor must be current
  // (its error passes through), no lifetime may be installed, and the
  // lifetime must be built for this very anchor object, else V2BrokerError
  // replay and the previous lifetime stays.
  void installLiveLifetime(std::shared_ptr<V2BrokerLiveLifetimePort> lifetime,
                           const V2BrokerEffectAnchor& anchor);
  std::shared_ptr<V2BrokerLiveLifetimePort> liveLifetime() const;
  // Drops the lifetime at the operation's end, which breaks the reference
  // cycle between the two; returns it.
  std::shared_ptr<V2BrokerLiveLifetimePort> detachLiveLifetime();

  // The slot's carrier registry as the core's terminals see it: whether an
  // operation's carriers are gone, and their retirement. Held weakly; a null
  // one is refused with invalidRequest. installCarrierRegistry() installs a
  // registry that offers it as well.
  void installCarrierRetirement(const std::shared_ptr<V2BrokerCarrierRetirement>& retirement);
  std::shared_ptr<V2BrokerCarrierRetirement> carrierRetirement() const;

  // The client connection `connectionID` ended, or the core ends its
  // session after a failed step: when it is the active session's, the phase
  // observer stops, the source producer's challenge and evidence are
  // dropped, the session becomes the orphan with its anchor, coordinator and
  // qualified manifest revoked, and either the live lifetime is told the
  // connection is lost (its cleanup then closes the journal) or, without
  // one, the orphan terminal runs at once (its error dropped). Any other
  // connection changes nothing. Never fails.
  void invalidate(const Uuid& connectionID);

  // Closes the journal of the orphaned session durably and releases the
  // slot: accepts a complete live success already in the journal, or writes
  // the missing rows of the disconnect pair the session's phase calls for
  // ("ABORTED_CLIENT_DISCONNECT" and its terminal, or
  // "RECOVERY_REQUIRED_CLIENT_DISCONNECT" and "RECOVERY_REQUIRED_TERMINAL"),
  // adopting rows an earlier attempt left, never writing one twice. Returns
  // at once without an orphan. Throws V2BrokerError productionUnavailable
  // while native holds or the operation's carriers remain, journalMismatch
  // for a journal that does not continue the session, outOfOrder for a
  // sequence too large, or the ledger's and the registry's errors; the
  // orphan then stands at the last durable row and a later call goes on.
  void finishOrphanedAfterCleanup();

  // A source producer's connection ended; nothing of the core depends on
  // it. No effect.
  void invalidateSourceProducer(const Uuid& connectionID);

  // Closes the asking client's own bound operation as failed with one
  // "RECOVERY_REQUIRED_TERMINAL" row after the session's last known row and
  // releases the slot. "ALREADY_TERMINAL" (not accepted) for an operation
  // this core closed before. Throws V2BrokerError untrustedPeer for a peer
  // of the other trust class, replay unless the active session is this
  // peer's, operation's, session's and digest's, productionUnavailable while
  // native holds or carriers remain, journalMismatch when the journal moved
  // on, or the ledger's and the registry's errors.
  V2BrokerResult terminalizeFailure(const V2ValidatedPeer& peer, const Uuid& operation,
                                    const Uuid& sessionID, const std::string& expectedDigest);

  // A verifier's descriptor is never taken from the client: the verifier
  // borrows the broker's retained one. Always throws V2BrokerError
  // outOfOrder, whatever the arguments.
  [[noreturn]] V2BrokerResult submitSessionVerifierFD(const V2ValidatedPeer& peer,
                                                      const V2BrokerBinding& binding,
                                                      const Uuid& sessionID,
                                                      const std::string& expectedJournalDigest,
                                                      std::uint64_t requestedSequence,
                                                      std::int32_t descriptor);

  // Operations whose terminal this core has written; only grows.
  const OperationSet& terminalizedOperations() const;
  void markTerminalized(const Uuid& operation);

  // Starts the append source observations afresh for `operation` (or for
  // none): clears the three append flags, the challenge, the delegated
  // evidence and the after-run producer. Never fails on the queue.
  void resetAppendSourceObservations(const std::optional<Uuid>& operation);

  // Whether one more piece of source producer evidence for `purpose` may be
  // taken: "SOURCE_BEFORE" only when nothing is pending, qualified or held;
  // "SOURCE_AFTER" only when the before-run evidence was qualified and no
  // after-run evidence is held; any other text never (host-return evidence
  // has a test of its own). Pure; callable from any thread.
  static bool sourceEvidenceSlotAvailable(std::string_view purpose, bool beforePending,
                                          bool beforeQualified, bool afterPresent);

  // The bound-session check of the requests that carry the target from the
  // effect anchor to its writer: the core and the peer both productionSigned;
  // an active session at destructiveIntentDurable with exactly `binding` and
  // `sessionID`, the peer's connection and signing identity, the peer's user,
  // audit session and process (two absent values equal, an absent one never
  // equals a present one), standing at `expectedJournalDigest` with
  // `requestedSequence` its next sequence, and holding an effect anchor.
  // Pure; each request refuses a false answer with its own error.
  bool boundSessionHolds(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                         const Uuid& sessionID, std::string_view expectedJournalDigest,
                         std::uint64_t requestedSequence) const;

  // The one-step bound advance that opens the target for the user session:
  // checks anchor, coordinator (untrustedPeer), qualified manifest
  // (bindingDrift), the source share unless delegated, the lifetime at
  // targetRevalidated (outOfOrder), the enable record, and a registered
  // writer carrier (outOfOrder), then has the lifetime open and unmount the
  // target. When that fails the lifetime is told the connection is lost and
  // the error passes on; every earlier refusal changes nothing.
  void prepareBoundUserSessionAuthopen(V2BrokerCarrierRegistryPort& registry,
                                       const V2BrokerEffectAnchor& anchor);

  // The runtime client's phase messages: "BIND" creates the session and the
  // operation's journal; "PREFLIGHT_ACCEPTED", "HUMAN_READY_PENDING" and
  // "HUMAN_READY_CONFIRMED" follow once each, in that order, each one
  // journal row. Throws V2BrokerError (or the ledger's or coordinator's
  // error); a refusal before the row is written changes nothing.
  V2BrokerResult handle(const V2BrokerMessage& message, const V2ValidatedPeer& peer);

  // Returns when the operation stands exactly where its marker may be
  // installed (session at humanReadyConfirmed, coordinator at
  // HUMAN_READY_PENDING, journal tail the confirmation row). Writes nothing.
  void requireMarkerInstallContext(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                   const Uuid& sessionID, std::string_view expectedLedgerDigest,
                                   std::uint64_t requestedSequence) const;
  // The same check, then reserves the authorization form, journals
  // "DESTRUCTIVE_INTENT_DURABLE" and returns the effect anchor, stored in the
  // session; the coordinator becomes eligible for physical effects.
  std::shared_ptr<V2BrokerEffectAnchor> issueEffectAnchor(const V2ValidatedPeer& peer,
                                                          const V2BrokerBinding& binding,
                                                          const Uuid& sessionID,
                                                          std::string_view expectedLedgerDigest,
                                                          std::string_view authorizationFormDigest,
                                                          std::optional<std::uint64_t> requestedSequence);

  // Opens the "SOURCE_BEFORE" challenge for the source producer and returns
  // its nonce. Journals nothing; the only change is the stored challenge.
  Uuid prepareSourceProducer(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                             const Uuid& sessionID, std::string_view journalDigest,
                             std::uint64_t journalSequence);

  // The challenges after the run ("SOURCE_AFTER": the writer, and the
  // verifier where one ran, released the target) and after the host return
  // ("SOURCE_HOST_RETURN": the host-return window completed). Each returns
  // the nonce and the journal position the producer must quote.
  struct SourceChallengeOpening {
    Uuid nonce;
    std::uint64_t sequence = 0;
    std::string journalDigest;
  };
  SourceChallengeOpening prepareSourceAfterProducer(const V2ValidatedPeer& peer, const Uuid& operation,
                                                    const Uuid& sessionID);
  SourceChallengeOpening prepareHostReturnSourceProducer(const V2ValidatedPeer& peer, const Uuid& operation,
                                                         const Uuid& sessionID);
  // Whether the append dispatcher's run has ended for the operation whose
  // append source observations are collected: the live lifetime reports a
  // dispatcher of that operation, every consumer is closed, and a final read
  // was accepted or a final result reached. False otherwise; never fails.
  bool appendSourceAfterEligible() const;

  // The live operation takes each after-run observation once; nothing while
  // the producer has not reported. Throws bindingDrift for a session or
  // challenge that does not match, replay for an observation of another
  // operation or journal position (it stays stored).
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedSourceAfter(const Uuid& operation, const Uuid& session,
                                                                            std::uint64_t sequence);
  std::optional<V2BrokerSourceAfterObservation> consumeDelegatedHostReturnSource(const Uuid& operation,
                                                                                 const Uuid& session,
                                                                                 std::uint64_t sequence);

  // The client's reads while the write is live: the native stage the
  // lifetime reached, and the guest's progress (nothing when no carrier
  // shows any). Pure reads; untrustedPeer unless the caller owns the live
  // session.
  V2BrokerResult readNativeStage(const V2ValidatedPeer& peer, const Uuid& operation, const Uuid& sessionID) const;
  std::optional<V2GuestVisualProgress> readGuestVisualProgress(const V2ValidatedPeer& peer, const Uuid& operation,
                                                               const Uuid& sessionID) const;

  // The client's cancel of the live write: publishes the cancel token
  // "CANCEL" in the source's control folder (never replacing one) and
  // records the request for the live operation. A cancel that took effect
  // is answered as such, also when asked again.
  V2BrokerResult requestCancellation(const V2ValidatedPeer& peer, const Uuid& operation, const Uuid& sessionID);

  // The source producer's answer to the open challenge, rebuilt and checked
  // from its own bytes and held in memory until it is consumed. Every
  // refusal leaves the challenge open and the evidence slots as they were.
  using SourceEvidenceRequest = V2SourceEvidenceRequest;
  V2BrokerResult acceptSourceProducer(const V2ValidatedPeer& peer, const SourceEvidenceRequest& request);

  // The producer-qualified share contract for this binding, or nothing.
  // Never consumes the evidence.
  std::optional<V2SourceShareContract> delegatedSourceForCoordinator(const V2ValidatedPeer& peer,
                                                                      const V2BrokerBinding& binding,
                                                                      const Uuid& sessionID) const;

  // Binds the operation to its frozen source: creates the coordinator,
  // journals "COORDINATOR_BOUND" and records the qualified manifest. Grants
  // no physical authority.
  V2BrokerResult bindCoordinator(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                 const Uuid& sessionID, std::string_view expectedJournalDigest,
                                 const V2SourceShareContract& source, std::uint64_t requestedSequence);

  // Observes the target read-only (no open of the device), checks that it is
  // the bound drive, runs the capacity model and stores the sealed evidence.
  // Journals nothing; a second observation is refused while evidence is held.
  V2BrokerResult observeCapacityReadOnly(const V2ValidatedPeer& peer, const V2BrokerBinding& binding,
                                         const Uuid& sessionID, std::string_view expectedJournalDigest,
                                         std::uint64_t requestedSequence, std::string_view wholeDiskLocator);

  // The operation's durable end state, from its journal alone: a live
  // success, a live cancel or a safe abort after a client disconnect, asked
  // by the user who bound the operation. Reads nothing of the live state and
  // changes nothing; every other journal is journalMismatch.
  V2BrokerResult readDurableTerminal(const V2ValidatedPeer& peer, const V2BrokerBinding& binding);
  // The live-success reply proven from the journal (journalMismatch when the
  // proof fails), for the session given or for any.
  V2BrokerResult replayedLiveTerminal(const V2BrokerBinding& binding, const std::optional<Uuid>& expectedSessionID);
  // The live-cancel reply proven from the journal of `binding`'s operation
  // (journalMismatch when the journal does not end in that terminal).
  V2BrokerResult replayedCancelledTerminal(const V2BrokerBinding& binding);

  // Everything a carrier's work is sealed against, derived afresh: the whole
  // chain from session to manifest must agree with `binding`, the effect
  // anchor must be current and, unless the source producer vouched for the
  // source, the source is re-observed. Keeps nothing.
  V2BrokerProducerContext producerContext(const V2CarrierOperationBinding& binding);

  // The signed carrier probe while the operation waits for the user's
  // confirmation: returns when the carrier may act for the operation it
  // claims. Throws untrustedPeer, the ledger's error or the gate's error.
  void probeSignedCarrierPeer(const V2CarrierPeerFacts& carrier, const V2CarrierOperationBinding& binding);
  // The gate a registering carrier must pass once the effect anchor exists.
  V2CarrierPeerGate carrierPeerGate(const Uuid& operation, const Uuid& brokerSession) const;
  // Where the operation's source lies, as the coordinator holds it,
  // re-observed unless the source producer vouched for it.
  struct SourceRuntimePlan {
    std::string digest;
    // Each root's runtime name to its host path.
    std::map<std::string, std::string> roots;
    std::string control;
  };
  SourceRuntimePlan carrierSourceRuntimePlan(const Uuid& operation, const Uuid& brokerSession) const;

  // The frozen reference manifest of the contract's control folder: the
  // folder opened once, the file opened relative to it without following a
  // link and without blocking, owned by the requesting user, one link, 3
  // bytes to 16 MiB, unchanged while read. Throws bindingDrift.
  static Bytes readControlManifest(const V2SourceShareContract& source);

 private:
  SourceChallengeOpening prepareAfterRunSourceProducer(const V2ValidatedPeer& peer, const Uuid& operation,
                                                       const Uuid& sessionID, bool hostReturn);
  // The same openings for an operation whose target was handed to an append
  // dispatcher (`report` its current report): the dispatcher and the append
  // flags stand in for the anchor and the stage. untrustedPeer for the gate,
  // the observed operation, the session, the manifest or an open challenge;
  // outOfOrder before the dispatcher is ready; journalMismatch for a moved
  // journal. The host-return opening drops the after-run observation only
  // once everything else held.
  SourceChallengeOpening appendSourceChallenge(const V2ValidatedPeer& peer, const Uuid& operation,
                                               const Uuid& sessionID, const V2AppendSourceReport& report,
                                               bool hostReturn);
  std::optional<V2BrokerSourceAfterObservation> consumeAfterRunObservation(
      std::optional<V2BrokerSourceAfterObservation>& slot, std::string_view purpose, const Uuid& operation,
      const Uuid& session, std::uint64_t sequence);
  // The live-read gate: the caller owns the active session of `operation`,
  // and the live lifetime is that session's.
  bool ownsLiveSession(const V2ValidatedPeer& peer, const Uuid& operation, const Uuid& sessionID) const;

  // Tests arrange the state directly.
  friend struct V2BrokerCoreTestAccess;
  State& mutableState();

  // Logs and throws DispatchError calledOffQueue unless on the state queue.
  void requireOnStateQueue(std::string_view member) const;
  void requireSessionHolds(const V2BrokerEffectAnchor& anchor) const;
  void requireLedgerTail(const Session& session) const;
  // Before a terminal row: the live lifetime holds nothing native and, under
  // production trust, the operation's carriers are gone (else
  // productionUnavailable). Returns the carrier registry, when there is one.
  std::shared_ptr<V2BrokerCarrierRetirement> requireNothingHeldFor(const Uuid& operation) const;
  // Forgets the operation's source evidence: the open challenge, the
  // delegated before-run, after-run and host-return evidence and the
  // after-run producer. Called on the state queue.
  void dropSourceEvidence();
  // Empties the per-operation fields once an operation's journal is closed.
  void releaseClosedOperation(const Uuid& operation);

  const std::shared_ptr<SerialQueue> stateQueue_;
  const std::shared_ptr<V2BrokerLedger> ledger_;
  const V2BrokerTrustClass requiredTrust_;
  const Environment environment_;
  State state_;
  OperationSet terminalizedOperations_;
  std::shared_ptr<V2BrokerLiveLifetimePort> liveLifetime_;
  std::shared_ptr<V2BrokerProbeRegistryPort> retirementProbe_;
  std::weak_ptr<V2BrokerCarrierRegistryPort> carrierRegistry_;
  std::weak_ptr<V2BrokerCarrierRetirement> carrierRetirement_;
};

}  // namespace morve

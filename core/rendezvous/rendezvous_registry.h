// The broker's record of the carrier processes of one slot (the writer and
// verifier virtual machines): the one registered carrier with its binding,
// process, nonce, role, channel and exit watch, the sealed proofs of the
// slot's current operation and the operations retired in this slot.
//
// One per slot, made at daemon start with the slot's core and installed in
// it; the registry holds the core strongly and the core holds the registry
// weakly. Every member runs on the core's state queue and throws
// DispatchError calledOffQueue anywhere else.
//
// One operation's carriers, as the live lifetime drives them:
//   admit (writer)                       -> handoffRetainedFD("write")
//   exit observed                        -> sealWriterAfterObservedExit
//   writer release durable               -> enableVerifierAfterDurableWriterRelease
//   admit (verifier)                     -> handoffRetainedFD("verify")
//   exit observed                        -> sealVerifierAfterObservedExit
//   host return                          -> successHostReturnProducerProof
//   terminal                             -> canTeardown, teardownAfterObservedExit
// Cancel goes through sealCancelledWriterAfterObservedExit,
// drainUnstartedVerifierForCancel + cancelCompletedWriterBeforeVerifier, or
// requestVerifierReadOnlyStop + sealCancelledVerifierAfterObservedExit, and
// the matching host-return query. A failed run is classified by
// targetFailureReasonAfterObservedExit and torn down unsealed. Every refusal
// leaves the registry as it was, except that a lending refused after its
// admission leaves the registration spent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker/broker_core.h"
#include "core/protocol/carrier_operation_binding.h"
#include "core/broker/carrier_peer_facts.h"
#include "core/broker/live_carrier_registry.h"
#include "core/broker/producer_context.h"
#include "core/broker/sealed_carrier_proof.h"
#include "core/broker/slot_ports.h"
#include "core/rendezvous/console_progress_reader.h"
#include "core/rendezvous/transcript_capture.h"
#include "core/native/exit_watch.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve {

class V2CarrierRendezvousRegistry
    : public V2LiveCarrierRegistry,
      public std::enable_shared_from_this<V2CarrierRendezvousRegistry> {
 public:
  static constexpr std::string_view roleWrite = "write";
  static constexpr std::string_view roleVerify = "verify";
  // The document of the writer's digests the verifier guest reads from the
  // control share.
  static constexpr std::string_view writerDigestsName = "WRITER_DIGESTS.json";
  static constexpr std::string_view writerDigestsSchema = "morve_writer_digests_v1";
  static constexpr std::string_view kTargetVerifyMismatch = "TARGET_VERIFY_MISMATCH";
  // The canonical text of that document: {"files": {path: digest}, the
  // operation, its manifest digest and the schema}.
  static std::string writerDigestsDocument(const Uuid& operation, std::string_view manifestDigest,
                                           const std::map<std::string, std::string>& hashes);

  // A null core is refused with V2BrokerError invalidRequest.
  explicit V2CarrierRendezvousRegistry(std::shared_ptr<V2BrokerCore> core);
  // Releases a carrier still registered: closes its channel and destroys its
  // exit watch.
  ~V2CarrierRendezvousRegistry() override;
  V2CarrierRendezvousRegistry(const V2CarrierRendezvousRegistry&) = delete;
  V2CarrierRendezvousRegistry& operator=(const V2CarrierRendezvousRegistry&) = delete;

  const std::shared_ptr<V2BrokerCore>& core() const { return core_; }
  const std::shared_ptr<SerialQueue>& queue() const;

  // Where the registry takes the producer context of the slot's live
  // operation for a carrier binding (the core's producer context). Lending
  // and sealing refuse with productionUnavailable while none is set; an
  // error it throws passes through unchanged.
  using ProducerContextSource =
      std::function<V2BrokerProducerContext(const V2CarrierOperationBinding&)>;
  void setProducerContextSource(ProducerContextSource source);

  // The first byte of a verifier's channel after lending: stop read-only.
  static constexpr char stopByte = 0x43;

  // What the slot's core says about the operation a carrier asks for.
  struct SourceRuntimePlan {
    std::string sourceShareDigest;
    // Runtime name of each selected root to its host path.
    std::map<std::string, std::string> payloadRoots;
    std::string controlPath;
  };
  // The core's part of a registration, wired by the rendezvous service to
  // the slot's core: the operation's carrier peer gate applied to the peer
  // (throws its refusal), the source runtime plan of the operation and
  // session (throws), and the verifier enrolment run after a verifier's
  // registration reply. A missing gate or plan refuses every registration
  // with productionUnavailable; a missing enrolment is skipped.
  struct RegistrationSteps {
    std::function<void(const V2CarrierOperationBinding&, const V2CarrierPeerFacts&)> checkPeerGate;
    std::function<SourceRuntimePlan(const Uuid& operation, const Uuid& session)> sourceRuntimePlan;
    std::function<void(const std::shared_ptr<V2CarrierRendezvousRegistry>&)> verifierEnrolled;
  };
  struct Registration {
    Uuid nonce;
    SourceRuntimePlan plan;
  };

  // A carrier's registration request: exactly {"schema":1,"operation_uuid",
  // "broker_session_uuid","target_digest","target_generation",
  // "profile_digest","manifest_digest","role"}, the role the one its code
  // signature admits (`peer.admittedRole`). Refuses, storing nothing, with
  // invalidRequest for a malformed request, another role or a role that does
  // not fit the registry; replay for a retired operation; the gate's and the
  // plan's errors unchanged; then as admit. A verifier's enrolment is queued
  // on the state queue to run after this call.
  Registration registerCarrier(const Json& request, UniqueFd channel,
                               const V2CarrierPeerFacts& peer, const RegistrationSteps& steps);

  // Stores a carrier whose registration request, admitted role and peer
  // gate the rendezvous service has already checked, and returns its fresh
  // rendezvous nonce. Refuses, storing nothing, with V2BrokerError
  // invalidRequest when a carrier is registered (whatever its state), when
  // the role does not fit the registry (a writer once a writer proof is
  // sealed; a verifier unless enabled after a sealed writer and before a
  // cancelled verifier) or when `channel` is not an open socket; replay when
  // the operation was retired here or a verifier is the sealed writer's own
  // process; productionUnavailable when the peer's exit cannot be watched.
  Uuid admit(const V2CarrierOperationBinding& binding, const V2CarrierPeerFacts& peer,
             std::string_view role, UniqueFd channel);

  // The registered carrier's process ID, when it is registered for exactly
  // `binding` in `role`, has not been lent the target, its connection is
  // valid and its process still runs. Otherwise logs the REJECT line
  // "V2CarrierRendezvous_registeredPeerPID_14" and throws V2BrokerError
  // replay. Changes nothing.
  std::int32_t registeredPeerPID(const V2CarrierOperationBinding& binding,
                                 std::string_view role = roleWrite) const override;

  // True once the registered carrier's exit has been seen; false with no
  // carrier registered or while it runs.
  bool peerExitObserved() const;

  // The carrier `pid`'s service connection has ended: it stays registered
  // but is unusable from now on. Another pid changes nothing.
  void invalidatePeer(std::int32_t pid);

  // Progress of the lent carrier of exactly this operation and session;
  // nothing before lending, after its connection ended or for another one.
  std::optional<V2GuestVisualProgress> visualProgress(const Uuid& operation, const Uuid& session,
                                                      std::uint64_t totalBytes) const override;

  // ---- Lending the retained target descriptor, once per registration.

  // Sends `fd` (a block device of `expectedRdev`, `exactBytes` long) with
  // its binding record on the registered carrier's channel, then captures
  // the carrier's console from that channel. A writer is lent a read-write
  // descriptor; a verifier a read-only one (a read-only reopen of the
  // target). Refusals (V2BrokerError, through the hand-off log):
  // replay when no usable carrier of `role` is registered or it was lent
  // before; invalidRequest for a text too long for the record;
  // productionUnavailable when the lease or the send is refused. The
  // producer context's error and the capture's V2GuestTranscriptError pass
  // through. From the admission on, the registration stays spent whatever
  // happens.
  void handoffRetainedFD(int fd, std::uint64_t expectedRdev, std::uint64_t exactBytes,
                         std::uint32_t logicalSector, std::string_view role = roleWrite) override;

  // ---- Sealing an exited carrier. Preconditions refuse with outOfOrder;
  // the capture's and the producer context's errors pass through; a
  // refusal commits nothing.

  // The failure class of the exited, lent carrier's run; nothing when the
  // run shows no classified failure.
  std::optional<std::string> targetFailureReasonAfterObservedExit(
      const V2CarrierOperationBinding& binding) const override;
  std::shared_ptr<const V2SealedCarrierProof> sealWriterAfterObservedExit(
      const V2CarrierOperationBinding& binding) override;
  std::shared_ptr<const V2SealedCarrierProof> sealCancelledWriterAfterObservedExit(
      const V2CarrierOperationBinding& binding) override;
  // Also bindingDrift when the detailed observation does not match the
  // verifier digest or the manifest.
  std::shared_ptr<const V2SealedCarrierProof> sealVerifierAfterObservedExit(
      const V2CarrierOperationBinding& binding) override;
  std::shared_ptr<const V2SealedCarrierProof> sealCancelledVerifierAfterObservedExit(
      const V2CarrierOperationBinding& binding) override;

  // The writer's per-file copy hashes sealed with the writer proof.
  const std::optional<std::map<std::string, std::string>>& sealedCopyHashes() const;

  // ---- Cancel, verifier enablement and teardown.

  // replay unless the writer of `operation` is sealed, no carrier is
  // registered and the verifier is not enabled yet.
  void enableVerifierAfterDurableWriterRelease(const Uuid& operation) override;
  // True once no verifier is registered; a registered verifier that was
  // never lent is half-closed on every call and released once it exited.
  // outOfOrder without the sealed writer of `operation`, or while a writer,
  // a lent verifier or another operation's carrier is registered.
  bool drainUnstartedVerifierForCancel(const Uuid& operation) override;
  // Turns the sealed writer proof into "cancelled-write-after-complete".
  std::shared_ptr<const V2SealedCarrierProof> cancelCompletedWriterBeforeVerifier(
      const V2CarrierOperationBinding& binding) override;
  // "write", "verify" or nothing: which running carrier an abandoned cycle
  // must stop. bindingDrift for another binding's carrier;
  // productionUnavailable for a live carrier whose connection ended or an
  // exit poll error.
  std::optional<std::string> abandonedCycleRole(const V2CarrierOperationBinding& binding) const override;
  // Sends the stop byte once to the lent, connected verifier of `binding`.
  void requestVerifierReadOnlyStop(const V2CarrierOperationBinding& binding) override;

  using ProofPair = std::pair<std::shared_ptr<const V2SealedCarrierProof>,
                              std::shared_ptr<const V2SealedCarrierProof>>;
  // (writer, verifier) of a completed operation; outOfOrder otherwise.
  ProofPair successHostReturnProducerProof(const Uuid& operation) const override;
  // The cancelled writer's proof; outOfOrder otherwise.
  std::shared_ptr<const V2SealedCarrierProof> cancelledHostReturnProducerProof(
      const Uuid& operation) const override;
  // (writer, cancelled verifier); outOfOrder otherwise.
  ProofPair cancelledVerifierHostReturnProof(const Uuid& operation) const override;

  bool canTeardown(const Uuid& operation) const override;
  // Releases the operation's exited carrier, clears the proofs and retires
  // the operation for good. Idempotent. bindingDrift when proofs of another
  // operation are held; productionUnavailable while a carrier of another
  // operation, or one that still runs, is registered.
  void teardownAfterObservedExit(const Uuid& operation) override;

 private:
  struct Registered {
    V2CarrierOperationBinding binding;
    V2CarrierPeerFacts peer;
    Uuid nonce;
    std::string role;
    UniqueFd channel;
    v2_peer_exit_watch* exitWatch = nullptr;
    // The console capture started after the descriptor was sent.
    std::shared_ptr<V2CarrierTranscriptCapture> transcript;
    // Set once the target descriptor lending has admitted this carrier.
    bool spent = false;
    bool connectionValid = true;
  };

  // The registered carrier when it is `role`'s, spent, bound to `binding`,
  // has exited and has a capture; outOfOrder otherwise.
  const Registered& exitedLentCarrier(const V2CarrierOperationBinding& binding,
                                      std::string_view role) const;
  V2BrokerProducerContext producerContext(const V2CarrierOperationBinding& binding) const;
  // "WRITER_DIGESTS.json" in the operation's control folder, for the
  // verifier guest: the sealed copy hashes by manifest path.
  void publishWriterDigests(const V2BrokerProducerContext& context,
                            const V2CarrierOperationBinding& binding) const;
  std::shared_ptr<const V2SealedCarrierProof> makeProof(const V2BrokerProducerContext& context,
                                                        const Registered& carrier,
                                                        std::string transcriptDigest,
                                                        std::string_view role,
                                                        std::string frameDigest,
                                                        std::string detailedEvidenceDigest = "");

  void requireOnStateQueue(std::string_view member) const;
  bool roleFitsState(std::string_view role) const;
  // Closes the registered carrier's channel, destroys its exit watch and
  // forgets it.
  void releaseRegistered();

  const std::shared_ptr<V2BrokerCore> core_;
  std::optional<Registered> registered_;
  std::shared_ptr<const V2SealedCarrierProof> sealedWriter_;
  std::shared_ptr<const V2SealedCarrierProof> sealedCancelledWriter_;
  std::shared_ptr<const V2SealedCarrierProof> sealedVerifier_;
  std::shared_ptr<const V2SealedCarrierProof> sealedCancelledVerifier_;
  bool verifierStopRequested_ = false;
  bool verifierEligible_ = false;
  V2BrokerCore::OperationSet retiredOperations_;
  std::optional<std::map<std::string, std::string>> sealedCopyHashes_;
  ProducerContextSource producerContextSource_;
};

}  // namespace morve

// The batch form of a live write: one slot of a batch of one to four targets
// takes its target from the effect anchor to a running writer through three
// requests of the runtime client. The first bound advance opens the disk
// session and unmounts the target; the descriptor submission takes the
// user session's exclusive read-write descriptor, claims the disk and records
// the slot's captured admission with the batch provider; the second bound
// advance, once the provider's activation gate admits the slot, lends the
// descriptor the broker already holds to the registered writer. The broker
// never opens the raw device itself.
//
// These act on the slot core's state and run on its state queue; they live
// here, beside the lifetime, because the core never reaches up into this
// layer. The batch provider sits above both and is reached through
// S4BatchProviderPort, which it implements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/broker/broker_core.h"
#include "core/broker/validated_peer.h"
#include "core/live/live_lifetime.h"
#include "core/model/broker_binding.h"
#include "core/model/broker_result.h"
#include "platform/bytes.h"
#include "platform/uuid.h"

namespace morve {

// The facts of one captured target, as the batch provider's activation gate
// compares them. Equal when all twelve fields are.
struct S4CapturedAdmission {
  int slot = 0;
  // The bound operation's UUID, lowercase.
  std::string operation;
  // The binding's source journal anchor: in batch mode the batch digest.
  std::string batchDigest;
  std::string authorizationDigest;
  std::string sourceIdentity;
  std::string targetIdentity;
  std::string generation;
  // serialSHA256 of the captured target's identity.
  std::string readerSerial;
  std::uint64_t bytes = 0;
  std::uint32_t sector = 0;
  std::uint32_t uid = 0;
  std::uint32_t auditSession = 0;

  bool operator==(const S4CapturedAdmission&) const = default;
};

// What the batch road asks of the batch provider. The provider implements
// it over its own locked state; every member may be called on a slot core's
// state queue.
class S4BatchProviderPort {
 public:
  virtual ~S4BatchProviderPort() = default;

  // The slot index of `core`; nothing for a core of no slot.
  virtual std::optional<int> slot(const V2BrokerCore& core) = 0;
  // Checks that the slot is registered in an admitted batch, not captured
  // yet and consistent with the other slots; records the binding. Throws the
  // provider's refusal.
  virtual void requireCaptureCandidate(const std::shared_ptr<V2BrokerCore>& core,
                                       const V2BrokerBinding& binding) = 0;
  // Records the slot's captured admission, builds its release witness.
  virtual void acceptCaptured(const std::shared_ptr<V2BrokerCore>& core,
                              const S4CapturedAdmission& admission) = 0;
  // The activation gate admits the slot with the admission as it stands now.
  virtual void activate(const std::shared_ptr<V2BrokerCore>& core, const S4CapturedAdmission& current) = 0;
  // Fails the whole admitted batch. Never throws.
  virtual void fail(const std::string& reason) = 0;
  // The canonical batch admission's facts of a qualified reference
  // manifest's canonical bytes.
  virtual std::string sourceSnapshotDigest(const Bytes& canonicalManifest) = 0;
  virtual bool parallelFolderSourceAllowed(const Bytes& canonicalManifest) = 0;
};

struct V2BatchRoad {
  V2BatchRoad() = delete;

  // The only logical sector size a batch target may have: every carrier
  // and every session open addresses the disk in 512-byte sectors.
  static constexpr std::uint32_t batchSectorBytes = 512;
  // Slots per batch.
  static constexpr int maximumTargets = 4;

  // The runtime client's request, as both bound advances and the
  // submission carry it.
  struct Request {
    V2ValidatedPeer peer;
    V2BrokerBinding binding;
    Uuid sessionID;
    std::string expectedJournalDigest;
    std::uint64_t requestedSequence = 0;
  };

  // The bound advance: an activation when the lifetime stands at daClaimed,
  // a preparation otherwise.
  static V2BrokerResult s4Advance(const std::shared_ptr<V2BrokerCore>& core, S4BatchProviderPort& provider,
                                  const Request& request);
  // True exactly when a live lifetime stands at daClaimed.
  static bool s4CapturedStage(const V2BrokerCore& core);

  // First bound advance: "DA_UNMOUNTED_AWAITING_SIGNED_USER_AUTHOPEN".
  static V2BrokerResult s4PrepareCapturedMaster(const std::shared_ptr<V2BrokerCore>& core,
                                                S4BatchProviderPort& provider, const Request& request);
  // Descriptor submission: "BROKER_VALIDATED_USER_SESSION_CAPTURE_ONLY".
  // The descriptor is used for the call only; the lifetime keeps its own
  // duplicate and the caller closes its own.
  static V2BrokerResult s4AcceptCapturedMaster(const std::shared_ptr<V2BrokerCore>& core,
                                               S4BatchProviderPort& provider, const Request& request,
                                               std::int32_t descriptor);
  // Second bound advance: "CAPTURED_MASTER_NO_NEW_RAW_OPEN".
  static V2BrokerResult s4ActivateCaptured(const std::shared_ptr<V2BrokerCore>& core,
                                           S4BatchProviderPort& provider, const Request& request);

  // Whether the lifetime's target may be a batch target in `slot`: a
  // whole, external, non-virtual, writable disk of a non-zero size in whole
  // 512-byte sectors. bindingDrift otherwise.
  static void s4EnforceCandidate(const V2BrokerLiveLifetime& lifetime, int slot);
  // The captured admission, checked afresh: stage daClaimed with the claim
  // and the descriptor held (outOfOrder), the anchor current, the
  // descriptor still bound and the target still the captured one
  // (bindingDrift).
  static S4CapturedAdmission s4CapturedAdmission(V2BrokerLiveLifetime& lifetime, S4BatchProviderPort& provider);
  // The live lifetime's captured admission; outOfOrder without one.
  static S4CapturedAdmission s4WaitingAdmission(const std::shared_ptr<V2BrokerCore>& core,
                                                S4BatchProviderPort& provider);
  // The active session's requesting user and audit session; untrustedPeer
  // when either is unknown.
  static std::pair<std::uint32_t, std::uint32_t> s4RequestingFacts(const V2BrokerCore& core);

  // The core's live lifetime as the lifetime it is; null without one.
  static std::shared_ptr<V2BrokerLiveLifetime> lifetimeOf(const V2BrokerCore& core);
};

}  // namespace morve

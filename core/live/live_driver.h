// The slot core's side of a live write: the one-second phase observer that
// carries the write from the running writer to its terminal, the verifier's
// enrolment, and the success and cancel terminals that close the journal.
// They act on the core's state and run on its state queue; they live beside
// the lifetime so that the core itself never reaches up into this layer.
#pragma once

#include <memory>

#include "core/broker/broker_core.h"
#include "core/model/broker_result.h"
#include "core/broker/live_gate_set.h"
#include "core/broker/live_carrier_registry.h"
#include "core/broker/validated_peer.h"
#include "core/live/live_lifetime.h"

namespace morve {

struct V2LiveDriver {
  V2LiveDriver() = delete;

  // (Re)starts the core's phase observer for `lifetime`: first tick one
  // second from now, then every second, on the state queue. It holds core,
  // lifetime and registry weakly; any earlier observer is cancelled.
  static void startPhaseObserver(const std::shared_ptr<V2BrokerCore>& core,
                                 const std::shared_ptr<V2BrokerLiveLifetime>& lifetime,
                                 const std::shared_ptr<V2LiveCarrierRegistry>& registry);
  static void stopPhaseObserver(V2BrokerCore& core);
  // The running observer also ticks at once when the carrier that
  // `lifetime`'s stage waits for exits (the writer at carrierActive, the
  // verifier at verifierActive), instead of on its next second. Nothing at
  // other stages, or when the observer already watches an exit.
  static void tickOnCarrierExit(V2BrokerCore& core, const std::shared_ptr<V2BrokerLiveLifetime>& lifetime);
  // One tick, as the timer runs it; for tests that drive the observer step
  // by step.
  static void phaseTick(const std::weak_ptr<V2BrokerCore>& core,
                        const std::weak_ptr<V2BrokerLiveLifetime>& lifetime,
                        const std::weak_ptr<V2LiveCarrierRegistry>& registry);

  // The client's read-write descriptor of the target, taken and lent to the
  // registered writer in one step: the bound session (the core's check),
  // the core's lifetime at daUnmounted under the session's own anchor and
  // the slot's carrier registry, else V2BrokerError untrustedPeer; the
  // anchor must be current (its error passes on). Then the lifetime
  // accepts `descriptor` (which stays the caller's) and claims the disk,
  // lends the target to the writer and the phase observer starts. When the
  // acceptance or the lending fails, the lifetime is told the connection is
  // lost and the error passes on. Replies "CARRIER_HANDOFF_RECORDED" at the
  // anchor's new journal position.
  static V2BrokerResult submitSessionWritableFD(const std::shared_ptr<V2BrokerCore>& core,
                                                const V2ValidatedPeer& peer,
                                                const V2BrokerBinding& binding,
                                                const Uuid& sessionID,
                                                const std::string& expectedJournalDigest,
                                                std::uint64_t requestedSequence,
                                                std::int32_t descriptor);

  // A verifier registered: when the core's write stands at writerReleased
  // under a production session without a cancel, prepares and lends it the
  // target and restarts the observer. A failure writes the verify-entry
  // diagnostic and ends the client's session. Never throws.
  static void verifierPeerEnrolled(const std::shared_ptr<V2BrokerCore>& core,
                                   const std::weak_ptr<V2LiveCarrierRegistry>& registry);

  // The three success rows after the host return, each read back; then the
  // carriers are retired and the slot released. replay for a state that is
  // not exactly the finished write's; journalMismatch when the journal moved.
  static V2BrokerResult finalizeLiveSuccess(V2BrokerCore& core, V2BrokerLiveGateSet& gates,
                                            V2BrokerLiveLifetime& lifetime,
                                            V2LiveCarrierRegistry& registry);
  // The three cancel rows after the host return of a cancelled write.
  // outOfOrder for a state that is not exactly that; journalMismatch when
  // the journal moved.
  static V2BrokerResult finalizeLiveCancelled(V2BrokerCore& core, V2BrokerLiveLifetime& lifetime,
                                              V2LiveCarrierRegistry& registry);
};

}  // namespace morve

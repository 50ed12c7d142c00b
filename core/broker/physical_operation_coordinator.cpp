/*
 * Takes one operation through a linear chain of states in which each move succeeds only from its
 * exact predecessor. The constructor runs the chain up to preflightComplete with the source
 * share's checks between the moves, so an object that exists has passed them.
 * markHumanReadyPending() and then markEligible() make the two remaining moves. Journal updates
 * run beside the chain and touch only the stored digest and sequence, until revocation stops them.
 */
#include "core/broker/physical_operation_coordinator.h"

#include <stdexcept>
#include <utility>

#include "core/model/broker_error.h"

namespace morve {

namespace {

using State = V2PhysicalOperationCoordinator::State;

[[noreturn]] void fail(V2BrokerErrorCode code) { throw V2BrokerError(code); }

}  // namespace

// The peer is only read here: its connection, identity and trust class are copied out, and no
// reference to it is kept.
V2PhysicalOperationCoordinator::V2PhysicalOperationCoordinator(
    V2BrokerBinding binding, V2SourceShareContract source, Uuid session,
    const V2ValidatedPeer& peer, std::string journalDigest, std::uint64_t sequence, Uuid nonce,
    bool sourceAlreadyAttested, V2SourceShareReobservation reobserveSource)
    : binding_(std::move(binding)),
      source_(std::move(source)),
      sourceDelegated_(sourceAlreadyAttested),
      brokerSession_(session),
      connectionID_(peer.connectionID()),
      peerIdentity_(peer.signingIdentity()),
      trust_(peer.trustClass()),
      nonce_(nonce),
      journalDigest_(std::move(journalDigest)),
      sequence_(sequence),
      reobserveSource_(std::move(reobserveSource)) {
  // Calling an empty std::function throws std::bad_function_call, so it is refused up front. The
  // rule holds for an attested source too, although nothing calls the function then.
  if (!reobserveSource_) {
    throw std::invalid_argument("a coordinator needs a way to re-observe its source share");
  }
  step(State::created, State::sessionTrusted);
  // A throw here or in a check below leaves the constructor, so no half-checked coordinator can be
  // seen.
  if (!sourceDelegated_) reobserveSource_(source_);
  step(State::sessionTrusted, State::sourceFrozen);
  if (!source_.payloadReadOnly || !source_.controlReadOnly || source_.networkDeviceCount != 0) {
    fail(V2BrokerErrorCode::bindingDrift);
  }
  step(State::sourceFrozen, State::shareBound);
  if (source_.operationUUID != binding_.operationUUID) fail(V2BrokerErrorCode::bindingDrift);
  step(State::shareBound, State::targetBound);
  // Exact text: a digest differing only in letter case names another manifest.
  if (source_.manifestDigest != binding_.manifestDigest) fail(V2BrokerErrorCode::bindingDrift);
  step(State::targetBound, State::profileBound);
  step(State::profileBound, State::journalBound);
  step(State::journalBound, State::preflightComplete);
}

void V2PhysicalOperationCoordinator::updateJournal(std::string digest, std::uint64_t sequence) {
  // Gaps are allowed, repeats are not: with 7 stored, 8 and 12 are accepted, 7 and 6 refused.
  if (state_ == State::revoked || sequence <= sequence_) fail(V2BrokerErrorCode::replay);
  journalDigest_ = std::move(digest);
  sequence_ = sequence;
}

void V2PhysicalOperationCoordinator::markHumanReadyPending() {
  step(State::preflightComplete, State::humanReadyPending);
}

void V2PhysicalOperationCoordinator::markEligible(const V2BrokerEffectAnchor& anchor) {
  // A development peer can never make an operation eligible. A request in any
  // other state is one the peer was not entitled to make, and is refused the
  // same way.
  if (trust_ != V2BrokerTrustClass::productionSigned || state_ != State::humanReadyPending) {
    fail(V2BrokerErrorCode::untrustedPeer);
  }
  requireAnchorOfThisOperation(anchor);
  // The share may have changed while the confirmation was pending. The move comes last, so a throw
  // here leaves humanReadyPending and the call can be repeated.
  if (!sourceDelegated_) reobserveSource_(source_);
  step(State::humanReadyPending, State::effectControllerEligible);
}

void V2PhysicalOperationCoordinator::requireAnchorOfThisOperation(
    const V2BrokerEffectAnchor& anchor) const {
  // An equal binding is not enough: an anchor from another session or connection is refused too.
  if (!(anchor.binding() == binding_) || anchor.sessionID() != brokerSession_ ||
      anchor.connectionID() != connectionID_) {
    fail(V2BrokerErrorCode::untrustedPeer);
  }
}

// No caller passes revoked as `from`, which is what makes revocation final.
void V2PhysicalOperationCoordinator::step(State from, State to) {
  if (state_ != from) fail(V2BrokerErrorCode::outOfOrder);
  state_ = to;
}

std::string_view text(V2PhysicalOperationCoordinator::State state) {
  switch (state) {
    case State::created: return "CREATED";
    case State::sessionTrusted: return "SESSION_TRUSTED";
    case State::sourceFrozen: return "SOURCE_FROZEN";
    case State::shareBound: return "SHARE_BOUND";
    case State::targetBound: return "TARGET_BOUND";
    case State::profileBound: return "PROFILE_BOUND";
    case State::journalBound: return "JOURNAL_BOUND";
    case State::preflightComplete: return "PREFLIGHT_COMPLETE";
    case State::humanReadyPending: return "HUMAN_READY_PENDING";
    case State::effectControllerEligible: return "EFFECT_CONTROLLER_ELIGIBLE";
    case State::revoked: return "REVOKED";
  }
  return "";
}

std::optional<V2PhysicalOperationCoordinator::State> v2CoordinatorStateFromText(
    std::string_view text) {
  for (const State state : V2PhysicalOperationCoordinator::allStates) {
    // Qualified because the parameter `text` hides the function of that name.
    if (morve::text(state) == text) return state;
  }
  return std::nullopt;
}

}  // namespace morve

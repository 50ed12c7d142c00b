// How far the one physical operation of a broker slot has been cleared:
// built and checked, waiting for the human confirmation, allowed to run
// physical effects, or finished with. It pins the operation's binding, its
// source share and the client connection that bound it, and follows the
// operation's journal tail. It owns no resources and writes nothing; the
// slot's core drives it on its state queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/broker_binding.h"
#include "core/model/broker_phase.h"
#include "core/model/effect_anchor.h"
#include "core/broker/validated_peer.h"
#include "core/source/source_share_contract.h"
#include "platform/uuid.h"

namespace morve {

// Checks a source share against the live file system; throws the share's
// own error, which callers pass on unchanged, when anything has drifted.
using V2SourceShareReobservation = std::function<void(const V2SourceShareContract&)>;

class V2PhysicalOperationCoordinator {
 public:
  // Only the last four are ever seen from outside: the others exist while
  // the constructor runs its checks.
  enum class State {
    created,
    sessionTrusted,
    sourceFrozen,
    shareBound,
    targetBound,
    profileBound,
    journalBound,
    preflightComplete,
    humanReadyPending,
    effectControllerEligible,
    revoked,
  };

  static constexpr std::array<State, 11> allStates = {
      State::created,           State::sessionTrusted,    State::sourceFrozen,
      State::shareBound,        State::targetBound,       State::profileBound,
      State::journalBound,      State::preflightComplete, State::humanReadyPending,
      State::effectControllerEligible, State::revoked,
  };

  // Binds the operation and returns in preflightComplete. Unless the source
  // producer already attested the source, the share is re-observed first and
  // its error passes through. Throws V2BrokerError bindingDrift when the
  // share is not read-only and network-free or belongs to another operation
  // or manifest. `reobserveSource` is kept for markEligible() and must not be
  // empty.
  V2PhysicalOperationCoordinator(V2BrokerBinding binding, V2SourceShareContract source,
                                 Uuid session, const V2ValidatedPeer& peer,
                                 std::string journalDigest, std::uint64_t sequence, Uuid nonce,
                                 bool sourceAlreadyAttested,
                                 V2SourceShareReobservation reobserveSource);

  // Shared by reference; a copy would follow the journal on its own.
  V2PhysicalOperationCoordinator(const V2PhysicalOperationCoordinator&) = delete;
  V2PhysicalOperationCoordinator& operator=(const V2PhysicalOperationCoordinator&) = delete;

  // Records a newer journal row. Throws V2BrokerError replay, changing
  // nothing, when the coordinator is revoked or `sequence` does not exceed
  // the stored one. The digest's form is the journal's business.
  void updateJournal(std::string digest, std::uint64_t sequence);

  // preflightComplete to humanReadyPending; V2BrokerError outOfOrder from
  // any other state.
  void markHumanReadyPending();

  // humanReadyPending to effectControllerEligible for the anchor issued to
  // this coordinator's binding, session and connection. Throws V2BrokerError
  // untrustedPeer for a development peer, the wrong state or a foreign
  // anchor, and the share's error when a re-observation finds drift; the
  // state is then unchanged. The anchor's currency is the core's to check.
  void markEligible(const V2BrokerEffectAnchor& anchor);

  // Final from any state; never fails.
  void revoke() { state_ = State::revoked; }

  const V2BrokerBinding& binding() const { return binding_; }
  const V2SourceShareContract& source() const { return source_; }
  bool sourceDelegated() const { return sourceDelegated_; }
  const Uuid& brokerSession() const { return brokerSession_; }
  const Uuid& connectionID() const { return connectionID_; }
  // Kept for the record; no check reads it.
  const std::string& peerIdentity() const { return peerIdentity_; }
  V2BrokerTrustClass trust() const { return trust_; }
  const Uuid& nonce() const { return nonce_; }
  State state() const { return state_; }
  const std::string& journalDigest() const { return journalDigest_; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  // Moves from `from` to `to`; V2BrokerError outOfOrder, unchanged, when the
  // coordinator is not in `from`.
  void step(State from, State to);
  void requireAnchorOfThisOperation(const V2BrokerEffectAnchor& anchor) const;

  const V2BrokerBinding binding_;
  const V2SourceShareContract source_;
  const bool sourceDelegated_;
  const Uuid brokerSession_;
  const Uuid connectionID_;
  const std::string peerIdentity_;
  const V2BrokerTrustClass trust_;
  const Uuid nonce_;
  State state_ = State::created;
  std::string journalDigest_;
  std::uint64_t sequence_;
  const V2SourceShareReobservation reobserveSource_;
};

// The state's fixed text, such as "PREFLIGHT_COMPLETE".
std::string_view text(V2PhysicalOperationCoordinator::State state);
// Exact, case-sensitive match of one of the eleven texts.
std::optional<V2PhysicalOperationCoordinator::State> v2CoordinatorStateFromText(
    std::string_view text);

}  // namespace morve

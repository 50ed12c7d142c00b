// The preparation step of the serial job queue for one target: discover,
// propose, confirm, re-observe, each answer bound to the ones before it.
// The target is ready only when the second look shows the same physical
// device; every observation identifier is accepted once per hand-off, so no
// observation can be replayed for a later step or target.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app/pipeline/serial_records.h"
#include "platform/dispatch.h"

namespace morve::app {

// Each prepare() makes one Call, a state machine with its own serial queue that starts the next
// step only after checking the previous answer. The Call keeps the discovery and the proposal, and
// compares later answers with them: target, discovery, fingerprint, operation and token. Its phase
// names the one answer it waits for, and anything else is dropped. Calls of one hand-off run
// independently but share the set of used observation identifiers, which is why that set has a
// lock of its own. A failed step or check ends the call with an error, while a declined
// confirmation ends it with a cancelled preparation.
template <typename Payload>
class RoroSerialFreshHandoff : public std::enable_shared_from_this<RoroSerialFreshHandoff<Payload>> {
  // make_shared needs a public constructor; this tag steers callers to create(), so that a
  // shared_ptr owns the object, as shared_from_this() in prepare() requires.
  struct PrivateTag {};

 public:
  using Preparation = RoroSerialPreparation<Payload>;
  using BoundProposal = RoroSerialBoundProposal<Payload>;
  using Discover = std::function<void(const RoroSerialTargetIntent&, RoroSerialCompletion<RoroSerialTargetObservation>)>;
  using Propose = std::function<void(const RoroSerialTargetIntent&, const RoroSerialTargetObservation&,
                                     RoroSerialCompletion<BoundProposal>)>;
  using Confirm = std::function<void(const RoroSerialTargetIntent&, const BoundProposal&,
                                     RoroSerialCompletion<RoroSerialDestructiveConfirmation>)>;

  static std::shared_ptr<RoroSerialFreshHandoff> create(Discover discover, Propose propose, Confirm confirm,
                                                        Discover reobserve) {
    return std::make_shared<RoroSerialFreshHandoff>(PrivateTag{}, std::move(discover), std::move(propose),
                                                    std::move(confirm), std::move(reobserve));
  }

  RoroSerialFreshHandoff(PrivateTag, Discover discover, Propose propose, Confirm confirm, Discover reobserve)
      : discover_(std::move(discover)), propose_(std::move(propose)), confirm_(std::move(confirm)),
        reobserve_(std::move(reobserve)) {}

  // Calls `discover` on the calling thread; `completion` is called once, on
  // this call's own queue.
  void prepare(const RoroSerialTargetIntent& intent, RoroSerialCompletion<Preparation> completion) {
    // The Call holds a strong reference to the hand-off, so the hand-off lives as long as a step
    // still holds its callback.
    auto call = std::make_shared<Call>(this->shared_from_this(), intent, std::move(completion));
    discover_(intent, [call](RoroSerialStepResult<RoroSerialTargetObservation> answer) {
      // The step may answer on any thread, so the answer moves to the call's queue before any
      // state is read. discovered() does the phase and error checks that answerFor() does for the
      // later steps.
      call->queue->async([call, answer = std::move(answer)] { call->discovered(answer); });
    });
  }

 private:
  // A call only moves forward through these phases and may jump to finished from any of them.
  enum class Phase { discovering, proposing, confirming, reobserving, finished };

  // True when `id` was never accepted before by this hand-off.
  bool claimObservation(const Uuid& id) {
    // Needed because calls of the same hand-off run on different queues and may claim at the same
    // moment.
    std::lock_guard guard(observationLock_);
    return usedObservationIDs_.insert(id.lowercase()).second;
  }

  // The pending step callbacks own the Call through shared pointers. Once discovery has been
  // started, its state changes only on its queue, so the fields need no lock.
  struct Call : std::enable_shared_from_this<Call> {
    Call(std::shared_ptr<RoroSerialFreshHandoff> owner, RoroSerialTargetIntent intent,
         RoroSerialCompletion<Preparation> completion)
        : owner(std::move(owner)), intent(std::move(intent)), completion(std::move(completion)),
          queue(SerialQueue::create("com.brindlemoss.morve.roro.serial-handoff")) {}

    std::shared_ptr<RoroSerialFreshHandoff> owner;
    RoroSerialTargetIntent intent;
    RoroSerialCompletion<Preparation> completion;
    std::shared_ptr<SerialQueue> queue;
    Phase phase = Phase::discovering;
    std::optional<RoroSerialTargetObservation> discovery;
    std::optional<BoundProposal> proposal;

    void finish(RoroSerialStepResult<Preparation> result) {
      // Set before the completion runs, so an answer that comes later finds no matching phase and
      // cannot complete the call twice.
      phase = Phase::finished;
      completion(std::move(result));
    }
    void refuse(RoroSerialHandoffErrorCode code) { finish(std::make_exception_ptr(RoroSerialHandoffError(code))); }

    // Runs `handle` with the answer on this call's queue, if it still waits
    // for `step`; a step error ends the call unchanged.
    template <typename Value, typename Handle>
    RoroSerialCompletion<Value> answerFor(Phase step, Handle handle) {
      return [self = this->shared_from_this(), step, handle](RoroSerialStepResult<Value> answer) {
        self->queue->async([self, step, handle, answer = std::move(answer)] {
          // If a proposal is answered twice, the second answer finds the phase at confirming or
          // beyond and is dropped.
          if (self->phase != step) return;
          if (const auto* error = std::get_if<std::exception_ptr>(&answer)) return self->finish(*error);
          handle(*self, std::get<Value>(answer));
        });
      };
    }

    void discovered(const RoroSerialStepResult<RoroSerialTargetObservation>& answer) {
      if (phase != Phase::discovering) return;
      if (const auto* error = std::get_if<std::exception_ptr>(&answer)) return finish(*error);
      const auto& observation = std::get<RoroSerialTargetObservation>(answer);
      // An empty fingerprint is refused here because the later steps only test for equality, and
      // two empty ones would match.
      if (observation.targetID != intent.id || observation.physicalIdentityFingerprint.empty()) {
        return refuse(RoroSerialHandoffErrorCode::discoveryIdentity);
      }
      // Claimed after the identity check, so an observation refused for the wrong target does not
      // use up its identifier.
      if (!owner->claimObservation(observation.observationID)) return refuse(RoroSerialHandoffErrorCode::repeatedObservation);
      discovery = observation;
      phase = Phase::proposing;
      owner->propose_(intent, observation, answerFor<BoundProposal>(Phase::proposing, [](Call& call, const BoundProposal& p) {
                        call.proposed(p);
                      }));
    }

    void proposed(const BoundProposal& bound) {
      // The proposal must come from this very discovery, not merely from the same device. The
      // token must not be empty because the confirmation is matched against it.
      if (bound.targetID != intent.id || bound.discoveryID != discovery->observationID ||
          bound.physicalIdentityFingerprint != discovery->physicalIdentityFingerprint || bound.prepared.targetToken.empty()) {
        return refuse(RoroSerialHandoffErrorCode::staleProposal);
      }
      proposal = bound;
      phase = Phase::confirming;
      owner->confirm_(intent, bound,
                      answerFor<RoroSerialDestructiveConfirmation>(
                          Phase::confirming, [](Call& call, const RoroSerialDestructiveConfirmation& c) { call.confirmed(c); }));
    }

    void confirmed(const RoroSerialDestructiveConfirmation& confirmation) {
      // Operation and token are compared as well, so an approval given for another proposal on the
      // same disk is refused. This comes before the approval is read, so a "no" must be bound
      // correctly too.
      if (confirmation.targetID != intent.id || confirmation.discoveryID != discovery->observationID ||
          confirmation.physicalIdentityFingerprint != discovery->physicalIdentityFingerprint ||
          confirmation.operation != proposal->prepared.operation ||
          confirmation.targetToken != proposal->prepared.targetToken) {
        return refuse(RoroSerialHandoffErrorCode::confirmationBinding);
      }
      // Declining is a result and not an error: the caller still gets the operation and token to
      // report.
      if (!confirmation.approved) return finish(Preparation::cancelledBeforeEffect(proposal->prepared));
      phase = Phase::reobserving;
      owner->reobserve_(intent, answerFor<RoroSerialTargetObservation>(
                                    Phase::reobserving,
                                    [](Call& call, const RoroSerialTargetObservation& o) { call.reobserved(o); }));
    }

    void reobserved(const RoroSerialTargetObservation& observation) {
      if (observation.targetID != intent.id ||
          observation.physicalIdentityFingerprint != discovery->physicalIdentityFingerprint) {
        return refuse(RoroSerialHandoffErrorCode::targetIdentityDrift);
      }
      // The second look must be a new observation: returning the discovery's own identifier again
      // fails here even though the device matches.
      if (!owner->claimObservation(observation.observationID)) return refuse(RoroSerialHandoffErrorCode::repeatedObservation);
      finish(Preparation::ready(proposal->prepared));
    }
  };

  const Discover discover_;
  const Propose propose_;
  const Confirm confirm_;
  const Discover reobserve_;
  std::mutex observationLock_;
  // Identifiers are never removed, so the set grows for as long as the hand-off lives.
  std::set<std::string> usedObservationIDs_;
};

}  // namespace morve::app

// The four steps of the fresh hand-off for the targets of one serial job
// that writes one DCP source onto several disks: look at the selected disk
// again, prepare its operation, bind the evidence preparation left to the
// proposal, the disk and the source, hold every target to the job's one
// source set, and ask the user to confirm the erasure.
//
// `Medium` is the application's disk record: it has `wholeDisk`, `model`
// and `currentFormat` texts and a `physicalID` with `mediaRegistryID`,
// `usbRegistryID` and `exactBytes`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app-records/capacity_preview.h"
#include "app-records/morv_proposal.h"
#include "app/pipeline/proposal_evidence.h"
#include "app/pipeline/serial_confirmation.h"
#include "app/pipeline/serial_fresh_handoff.h"

namespace morve::app {

// Takes each selected disk of one job through the callbacks that handoff() gives to a hand-off:
// observe, propose, confirm, and a second observe. The first observation stores the disk under a
// random observation ID. Proposing and confirming look the disk up by that ID and compare its
// fingerprint again, so a value that came back through the hand-off is checked against what was
// really seen. All hand-offs of one factory share these stored disks and the job's one source
// binding, both under one lock. Failures reach the hand-off as answers holding an exception
// pointer.
template <typename Medium>
class RoroSerialTargetPreparationFactory
    : public std::enable_shared_from_this<RoroSerialTargetPreparationFactory<Medium>> {
  // std::make_shared needs a public constructor, so this private type in its signature marks the
  // constructor as reserved for create(), which checks the selections first.
  struct PrivateTag {};

 public:
  using Choice = RoroSerialTargetSelection<Medium>;
  using Handoff = RoroSerialFreshHandoff<RoroMorvProposal>;
  using Bound = RoroSerialBoundProposal<RoroMorvProposal>;

  // The work done outside this class. An empty answer from resolve becomes selectionMissing, and
  // an exception from resolve or prepareOperation becomes that step's error answer.
  struct Steps {
    std::function<std::optional<Medium>(const Choice&)> resolve;
    std::function<RoroMorvProposal(const std::filesystem::path& source, const Medium&, const std::string& sourceClass,
                                   const std::string& label)>
        prepareOperation;
    // Runs only after the user approved. If it throws, the approval turns into an error and no
    // approved event is sent.
    std::function<void(const RoroMorvProposal&)> confirmApproved;
    std::function<void(const RoroSerialPreparationEvent&)> observeEvent;
    // The completion may be called during the call or later, since it keeps the factory and its
    // own copies of the intent and the proposal.
    std::function<void(const RoroSerialConfirmationRequest&, RoroSerialCompletion<RoroSerialConfirmationDecision>)>
        requestConfirmation;
  };

  // Throws RoroSerialFactoryError(selectionMissing) for an empty or repeated
  // id or an empty selection reference.
  static std::shared_ptr<RoroSerialTargetPreparationFactory> create(RoroSerialJobSource source,
                                                                    const std::vector<Choice>& selections, Steps steps) {
    std::map<std::string, Choice> keyed;
    for (const Choice& choice : selections) {
      // The order matters: emplace runs last, so only a choice with both texts filled in is
      // stored, and its false result reveals a repeated id.
      if (choice.intent.id.empty() || choice.intent.selectionReference.empty() ||
          !keyed.emplace(choice.intent.id, choice).second) {
        throw RoroSerialFactoryError(RoroSerialFactoryErrorCode::selectionMissing);
      }
    }
    return std::make_shared<RoroSerialTargetPreparationFactory>(PrivateTag{}, std::move(source), std::move(keyed),
                                                                std::move(steps));
  }

  RoroSerialTargetPreparationFactory(PrivateTag, RoroSerialJobSource source, std::map<std::string, Choice> selections,
                                     Steps steps)
      : source_(std::move(source)), selections_(std::move(selections)), steps_(std::move(steps)) {}

  // "wholeDisk:mediaRegistryID:usbRegistryID:exactBytes:model:currentFormat".
  static std::string fingerprint(const Medium& medium) {
    // For example "sdb:5:4:1073741824:Stick:exFAT". The text is compared whole, so a new device
    // name or format changes it even where samePhysical still holds.
    return medium.wholeDisk + ":" + std::to_string(medium.physicalID.mediaRegistryID) + ":" +
           std::to_string(medium.physicalID.usbRegistryID) + ":" + std::to_string(medium.physicalID.exactBytes) + ":" +
           medium.model + ":" + medium.currentFormat;
  }

  // A new hand-off over this factory's steps; all share what it discovered.
  std::shared_ptr<Handoff> handoff() {
    // Each callback holds this pointer, so the factory lives as long as the hand-off does. The two
    // observing callbacks differ only in the flag: the first records its disk, while the later one
    // does not, so its ID cannot be used to propose or confirm.
    auto self = this->shared_from_this();
    return Handoff::create(
        [self](const auto& intent, auto completion) { completion(self->answer([&] { return self->observe(intent, true); })); },
        [self](const auto& intent, const auto& observation, auto completion) {
          // The completion runs outside answer(), so an exception thrown by the receiver is not
          // mistaken for a failure of the step.
          completion(self->answer([&] { return self->propose(intent, observation); }));
        },
        [self](const auto& intent, const auto& bound, auto completion) { self->confirm(intent, bound, std::move(completion)); },
        [self](const auto& intent, auto completion) { completion(self->answer([&] { return self->observe(intent, false); })); });
  }

 private:
  template <typename Make>
  static auto answer(Make make) -> RoroSerialStepResult<std::decay_t<decltype(make())>> {
    // Both outcomes become the same variant: the value make() returns, or the exception it threw.
    // This lets the steps below simply throw.
    try {
      return make();
    } catch (...) {
      return std::current_exception();
    }
  }

  [[noreturn]] static void refuse(RoroSerialFactoryErrorCode code) { throw RoroSerialFactoryError(code); }

  const Choice& selection(const RoroSerialTargetIntent& intent) const {
    const auto found = selections_.find(intent.id);
    if (found == selections_.end()) refuse(RoroSerialFactoryErrorCode::selectionMissing);
    return found->second;
  }

  static bool samePhysical(const Medium& a, const Medium& b) {
    // Device name, model and format are left out on purpose of the comparison: a disk that comes
    // back as sdc instead of sdb with the same two registry IDs and size is still the same one.
    return a.physicalID.mediaRegistryID == b.physicalID.mediaRegistryID &&
           a.physicalID.usbRegistryID == b.physicalID.usbRegistryID && a.physicalID.exactBytes == b.physicalID.exactBytes;
  }

  RoroSerialTargetObservation observe(const RoroSerialTargetIntent& intent, bool record) {
    const Choice& choice = selection(intent);
    // The lookup used only the id, so this also catches a known id that arrives with a different
    // selection reference.
    if (!(choice.intent == intent)) refuse(RoroSerialFactoryErrorCode::selectionMissing);
    const std::optional<Medium> medium = steps_.resolve(choice);
    if (!medium) refuse(RoroSerialFactoryErrorCode::selectionMissing);
    // Compared with the disk as it was when the user chose it, not with an earlier observation.
    if (!samePhysical(*medium, choice.mediaAtSelection)) refuse(RoroSerialFactoryErrorCode::selectionIdentityDrift);
    // Random for each look, so two observations of an unchanged disk still have different IDs.
    const Uuid observation = Uuid::random();
    if (record) {
      std::lock_guard guard(lock_);
      discovered_.emplace(observation.lowercase(), *medium);
    }
    return {intent.id, fingerprint(*medium), observation};
  }

  // Returns a copy, so callers use the disk after the lock is released.
  std::optional<Medium> discoveredMedium(const Uuid& observation) {
    std::lock_guard guard(lock_);
    const auto found = discovered_.find(observation.lowercase());
    if (found == discovered_.end()) return std::nullopt;
    return found->second;
  }

  Bound propose(const RoroSerialTargetIntent& intent, const RoroSerialTargetObservation& discovery) {
    const std::optional<Medium> medium = discoveredMedium(discovery.observationID);
    // The observation must be one this factory recorded, for this very target, with an unchanged
    // fingerprint.
    if (!medium || discovery.targetID != intent.id || fingerprint(*medium) != discovery.physicalIdentityFingerprint) {
      refuse(RoroSerialFactoryErrorCode::selectionIdentityDrift);
    }
    const Choice& choice = selection(intent);
    // An override that is present but empty still wins; the job's label is used only when there is
    // no override.
    const std::string label = choice.volumeLabelOverride.value_or(source_.volumeLabel);
    // Checked before prepareOperation, so a bad label starts no preparation.
    if (!isValidVolumeLabel(label)) refuse(RoroSerialFactoryErrorCode::invalidVolumeLabel);
    RoroMorvProposal proposal = steps_.prepareOperation(source_.url, *medium, source_.sourceClass, label);
    // Built from the recorded disk and not from the proposal, so the binding check has an
    // independent side to compare with.
    const RoroObservedDisk disk{medium->wholeDisk, medium->physicalID.mediaRegistryID, medium->physicalID.usbRegistryID,
                                medium->physicalID.exactBytes};
    const RoroSerialVerifiedProposal verified = requireExistingProposalBinding(proposal, disk, source_, label);
    // Comes before the event, so a target with another source set is never announced as proposed.
    requireJobSourceSet(verified.sourceBinding);
    steps_.observeEvent(RoroSerialProposalEvent{intent.id, proposal.operation(), verified.token});
    // Read before the proposal is moved into the result.
    const Uuid operation = proposal.operation();
    return Bound{intent.id, discovery.physicalIdentityFingerprint, discovery.observationID,
                 RoroSerialPrepared<RoroMorvProposal>{operation, verified.token, std::move(proposal)}};
  }

  void requireJobSourceSet(const RoroSerialSourceBinding& binding) {
    std::lock_guard guard(lock_);
    // The first verified target fixes the source set for the job. If it binds X, a second target
    // with X passes and a third with Y is refused with sourceSetDrift.
    if (!jobSourceBinding_) {
      jobSourceBinding_ = binding;
    } else if (!(*jobSourceBinding_ == binding)) {
      refuse(RoroSerialFactoryErrorCode::sourceSetDrift);
    }
  }

  void confirm(const RoroSerialTargetIntent& intent, const Bound& bound,
               RoroSerialCompletion<RoroSerialDestructiveConfirmation> completion) {
    const std::optional<Medium> medium = discoveredMedium(bound.discoveryID);
    if (bound.targetID != intent.id || !medium || fingerprint(*medium) != bound.physicalIdentityFingerprint) {
      // Answered and not thrown, because handoff() calls confirm() without the answer() wrapper.
      return completion(std::make_exception_ptr(RoroSerialFactoryError(RoroSerialFactoryErrorCode::selectionIdentityDrift)));
    }
    const RoroSerialConfirmationRequest request{
        Uuid::random(), RoroSerialConfirmationDetails::ofMedium(medium->model, medium->wholeDisk,
                                                                medium->physicalID.exactBytes, medium->currentFormat)};
    // Shared because the callback outlives this call and may be copied; a once_flag itself can be
    // neither copied nor moved.
    auto answered = std::make_shared<std::once_flag>();
    // Sent before the request, since the answer may arrive before requestConfirmation returns.
    steps_.observeEvent(RoroSerialConfirmationRequiredEvent{intent.id, bound.prepared.operation, request.details});
    steps_.requestConfirmation(
        request, [self = this->shared_from_this(), answered, intent, bound, requestID = request.id,
                  completion](RoroSerialStepResult<RoroSerialConfirmationDecision> decision) {
          // decide() runs inside the guard, so a repeated answer neither signs again nor completes
          // the step twice.
          std::call_once(*answered, [&] { completion(self->decide(intent, bound, requestID, decision)); });
        });
  }

  RoroSerialStepResult<RoroSerialDestructiveConfirmation> decide(
      const RoroSerialTargetIntent& intent, const Bound& bound, const Uuid& requestID,
      const RoroSerialStepResult<RoroSerialConfirmationDecision>& decision) {
    if (const auto* error = std::get_if<std::exception_ptr>(&decision)) return *error;
    const auto& answer = std::get<RoroSerialConfirmationDecision>(decision);
    // A decision made for another request must not approve this erasure.
    if (answer.requestID != requestID) {
      return std::make_exception_ptr(RoroSerialFactoryError(RoroSerialFactoryErrorCode::confirmationReplay));
    }
    if (answer.approved) {
      try {
        steps_.confirmApproved(bound.prepared.payload);
      } catch (...) {
        return std::current_exception();
      }
      steps_.observeEvent(RoroSerialApprovedEvent{intent.id, bound.prepared.operation});
    }
    // A refusal is a normal result with approved false, not an error. Everything but that flag
    // comes from the bound proposal, not from the decision.
    return RoroSerialDestructiveConfirmation{intent.id,
                                             bound.physicalIdentityFingerprint,
                                             bound.discoveryID,
                                             bound.prepared.operation,
                                             bound.prepared.targetToken,
                                             answer.approved};
  }

  const RoroSerialJobSource source_;
  const std::map<std::string, Choice> selections_;
  const Steps steps_;
  // Guards the two members below; the ones above are const and are read without it.
  std::mutex lock_;
  // Keyed by the lowercase observation ID. Entries are not removed, so observing a target again
  // adds a second one.
  std::map<std::string, Medium> discovered_;
  std::optional<RoroSerialSourceBinding> jobSourceBinding_;
};

}  // namespace morve::app

/*
 * Keeps one row per target and moves it through its phases as events arrive. receive takes the
 * lock, checks the mode and hands the event to its apply overload, which finds the current row
 * through row() and current(), refuses a wrong target, operation or phase by throwing, and only
 * then writes. A single head index marks the current target; it moves forward one row at a time,
 * and only past a completed one. Snapshots copy the rows and derive their counts under the same
 * lock.
 */
#include "app/pipeline/multiple_target_model.h"

#include <algorithm>

#include "app-records/capacity_preview.h"

namespace morve::app {

namespace {

using Phase = RoroMultipleTargetPhase;
using JobState = RoroMultipleTargetJobState;
using Code = RoroMultipleTargetModelErrorCode;

[[noreturn]] void refuse(Code code) { throw RoroMultipleTargetModelError(code); }

// Joins several lambdas into one visitor with an overload for each event type, so std::visit picks
// the handler by the type the variant holds.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Lets the handler types be deduced from the lambdas in the braces.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

const char* name(RoroMultipleTargetModelErrorCode code) {
  switch (code) {
    case Code::invalidTargets: return "invalidTargets";
    case Code::invalidVolumeLabel: return "invalidVolumeLabel";
    case Code::unsupportedMode: return "unsupportedMode";
    case Code::wrongTarget: return "wrongTarget";
    case Code::wrongOperation: return "wrongOperation";
    case Code::invalidTransition: return "invalidTransition";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new code is not named.
  return "invalidTransition";
}

RoroMultipleTargetPrepViewModel::RoroMultipleTargetPrepViewModel(Uuid jobID, std::string sourceSetReference,
                                                                 const std::string& defaultVolumeLabel,
                                                                 RoroMultipleTargetMode mode,
                                                                 const std::vector<RoroMultipleTargetItem>& targets)
    : jobID_(jobID), sourceSetReference_(std::move(sourceSetReference)), mode_(mode) {
  std::vector<RoroSerialTargetIntent> intents;
  for (const RoroMultipleTargetItem& item : targets) intents.push_back(item.intent);
  // The whole set and every label are checked before the first row is made. A bad default label is
  // refused even when every target overrides it.
  if (!validTargetSet(intents)) refuse(Code::invalidTargets);
  if (!isValidVolumeLabel(defaultVolumeLabel)) refuse(Code::invalidVolumeLabel);
  for (const RoroMultipleTargetItem& item : targets) {
    if (item.volumeLabelOverride && !isValidVolumeLabel(*item.volumeLabelOverride)) refuse(Code::invalidVolumeLabel);
  }
  for (const RoroMultipleTargetItem& item : targets) {
    RoroMultipleTargetRow row;
    row.targetID = item.intent.id;
    row.selectionReference = item.intent.selectionReference;
    // The override replaces the default entirely, so later code needs only this one label.
    row.effectiveVolumeLabel = item.volumeLabelOverride.value_or(defaultVolumeLabel);
    rows_.push_back(std::move(row));
  }
}

std::optional<std::string> RoroMultipleTargetPrepViewModel::effectiveVolumeLabel(const std::string& targetID) const {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const auto& row) { return row.targetID == targetID; });
  if (found == rows_.end()) return std::nullopt;
  return found->effectiveVolumeLabel;
}

// Both the id and the selection reference must match. A known id with another reference gives
// nothing, so a label never goes to a different selection of the same target.
std::optional<std::string> RoroMultipleTargetPrepViewModel::labelOfIntent(const RoroSerialTargetIntent& intent) const {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(rows_.begin(), rows_.end(), [&](const auto& row) {
    return row.targetID == intent.id && row.selectionReference == intent.selectionReference;
  });
  if (found == rows_.end()) return std::nullopt;
  return found->effectiveVolumeLabel;
}

// Needs the lock held. Without a head, every target is wrong. An operation is compared only when
// given, and a head that has none yet differs from any given one, so events naming an operation
// are refused until the proposal has arrived.
std::size_t RoroMultipleTargetPrepViewModel::current(const std::string& targetID, const std::optional<Uuid>& operation) const {
  if (!headIndex_ || rows_[*headIndex_].targetID != targetID) refuse(Code::wrongTarget);
  const RoroMultipleTargetRow& head = rows_[*headIndex_];
  if (operation && head.operation != operation) refuse(Code::wrongOperation);
  return *headIndex_;
}

RoroMultipleTargetRow& RoroMultipleTargetPrepViewModel::row(const std::string& targetID, const std::optional<Uuid>& operation,
                                                            std::initializer_list<Phase> required) {
  // The reference stays valid because rows are added only in the constructor.
  RoroMultipleTargetRow& found = rows_[current(targetID, operation)];
  if (std::find(required.begin(), required.end(), found.phase) == required.end()) refuse(Code::invalidTransition);
  return found;
}

void RoroMultipleTargetPrepViewModel::receive(const RoroMultipleTargetEvent::Any& event) {
  // Held through the whole apply call. The mutex is not recursive, so an apply overload must not
  // call a public method that locks again, such as snapshot.
  std::lock_guard guard(lock_);
  // The constructor takes any mode, so a job in another mode can be shown but refuses every event.
  if (mode_ != RoroMultipleTargetMode::serial) refuse(Code::unsupportedMode);
  std::visit([this](const auto& concrete) { apply(concrete); }, event);
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::Preparing& event) {
  // The first event must name row 0; with the head at row 1 only row 2 fits. With three rows and
  // the head at 2, next is 3 and the event is refused.
  const std::size_t next = headIndex_ ? *headIndex_ + 1 : 0;
  if (next >= rows_.size() || rows_[next].targetID != event.targetID || rows_[next].phase != Phase::waiting) {
    refuse(Code::wrongTarget);
  }
  // The row before must be complete with its host returned. After a failed, cancelled or blocked
  // target, no further one can start.
  if (headIndex_ && (rows_[*headIndex_].phase != Phase::complete || rows_[*headIndex_].hostReturned != true)) {
    refuse(Code::wrongTarget);
  }
  rows_[next].phase = Phase::preparing;
  headIndex_ = next;
  jobState_ = JobState::running;
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::Preparation& event) {
  std::visit(Overloaded{
                 [this](const RoroSerialProposalEvent& proposal) {
                   // No operation is passed for the check, since this event is the one that brings
                   // it.
                   RoroMultipleTargetRow& target = row(proposal.targetID, std::nullopt, {Phase::preparing});
                   // A row takes one proposal only; a second would swap the operation under a
                   // target already bound to one.
                   if (target.operation || proposal.targetToken.empty()) refuse(Code::invalidTransition);
                   target.operation = proposal.operation;
                   target.targetToken = proposal.targetToken;
                 },
                 [this](const RoroSerialConfirmationRequiredEvent& required) {
                   RoroMultipleTargetRow& target = row(required.targetID, required.operation, {Phase::preparing});
                   const RoroSerialConfirmationDetails& details = required.details;
                   // The user must be able to see what is about to be erased or written, so a
                   // confirmation with an empty field or zero capacity is refused before the row
                   // changes.
                   if (details.mediaName.empty() || details.diskLocator.empty() || details.currentFilesystem.empty() ||
                       details.warning.empty() || details.capacityBytes == 0) {
                     refuse(Code::invalidTransition);
                   }
                   target.phase = Phase::confirmationRequired;
                   target.confirmation = details;
                 },
                 [this](const RoroSerialApprovedEvent& approved) {
                   row(approved.targetID, approved.operation, {Phase::confirmationRequired}).phase = Phase::authorized;
                 },
             },
             event.event);
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::Copying& event) {
  row(event.targetID, event.operation, {Phase::authorized}).phase = Phase::copying;
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::Verifying& event) {
  row(event.targetID, event.operation, {Phase::copying}).phase = Phase::verifying;
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::HostReturning& event) {
  // Verifying may be skipped: a run can turn to returning the host straight from copying.
  row(event.targetID, event.operation, {Phase::copying, Phase::verifying}).phase = Phase::hostReturning;
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::Terminal& event) {
  // Every kind of terminal is taken only in this phase. The phases set below are not in the
  // required list, so a second terminal for the row is refused.
  RoroMultipleTargetRow& target = row(event.targetID, event.operation, {Phase::hostReturning});
  const RoroSerialTerminal& result = event.result;
  target.canonicalResult = result;
  using Kind = RoroSerialTerminal::Kind;
  switch (result.kind()) {
    case Kind::success:
      target.hostReturned = result.hostReturned();
      if (result.safeToAdvance()) {
        target.phase = Phase::complete;
        // Only the last row finishes the job; after an earlier one it stays running and waits for
        // the next target.
        if (*headIndex_ + 1 == rows_.size()) jobState_ = JobState::complete;
      } else {
        target.phase = Phase::blocked;
        jobState_ = JobState::blocked;
      }
      return;
    case Kind::cancelled:
    case Kind::failed: {
      target.hostReturned = result.hostReturned();
      const bool safe = *result.hostReturned();
      const bool cancelled = result.kind() == Kind::cancelled;
      // A host that did not return outweighs the kind of result: both a cancelled and a failed
      // target then become blocked. With the host returned, each keeps its own phase, and the job
      // state follows the same choice.
      target.phase = !safe ? Phase::blocked : cancelled ? Phase::cancelled : Phase::failed;
      jobState_ = !safe ? JobState::blocked : cancelled ? JobState::cancelled : JobState::failed;
      return;
    }
    case Kind::authorizationCancelledBeforeEffect:
    case Kind::destructiveConfirmationCancelledBeforeEffect:
      // This result sets no host value, so the row's hostReturned stays empty instead of false.
      target.phase = Phase::cancelled;
      jobState_ = JobState::cancelled;
      return;
  }
}

void RoroMultipleTargetPrepViewModel::apply(const RoroMultipleTargetEvent::PreparationRejected& event) {
  // The rejection carries no operation because preparation may fail before a proposal exists. Once
  // copying has begun it is refused, and the end must come as a terminal.
  row(event.targetID, std::nullopt, {Phase::preparing, Phase::confirmationRequired, Phase::authorized}).phase = Phase::failed;
  jobState_ = JobState::failed;
}

RoroMultipleTargetPresentation RoroMultipleTargetPrepViewModel::snapshot() const {
  std::lock_guard guard(lock_);
  RoroMultipleTargetPresentation presentation;
  presentation.jobID = jobID_;
  presentation.sourceSetReference = sourceSetReference_;
  presentation.total = rows_.size();
  for (const RoroMultipleTargetRow& row : rows_) {
    // Blocked targets count as failed. Rows at work count nowhere, so the numbers can fall short
    // of the total: with one complete, one copying and one waiting, the counts are 1 and 1 of 3.
    switch (row.phase) {
      case Phase::complete: ++presentation.completed; break;
      case Phase::waiting: ++presentation.waiting; break;
      case Phase::failed:
      case Phase::blocked: ++presentation.failed; break;
      case Phase::cancelled: ++presentation.cancelled; break;
      default: break;
    }
  }
  // Named only while the job runs. Between two targets this is still the completed one, until the
  // next Preparing event moves the head.
  if (jobState_ == JobState::running && headIndex_) {
    presentation.currentTargetIndex = headIndex_;
    presentation.currentTargetID = rows_[*headIndex_].targetID;
  }
  presentation.state = jobState_;
  presentation.rows = rows_;
  return presentation;
}

}  // namespace morve::app

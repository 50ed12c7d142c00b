/*
 * Walks one operation through a fixed row of stages, admitting only the direct successor of the
 * current stage. The controller's calls go to advance(), which runs its tests before it changes
 * the held digests, flags, stage and seen set. Carrier exits arrive separately through
 * observedCarrierExit() and are consulted when the closing stages are requested, so a successful
 * exit must be recorded before carrierExitConfirmed. Binding and target are fixed at construction,
 * and later observations are compared with that first target.
 */
#include "core/broker/effect_order.h"

#include <utility>

#include "core/model/broker_error.h"
#include "platform/crypto.h"

namespace morve {

namespace {

struct StageSpelling {
  V2EffectStage stage;
  std::string_view name;
  std::string_view text;
};

// Lookups search this table by value, so its row order carries no meaning; a stage without a row
// would have empty spellings and could not be parsed from text.
constexpr StageSpelling kStageSpellings[] = {
    {V2EffectStage::bound, "bound", "BOUND"},
    {V2EffectStage::humanReady, "humanReady", "HUMAN_READY"},
    {V2EffectStage::authorized, "authorized", "AUTHORIZED"},
    {V2EffectStage::targetRevalidated, "targetRevalidated", "TARGET_REVALIDATED"},
    {V2EffectStage::unmounting, "unmounting", "UNMOUNTING"},
    {V2EffectStage::targetUnmounted, "targetUnmounted", "TARGET_UNMOUNTED"},
    {V2EffectStage::fdAcquired, "fdAcquired", "FD_ACQUIRED"},
    {V2EffectStage::fdQualified, "fdQualified", "FD_QUALIFIED"},
    {V2EffectStage::daClaimed, "daClaimed", "DA_CLAIMED"},
    {V2EffectStage::carrierActive, "carrierActive", "CARRIER_ACTIVE"},
    {V2EffectStage::writerActive, "writerActive", "WRITER_ACTIVE"},
    {V2EffectStage::writerReleased, "writerReleased", "WRITER_RELEASED"},
    {V2EffectStage::verifierActive, "verifierActive", "VERIFIER_ACTIVE"},
    {V2EffectStage::verifierReleased, "verifierReleased", "VERIFIER_RELEASED"},
    {V2EffectStage::carrierExitConfirmed, "carrierExitConfirmed", "CARRIER_EXIT_CONFIRMED"},
    {V2EffectStage::fdClosed, "fdClosed", "FD_CLOSED"},
    {V2EffectStage::daReleased, "daReleased", "DA_RELEASED"},
    {V2EffectStage::hostReturnPending, "hostReturnPending", "HOST_RETURN_PENDING"},
    {V2EffectStage::hostReturned, "hostReturned", "HOST_RETURNED"},
};

// The result points into the static table and stays valid; null means the value has no row.
const StageSpelling* spellingOf(V2EffectStage stage) {
  for (const auto& spelling : kStageSpellings) {
    if (spelling.stage == stage) return &spelling;
  }
  return nullptr;
}

// Position in the effect order; kV2EffectStageCount for a value outside
// the enumeration.
std::size_t positionOf(V2EffectStage stage) {
  // A negative value turns into a huge unsigned one here, so the single upper bound catches it
  // too.
  const auto position = static_cast<std::size_t>(stage);
  return position < kV2EffectStageCount ? position : kV2EffectStageCount;
}

[[noreturn]] void refuse(V2EffectErrorCode code) { throw V2EffectError(code); }

}  // namespace

std::string_view text(V2EffectStage stage) {
  const StageSpelling* spelling = spellingOf(stage);
  return spelling != nullptr ? spelling->text : std::string_view();
}

std::string_view name(V2EffectStage stage) {
  const StageSpelling* spelling = spellingOf(stage);
  return spelling != nullptr ? spelling->name : std::string_view();
}

std::optional<V2EffectStage> v2EffectStageFromText(std::string_view text) {
  for (const auto& spelling : kStageSpellings) {
    if (spelling.text == text) return spelling.stage;
  }
  return std::nullopt;
}

void V2BoundTargetObservation::validate() const {
  target.validate();
  if (!isLowerHexDigest(topologyDigest)) refuse(V2EffectErrorCode::invalidBinding);
}

void V2BoundTargetObservation::requireSame(const V2BoundTargetObservation& fresh) const {
  // Validated before the comparison, so a malformed observation is reported as malformed and not
  // as drift.
  fresh.validate();
  if (!(fresh == *this)) refuse(V2EffectErrorCode::identityDrift);
}

namespace {

// The target must be the one the binding names, and the journal position
// must be a real journal digest: journal digests are always lowercase hex.
void requireBelongsToBinding(const V2BrokerBinding& binding,
                             const V2BoundTargetObservation& target,
                             const std::string& journalDigest) {
  // All three must agree: a target of the same operation and token but another generation is still
  // refused.
  const bool sameTarget = target.target.operationUUID == binding.operationUUID &&
                          target.target.tokenDigest == binding.targetTokenDigest &&
                          target.target.generation == binding.targetGeneration;
  if (!sameTarget || !isLowerHexDigest(journalDigest)) refuse(V2EffectErrorCode::invalidBinding);
}

// Called from the constructor's initializer list, so a machine with a mismatched target never
// comes to exist. The binding is validated first because the target is then measured against it.
V2BoundTargetObservation checkedTarget(const V2BrokerBinding& binding,
                                       V2BoundTargetObservation target,
                                       const std::string& journalDigest) {
  binding.validate();
  target.validate();
  requireBelongsToBinding(binding, target, journalDigest);
  return target;
}

}  // namespace

// Members initialize in declaration order, not in the order written here. binding_ must stay
// declared before target_, whose check reads it, and journalDigest_ after target_, because the
// check needs the digest before it is moved away.
V2EffectOrderMachine::V2EffectOrderMachine(V2BrokerBinding binding,
                                           V2BoundTargetObservation target, Uuid sessionID,
                                           std::string journalDigest)
    : binding_(std::move(binding)),
      target_(checkedTarget(binding_, std::move(target), journalDigest)),
      sessionID_(sessionID),
      journalDigest_(std::move(journalDigest)) {
  // The starting stage and digest count as used: asking for bound again is a replay, and the first
  // advance must bring a different digest.
  seen_.set(positionOf(V2EffectStage::bound));
  heldJournalDigests_.insert(journalDigest_);
}

void V2EffectOrderMachine::validateNext(V2EffectStage stage,
                                        const V2BoundTargetObservation& fresh) const {
  if (failedPartial_) refuse(V2EffectErrorCode::failedPartial);
  const std::size_t requested = positionOf(stage);
  // The range test comes first because bitset::test throws its own exception for an index past the
  // end.
  if (requested < kV2EffectStageCount && seen_.test(requested)) {
    refuse(V2EffectErrorCode::replay);
  }
  // At fdAcquired, position 6, only fdQualified, 7, passes; daClaimed, 8, is out of order. At
  // hostReturned, 18, an invalid value maps to 19 and equals 18 + 1, so the second test is what
  // refuses it.
  if (requested != positionOf(stage_) + 1 || requested >= kV2EffectStageCount) {
    refuse(V2EffectErrorCode::outOfOrder);
  }
  target_.requireSame(fresh);
  requireCarrierGuards(stage);
}

// Together these guards force the closing order: the carrier exits, then the descriptor closes,
// then the claim is released.
void V2EffectOrderMachine::requireCarrierGuards(V2EffectStage stage) const {
  switch (stage) {
    case V2EffectStage::carrierExitConfirmed:
      if (!(carrierExited_ && carrierExitSuccessful_)) refuse(V2EffectErrorCode::carrierAbnormal);
      break;
    case V2EffectStage::fdClosed:
      if (!(carrierExited_ && retainedFDOpen_)) refuse(V2EffectErrorCode::carrierActive);
      break;
    case V2EffectStage::daReleased:
      // One code covers three conditions, so fdOpen alone does not prove that the descriptor is
      // open.
      if (retainedFDOpen_ || !daOwned_ || !carrierExited_) refuse(V2EffectErrorCode::fdOpen);
      break;
    default:
      break;
  }
}

void V2EffectOrderMachine::advance(V2EffectStage stage, const V2BoundTargetObservation& fresh,
                                   std::string committedJournalDigest) {
  validateNext(stage, fresh);
  // The set keeps every digest since construction, not just the latest: after A, B and C, a return
  // to A is refused as well.
  if (!isLowerHexDigest(committedJournalDigest) ||
      heldJournalDigests_.contains(committedJournalDigest)) {
    refuse(V2EffectErrorCode::journalFailure);
  }
  // Everything that can throw is behind us except the set insertion, which
  // goes first so that a failed allocation still leaves the machine as it
  // was.
  heldJournalDigests_.insert(committedJournalDigest);
  applyFlags(stage);
  stage_ = stage;
  seen_.set(positionOf(stage));
  journalDigest_ = std::move(committedJournalDigest);
}

// The flags work in pairs, set by fdAcquired and daClaimed and cleared by fdClosed and daReleased.
// They are what the guards read, so a change here changes which closing stages can pass.
void V2EffectOrderMachine::applyFlags(V2EffectStage stage) {
  switch (stage) {
    case V2EffectStage::fdAcquired: retainedFDOpen_ = true; break;
    case V2EffectStage::daClaimed: daOwned_ = true; break;
    case V2EffectStage::fdClosed: retainedFDOpen_ = false; break;
    case V2EffectStage::daReleased: daOwned_ = false; break;
    default: break;
  }
}

// The success flag can be overwritten but the failure cannot: a call with false and then one with
// true leaves the exit marked successful and the machine still failed.
void V2EffectOrderMachine::observedCarrierExit(bool success) {
  carrierExited_ = true;
  carrierExitSuccessful_ = success;
  // No carrier runs before carrierActive, so an exit seen then belongs to
  // something else; counting it would let carrierExitConfirmed pass while
  // the real carrier may still be writing.
  const bool carrierStarted = positionOf(stage_) >= positionOf(V2EffectStage::carrierActive);
  // A successful exit reported at daClaimed, position 8, fails the machine; the same report at
  // carrierActive, 9, does not.
  if (!success || !carrierStarted) failedPartial_ = true;
}

// Nothing resets this flag, and validateNext() tests it first, so each later stage request ends in
// failedPartial while the stage reached stays readable.
void V2EffectOrderMachine::fail() { failedPartial_ = true; }

V2TestPhysicalController::V2TestPhysicalController(V2BrokerBinding binding,
                                                   V2BoundTargetObservation target,
                                                   Uuid sessionID, std::string journalDigest)
    : machine_(std::move(binding), std::move(target), sessionID, std::move(journalDigest)) {}

void V2TestPhysicalController::observe(V2EffectStage stage, const V2BoundTargetObservation& fresh,
                                       std::string committedJournalDigest) {
  machine_.advance(stage, fresh, std::move(committedJournalDigest));
}

void V2TestPhysicalController::carrierExit(bool success) { machine_.observedCarrierExit(success); }

void V2TestPhysicalController::fail() { machine_.fail(); }

void V2PhysicalEffectController::create(const V2BrokerEffectAnchor&,
                                        const V2BoundTargetObservation&) {
  refuse(V2EffectErrorCode::liveUnavailable);
}

}  // namespace morve

/*
 * Walks a target through the steps that precede a live write, in one fixed order, and supplies the
 * spellings, error names and target checks used on the way. Two drivers follow kV2PhaseBStepOrder:
 * one accepts only observations marked as test ones, the other compares the target reported after
 * each step with its own. In both, a step that fails closes the driver to further steps and starts
 * a recovery before an error reaches the caller. The live entry point validates its request and
 * then refuses it without running a step.
 */
#include "core/broker/phase_b_steps.h"

#include <exception>
#include <utility>

#include "core/model/broker_error.h"
#include "core/native/native.h"
#include "platform/crypto.h"

namespace morve {

namespace {

struct StepSpelling {
  V2PhaseBStep step;
  std::string_view name;
  std::string_view text;
};

// The texts must stay distinct, because the reverse lookup returns the first match. Row order
// carries no meaning; the sequence is kept in kV2PhaseBStepOrder.
constexpr StepSpelling kStepSpellings[] = {
    {V2PhaseBStep::humanConfirmed, "humanConfirmed", "HUMAN_READY_CONFIRMED"},
    {V2PhaseBStep::exactRights, "exactRights", "EXACT_TARGET_RIGHTS_AUTHORIZED"},
    {V2PhaseBStep::targetRevalidated, "targetRevalidated", "TARGET_REVALIDATED_AFTER_AUTH"},
    {V2PhaseBStep::unmounted, "unmounted", "TARGET_UNMOUNTED"},
    {V2PhaseBStep::authopenRetained, "authopenRetained", "AUTHOPEN_FD_RETAINED"},
    {V2PhaseBStep::exlockQualified, "exlockQualified", "O_EXLOCK_EBUSY_QUALIFIED"},
    {V2PhaseBStep::fdRevalidated, "fdRevalidated", "FD_RDEV_GEOMETRY_REVALIDATED"},
    {V2PhaseBStep::daClaimed, "daClaimed", "DA_CLAIMED"},
};

// Returns a pointer into the static table, or null for a value without a row, which text() and
// name() turn into an empty view.
const StepSpelling* spellingOf(V2PhaseBStep step) {
  for (const auto& spelling : kStepSpellings) {
    if (spelling.step == step) return &spelling;
  }
  return nullptr;
}

constexpr std::uint32_t kSectorBytes = 512;

// The broker binding's digest form: 64 lowercase hexadecimal characters.
bool isBindingDigest(std::string_view text) { return isLowerHexDigest(text); }

bool isWholeDiskName(const std::string& name) {
  return v2_phaseb_is_whole_disk_name(name.data(), name.size());
}

// An absent size passes. 512 and 4096 pass, 520 does not; 0 is stopped only by the lower bound,
// since 0 % 512 is 0.
bool isValidPhysicalSector(const std::optional<std::uint32_t>& sector) {
  return !sector || (*sector >= kSectorBytes && *sector % kSectorBytes == 0);
}

// invalidRequest marks a target that is wrong in itself; a valid target that differs from the
// expected one is bindingDrift, from requireSame().
void requireValid(bool rule) {
  if (!rule) throw V2BrokerError(V2BrokerErrorCode::invalidRequest);
}

}  // namespace

std::string_view text(V2PhaseBStep step) {
  const StepSpelling* spelling = spellingOf(step);
  return spelling != nullptr ? spelling->text : std::string_view();
}

std::string_view name(V2PhaseBStep step) {
  const StepSpelling* spelling = spellingOf(step);
  return spelling != nullptr ? spelling->name : std::string_view();
}

// Matches the upper-case text exactly; the spelling returned by name(), such as "unmounted", gives
// nothing.
std::optional<V2PhaseBStep> v2PhaseBStepFromText(std::string_view text) {
  for (const auto& spelling : kStepSpellings) {
    if (spelling.text == text) return spelling.step;
  }
  return std::nullopt;
}

void V2DynamicTarget::validate() const {
  requireValid(isBindingDigest(tokenDigest));
  requireValid(isBindingDigest(generation));
  requireValid(isWholeDiskName(bsdName));
  requireValid(isBindingDigest(serialDigest));
  requireValid(mediaRegistryID != 0);
  requireValid(usbRegistryID != 0);
  requireValid(rawRdev != 0);
  // Only whole sectors count: 1048576 bytes is 2048 * 512 and passes, while 1000000 leaves a
  // remainder of 64 and fails.
  requireValid(exactBytes != 0 && exactBytes % kSectorBytes == 0);
  // Exactly 512, so a disk with 4096-byte logical sectors is refused even though 4096 is accepted
  // as a physical size.
  requireValid(logicalSector == kSectorBytes);
  requireValid(isValidPhysicalSector(physicalSector));
  requireValid(whole);
  requireValid(external);
  requireValid(writable);
  requireValid(!isVirtual);
}

// Validates the other target first, so a malformed one reports invalidRequest and only a
// well-formed but different one reports bindingDrift.
void V2DynamicTarget::requireSame(const V2DynamicTarget& other) const {
  other.validate();
  if (!(other == *this)) throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
}

const char* name(V2NativePhaseBErrorCode code) {
  switch (code) {
    case V2NativePhaseBErrorCode::liveDisabled: return "liveDisabled";
    case V2NativePhaseBErrorCode::humanReadyMissing: return "humanReadyMissing";
    case V2NativePhaseBErrorCode::devTrust: return "devTrust";
    case V2NativePhaseBErrorCode::journalNotDurable: return "journalNotDurable";
    case V2NativePhaseBErrorCode::authorizationDenied: return "authorizationDenied";
    case V2NativePhaseBErrorCode::authorizationTimeout: return "authorizationTimeout";
    case V2NativePhaseBErrorCode::targetDrift: return "targetDrift";
    case V2NativePhaseBErrorCode::daBusy: return "daBusy";
    case V2NativePhaseBErrorCode::daTimeout: return "daTimeout";
    case V2NativePhaseBErrorCode::daWrongTarget: return "daWrongTarget";
    case V2NativePhaseBErrorCode::authopenFailure: return "authopenFailure";
    case V2NativePhaseBErrorCode::wrongRdev: return "wrongRdev";
    case V2NativePhaseBErrorCode::regularFile: return "regularFile";
    case V2NativePhaseBErrorCode::exlockFailure: return "exlockFailure";
    case V2NativePhaseBErrorCode::geometryMismatch: return "geometryMismatch";
    case V2NativePhaseBErrorCode::staleFD: return "staleFD";
    case V2NativePhaseBErrorCode::replay: return "replay";
    case V2NativePhaseBErrorCode::carrierFailure: return "carrierFailure";
    case V2NativePhaseBErrorCode::writerFailure: return "writerFailure";
    case V2NativePhaseBErrorCode::cleanupFailure: return "cleanupFailure";
  }
  return "unknown";
}

ErrorDomainAndCode errorDomainAndCode(const V2NativePhaseBError& error) {
  return enumerationDomainAndCode("morve::V2NativePhaseBError", error.code());
}

// The first failing condition decides the error, so the order is visible to callers: an entry
// lacking both signed trust and human confirmation reports devTrust.
void V2PhaseBEntry::validateForLive() const {
  using Code = V2NativePhaseBErrorCode;
  brokerBinding.validate();
  if (!physicalQualificationMode) throw V2NativePhaseBError(Code::liveDisabled);
  if (peerTrust != V2BrokerTrustClass::productionSigned) throw V2NativePhaseBError(Code::devTrust);
  if (!humanReadyConfirmed) throw V2NativePhaseBError(Code::humanReadyMissing);
  // Compared before target.validate(), so a target of another operation or generation reports
  // targetDrift whether or not it is well formed.
  if (target.operationUUID != brokerBinding.operationUUID ||
      target.tokenDigest != brokerBinding.targetTokenDigest ||
      target.generation != brokerBinding.targetGeneration) {
    throw V2NativePhaseBError(Code::targetDrift);
  }
  target.validate();
  // The flag alone is not enough: the ledger state and a well-formed ledger digest must back it.
  if (!destructiveIntentDurable || brokerLedgerState != kPhaseBDurableLedgerState ||
      !isBindingDigest(brokerLedgerDigest)) {
    throw V2NativePhaseBError(Code::journalNotDurable);
  }
}

// Never returns normally: an invalid entry gets its specific error, a valid one
// productionUnavailable.
void V2PhaseBLiveEntrypoint::invoke(const V2PhaseBEntry& entry) {
  entry.validateForLive();
  throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
}

namespace {

// Without testOnly an observation is refused even if everything else matches.
bool isTestObservationOf(const V2PhaseBObservation& observation, const V2BrokerBinding& binding,
                         V2PhaseBStep step) {
  return observation.testOnly && observation.operationUUID == binding.operationUUID &&
         observation.targetTokenDigest == binding.targetTokenDigest &&
         observation.targetGeneration == binding.targetGeneration && observation.step == step;
}

}  // namespace

V2PhaseBTestFlow::V2PhaseBTestFlow(V2BrokerBinding binding, V2PhaseBEffects& effects)
    : binding_(std::move(binding)), effects_(effects) {}

// A call for the wrong step runs no effect and leaves failed_ unset, so the expected step can
// still follow.
void V2PhaseBTestFlow::advanceTo(V2PhaseBStep step) {
  if (failed_ || nextIndex_ >= kV2PhaseBStepOrder.size() ||
      kV2PhaseBStepOrder[nextIndex_] != step) {
    throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
  }
  std::exception_ptr stepError;
  try {
    if (isTestObservationOf(effects_.perform(step, binding_), binding_, step)) {
      ++nextIndex_;
      return;
    }
    // The effect has already run by now, so a mismatch needs the same recovery as a thrown error.
    stepError = std::make_exception_ptr(V2BrokerError(V2BrokerErrorCode::bindingDrift));
  } catch (...) {
    stepError = std::current_exception();
  }
  // Set before recovery, so the flow stays closed even if recover() throws.
  failed_ = true;
  try {
    effects_.recover(binding_);
  } catch (...) {
    // Replaces the step's own error: the caller then learns that recovery failed, not what caused
    // it.
    throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
  }
  std::rethrow_exception(stepError);
}

namespace {

// The session refuses to exist for an executor that is not enabled, before
// it looks at the target.
V2DynamicTarget checkedSessionTarget(V2DynamicTarget target,
                                     const V2PhaseBEffectExecutor& executor) {
  if (!executor.qualificationEnabled()) {
    throw V2NativePhaseBError(V2NativePhaseBErrorCode::liveDisabled);
  }
  target.validate();
  return target;
}

}  // namespace

// The check runs while target_ is being initialised, so a throw leaves no session behind.
V2PhaseBDynamicTestSession::V2PhaseBDynamicTestSession(V2DynamicTarget target,
                                                       V2PhaseBEffectExecutor& executor)
    : target_(checkedSessionTarget(std::move(target), executor)), executor_(executor) {}

// Unlike V2PhaseBTestFlow, a step out of turn reports replay here; it too changes nothing.
void V2PhaseBDynamicTestSession::advance(V2PhaseBStep step) {
  if (recoveryRequired_ || phaseIndex_ >= kV2PhaseBStepOrder.size() ||
      kV2PhaseBStepOrder[phaseIndex_] != step) {
    throw V2NativePhaseBError(V2NativePhaseBErrorCode::replay);
  }
  std::exception_ptr stepError;
  try {
    // Three failures end in the same recovery: execute() throws, the returned target is malformed,
    // or it differs. The index moves only after the comparison holds.
    target_.requireSame(executor_.execute(step, target_));
    ++phaseIndex_;
    return;
  } catch (...) {
    stepError = std::current_exception();
  }
  recoveryRequired_ = true;
  try {
    executor_.recover(target_);
  } catch (...) {
    // cleanupFailure hides the step's error; that error is rethrown only when recovery succeeded.
    throw V2NativePhaseBError(V2NativePhaseBErrorCode::cleanupFailure);
  }
  std::rethrow_exception(stepError);
}

}  // namespace morve

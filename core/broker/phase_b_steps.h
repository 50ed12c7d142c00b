// Phase B of a write operation: from the human-ready confirmation to the
// moment the target is claimed with a qualified raw descriptor. This file
// holds the steps in their one permitted order, the flat description of the
// bound target disk, the admission test for entering phase B live and two
// step sequencers that drive an outside effect interface.
//
// Nothing here is on the live road: the live operation performs the same
// physical steps itself and journals them as native effects. The sequencers
// never report physical authority, readiness or completion, and the live
// entry always refuses. Phase-B steps, effect stages and native effects are
// separate vocabularies; nothing converts between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/broker_binding.h"
#include "core/model/broker_phase.h"
#include "core/model/error_domain.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

// Declaration order is the step order.
enum class V2PhaseBStep {
  humanConfirmed,
  exactRights,
  targetRevalidated,
  unmounted,
  authopenRetained,
  exlockQualified,
  fdRevalidated,
  daClaimed,
};

inline constexpr std::array<V2PhaseBStep, 8> kV2PhaseBStepOrder = {
    V2PhaseBStep::humanConfirmed,   V2PhaseBStep::exactRights,
    V2PhaseBStep::targetRevalidated, V2PhaseBStep::unmounted,
    V2PhaseBStep::authopenRetained, V2PhaseBStep::exlockQualified,
    V2PhaseBStep::fdRevalidated,    V2PhaseBStep::daClaimed,
};

// The step's text, such as "O_EXLOCK_EBUSY_QUALIFIED".
std::string_view text(V2PhaseBStep step);
// The case name, such as "exlockQualified".
std::string_view name(V2PhaseBStep step);
// Exact texts only (byte for byte, case included).
std::optional<V2PhaseBStep> v2PhaseBStepFromText(std::string_view text);

// What an effect reports after performing one step.
struct V2PhaseBObservation {
  Uuid operationUUID;
  std::string targetTokenDigest;
  std::string targetGeneration;
  V2PhaseBStep step = V2PhaseBStep::humanConfirmed;
  bool testOnly = false;

  bool operator==(const V2PhaseBObservation&) const = default;
};

// The flat description of the bound target disk. Disk names are kernel
// names: the whole disk "sdb", never a partition "sdb1".
struct V2DynamicTarget {
  Uuid operationUUID;
  std::string tokenDigest;
  std::string generation;
  std::string bsdName;
  std::string serialDigest;
  std::uint64_t mediaRegistryID = 0;
  std::uint64_t usbRegistryID = 0;
  std::uint64_t rawRdev = 0;
  std::uint64_t exactBytes = 0;
  std::uint32_t logicalSector = 0;
  std::optional<std::uint32_t> physicalSector;
  bool whole = false;
  bool external = false;
  bool removable = false;
  bool writable = false;
  bool isVirtual = false;

  // Throws V2BrokerError invalidRequest when any field breaks its rule:
  // digest forms, a whole-disk name, non-zero registry IDs and device
  // number, a non-zero size in whole 512-byte sectors, logical sector 512,
  // physical sector absent or a multiple of 512, a whole external writable
  // non-virtual disk. The operation UUID and `removable` are not tested.
  void validate() const;

  // Validates `other` (its error passes through), then throws V2BrokerError
  // bindingDrift unless it equals this target in every field.
  void requireSame(const V2DynamicTarget& other) const;

  bool operator==(const V2DynamicTarget&) const = default;
};

// Declaration order is the error's numeric code (from 0); never reorder.
enum class V2NativePhaseBErrorCode {
  liveDisabled,
  humanReadyMissing,
  devTrust,
  journalNotDurable,
  authorizationDenied,
  authorizationTimeout,
  targetDrift,
  daBusy,
  daTimeout,
  daWrongTarget,
  authopenFailure,
  wrongRdev,
  regularFile,
  exlockFailure,
  geometryMismatch,
  staleFD,
  replay,
  carrierFailure,
  writerFailure,
  cleanupFailure,
};

// The case name exactly.
const char* name(V2NativePhaseBErrorCode code);

using V2NativePhaseBError = FamilyError<V2NativePhaseBErrorCode>;

inline bool operator==(const V2NativePhaseBError& a, const V2NativePhaseBError& b) {
  return a.code() == b.code();
}

ErrorDomainAndCode errorDomainAndCode(const V2NativePhaseBError& error);

// The journal state an entry must report to go live.
inline constexpr std::string_view kPhaseBDurableLedgerState = "DESTRUCTIVE_INTENT_DURABLE";

// A request to enter phase B live.
struct V2PhaseBEntry {
  V2BrokerBinding brokerBinding;
  V2DynamicTarget target;
  V2BrokerTrustClass peerTrust = V2BrokerTrustClass::developmentTest;
  bool humanReadyConfirmed = false;
  bool physicalQualificationMode = false;
  std::string brokerLedgerState;
  std::string brokerLedgerDigest;
  bool destructiveIntentDurable = false;

  // The first failing test decides: the binding's own validation error
  // (V2BrokerError invalidRequest); liveDisabled without physical
  // qualification; devTrust for any peer but a production-signed one;
  // humanReadyMissing; targetDrift when the target's operation, token
  // digest or generation is not the binding's; the target's validation
  // error; journalNotDurable unless the destructive intent is durable, the
  // ledger state is "DESTRUCTIVE_INTENT_DURABLE" and the ledger digest has
  // the digest form.
  void validateForLive() const;
};

struct V2PhaseBLiveEntrypoint {
  // Never returns: throws the entry's validateForLive() error, and for an
  // entry that passes it V2BrokerError productionUnavailable.
  [[noreturn]] static void invoke(const V2PhaseBEntry& entry);
};

// Performs phase-B steps against the broker binding. The system holds no
// implementation; tests do.
class V2PhaseBEffects {
 public:
  virtual ~V2PhaseBEffects() = default;

  // Performs `step` for `binding` and reports what it saw, or throws.
  virtual V2PhaseBObservation perform(V2PhaseBStep step, const V2BrokerBinding& binding) = 0;
  // Called once after a failed step to clean up; may throw.
  virtual void recover(const V2BrokerBinding& binding) = 0;
};

// Performs phase-B steps against the bound target. The system holds no
// implementation; tests do.
class V2PhaseBEffectExecutor {
 public:
  virtual ~V2PhaseBEffectExecutor() = default;

  virtual bool qualificationEnabled() const = 0;
  // Performs `step` on `target` and returns the target as observed
  // afterwards, or throws.
  virtual V2DynamicTarget execute(V2PhaseBStep step, const V2DynamicTarget& target) = 0;
  // Called once after a failed step to clean up; may throw.
  virtual void recover(const V2DynamicTarget& target) = 0;
};

// Walks the eight steps in order against the broker binding. A failed step
// is final for the flow: a new flow is needed.
class V2PhaseBTestFlow {
 public:
  // `effects` must remain live while this flow is in use.
  V2PhaseBTestFlow(V2BrokerBinding binding, V2PhaseBEffects& effects);

  V2PhaseBTestFlow(const V2PhaseBTestFlow&) = delete;
  V2PhaseBTestFlow& operator=(const V2PhaseBTestFlow&) = delete;

  // Throws V2BrokerError outOfOrder, changing nothing, unless `step` is the
  // next one and no step has failed. Otherwise performs it; the observation
  // must be test-only and name this binding's operation, token digest and
  // generation and the step asked for. A step that throws or reports
  // anything else fails the flow, gets one recovery call and throws its
  // own error (bindingDrift for a wrong observation), or
  // productionUnavailable when the recovery throws too.
  void advanceTo(V2PhaseBStep step);

  const V2BrokerBinding& binding() const { return binding_; }
  std::size_t nextIndex() const { return nextIndex_; }
  bool failed() const { return failed_; }

  bool physicalAuthority() const { return false; }
  bool productionComplete() const { return false; }
  bool ready() const { return false; }

 private:
  const V2BrokerBinding binding_;
  V2PhaseBEffects& effects_;
  std::size_t nextIndex_ = 0;
  bool failed_ = false;
};

// Walks the eight steps in order against the bound target: after each step
// the executor's view of the target must still be the bound target exactly.
// A failed step is final for the session: a new session is needed.
class V2PhaseBDynamicTestSession {
 public:
  // Throws liveDisabled when the executor is not enabled for qualification,
  // then the target's validation error. `executor` must remain live while
  // this session is in use.
  V2PhaseBDynamicTestSession(V2DynamicTarget target, V2PhaseBEffectExecutor& executor);

  V2PhaseBDynamicTestSession(const V2PhaseBDynamicTestSession&) = delete;
  V2PhaseBDynamicTestSession& operator=(const V2PhaseBDynamicTestSession&) = delete;

  // Throws replay, changing nothing, unless `step` is the next one and no
  // step has failed. Otherwise executes it and requires the returned target
  // to validate and equal the bound one. A step that throws or returns
  // another target fails the session, gets one recovery call and throws its
  // own error (V2BrokerError invalidRequest or bindingDrift for a wrong
  // target), or cleanupFailure when the recovery throws too.
  void advance(V2PhaseBStep step);

  const V2DynamicTarget& target() const { return target_; }
  std::size_t phaseIndex() const { return phaseIndex_; }
  bool recoveryRequired() const { return recoveryRequired_; }

  bool physicalAuthority() const { return false; }
  bool productionComplete() const { return false; }
  bool ready() const { return false; }

 private:
  const V2DynamicTarget target_;
  V2PhaseBEffectExecutor& executor_;
  std::size_t phaseIndex_ = 0;
  bool recoveryRequired_ = false;
};

}  // namespace morve

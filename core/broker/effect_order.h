// The physical effect stages of one write operation in their one permitted
// order, and the machine that admits each stage only in that order, only
// once, only against the unchanged bound target and only together with a
// newly committed journal digest.
//
// The live broker does not drive this machine: a live write follows the
// live operation's own stages and journals native effects. The machine is
// reached only through the test controller, which never holds physical
// authority. Effect stages, native effects and live stages are separate
// vocabularies; nothing converts between them.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/model/broker_binding.h"
#include "core/model/effect_anchor.h"
#include "core/broker/phase_b_steps.h"
#include "platform/uuid.h"

namespace morve {

// Declaration order is the effect order.
enum class V2EffectStage {
  bound,
  humanReady,
  authorized,
  targetRevalidated,
  unmounting,
  targetUnmounted,
  fdAcquired,
  fdQualified,
  daClaimed,
  carrierActive,
  writerActive,
  writerReleased,
  verifierActive,
  verifierReleased,
  carrierExitConfirmed,
  fdClosed,
  daReleased,
  hostReturnPending,
  hostReturned,
};

inline constexpr std::size_t kV2EffectStageCount = 19;

inline constexpr std::array<V2EffectStage, kV2EffectStageCount> kV2EffectStageOrder = {
    V2EffectStage::bound,           V2EffectStage::humanReady,
    V2EffectStage::authorized,      V2EffectStage::targetRevalidated,
    V2EffectStage::unmounting,      V2EffectStage::targetUnmounted,
    V2EffectStage::fdAcquired,      V2EffectStage::fdQualified,
    V2EffectStage::daClaimed,       V2EffectStage::carrierActive,
    V2EffectStage::writerActive,    V2EffectStage::writerReleased,
    V2EffectStage::verifierActive,  V2EffectStage::verifierReleased,
    V2EffectStage::carrierExitConfirmed, V2EffectStage::fdClosed,
    V2EffectStage::daReleased,      V2EffectStage::hostReturnPending,
    V2EffectStage::hostReturned,
};

// The stage's text, such as "CARRIER_EXIT_CONFIRMED".
std::string_view text(V2EffectStage stage);
// The case name, such as "carrierExitConfirmed".
std::string_view name(V2EffectStage stage);
// Exact texts only (byte for byte, case included).
std::optional<V2EffectStage> v2EffectStageFromText(std::string_view text);

// The target as observed at one moment: the disk and a digest of its
// topology.
struct V2BoundTargetObservation {
  V2DynamicTarget target;
  std::string topologyDigest;

  // The target's own validation error (V2BrokerError invalidRequest), then
  // V2EffectError invalidBinding unless the topology digest is 64
  // lowercase hexadecimal characters.
  void validate() const;

  // Validates `fresh` (errors as validate()), then throws V2EffectError
  // identityDrift unless it equals this observation in every field.
  void requireSame(const V2BoundTargetObservation& fresh) const;

  bool operator==(const V2BoundTargetObservation&) const = default;
};

// The effect order of one operation. Every refusal is a thrown error and
// leaves the machine unchanged; a failure is final, and the owner discards
// the machine.
class V2EffectOrderMachine {
 public:
  // Starts at `bound`. Throws the binding's and the target's validation
  // errors, then V2EffectError invalidBinding when the target belongs to
  // another operation, token or generation than the binding, or when
  // `journalDigest` is not 64 lowercase hexadecimal characters.
  V2EffectOrderMachine(V2BrokerBinding binding, V2BoundTargetObservation target, Uuid sessionID,
                       std::string journalDigest);

  // One machine per operation: a copy would admit every stage twice.
  V2EffectOrderMachine(const V2EffectOrderMachine&) = delete;
  V2EffectOrderMachine& operator=(const V2EffectOrderMachine&) = delete;

  // The admission test alone, changing nothing. The first failing test
  // decides: failedPartial once failed; replay for a stage already
  // reached; outOfOrder for any stage but the next; the observation's
  // requireSame() error; carrierAbnormal for carrierExitConfirmed without
  // a successful carrier exit; carrierActive for fdClosed unless the
  // carrier exited and the retained descriptor is open; fdOpen for
  // daReleased unless the descriptor is closed, the claim held and the
  // carrier exited.
  void validateNext(V2EffectStage stage, const V2BoundTargetObservation& fresh) const;

  // Admits `stage`: validateNext(), then V2EffectError journalFailure
  // unless `committedJournalDigest` is 64 lowercase hexadecimal characters
  // that this machine has never held (a journal only moves forward), then
  // the stage's flag change. Changes nothing when it throws.
  void advance(V2EffectStage stage, const V2BoundTargetObservation& fresh,
               std::string committedJournalDigest);

  // Records a carrier exit; may come at any stage and more than once, the
  // last call deciding whether the exit was successful. An unsuccessful
  // exit, or an exit before the carrier was active, fails the machine.
  void observedCarrierExit(bool success);

  // Fails the machine for good.
  void fail();

  const V2BrokerBinding& binding() const { return binding_; }
  const V2BoundTargetObservation& target() const { return target_; }
  const Uuid& sessionID() const { return sessionID_; }
  V2EffectStage stage() const { return stage_; }
  bool failedPartial() const { return failedPartial_; }
  bool carrierExited() const { return carrierExited_; }
  bool carrierExitSuccessful() const { return carrierExitSuccessful_; }
  bool retainedFDOpen() const { return retainedFDOpen_; }
  bool daOwned() const { return daOwned_; }
  const std::string& journalDigest() const { return journalDigest_; }

  bool physicalAuthority() const { return false; }
  bool productionComplete() const { return false; }
  bool ready() const { return false; }

 private:
  void requireCarrierGuards(V2EffectStage stage) const;
  void applyFlags(V2EffectStage stage);

  const V2BrokerBinding binding_;
  const V2BoundTargetObservation target_;
  const Uuid sessionID_;
  V2EffectStage stage_ = V2EffectStage::bound;
  bool failedPartial_ = false;
  bool carrierExited_ = false;
  bool carrierExitSuccessful_ = false;
  bool retainedFDOpen_ = false;
  bool daOwned_ = false;
  std::string journalDigest_;
  std::bitset<kV2EffectStageCount> seen_;
  std::set<std::string> heldJournalDigests_;
};

// The only way to reach an effect order machine. It never holds physical
// authority; no program of the system creates one.
class V2TestPhysicalController {
 public:
  // Creates the machine; its errors pass through.
  V2TestPhysicalController(V2BrokerBinding binding, V2BoundTargetObservation target,
                           Uuid sessionID, std::string journalDigest);

  // The machine's advance().
  void observe(V2EffectStage stage, const V2BoundTargetObservation& fresh,
               std::string committedJournalDigest);
  // The machine's observedCarrierExit().
  void carrierExit(bool success);
  // The machine's fail().
  void fail();

  V2EffectStage stage() const { return machine_.stage(); }

  bool physicalAuthority() const { return false; }
  bool productionComplete() const { return false; }
  bool ready() const { return false; }

 private:
  V2EffectOrderMachine machine_;
};

struct V2PhysicalEffectController {
  // Never returns a controller: throws V2EffectError liveUnavailable for
  // any input.
  [[noreturn]] static void create(const V2BrokerEffectAnchor& anchor,
                                  const V2BoundTargetObservation& targets);
};

}  // namespace morve

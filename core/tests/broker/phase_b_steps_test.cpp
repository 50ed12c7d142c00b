/*
 * Pins down the eight-step phase B sequence and the checks that guard it. Tables of small edits
 * are applied to fresh valid targets, entries and observations, and `outcomeOf` turns each result
 * into a string such as "ok" or "broker:bindingDrift". The two step drivers, `V2PhaseBTestFlow`
 * and `V2PhaseBDynamicTestSession`, run against scripted doubles that record calls and can throw,
 * alter an answer or fail recovery. A driver accepts just the next step; a step that fails leads
 * to one recovery, after which the driver refuses further steps. The doubles' recorded calls show
 * that refused steps never reached them.
 */
#include "core/broker/phase_b_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tests/broker/effect_test_support.h"

namespace morve {
namespace {

using namespace effect_test;

TEST(V2PhaseBStepTest, StepOrderAndTextsAreFixed) {
  // First the short name, then the journal-style text. Both are written out here, so changing
  // either spelling in the code under test breaks this table.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"humanConfirmed", "HUMAN_READY_CONFIRMED"},
      {"exactRights", "EXACT_TARGET_RIGHTS_AUTHORIZED"},
      {"targetRevalidated", "TARGET_REVALIDATED_AFTER_AUTH"},
      {"unmounted", "TARGET_UNMOUNTED"},
      {"authopenRetained", "AUTHOPEN_FD_RETAINED"},
      {"exlockQualified", "O_EXLOCK_EBUSY_QUALIFIED"},
      {"fdRevalidated", "FD_RDEV_GEOMETRY_REVALIDATED"},
      {"daClaimed", "DA_CLAIMED"},
  };
  // This has to stop the test instead of merely recording a failure, because the loop indexes the
  // step order by the table's size and would run past the end of a shorter one.
  ASSERT_EQ(kV2PhaseBStepOrder.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const V2PhaseBStep step = kV2PhaseBStepOrder[i];
    // Enum value and position must agree: `humanConfirmed` is 0 and `daClaimed` is 7. Reordering
    // the enum without the order array, or the reverse, fails here.
    EXPECT_EQ(static_cast<std::size_t>(step), i);
    EXPECT_EQ(name(step), expected[i].first);
    EXPECT_EQ(text(step), expected[i].second);
    // Closes the round trip: parsing the text must give back the very step that produced it.
    EXPECT_EQ(v2PhaseBStepFromText(expected[i].second), step);
  }
}

TEST(V2PhaseBStepTest, ParsesOnlyExactTexts) {
  // Near misses: wrong case, a leading or trailing space, a short name in place of its text, and
  // "TARGET_REVALIDATED", which is only the front part of a real text. Parsing therefore may not
  // fold case, trim or match prefixes.
  for (const char* text : {"human_ready_confirmed", " DA_CLAIMED", "DA_CLAIMED ", "humanConfirmed",
                           "TARGET_REVALIDATED", "", "FD_ACQUIRED"}) {
    EXPECT_EQ(v2PhaseBStepFromText(text), std::nullopt) << text;
  }
}

// ---- V2DynamicTarget ------------------------------------------------------

struct TargetCase {
  std::string label;
  // Edits a fresh copy of `validTarget()` in place, so one row never influences another.
  std::function<void(V2DynamicTarget&)> change;
  // True where the edited target must still pass `validate()`, false where it must be refused with
  // `invalidRequest`.
  bool valid;
};

// Each row changes one field of a valid target, so a refusal can be put down to that field. The
// accepted rows mark what stays free: the removable flag may be false and the physical sector may
// be absent. A physical sector that is present must meet a rule of its own: 512 passes, while 0,
// 256 and 1000 do not. Names must be `sd` plus lowercase letters, below 32 characters; the long
// row builds 2 + 30 = 32. The NUL row passes the length 4 explicitly, since the string would
// otherwise end before the NUL.
std::vector<TargetCase> targetCases() {
  return {
      {"unchanged", [](V2DynamicTarget&) {}, true},
      {"another operation UUID", [](V2DynamicTarget& t) { t.operationUUID = Uuid::random(); },
       true},
      {"not removable", [](V2DynamicTarget& t) { t.removable = false; }, true},
      {"physical sector absent", [](V2DynamicTarget& t) { t.physicalSector.reset(); }, true},
      {"physical sector 512", [](V2DynamicTarget& t) { t.physicalSector = 512; }, true},
      {"two-letter disk", [](V2DynamicTarget& t) { t.bsdName = "sdab"; }, true},
      {"uppercase token digest",
       [](V2DynamicTarget& t) { t.tokenDigest = std::string(64, 'A'); }, false},
      {"short token digest", [](V2DynamicTarget& t) { t.tokenDigest.pop_back(); }, false},
      {"long generation", [](V2DynamicTarget& t) { t.generation += "0"; }, false},
      {"non-hex generation", [](V2DynamicTarget& t) { t.generation[5] = 'g'; }, false},
      {"empty serial digest", [](V2DynamicTarget& t) { t.serialDigest.clear(); }, false},
      {"uppercase serial digest", [](V2DynamicTarget& t) { t.serialDigest[0] = 'C'; }, false},
      {"partition name", [](V2DynamicTarget& t) { t.bsdName = "sdb1"; }, false},
      {"BSD name", [](V2DynamicTarget& t) { t.bsdName = "disk2"; }, false},
      {"BSD partition name", [](V2DynamicTarget& t) { t.bsdName = "disk2s1"; }, false},
      {"uppercase disk name", [](V2DynamicTarget& t) { t.bsdName = "sdB"; }, false},
      {"bare sd", [](V2DynamicTarget& t) { t.bsdName = "sd"; }, false},
      {"empty name", [](V2DynamicTarget& t) { t.bsdName.clear(); }, false},
      {"path as name", [](V2DynamicTarget& t) { t.bsdName = "/dev/sdb"; }, false},
      {"name with NUL", [](V2DynamicTarget& t) { t.bsdName = std::string("sdb\0", 4); }, false},
      {"name of 32 characters", [](V2DynamicTarget& t) { t.bsdName = "sd" + std::string(30, 'a'); },
       false},
      {"media registry 0", [](V2DynamicTarget& t) { t.mediaRegistryID = 0; }, false},
      {"USB registry 0", [](V2DynamicTarget& t) { t.usbRegistryID = 0; }, false},
      {"raw device 0", [](V2DynamicTarget& t) { t.rawRdev = 0; }, false},
      {"size 0", [](V2DynamicTarget& t) { t.exactBytes = 0; }, false},
      {"size not whole sectors", [](V2DynamicTarget& t) { t.exactBytes += 1; }, false},
      {"logical sector 4096", [](V2DynamicTarget& t) { t.logicalSector = 4096; }, false},
      {"logical sector 0", [](V2DynamicTarget& t) { t.logicalSector = 0; }, false},
      {"physical sector 256", [](V2DynamicTarget& t) { t.physicalSector = 256; }, false},
      {"physical sector 0", [](V2DynamicTarget& t) { t.physicalSector = 0; }, false},
      {"physical sector 1000", [](V2DynamicTarget& t) { t.physicalSector = 1000; }, false},
      {"not whole", [](V2DynamicTarget& t) { t.whole = false; }, false},
      {"internal", [](V2DynamicTarget& t) { t.external = false; }, false},
      {"read-only", [](V2DynamicTarget& t) { t.writable = false; }, false},
      {"virtual", [](V2DynamicTarget& t) { t.isVirtual = true; }, false},
  };
}

TEST(V2DynamicTargetTest, ValidatesEveryFieldRule) {
  for (const auto& testCase : targetCases()) {
    V2DynamicTarget target = validTarget();
    testCase.change(target);
    // All invalid rows share one error, so the label is what tells a failing row apart in the
    // output.
    EXPECT_EQ(outcomeOf([&] { target.validate(); }),
              testCase.valid ? "ok" : "broker:invalidRequest")
        << testCase.label;
  }
}

TEST(V2DynamicTargetTest, RequireSameRefusesAnyDifferenceWithBindingDrift) {
  // `bound` stays fixed while each row compares it with a newly altered copy.
  const V2DynamicTarget bound = validTarget();
  EXPECT_EQ(outcomeOf([&] { bound.requireSame(validTarget()); }), "ok");
  // Each edit has to leave the target valid, or the result would be `invalidRequest` and not
  // drift. That is why the size grows by a whole 512 bytes, the digests are replaced by 64 hex
  // digits and the disk becomes `sdc`. Dropping the physical sector counts as a difference too,
  // although a target without one is valid.
  const std::vector<std::pair<std::string, std::function<void(V2DynamicTarget&)>>> changes = {
      {"operation", [](V2DynamicTarget& t) { t.operationUUID = Uuid::random(); }},
      {"token", [](V2DynamicTarget& t) { t.tokenDigest = std::string(64, '1'); }},
      {"generation", [](V2DynamicTarget& t) { t.generation = std::string(64, '2'); }},
      {"name", [](V2DynamicTarget& t) { t.bsdName = "sdc"; }},
      {"serial", [](V2DynamicTarget& t) { t.serialDigest = std::string(64, '3'); }},
      {"media registry", [](V2DynamicTarget& t) { t.mediaRegistryID += 1; }},
      {"USB registry", [](V2DynamicTarget& t) { t.usbRegistryID += 1; }},
      {"raw device", [](V2DynamicTarget& t) { t.rawRdev += 1; }},
      {"size", [](V2DynamicTarget& t) { t.exactBytes += 512; }},
      {"physical sector", [](V2DynamicTarget& t) { t.physicalSector = 512; }},
      {"physical sector absent", [](V2DynamicTarget& t) { t.physicalSector.reset(); }},
      {"removable", [](V2DynamicTarget& t) { t.removable = false; }},
  };
  for (const auto& [label, change] : changes) {
    V2DynamicTarget other = validTarget();
    change(other);
    EXPECT_EQ(outcomeOf([&] { bound.requireSame(other); }), "broker:bindingDrift") << label;
  }
}

TEST(V2DynamicTargetTest, RequireSameValidatesTheOtherTargetFirst) {
  V2DynamicTarget other = validTarget();
  // This edit is both invalid and a difference from the valid target. Getting `invalidRequest` and
  // not `bindingDrift` shows that validation runs before the comparison.
  other.logicalSector = 4096;
  EXPECT_EQ(outcomeOf([&] { validTarget().requireSame(other); }), "broker:invalidRequest");
}

// ---- Live entry -------------------------------------------------------------

V2PhaseBEntry validEntry() {
  // The baseline passes admission. Its binding and target must agree on operation UUID, token
  // digest and generation, because the cases below show that a change to one of these on the
  // target side alone is refused as `targetDrift`.
  return V2PhaseBEntry{
      .brokerBinding = validBinding(),
      .target = validTarget(),
      .peerTrust = V2BrokerTrustClass::productionSigned,
      .humanReadyConfirmed = true,
      .physicalQualificationMode = true,
      .brokerLedgerState = "DESTRUCTIVE_INTENT_DURABLE",
      .brokerLedgerDigest = std::string(64, 'f'),
      .destructiveIntentDurable = true,
  };
}

struct EntryCase {
  std::string label;
  std::function<void(V2PhaseBEntry&)> change;
  // What `validateForLive()` must give. The expected result of the live entry point is derived
  // from it in the loop.
  std::string outcome;
};

TEST(V2PhaseBEntryTest, FirstFailingAdmissionTestDecides) {
  // The checks run in this order: binding, qualification mode, peer trust, human confirmation,
  // match of target and binding, validity of the target, durable journal. Rows with two faults pin
  // the order, since the error reported belongs to the earlier check. Moving a check changes which
  // error a caller sees even if the same entries are refused.
  const std::vector<EntryCase> cases = {
      {"everything in order", [](V2PhaseBEntry&) {}, "ok"},
      {"invalid binding before all else",
       [](V2PhaseBEntry& e) {
         // Breaks the binding as well as the qualification mode; the binding error wins, so the
         // binding is validated before the mode is looked at.
         e.brokerBinding.profileVersion = 0;
         e.physicalQualificationMode = false;
       },
       "broker:invalidRequest"},
      {"qualification off", [](V2PhaseBEntry& e) { e.physicalQualificationMode = false; },
       "phaseB:liveDisabled"},
      {"qualification off beats development trust",
       [](V2PhaseBEntry& e) {
         e.physicalQualificationMode = false;
         e.peerTrust = V2BrokerTrustClass::developmentTest;
       },
       "phaseB:liveDisabled"},
      {"development trust", [](V2PhaseBEntry& e) { e.peerTrust = V2BrokerTrustClass::developmentTest; },
       "phaseB:devTrust"},
      {"development trust beats missing confirmation",
       [](V2PhaseBEntry& e) {
         e.peerTrust = V2BrokerTrustClass::developmentTest;
         e.humanReadyConfirmed = false;
       },
       "phaseB:devTrust"},
      {"no human confirmation", [](V2PhaseBEntry& e) { e.humanReadyConfirmed = false; },
       "phaseB:humanReadyMissing"},
      {"target of another operation",
       [](V2PhaseBEntry& e) { e.target.operationUUID = Uuid::random(); }, "phaseB:targetDrift"},
      {"target with another token",
       [](V2PhaseBEntry& e) { e.target.tokenDigest = std::string(64, '9'); },
       "phaseB:targetDrift"},
      {"target of another generation",
       [](V2PhaseBEntry& e) { e.target.generation = std::string(64, '9'); },
       "phaseB:targetDrift"},
      {"drift beats an invalid target",
       [](V2PhaseBEntry& e) {
         // Sixty-four nines are a well-formed generation, so this line alone causes drift, while
         // the virtual flag below alone would give `invalidRequest`. Drift is reported, so the
         // match is checked first.
         e.target.generation = std::string(64, '9');
         e.target.isVirtual = true;
       },
       "phaseB:targetDrift"},
      {"invalid target", [](V2PhaseBEntry& e) { e.target.bsdName = "sdb1"; },
       "broker:invalidRequest"},
      {"invalid target beats an undurable journal",
       [](V2PhaseBEntry& e) {
         // A read-only target and a journal that is not durable: the target's error comes out,
         // which puts the journal check last.
         e.target.writable = false;
         e.destructiveIntentDurable = false;
       },
       "broker:invalidRequest"},
      {"intent not durable", [](V2PhaseBEntry& e) { e.destructiveIntentDurable = false; },
       "phaseB:journalNotDurable"},
      {"ledger at human-ready",
       [](V2PhaseBEntry& e) { e.brokerLedgerState = "HUMAN_READY_CONFIRMED"; },
       "phaseB:journalNotDurable"},
      {"ledger state in lower case",
       [](V2PhaseBEntry& e) { e.brokerLedgerState = "destructive_intent_durable"; },
       "phaseB:journalNotDurable"},
      {"uppercase ledger digest",
       [](V2PhaseBEntry& e) { e.brokerLedgerDigest = std::string(64, 'F'); },
       "phaseB:journalNotDurable"},
      {"empty ledger digest", [](V2PhaseBEntry& e) { e.brokerLedgerDigest.clear(); },
       "phaseB:journalNotDurable"},
  };
  for (const auto& testCase : cases) {
    V2PhaseBEntry entry = validEntry();
    testCase.change(entry);
    EXPECT_EQ(outcomeOf([&] { entry.validateForLive(); }), testCase.outcome) << testCase.label;
    // The live entry refuses with the admission error, or with
    // productionUnavailable once admission passes.
    const std::string live = testCase.outcome == "ok" ? "broker:productionUnavailable" : testCase.outcome;
    // The same entry goes through the live entry point, which therefore has no successful outcome:
    // an entry that passes admission still ends in `productionUnavailable`.
    EXPECT_EQ(outcomeOf([&] { V2PhaseBLiveEntrypoint::invoke(entry); }), live) << testCase.label;
  }
}

// ---- Test flow over V2PhaseBEffects ---------------------------------------

class StepFailure : public std::runtime_error {
 public:
  // A type of its own lets the tests tell an error raised by a double from the errors the drivers
  // raise themselves.
  StepFailure() : std::runtime_error("step failed") {}
};

// Performs each step by answering a correct test-only observation unless a
// step is scripted to throw or to answer something else.
class ScriptedEffects : public V2PhaseBEffects {
 public:
  // The call is recorded before anything can throw, so a step that throws still counts as
  // performed.
  V2PhaseBObservation perform(V2PhaseBStep step, const V2BrokerBinding& binding) override {
    performed.push_back(step);
    if (throwAt == step) throw StepFailure();
    // The answer echoes the operation, token digest and generation of the binding it was given,
    // then the step, and ends with the test-only flag set. That is the answer the flow accepts.
    V2PhaseBObservation observation{binding.operationUUID, binding.targetTokenDigest,
                                    binding.targetGeneration, step, true};
    // `alter` must be set whenever `alterAt` is, because calling an empty `std::function` throws
    // `std::bad_function_call`.
    if (alterAt == step) alter(observation);
    return observation;
  }

  // The flow must hand recovery the same binding it was built with. The counter goes up before the
  // scripted throw, so a failed recovery is counted as well.
  void recover(const V2BrokerBinding& binding) override {
    EXPECT_EQ(binding, validBinding());
    ++recoveries;
    if (recoveryThrows) throw StepFailure();
  }

  std::vector<V2PhaseBStep> performed;
  int recoveries = 0;
  // Left empty, this compares unequal to every step, so nothing throws unless a test asks for it.
  std::optional<V2PhaseBStep> throwAt;
  std::optional<V2PhaseBStep> alterAt;
  std::function<void(V2PhaseBObservation&)> alter;
  bool recoveryThrows = false;
};

// These three flags must stay false however far a flow gets. The tests call this after each
// successful step, the eighth included, and after a failure.
void expectNeverReady(const V2PhaseBTestFlow& flow) {
  EXPECT_FALSE(flow.physicalAuthority());
  EXPECT_FALSE(flow.productionComplete());
  EXPECT_FALSE(flow.ready());
}

TEST(V2PhaseBTestFlowTest, PerformsTheEightStepsInOrderThenRefusesEveryStep) {
  ScriptedEffects effects;
  V2PhaseBTestFlow flow(validBinding(), effects);
  for (std::size_t i = 0; i < kV2PhaseBStepOrder.size(); ++i) {
    // Every step but the expected one is refused without touching effects.
    for (const V2PhaseBStep wrong : kV2PhaseBStepOrder) {
      // Leaves seven wrong steps per round. At index 3 these are the three already done and the
      // four still to come, so repeating and skipping ahead are both refused.
      if (wrong == kV2PhaseBStepOrder[i]) continue;
      EXPECT_EQ(outcomeOf([&] { flow.advanceTo(wrong); }), "broker:outOfOrder") << name(wrong);
    }
    // Still `i` calls after seven refusals: the order is checked before the effects are used.
    EXPECT_EQ(effects.performed.size(), i);
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(kV2PhaseBStepOrder[i]); }), "ok");
    EXPECT_EQ(flow.nextIndex(), i + 1);
    expectNeverReady(flow);
  }
  EXPECT_EQ(effects.performed,
            std::vector<V2PhaseBStep>(kV2PhaseBStepOrder.begin(), kV2PhaseBStepOrder.end()));
  // With all eight steps done there is no expected step left, so even the last one cannot be
  // repeated.
  for (const V2PhaseBStep step : kV2PhaseBStepOrder) {
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(step); }), "broker:outOfOrder");
  }
  EXPECT_EQ(effects.performed.size(), 8u);
  EXPECT_EQ(effects.recoveries, 0);
  // An out-of-order request is refused but is not a failure. After 8 x 7 + 8 = 64 refusals the
  // flow is not marked failed and recovery was never called.
  EXPECT_FALSE(flow.failed());
}

TEST(V2PhaseBTestFlowTest, WrongObservationFailsTheFlowAfterOneRecovery) {
  // Each row spoils one of the five fields of an observation. A single mismatch is enough to fail
  // the step.
  const std::vector<std::pair<std::string, std::function<void(V2PhaseBObservation&)>>> wrongs = {
      {"not test-only", [](V2PhaseBObservation& o) { o.testOnly = false; }},
      {"other operation", [](V2PhaseBObservation& o) { o.operationUUID = Uuid::random(); }},
      {"other token", [](V2PhaseBObservation& o) { o.targetTokenDigest = std::string(64, '0'); }},
      {"other generation",
       [](V2PhaseBObservation& o) { o.targetGeneration = std::string(64, '0'); }},
      {"other step", [](V2PhaseBObservation& o) { o.step = V2PhaseBStep::daClaimed; }},
  };
  for (const auto& [label, alter] : wrongs) {
    ScriptedEffects effects;
    // The first step is the one altered, so the index must still be 0 afterwards: a step whose
    // observation is rejected does not count as done.
    effects.alterAt = V2PhaseBStep::humanConfirmed;
    effects.alter = alter;
    V2PhaseBTestFlow flow(validBinding(), effects);
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(V2PhaseBStep::humanConfirmed); }),
              "broker:bindingDrift")
        << label;
    EXPECT_EQ(effects.recoveries, 1) << label;
    EXPECT_TRUE(flow.failed());
    EXPECT_EQ(flow.nextIndex(), 0u);
    // Sticky: even the step that failed, and the one after it, are refused.
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(V2PhaseBStep::humanConfirmed); }),
              "broker:outOfOrder");
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(V2PhaseBStep::exactRights); }), "broker:outOfOrder");
    // The two refused attempts above never reached the effects, and they set off no second
    // recovery either.
    EXPECT_EQ(effects.performed.size(), 1u);
    EXPECT_EQ(effects.recoveries, 1);
    expectNeverReady(flow);
  }
}

TEST(V2PhaseBTestFlowTest, StepErrorPassesThroughUnlessRecoveryFails) {
  for (const bool recoveryThrows : {false, true}) {
    ScriptedEffects effects;
    // `unmounted` is the fourth step, so the three before it must succeed first and the index must
    // stay at 3 when it fails.
    effects.throwAt = V2PhaseBStep::unmounted;
    effects.recoveryThrows = recoveryThrows;
    V2PhaseBTestFlow flow(validBinding(), effects);
    for (std::size_t i = 0; i < 3; ++i) flow.advanceTo(kV2PhaseBStepOrder[i]);
    // When recovery succeeds, the caller gets the original exception with its type intact. When
    // recovery throws as well, `productionUnavailable` takes the place of the step's own error.
    if (recoveryThrows) {
      EXPECT_EQ(outcomeOf([&] { flow.advanceTo(V2PhaseBStep::unmounted); }),
                "broker:productionUnavailable");
    } else {
      EXPECT_THROW(flow.advanceTo(V2PhaseBStep::unmounted), StepFailure);
    }
    EXPECT_EQ(effects.recoveries, 1);
    EXPECT_EQ(flow.nextIndex(), 3u);
    // Tries the step after the failed one. It is refused whichever way recovery ended, so a
    // successful recovery does not reopen the flow.
    EXPECT_EQ(outcomeOf([&] { flow.advanceTo(V2PhaseBStep::authopenRetained); }),
              "broker:outOfOrder");
  }
}

// ---- Dynamic session over V2PhaseBEffectExecutor --------------------------

class ScriptedExecutor : public V2PhaseBEffectExecutor {
 public:
  // The session asks this when it is constructed; a false answer prevents the session from being
  // created.
  bool qualificationEnabled() const override { return enabled; }

  // Where the other double answers with an observation, this one returns the target as it is after
  // the step. An unchanged copy means success, and `alter` imitates a device that changed
  // underneath the session.
  V2DynamicTarget execute(V2PhaseBStep step, const V2DynamicTarget& target) override {
    executed.push_back(step);
    if (throwAt == step) throw StepFailure();
    V2DynamicTarget observed = target;
    if (alterAt == step) alter(observed);
    return observed;
  }

  // Expects the target the session was created with, even after a step returned an altered one.
  // Recovery must not act on the altered description.
  void recover(const V2DynamicTarget& target) override {
    EXPECT_EQ(target, validTarget());
    ++recoveries;
    if (recoveryThrows) throw StepFailure();
  }

  bool enabled = true;
  std::vector<V2PhaseBStep> executed;
  int recoveries = 0;
  std::optional<V2PhaseBStep> throwAt;
  std::optional<V2PhaseBStep> alterAt;
  std::function<void(V2DynamicTarget&)> alter;
  bool recoveryThrows = false;
};

void expectNeverReady(const V2PhaseBDynamicTestSession& session) {
  EXPECT_FALSE(session.physicalAuthority());
  EXPECT_FALSE(session.productionComplete());
  EXPECT_FALSE(session.ready());
}

TEST(V2PhaseBDynamicTestSessionTest, RefusesADisabledExecutorBeforeLookingAtTheTarget) {
  ScriptedExecutor executor;
  executor.enabled = false;
  // Not being a whole disk makes the target invalid by itself, so it could be refused for that
  // reason as well.
  V2DynamicTarget invalid = validTarget();
  invalid.whole = false;
  EXPECT_EQ(outcomeOf([&] { V2PhaseBDynamicTestSession session(validTarget(), executor); }),
            "phaseB:liveDisabled");
  // Two reasons to refuse, and the disabled executor is the one reported.
  EXPECT_EQ(outcomeOf([&] { V2PhaseBDynamicTestSession session(invalid, executor); }),
            "phaseB:liveDisabled");
  executor.enabled = true;
  // Enabling the executor brings out the target's own error. Both refusals come from the
  // constructor, so no session exists on which a step could be tried.
  EXPECT_EQ(outcomeOf([&] { V2PhaseBDynamicTestSession session(invalid, executor); }),
            "broker:invalidRequest");
}

TEST(V2PhaseBDynamicTestSessionTest, ExecutesTheEightStepsInOrderThenRefusesEveryStep) {
  ScriptedExecutor executor;
  V2PhaseBDynamicTestSession session(validTarget(), executor);
  for (std::size_t i = 0; i < kV2PhaseBStepOrder.size(); ++i) {
    for (const V2PhaseBStep wrong : kV2PhaseBStepOrder) {
      if (wrong == kV2PhaseBStepOrder[i]) continue;
      // The session answers `replay` to any step but the next one, including steps that have not
      // run yet; `V2PhaseBTestFlow` uses `outOfOrder` for the same case.
      EXPECT_EQ(outcomeOf([&] { session.advance(wrong); }), "phaseB:replay") << name(wrong);
    }
    EXPECT_EQ(executor.executed.size(), i);
    EXPECT_EQ(outcomeOf([&] { session.advance(kV2PhaseBStepOrder[i]); }), "ok");
    // The index moves only after an accepted step, by one each time, and so ends at 8.
    EXPECT_EQ(session.phaseIndex(), i + 1);
    expectNeverReady(session);
  }
  EXPECT_EQ(executor.executed,
            std::vector<V2PhaseBStep>(kV2PhaseBStepOrder.begin(), kV2PhaseBStepOrder.end()));
  for (const V2PhaseBStep step : kV2PhaseBStepOrder) {
    EXPECT_EQ(outcomeOf([&] { session.advance(step); }), "phaseB:replay");
  }
  EXPECT_EQ(executor.recoveries, 0);
}

TEST(V2PhaseBDynamicTestSessionTest, ChangedTargetFailsTheStepAfterOneRecovery) {
  struct Case {
    std::string label;
    std::function<void(V2DynamicTarget&)> alter;
    bool recoveryThrows;
    std::string outcome;
  };
  // The returned target is validated before it is compared with the original. A disk renamed to
  // `sdc` is still valid and gives `bindingDrift`, while `sdb1` or a read-only disk is invalid and
  // gives `invalidRequest`. If recovery throws too, `cleanupFailure` replaces either error.
  const std::vector<Case> cases = {
      {"renamed disk", [](V2DynamicTarget& t) { t.bsdName = "sdc"; }, false, "broker:bindingDrift"},
      {"renamed disk, recovery fails", [](V2DynamicTarget& t) { t.bsdName = "sdc"; }, true,
       "phaseB:cleanupFailure"},
      {"no longer removable", [](V2DynamicTarget& t) { t.removable = false; }, false,
       "broker:bindingDrift"},
      {"now a partition", [](V2DynamicTarget& t) { t.bsdName = "sdb1"; }, false,
       "broker:invalidRequest"},
      {"now read-only", [](V2DynamicTarget& t) { t.writable = false; }, false,
       "broker:invalidRequest"},
  };
  for (const auto& testCase : cases) {
    ScriptedExecutor executor;
    // The second step is altered, so `humanConfirmed` has to pass first and the index stays at 1
    // after the failure.
    executor.alterAt = V2PhaseBStep::exactRights;
    executor.alter = testCase.alter;
    executor.recoveryThrows = testCase.recoveryThrows;
    V2PhaseBDynamicTestSession session(validTarget(), executor);
    session.advance(V2PhaseBStep::humanConfirmed);
    EXPECT_EQ(outcomeOf([&] { session.advance(V2PhaseBStep::exactRights); }), testCase.outcome)
        << testCase.label;
    // Stays true even in the rows where the recovery call itself succeeded.
    EXPECT_TRUE(session.recoveryRequired());
    EXPECT_EQ(executor.recoveries, 1);
    EXPECT_EQ(session.phaseIndex(), 1u);
    EXPECT_EQ(outcomeOf([&] { session.advance(V2PhaseBStep::targetRevalidated); }),
              "phaseB:replay");
    // The refused step must not start recovery a second time.
    EXPECT_EQ(executor.recoveries, 1);
    expectNeverReady(session);
  }
}

TEST(V2PhaseBDynamicTestSessionTest, ExecutorErrorPassesThroughUnlessRecoveryFails) {
  for (const bool recoveryThrows : {false, true}) {
    ScriptedExecutor executor;
    executor.throwAt = V2PhaseBStep::humanConfirmed;
    executor.recoveryThrows = recoveryThrows;
    V2PhaseBDynamicTestSession session(validTarget(), executor);
    // The same split as in the flow test, but a failed recovery surfaces here as `cleanupFailure`
    // instead of `productionUnavailable`.
    if (recoveryThrows) {
      EXPECT_EQ(outcomeOf([&] { session.advance(V2PhaseBStep::humanConfirmed); }),
                "phaseB:cleanupFailure");
    } else {
      EXPECT_THROW(session.advance(V2PhaseBStep::humanConfirmed), StepFailure);
    }
    EXPECT_EQ(executor.recoveries, 1);
    // Retrying the very step that failed is refused, although the session never completed it.
    EXPECT_EQ(outcomeOf([&] { session.advance(V2PhaseBStep::humanConfirmed); }), "phaseB:replay");
  }
}

TEST(V2NativePhaseBErrorTest, CaseNamesAndCodesFollowDeclarationOrder) {
  // A name's position in this list is its numeric code: `liveDisabled` is 0, `replay` is 16 and
  // `cleanupFailure` is 19. Inserting a case in the middle of the enum shifts every later code and
  // fails here.
  const std::vector<std::string> names = {
      "liveDisabled",   "humanReadyMissing", "devTrust",          "journalNotDurable",
      "authorizationDenied", "authorizationTimeout", "targetDrift", "daBusy",
      "daTimeout",      "daWrongTarget",     "authopenFailure",   "wrongRdev",
      "regularFile",    "exlockFailure",     "geometryMismatch",  "staleFD",
      "replay",         "carrierFailure",    "writerFailure",     "cleanupFailure",
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const V2NativePhaseBError error(static_cast<V2NativePhaseBErrorCode>(i));
    // Comparing with a `std::string` compares the characters, not the pointer that `what()`
    // returns.
    EXPECT_EQ(error.what(), names[i]);
    EXPECT_EQ(errorDomainAndCode(error),
              (ErrorDomainAndCode{"morve::V2NativePhaseBError", static_cast<std::int64_t>(i)}));
  }
}

}  // namespace
}  // namespace morve

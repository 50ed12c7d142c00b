/*
 * Drives the effect order machine through its stages and checks that it moves one stage at a time,
 * with the bound target and a journal digest it has not held before. A refusal must leave the
 * machine as it was, while a failure is sticky and blocks all further stages. The tests go from
 * single guards to full tables over all stage pairs, then to all short sequences, and end with
 * random walks compared with a small model of the rules. Helpers build a valid machine at a given
 * stage, so each test spoils just the input it is about.
 */
#include "core/broker/effect_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/tests/broker/effect_test_support.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using namespace effect_test;

// The last position, 18 of the positions 0 to 18. Loops that ask for the stage after the current
// one stop below it, because stageAt() throws past the end.
constexpr std::size_t kHostReturned = kV2EffectStageCount - 1;
// Position 9, the first stage at which a carrier exit may be observed without failing the machine.
// The cast works because each enum value equals its position in the order, which the first test
// checks.
constexpr std::size_t kCarrierActive = static_cast<std::size_t>(V2EffectStage::carrierActive);
constexpr std::size_t kCarrierExitConfirmed =
    static_cast<std::size_t>(V2EffectStage::carrierExitConfirmed);

V2EffectStage stageAt(std::size_t position) { return kV2EffectStageOrder.at(position); }

// Its input does not have the "row N" form that journalDigest() hashes, so it does not collide
// with a numbered digest.
const std::string kInitialJournal = sha256Hex(asBytes("DESTRUCTIVE_INTENT_DURABLE row"));

// A distinct journal digest per number, as consecutive rows would have.
std::string journalDigest(int row) { return sha256Hex(asBytes("row " + std::to_string(row))); }

// Each call builds an equal observation, so a machine bound to one result accepts the next as
// unchanged.
V2BoundTargetObservation boundObservation() {
  return V2BoundTargetObservation{validTarget(), std::string(64, '7')};
}

V2TestPhysicalController newController() {
  return V2TestPhysicalController(validBinding(), boundObservation(), Uuid::random(),
                                  kInitialJournal);
}

// Everything a caller can see of a machine, to show a refusal changed
// nothing.
struct MachineView {
  V2EffectStage stage;
  bool failedPartial, carrierExited, carrierExitSuccessful, retainedFDOpen, daOwned;
  std::string journalDigest;

  // Copies the values, so the view stays as it was while the machine moves on. A getter added to
  // the machine must be added here as well, or a refusal that changes it goes unnoticed; the
  // defaulted comparison then covers it.
  explicit MachineView(const V2EffectOrderMachine& m)
      : stage(m.stage()),
        failedPartial(m.failedPartial()),
        carrierExited(m.carrierExited()),
        carrierExitSuccessful(m.carrierExitSuccessful()),
        retainedFDOpen(m.retainedFDOpen()),
        daOwned(m.daOwned()),
        journalDigest(m.journalDigest()) {}
  bool operator==(const MachineView&) const = default;
};

// Holds at each stage, the last one included: reaching the end of the order never grants authority
// or readiness.
void expectNeverReady(const V2EffectOrderMachine& machine) {
  EXPECT_FALSE(machine.physicalAuthority());
  EXPECT_FALSE(machine.productionComplete());
  EXPECT_FALSE(machine.ready());
}

// ---- Stages and observations ----------------------------------------------

TEST(V2EffectStageTest, EffectOrderAndTextsAreFixed) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"bound", "BOUND"},
      {"humanReady", "HUMAN_READY"},
      {"authorized", "AUTHORIZED"},
      {"targetRevalidated", "TARGET_REVALIDATED"},
      {"unmounting", "UNMOUNTING"},
      {"targetUnmounted", "TARGET_UNMOUNTED"},
      {"fdAcquired", "FD_ACQUIRED"},
      {"fdQualified", "FD_QUALIFIED"},
      {"daClaimed", "DA_CLAIMED"},
      {"carrierActive", "CARRIER_ACTIVE"},
      {"writerActive", "WRITER_ACTIVE"},
      {"writerReleased", "WRITER_RELEASED"},
      {"verifierActive", "VERIFIER_ACTIVE"},
      {"verifierReleased", "VERIFIER_RELEASED"},
      {"carrierExitConfirmed", "CARRIER_EXIT_CONFIRMED"},
      {"fdClosed", "FD_CLOSED"},
      {"daReleased", "DA_RELEASED"},
      {"hostReturnPending", "HOST_RETURN_PENDING"},
      {"hostReturned", "HOST_RETURNED"},
  };
  // Stops the test on a size mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(kV2EffectStageOrder.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Other code here turns enum values into positions and back, so a stage inserted in one place
    // and not in the other would shift the tests without a compile error.
    EXPECT_EQ(static_cast<std::size_t>(stageAt(i)), i);
    EXPECT_EQ(name(stageAt(i)), expected[i].first);
    EXPECT_EQ(text(stageAt(i)), expected[i].second);
    EXPECT_EQ(v2EffectStageFromText(expected[i].second), stageAt(i));
  }
  // The lookup takes the exact text only. The lower-case name, a trailing space, a journal phase
  // that contains a stage text and the empty string all give no stage.
  for (const char* other : {"bound", "BOUND ", "NATIVE_EFFECT_DA_CLAIMED", "WRITER_RELEASED_DURABLE",
                            "TARGET_REVALIDATED_AFTER_AUTH", ""}) {
    EXPECT_EQ(v2EffectStageFromText(other), std::nullopt) << other;
  }
}

TEST(V2BoundTargetObservationTest, ValidatesTargetThenTopologyDigest) {
  // The last case breaks the target and the digest at once. It gets the target's error,
  // "broker:invalidRequest", which pins the order of the two checks.
  const std::vector<std::pair<std::function<void(V2BoundTargetObservation&)>, std::string>> cases = {
      {[](V2BoundTargetObservation&) {}, "ok"},
      {[](V2BoundTargetObservation& o) { o.topologyDigest = std::string(64, 'A'); },
       "effect:invalidBinding"},
      {[](V2BoundTargetObservation& o) { o.topologyDigest.pop_back(); }, "effect:invalidBinding"},
      {[](V2BoundTargetObservation& o) { o.target.bsdName = "disk2"; }, "broker:invalidRequest"},
      {[](V2BoundTargetObservation& o) {
         o.target.isVirtual = true;
         o.topologyDigest.clear();
       },
       "broker:invalidRequest"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    V2BoundTargetObservation observation = boundObservation();
    cases[i].first(observation);
    EXPECT_EQ(outcomeOf([&] { observation.validate(); }), cases[i].second) << "case " << i;
  }
}

// Fresh observations that differ from the bound one, with the error each
// must get.
std::vector<std::pair<std::string, V2BoundTargetObservation>> changedObservations() {
  std::vector<std::pair<std::string, V2BoundTargetObservation>> changed;
  auto add = [&](std::string label, const std::function<void(V2BoundTargetObservation&)>& f) {
    // Starts from a fresh valid observation each time, so each entry differs from the bound one in
    // a single field.
    V2BoundTargetObservation o = boundObservation();
    f(o);
    changed.emplace_back(std::move(label), std::move(o));
  };
  // "sdc" is a well-formed name for another disk, so it passes validation and counts as drift.
  // "sdb1" in the last entry is not accepted as a target name at all and fails earlier with the
  // broker's error.
  add("effect:identityDrift", [](auto& o) { o.target.bsdName = "sdc"; });
  add("effect:identityDrift", [](auto& o) { o.topologyDigest = std::string(64, '8'); });
  add("effect:identityDrift", [](auto& o) { o.target.mediaRegistryID += 1; });
  add("effect:identityDrift", [](auto& o) { o.target.removable = false; });
  // A value that was known when bound and is now absent is a change too, not a wildcard.
  add("effect:identityDrift", [](auto& o) { o.target.physicalSector.reset(); });
  // The digest differs from the bound one and is malformed as well. Getting invalidBinding and not
  // identityDrift shows that the fresh observation is validated before it is compared.
  add("effect:invalidBinding", [](auto& o) { o.topologyDigest = std::string(64, 'F'); });
  add("broker:invalidRequest", [](auto& o) { o.target.bsdName = "sdb1"; });
  return changed;
}

TEST(V2BoundTargetObservationTest, RequireSameRefusesChangedOrInvalidObservations) {
  const V2BoundTargetObservation bound = boundObservation();
  EXPECT_EQ(outcomeOf([&] { bound.requireSame(boundObservation()); }), "ok");
  for (const auto& [outcome, fresh] : changedObservations()) {
    EXPECT_EQ(outcomeOf([&] { bound.requireSame(fresh); }), outcome);
  }
}

// ---- Construction -----------------------------------------------------------

TEST(V2EffectOrderMachineTest, ConstructionRefusesForeignTargetsAndMalformedInputs) {
  struct Case {
    std::string label;
    // Receives all three constructor inputs by reference and spoils one of them; the other two
    // stay valid, so the outcome belongs to that one change.
    std::function<void(V2BrokerBinding&, V2BoundTargetObservation&, std::string&)> change;
    std::string outcome;
  };
  // The three "another" cases hold targets that are valid in themselves. They are refused because
  // token digest, generation and operation must equal the ones in the binding.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, "ok"},
      {"invalid binding", [](auto& b, auto&, auto&) { b.profileVersion = 0; },
       "broker:invalidRequest"},
      {"invalid target", [](auto&, auto& t, auto&) { t.target.logicalSector = 4096; },
       "broker:invalidRequest"},
      {"uppercase topology digest",
       [](auto&, auto& t, auto&) { t.topologyDigest = std::string(64, 'A'); },
       "effect:invalidBinding"},
      {"target of another token",
       [](auto&, auto& t, auto&) { t.target.tokenDigest = std::string(64, '1'); },
       "effect:invalidBinding"},
      {"target of another generation",
       [](auto&, auto& t, auto&) { t.target.generation = std::string(64, '1'); },
       "effect:invalidBinding"},
      {"target of another operation",
       [](auto&, auto& t, auto&) { t.target.operationUUID = Uuid::random(); },
       "effect:invalidBinding"},
      {"63-character journal digest", [](auto&, auto&, auto& j) { j.pop_back(); },
       "effect:invalidBinding"},
      {"journal digest that is no digest",
       [](auto&, auto&, auto& j) { j = std::string(64, 'z'); }, "effect:invalidBinding"},
  };
  for (const auto& testCase : cases) {
    V2BrokerBinding binding = validBinding();
    V2BoundTargetObservation target = boundObservation();
    std::string journal = kInitialJournal;
    testCase.change(binding, target, journal);
    EXPECT_EQ(outcomeOf([&] {
                V2EffectOrderMachine machine(binding, target, Uuid::random(), journal);
              }),
              testCase.outcome)
        << testCase.label;
  }
}

TEST(V2EffectOrderMachineTest, NewMachineStartsBoundAndHoldsItsInputs) {
  const Uuid session = Uuid::random();
  V2EffectOrderMachine machine(validBinding(), boundObservation(), session, kInitialJournal);
  EXPECT_EQ(machine.stage(), V2EffectStage::bound);
  EXPECT_EQ(machine.binding(), validBinding());
  EXPECT_EQ(machine.target(), boundObservation());
  EXPECT_EQ(machine.sessionID(), session);
  EXPECT_EQ(machine.journalDigest(), kInitialJournal);
  EXPECT_FALSE(machine.failedPartial() || machine.carrierExited() ||
               machine.carrierExitSuccessful() || machine.retainedFDOpen() || machine.daOwned());
  expectNeverReady(machine);
}

// ---- The effect order -----------------------------------------------------

// Drives a fresh machine to `position` the one admitted way: the exact
// order, the bound target, a new digest each time and a successful carrier
// exit once the verifier is released.
std::unique_ptr<V2EffectOrderMachine> machineAt(std::size_t position) {
  auto machine = std::make_unique<V2EffectOrderMachine>(validBinding(), boundObservation(),
                                                        Uuid::random(), kInitialJournal);
  for (std::size_t next = 1; next <= position; ++next) {
    // The exit has to be seen before stage 14 is asked for and after stage 9, or the machine
    // refuses or fails. machineAt(13) has therefore seen no exit, while machineAt(14) has.
    if (next == kCarrierExitConfirmed) machine->observedCarrierExit(true);
    // Uses up the digests "row 1" to "row N" for position N, at most 18. Tests that need an unused
    // one take number 1000. A refusal here is not caught and ends the calling test.
    machine->advance(stageAt(next), boundObservation(), journalDigest(static_cast<int>(next)));
  }
  return machine;
}

TEST(V2EffectOrderMachineTest, WalksAllNineteenStagesWithTheirFlags) {
  // The controller gets the same events as the bare machine, so any difference between the two
  // shows up at the stage where it begins.
  V2TestPhysicalController controller = newController();
  std::unique_ptr<V2EffectOrderMachine> machine = machineAt(0);
  for (std::size_t next = 1; next < kV2EffectStageCount; ++next) {
    if (next == kCarrierExitConfirmed) {
      machine->observedCarrierExit(true);
      controller.carrierExit(true);
    }
    const std::string digest = journalDigest(static_cast<int>(next));
    ASSERT_EQ(outcomeOf([&] { machine->advance(stageAt(next), boundObservation(), digest); }), "ok")
        << name(stageAt(next));
    ASSERT_EQ(outcomeOf([&] { controller.observe(stageAt(next), boundObservation(), digest); }),
              "ok");
    EXPECT_EQ(machine->stage(), stageAt(next));
    EXPECT_EQ(controller.stage(), stageAt(next));
    EXPECT_EQ(machine->journalDigest(), digest);
    // The descriptor is open from fdAcquired at 6 up to, but not including, fdClosed at 15. The
    // claim in the next check runs from daClaimed at 8 and ends with daReleased at 16.
    EXPECT_EQ(machine->retainedFDOpen(), next >= 6 && next < 15) << name(stageAt(next));
    EXPECT_EQ(machine->daOwned(), next >= 8 && next < 16) << name(stageAt(next));
    expectNeverReady(*machine);
    EXPECT_FALSE(controller.physicalAuthority() || controller.productionComplete() ||
                 controller.ready());
  }
  EXPECT_EQ(machine->stage(), V2EffectStage::hostReturned);
  EXPECT_FALSE(machine->failedPartial());
}

// The generated table: from every reachable stage, every stage is asked for
// next with the bound target and a new digest. Only the next stage in the
// order is admitted; earlier or current ones are replays, later ones out of
// order, and a refusal changes nothing.
TEST(V2EffectOrderMachineTest, FromEveryStageAdmitsOnlyTheNextStage) {
  for (std::size_t current = 0; current < kV2EffectStageCount; ++current) {
    for (std::size_t requested = 0; requested < kV2EffectStageCount; ++requested) {
      auto machine = machineAt(current);
      // The carrier exit that carrierExitConfirmed needs, once the carrier
      // is active, so that only the order decides here.
      if (current >= kCarrierActive) machine->observedCarrierExit(true);
      const MachineView before(*machine);
      // At stage 9, for example, asking for 0 to 9 is a replay, 10 is admitted, and 11 to 18 are
      // out of order. At stage 18 no request is admitted.
      const std::string expected = requested <= current          ? "effect:replay"
                                   : requested == current + 1 ? "ok"
                                                              : "effect:outOfOrder";
      // validateNext() gives the same verdict as advance() but must not move the machine, not even
      // when the verdict is "ok". The same machine is then used for the real step.
      EXPECT_EQ(outcomeOf([&] { machine->validateNext(stageAt(requested), boundObservation()); }),
                expected)
          << "at " << name(stageAt(current)) << " asking " << name(stageAt(requested));
      EXPECT_EQ(MachineView(*machine), before);
      EXPECT_EQ(outcomeOf([&] {
                  machine->advance(stageAt(requested), boundObservation(), journalDigest(1000));
                }),
                expected)
          << "at " << name(stageAt(current)) << " asking " << name(stageAt(requested));
      if (expected == "ok") {
        EXPECT_EQ(machine->stage(), stageAt(requested));
      } else {
        EXPECT_EQ(MachineView(*machine), before);
      }
    }
  }
}

TEST(V2EffectOrderMachineTest, FromEveryStageRefusesAChangedTarget) {
  // Ends one stage early, since the last stage has no next one. The requested stage is the right
  // one each time, so the changed target alone decides.
  for (std::size_t current = 0; current < kHostReturned; ++current) {
    for (const auto& [outcome, fresh] : changedObservations()) {
      auto machine = machineAt(current);
      if (current >= kCarrierActive) machine->observedCarrierExit(true);
      const MachineView before(*machine);
      EXPECT_EQ(outcomeOf([&, &fresh = fresh] {
                  machine->advance(stageAt(current + 1), fresh, journalDigest(1000));
                }),
                outcome)
          << "at " << name(stageAt(current));
      EXPECT_EQ(MachineView(*machine), before);
    }
  }
}

TEST(V2EffectOrderMachineTest, FromEveryStageRefusesAJournalDigestThatIsNotNew) {
  for (std::size_t current = 0; current < kHostReturned; ++current) {
    // Starts with the digest from construction and four malformed ones: too short, too long, upper
    // case and empty. At stage 3 the loop below adds rows 1 to 3, which makes eight digests to
    // refuse.
    std::vector<std::string> stale = {kInitialJournal, std::string(63, 'a'),
                                      std::string(65, 'a'), std::string(64, 'A'), ""};
    // Every digest the machine already held, not only the current one: a
    // journal that is back at an older row has not moved forward.
    for (std::size_t row = 1; row <= current; ++row) {
      stale.push_back(journalDigest(static_cast<int>(row)));
    }
    for (const std::string& digest : stale) {
      auto machine = machineAt(current);
      // Without this, the step from stage 13 would be refused for the missing carrier exit and the
      // digest would not be looked at.
      if (current >= kCarrierActive) machine->observedCarrierExit(true);
      const MachineView before(*machine);
      EXPECT_EQ(outcomeOf([&] { machine->advance(stageAt(current + 1), boundObservation(), digest); }),
                "effect:journalFailure")
          << "at " << name(stageAt(current)) << " with '" << digest << "'";
      EXPECT_EQ(MachineView(*machine), before);
    }
  }
}

// Every sequence of up to three requests from a new machine, each with the
// bound target and a new digest: a sequence is admitted through exactly as
// far as it follows the effect order, and the first deviation decides the
// error.
TEST(V2EffectOrderMachineTest, EveryShortSequenceIsAdmittedOnlyAlongTheOrder) {
  // Counts on across all sequences, so no digest is used twice and a journal failure cannot blur
  // the verdict on the order.
  int digestNumber = 0;
  std::vector<std::size_t> sequence;
  // Builds the sequences by adding and removing one stage at a time, three levels deep. With 19
  // stages that is 6859 sequences. The lambda calls itself through the std::function, which it
  // captures by reference.
  std::function<void(std::size_t)> explore = [&](std::size_t depth) {
    if (depth == 3) {
      V2EffectOrderMachine machine(validBinding(), boundObservation(), Uuid::random(),
                                   kInitialJournal);
      std::size_t reached = 0;
      // A refusal does not end the sequence, because the machine stays where it was. The requests
      // 2, 1, 2 give out of order, ok, ok and end at stage 2.
      for (const std::size_t requested : sequence) {
        const std::string expected = requested <= reached          ? "effect:replay"
                                     : requested == reached + 1 ? "ok"
                                                                : "effect:outOfOrder";
        const std::string actual = outcomeOf([&] {
          machine.advance(stageAt(requested), boundObservation(), journalDigest(++digestNumber));
        });
        ASSERT_EQ(actual, expected);
        if (actual == "ok") reached = requested;
        ASSERT_EQ(machine.stage(), stageAt(reached));
      }
      return;
    }
    for (std::size_t stage = 0; stage < kV2EffectStageCount; ++stage) {
      sequence.push_back(stage);
      explore(depth + 1);
      sequence.pop_back();
      // A failed ASSERT inside the lambda returns from that one call only, so each level has to
      // check and stop, or the search would go on.
      if (HasFatalFailure()) return;
    }
  };
  explore(0);
}

// ---- Carrier guards and failure -------------------------------------------

TEST(V2EffectOrderMachineTest, CarrierExitConfirmationNeedsASuccessfulExit) {
  // Stands at stage 13 and has seen no exit.
  auto machine = machineAt(kCarrierExitConfirmed - 1);
  EXPECT_EQ(outcomeOf([&] {
              machine->advance(V2EffectStage::carrierExitConfirmed, boundObservation(),
                               journalDigest(1000));
            }),
            "effect:carrierAbnormal");
  EXPECT_EQ(machine->stage(), V2EffectStage::verifierReleased);
  // The refusal for the missing exit is not a sticky failure. Once the exit is seen, the same step
  // with the same digest goes through, so a refused step does not use up its digest either.
  machine->observedCarrierExit(true);
  EXPECT_EQ(outcomeOf([&] {
              machine->advance(V2EffectStage::carrierExitConfirmed, boundObservation(),
                               journalDigest(1000));
            }),
            "ok");
}

TEST(V2EffectOrderMachineTest, CarrierExitDuringTheRunCounts) {
  auto machine = machineAt(static_cast<std::size_t>(V2EffectStage::writerActive));
  // The exit is reported once, at stage 10, and not again. The machine has to remember it until
  // stage 14 asks for it, and the stages between must go on undisturbed.
  machine->observedCarrierExit(true);
  for (std::size_t next = 11; next <= kHostReturned; ++next) {
    EXPECT_EQ(outcomeOf([&] {
                machine->advance(stageAt(next), boundObservation(),
                                 journalDigest(static_cast<int>(next)));
              }),
              "ok")
        << name(stageAt(next));
  }
}

// An exit seen before any carrier ran cannot be the carrier's; letting it
// count would confirm an exit that never happened.
TEST(V2EffectOrderMachineTest, CarrierExitBeforeTheCarrierIsActiveFailsTheMachine) {
  for (std::size_t current = 0; current < kCarrierActive; ++current) {
    auto machine = machineAt(current);
    // Reports a successful exit on purpose: the moment alone must fail the machine, whatever the
    // result was.
    machine->observedCarrierExit(true);
    EXPECT_TRUE(machine->failedPartial()) << name(stageAt(current));
    EXPECT_EQ(outcomeOf([&] {
                machine->advance(stageAt(current + 1), boundObservation(), journalDigest(1000));
              }),
              "effect:failedPartial");
  }
}

TEST(V2EffectOrderMachineTest, FailureIsStickyAndBlocksEveryStage) {
  const std::vector<std::pair<std::string, std::function<void(V2EffectOrderMachine&)>>> failures = {
      {"fail()", [](V2EffectOrderMachine& m) { m.fail(); }},
      {"unsuccessful exit", [](V2EffectOrderMachine& m) { m.observedCarrierExit(false); }},
      {"unsuccessful then successful exit",
       [](V2EffectOrderMachine& m) {
         // A later success must not clear the failure that the first exit left behind.
         m.observedCarrierExit(false);
         m.observedCarrierExit(true);
       }},
  };
  // Takes the start, the first stage with a carrier, the one before the exit is confirmed and the
  // end. The first value needs its type spelled out, since a list of mixed types would not compile
  // in this loop.
  for (const std::size_t current : {std::size_t{0}, kCarrierActive, kCarrierExitConfirmed - 1,
                                    kHostReturned}) {
    for (const auto& [label, failure] : failures) {
      auto machine = machineAt(current);
      failure(*machine);
      const MachineView before(*machine);
      // Also asks for earlier and current stages. These get "effect:failedPartial" and not
      // "effect:replay", so the failure is checked before the order.
      for (std::size_t requested = 0; requested < kV2EffectStageCount; ++requested) {
        EXPECT_EQ(outcomeOf([&] {
                    machine->advance(stageAt(requested), boundObservation(), journalDigest(1000));
                  }),
                  "effect:failedPartial")
            << label << " at " << name(stageAt(current));
      }
      EXPECT_EQ(MachineView(*machine), before);
    }
  }
}

TEST(V2EffectOrderMachineTest, ControllerPassesFailureAndExitsToItsMachine) {
  V2TestPhysicalController failed = newController();
  failed.fail();
  EXPECT_EQ(outcomeOf([&] {
              failed.observe(V2EffectStage::humanReady, boundObservation(), journalDigest(1));
            }),
            "effect:failedPartial");

  V2TestPhysicalController abnormal = newController();
  abnormal.carrierExit(false);
  EXPECT_EQ(outcomeOf([&] {
              // Asks for the correct next stage with valid inputs, so only the exit passed on
              // before can be the reason for the refusal.
              abnormal.observe(V2EffectStage::humanReady, boundObservation(), journalDigest(1));
            }),
            "effect:failedPartial");
  EXPECT_EQ(abnormal.stage(), V2EffectStage::bound);

  // The machine's construction error must come out of the controller's constructor unchanged.
  V2BoundTargetObservation foreign = boundObservation();
  foreign.target.generation = std::string(64, '1');
  EXPECT_EQ(outcomeOf([&] {
              V2TestPhysicalController controller(validBinding(), foreign, Uuid::random(),
                                                  kInitialJournal);
            }),
            "effect:invalidBinding");
}

TEST(V2PhysicalEffectControllerTest, AlwaysRefusesWithLiveUnavailable) {
  const auto anchor = V2BrokerEffectAnchor::issue(validBinding(), Uuid::random(), Uuid::random(),
                                                  std::string(64, '4'), kInitialJournal, 5, {});
  // Validated on its own, this observation would be refused for its digest. Getting
  // liveUnavailable all the same shows that create() refuses before it judges the target.
  V2BoundTargetObservation invalid = boundObservation();
  invalid.topologyDigest.clear();
  for (const auto& targets : {boundObservation(), invalid}) {
    EXPECT_EQ(outcomeOf([&] { V2PhysicalEffectController::create(*anchor, targets); }),
              "effect:liveUnavailable");
  }
}

// ---- Seeded random walks against a model of the order ---------------------

// What the machine should do, written from the rules alone.
struct OrderModel {
  std::size_t reached = 0;
  bool failed = false;
  bool exited = false;
  bool exitSuccessful = false;
  // Holds the initial digest and those of admitted steps. A digest offered in a refused step is
  // not held and may be offered again.
  std::set<std::string> heldDigests{kInitialJournal};

  std::string advance(std::size_t requested, const std::string& freshOutcome,
                      const std::string& digest) {
    // The order of these checks is part of the rule, because one request can break several. At
    // stage 13 with no exit seen, a request for 14 with an old digest gets carrierAbnormal and not
    // journalFailure; with a changed target it would get that target's error.
    if (failed) return "effect:failedPartial";
    if (requested <= reached) return "effect:replay";
    if (requested != reached + 1) return "effect:outOfOrder";
    if (freshOutcome != "ok") return freshOutcome;
    if (requested == kCarrierExitConfirmed && !(exited && exitSuccessful)) {
      return "effect:carrierAbnormal";
    }
    if (!isLowerHexDigest(digest) || heldDigests.contains(digest)) return "effect:journalFailure";
    reached = requested;
    heldDigests.insert(digest);
    return "ok";
  }

  void carrierExit(bool success) {
    exited = true;
    exitSuccessful = success;
    // Covers both ways an exit fails the machine: an unsuccessful one at any stage, and any exit
    // before stage 9. The failed flag is not reset, so a later good exit cannot repair it.
    if (!success || reached < kCarrierActive) failed = true;
  }
};

TEST(V2EffectOrderMachineTest, SeededRandomWalksFollowTheModel) {
  const auto changed = changedObservations();
  std::set<std::string> outcomesSeen;
  int walksToTheEnd = 0;
  // The seeds are fixed, and each engine runs on through its 50 walks, so a walk depends on the
  // ones before it. The distributions are not specified exactly by the standard, so the same seed
  // may walk differently with another standard library.
  for (const std::uint32_t seed : {1u, 7u, 42u, 1234u, 9001u, 31337u, 271828u, 314159u}) {
    std::mt19937 random(seed);
    auto chance = [&](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    for (int walk = 0; walk < 50; ++walk) {
      V2EffectOrderMachine machine(validBinding(), boundObservation(), Uuid::random(),
                                   kInitialJournal);
      OrderModel model;
      std::vector<std::string> used{kInitialJournal};
      int fresh = 0;
      // The ASSERTs leave the test by themselves. HasFailure() also stops the walk after a failed
      // EXPECT in expectNeverReady(), which would otherwise repeat for each event.
      for (int event = 0; event < 60 && !HasFailure(); ++event) {
        if (chance(2)) {
          machine.fail();
          model.failed = true;
          continue;
        }
        // Exits come mostly once a carrier runs, where they are meaningful.
        if (chance(model.reached >= kCarrierActive ? 15 : 2)) {
          const bool success = chance(80);
          machine.observedCarrierExit(success);
          model.carrierExit(success);
          continue;
        }
        // Mostly the next stage, sometimes any stage.
        const std::size_t requested =
            chance(75) ? std::min(model.reached + 1, kHostReturned)
                       : std::uniform_int_distribution<std::size_t>(0, kHostReturned)(random);
        // At the last stage the "next" request is capped at 18, which asks for the current stage
        // again and must be a replay.
        V2BoundTargetObservation observation = boundObservation();
        std::string freshOutcome = "ok";
        if (chance(10)) {
          const auto& pick =
              changed[std::uniform_int_distribution<std::size_t>(0, changed.size() - 1)(random)];
          // The label of a changed observation is the error it must get. The model uses it only if
          // the checks before it pass.
          freshOutcome = pick.first;
          observation = pick.second;
        }
        // A walk has at most 60 events, so the numbers within it stay distinct: walk 3 uses 301,
        // 302 and so on. Each walk has a new machine, so nothing carries over.
        std::string digest = journalDigest(walk * 100 + ++fresh);
        if (chance(10)) {
          // Picks a digest the machine has already held, possibly the initial one, so a step that
          // passes all other checks ends in a journal failure.
          digest = used[std::uniform_int_distribution<std::size_t>(0, used.size() - 1)(random)];
        } else if (chance(3)) {
          digest = std::string(63, 'a');
        }
        const MachineView before(machine);
        // The model is asked first and moves itself on when it admits the step. The comparisons
        // after the call therefore set the machine's new state against the model's new state.
        const std::string expected = model.advance(requested, freshOutcome, digest);
        const std::string actual =
            outcomeOf([&] { machine.advance(stageAt(requested), observation, digest); });
        outcomesSeen.insert(actual);
        ASSERT_EQ(actual, expected) << "seed " << seed << " walk " << walk << " event " << event
                                    << " asking " << name(stageAt(requested));
        if (actual == "ok") {
          used.push_back(digest);
        } else {
          ASSERT_EQ(MachineView(machine), before);
        }
        ASSERT_EQ(machine.stage(), stageAt(model.reached));
        ASSERT_EQ(machine.failedPartial(), model.failed);
        ASSERT_EQ(machine.retainedFDOpen(), model.reached >= 6 && model.reached < 15);
        ASSERT_EQ(machine.daOwned(), model.reached >= 8 && model.reached < 16);
        expectNeverReady(machine);
      }
      if (model.reached == kHostReturned) ++walksToTheEnd;
    }
  }
  // The walks must reach the end and meet every refusal, or they prove
  // little.
  EXPECT_GT(walksToTheEnd, 0);
  // All nine outcomes must have come up at least once over all seeds. If the rates above are
  // changed, a rare one such as carrierAbnormal may drop out, and this loop reports it.
  for (const char* outcome :
       {"ok", "effect:replay", "effect:outOfOrder", "effect:identityDrift",
        "effect:invalidBinding", "broker:invalidRequest", "effect:carrierAbnormal",
        "effect:journalFailure", "effect:failedPartial"}) {
    EXPECT_TRUE(outcomesSeen.contains(outcome)) << outcome;
  }
}

}  // namespace
}  // namespace morve

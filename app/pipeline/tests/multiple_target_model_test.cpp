// The confirmation records and the multiple-target model's serial order.
#include <gtest/gtest.h>

#include "app/pipeline/multiple_target_model.h"
#include "app/pipeline/serial_confirmation.h"

namespace morve::app {
namespace {

namespace Event = RoroMultipleTargetEvent;
using Phase = RoroMultipleTargetPhase;
using State = RoroMultipleTargetJobState;
using Code = RoroMultipleTargetModelErrorCode;

// The trailing " (形式不明)" mark is cut from the filesystem name only when it ends the text: "Linux
// (形式不明)" becomes "Linux", while the same mark followed by " x" stays whole. Capacity takes part
// in equality, so 1 and 2 bytes give unequal details. Each default-made request draws its own id.
TEST(SerialConfirmationDetails, ShowsTheMediumWithTheFixedWarning) {
  const auto unknownLinux = RoroSerialConfirmationDetails::ofMedium("Stick", "sdb", 1000, "Linux (形式不明)");
  EXPECT_EQ(unknownLinux.currentFilesystem, "Linux");
  EXPECT_EQ(unknownLinux.warning, "このメディアの内容はすべて消去されます。");
  EXPECT_EQ(RoroSerialConfirmationDetails::ofMedium("S", "sdb", 1, "Linux").currentFilesystem, "Linux");
  EXPECT_EQ(RoroSerialConfirmationDetails::ofMedium("S", "sdb", 1, "Linux (形式不明) x").currentFilesystem,
            "Linux (形式不明) x");
  EXPECT_EQ(RoroSerialConfirmationDetails::ofMedium("S", "sdb", 1, "").currentFilesystem, "");
  EXPECT_NE(RoroSerialConfirmationDetails::ofMedium("S", "sdb", 1, "ext3"),
            RoroSerialConfirmationDetails::ofMedium("S", "sdb", 2, "ext3"));
  EXPECT_NE(RoroSerialConfirmationRequest{}.id, RoroSerialConfirmationRequest{}.id);
}

const RoroSerialConfirmationDetails kDetails = RoroSerialConfirmationDetails::ofMedium("Stick", "sdb", 4000, "ext3");

// Serves most tests below. Target a has no label of its own and falls back to "DEFAULT"; b carries
// "OWN". The list order a, b is the order the model enforces, so tests that expect wrongTarget for
// b depend on it.
RoroMultipleTargetPrepViewModel model(RoroMultipleTargetMode mode = RoroMultipleTargetMode::serial) {
  return RoroMultipleTargetPrepViewModel(Uuid::random(), "sources", "DEFAULT", mode,
                                         {{{"a", "ref-a"}, std::nullopt}, {{"b", "ref-b"}, "OWN"}});
}

// Checks two things at once: the code the model throws, and that a refused event left the snapshot
// as it was. Because of the second, a test can go on using the same model after a refusal.
Code refusal(RoroMultipleTargetPrepViewModel& subject, const Event::Any& event) {
  const auto before = subject.snapshot();
  try {
    subject.receive(event);
  } catch (const RoroMultipleTargetModelError& error) {
    EXPECT_EQ(subject.snapshot(), before) << "a refused event changes nothing";
    return error.code();
  }
  ADD_FAILURE() << "the event was accepted";
  // The failure is already recorded, so this value only completes the function. A caller that
  // expects invalidTransition still fails.
  return Code::invalidTransition;
}

// Drives target `id` up to the phase named, with operation `operation`.
void driveTo(RoroMultipleTargetPrepViewModel& subject, const std::string& id, const Uuid& operation, Phase phase) {
  // Preparing must come first, since it makes the target current; the proposal then ties the
  // operation to it. Events for an operation are refused without these two.
  subject.receive(Event::Preparing{id});
  subject.receive(Event::Preparation{RoroSerialProposalEvent{id, operation, "token-" + id}});
  // The proposal leaves the phase at preparing, so this stop comes after two events, not one.
  if (phase == Phase::preparing) return;
  subject.receive(Event::Preparation{RoroSerialConfirmationRequiredEvent{id, operation, kDetails}});
  if (phase == Phase::confirmationRequired) return;
  subject.receive(Event::Preparation{RoroSerialApprovedEvent{id, operation}});
  if (phase == Phase::authorized) return;
  subject.receive(Event::Copying{id, operation});
  if (phase == Phase::copying) return;
  // Reached for hostReturning, but also for any phase not tested above, such as blocked.
  subject.receive(Event::HostReturning{id, operation});
}

TEST(MultipleTargetModel, RefusesABadTargetListOrLabel) {
  // Gives the refusal's code, or nullopt when the constructor accepts the arguments, so one
  // comparison covers both outcomes.
  const auto creationError = [](std::vector<RoroMultipleTargetItem> items, std::string label = "L") {
    try {
      RoroMultipleTargetPrepViewModel(Uuid::random(), "s", label, RoroMultipleTargetMode::serial, items);
    } catch (const RoroMultipleTargetModelError& error) {
      return std::optional(error.code());
    }
    return std::optional<Code>();
  };
  EXPECT_EQ(creationError({}), Code::invalidTargets);
  // The ids differ; the shared reference "r" alone makes the list invalid.
  EXPECT_EQ(creationError({{{"a", "r"}, {}}, {{"b", "r"}, {}}}), Code::invalidTargets);
  EXPECT_EQ(creationError({{{"a", "r"}, {}}}, std::string(17, 'x')), Code::invalidVolumeLabel);
  // The length 3 is given explicitly because a string built from the bare literal would end at the
  // null character and hold just "a".
  EXPECT_EQ(creationError({{{"a", "r"}, std::string("a\0b", 3)}}), Code::invalidVolumeLabel);
  EXPECT_EQ(creationError({{{"a", "r"}, {}}}), std::nullopt);
}

TEST(MultipleTargetModel, GivesEachTargetItsEffectiveLabel) {
  auto subject = model();
  EXPECT_EQ(subject.effectiveVolumeLabel("a"), "DEFAULT");
  EXPECT_EQ(subject.effectiveVolumeLabel("b"), "OWN");
  const auto selection = subject.preparationSelection(RoroSerialTargetIntent{"a", "ref-a"}, std::string("sdb"));
  ASSERT_TRUE(selection);
  // The selection carries the effective label, so "DEFAULT" appears here although a has no label
  // of its own.
  EXPECT_EQ(selection->volumeLabelOverride, "DEFAULT");
  // Id and reference must both match the target. A known id with another reference yields no
  // selection.
  EXPECT_FALSE(subject.preparationSelection(RoroSerialTargetIntent{"a", "ref-other"}, std::string("sdb")));
}

// A parallel model can be built, but it refuses the first event and both rows stay waiting.
TEST(MultipleTargetModel, ServesOnlyTheSerialMode) {
  auto subject = model(RoroMultipleTargetMode::parallel);
  EXPECT_EQ(refusal(subject, Event::Preparing{"a"}), Code::unsupportedMode);
  EXPECT_EQ(subject.snapshot().state, State::waiting);
  EXPECT_EQ(subject.snapshot().waiting, 2u);
}

TEST(MultipleTargetModel, RunsTwoTargetsInOrder) {
  auto subject = model();
  const Uuid first = Uuid::random(), second = Uuid::random();
  driveTo(subject, "a", first, Phase::copying);
  EXPECT_EQ(refusal(subject, Event::Preparing{"b"}), Code::wrongTarget) << "the first is still copying";
  subject.receive(Event::HostReturning{"a", first});
  subject.receive(Event::Terminal{"a", first, RoroSerialTerminal::success(true, true, true)});
  auto between = subject.snapshot();
  EXPECT_EQ(between.state, State::running);
  // Between targets the index still points at the finished row 0, while completed already counts
  // it. Readers must not take the current index as proof of work in progress.
  EXPECT_EQ(between.currentTargetIndex, 0u);
  EXPECT_EQ(between.completed, 1u);
  EXPECT_EQ(between.rows[0].confirmation, kDetails);
  driveTo(subject, "b", second, Phase::hostReturning);
  subject.receive(Event::Terminal{"b", second, RoroSerialTerminal::success(true, true, true)});
  const auto done = subject.snapshot();
  EXPECT_EQ(done.state, State::complete);
  // After the last target no row is current, so the index is empty and not 1 or 2.
  EXPECT_EQ(done.currentTargetIndex, std::nullopt);
  EXPECT_EQ(done.completed, 2u);
}

TEST(MultipleTargetModel, RefusesEventsOutOfOrder) {
  const Uuid operation = Uuid::random();
  auto subject = model();
  EXPECT_EQ(refusal(subject, Event::Preparing{"b"}), Code::wrongTarget);
  // Target a is next in line, but nothing is current until its Preparing event arrives, hence
  // wrongTarget and not invalidTransition.
  EXPECT_EQ(refusal(subject, Event::Copying{"a", operation}), Code::wrongTarget);
  driveTo(subject, "a", operation, Phase::preparing);
  EXPECT_EQ(refusal(subject, Event::Preparation{RoroSerialProposalEvent{"a", operation, "again"}}), Code::invalidTransition);
  // The proposal fixed the operation, so a confirmation with a fresh Uuid is refused even for the
  // right target.
  EXPECT_EQ(refusal(subject, Event::Preparation{RoroSerialConfirmationRequiredEvent{"a", Uuid::random(), kDetails}}),
            Code::wrongOperation);
  // Only the capacity differs from kDetails. The refusal leaves the row in preparing, which lets
  // the valid confirmation below succeed with the same operation.
  auto zero = kDetails;
  zero.capacityBytes = 0;
  EXPECT_EQ(refusal(subject, Event::Preparation{RoroSerialConfirmationRequiredEvent{"a", operation, zero}}),
            Code::invalidTransition);
  subject.receive(Event::Preparation{RoroSerialConfirmationRequiredEvent{"a", operation, kDetails}});
  subject.receive(Event::Preparation{RoroSerialApprovedEvent{"a", operation}});
  // The confirmation has been approved by now, so a terminal saying it was declined no longer
  // fits.
  EXPECT_EQ(refusal(subject, Event::Terminal{"a", operation, RoroSerialTerminal::destructiveConfirmationCancelledBeforeEffect()}),
            Code::invalidTransition);
  // A rejection names no operation and is still accepted after approval. It fails the whole job,
  // so b cannot start.
  subject.receive(Event::PreparationRejected{"a"});
  EXPECT_EQ(subject.snapshot().state, State::failed);
  EXPECT_EQ(refusal(subject, Event::Preparing{"b"}), Code::wrongTarget);
}

TEST(MultipleTargetModel, EndsTheJobByTheTerminal) {
  struct Case {
    RoroSerialTerminal terminal;
    Phase phase;
    State state;
    // Three-valued: empty when the terminal says nothing about the host, as for an authorization
    // cancelled before any effect.
    std::optional<bool> hostReturned;
  };
  // A host that was not returned turns both cancelled and failed into blocked. A success whose
  // last flag is false is blocked too, although its host did return.
  const std::vector<Case> cases = {
      {RoroSerialTerminal::success(true, true, false), Phase::blocked, State::blocked, true},
      {RoroSerialTerminal::cancelled(true), Phase::cancelled, State::cancelled, true},
      {RoroSerialTerminal::cancelled(false), Phase::blocked, State::blocked, false},
      {RoroSerialTerminal::failed(true), Phase::failed, State::failed, true},
      {RoroSerialTerminal::failed(false), Phase::blocked, State::blocked, false},
      {RoroSerialTerminal::authorizationCancelledBeforeEffect(), Phase::cancelled, State::cancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    // A terminal here ends the job, so each case needs a new model.
    auto subject = model();
    const Uuid operation = Uuid::random();
    driveTo(subject, "a", operation, Phase::hostReturning);
    subject.receive(Event::Terminal{"a", operation, c.terminal});
    const auto snapshot = subject.snapshot();
    EXPECT_EQ(snapshot.rows[0].phase, c.phase);
    EXPECT_EQ(snapshot.state, c.state);
    EXPECT_EQ(snapshot.rows[0].hostReturned, c.hostReturned);
    EXPECT_EQ(snapshot.rows[0].canonicalResult, c.terminal);
    // None of these endings lets the second target begin.
    EXPECT_EQ(refusal(subject, Event::Preparing{"b"}), Code::wrongTarget);
  }
  auto blocked = model();
  const Uuid operation = Uuid::random();
  driveTo(blocked, "a", operation, Phase::hostReturning);
  blocked.receive(Event::Terminal{"a", operation, RoroSerialTerminal::success(true, true, false)});
  EXPECT_EQ(blocked.snapshot().failed, 1u) << "a blocked row counts as failed";
}

}  // namespace
}  // namespace morve::app

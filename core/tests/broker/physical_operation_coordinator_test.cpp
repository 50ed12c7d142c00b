/*
 * Runs a V2PhysicalOperationCoordinator through its lifecycle and compares each result with a
 * table of expected outcomes written by hand. The fixture binds coordinators from one matching set
 * of facts (binding, share, peer, nonce), and the tests then spoil a fact or pick an event and
 * look at which error, if any, comes out. SourceOnDisk plays the source: its callback counts calls
 * and throws on demand, which shows when the share is looked at again. One test walks every event
 * sequence up to length four; the others cover construction, eligibility, unsigned sequence
 * numbers and the state texts.
 */
#include "core/broker/physical_operation_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "platform/error.h"

namespace morve {
namespace {

using State = V2PhysicalOperationCoordinator::State;

// The share's own error family stands in for the source share error: the
// coordinator must pass it through untouched.
enum class ShareDriftCode { sourceDrift };
const char* name(ShareDriftCode) { return "sourceDrift"; }
using ShareDrift = FamilyError<ShareDriftCode>;

// The parse result is dereferenced without a test, so this text must stay a well-formed UUID.
const Uuid kOperation = *Uuid::parse("5e7a9c1b-3d5f-4b7d-8f1a-2c4e6a8b0d1f");
// Has to be a hex letter rather than a digit: the letter-case test offers 64 times 'E' against it,
// and a digit has no other case to differ in. The binding and the share both use it, so by default
// they agree.
const std::string kManifestDigest(64, 'e');
// Must stay above zero. The table walk offers the current sequence minus one as a regress; from 5
// that is 4, while from 0 it would wrap to UINT64_MAX and count as an advance.
constexpr std::uint64_t kBoundSequence = 5;

// Each digest repeats a different letter, so a mix-up of two fields would show as an unequal
// binding. It is returned by value, and tests change their own copy.
V2BrokerBinding operationBinding() {
  V2BrokerBinding binding;
  binding.operationUUID = kOperation;
  binding.targetTokenDigest = std::string(64, 'a');
  binding.targetGeneration = std::string(64, 'b');
  binding.profileID = "PROFILE_7_FEATURE";
  binding.profileVersion = 1;
  binding.profileDigest = std::string(64, 'c');
  binding.manifestDigest = kManifestDigest;
  return binding;
}

// The share that passes every check: same operation and manifest as operationBinding(), both parts
// read-only, no network device. Refusal cases start from this and spoil it.
V2SourceShareContract shareOfOperation() {
  V2SourceShareContract share;
  share.operationUUID = kOperation;
  share.manifestDigest = kManifestDigest;
  share.sourceClass = "LOCAL_APFS";
  share.sourceBase = "/media/source";
  share.payloadReadOnly = true;
  share.controlReadOnly = true;
  share.networkDeviceCount = 0;
  share.storedDigest = std::string(64, '7');
  return share;
}

// The live file system as far as the coordinator can tell: it either still
// matches the share or has drifted.
struct SourceOnDisk {
  // Read at the time of each call, not when the callback is made, so a test can flip it between
  // binding and markEligible() and back again.
  bool drifted = false;
  int observations = 0;

  // The callback holds a pointer to this object, so the object must outlive the coordinator. It
  // does here: the source is a fixture member and the coordinators are locals of the tests.
  V2SourceShareReobservation reobservation() {
    return [this](const V2SourceShareContract&) {
      // Counted before the drift check, so an observation that ends in a throw is counted too.
      ++observations;
      if (drifted) throw ShareDrift(ShareDriftCode::sourceDrift);
    };
  }
};

// GoogleTest builds a new fixture object for each test, so session, connection and nonce are
// random per test but fixed within it. Coordinators and anchors made in the same test therefore
// match unless a test passes other values.
class CoordinatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<V2PhysicalOperationCoordinator> bind(
      const V2SourceShareContract& share, bool sourceAlreadyAttested = false,
      V2BrokerTrustClass trust = V2BrokerTrustClass::productionSigned) {
    // The peer carries the fixture's connection, the same one matchingAnchor() names. An anchor
    // with any other connection is refused at eligibility.
    const V2ValidatedPeer peer(connection, trust, "com.brindlemoss.qel-dcp-morve.roro.Runtime",
                               501, 100, 4242);
    return std::make_unique<V2PhysicalOperationCoordinator>(
        operationBinding(), share, session, peer, std::string(64, '0'), kBoundSequence, nonce,
        sourceAlreadyAttested, source.reobservation());
  }

  std::unique_ptr<V2PhysicalOperationCoordinator> bind() { return bind(shareOfOperation()); }

  std::shared_ptr<V2BrokerEffectAnchor> anchorFor(V2BrokerBinding binding, Uuid anchorSession,
                                                  Uuid anchorConnection) const {
    // Binding, session and connection are the parts a test may vary. The remaining arguments are
    // the same for a matching and a foreign anchor, so a refusal can be traced to the part that
    // was changed.
    return V2BrokerEffectAnchor::issue(std::move(binding), anchorSession, anchorConnection,
                                       std::string(64, 'f'), std::string(64, '1'), 9, {});
  }

  std::shared_ptr<V2BrokerEffectAnchor> matchingAnchor() const {
    return anchorFor(operationBinding(), session, connection);
  }

  Uuid session = Uuid::random();
  Uuid connection = Uuid::random();
  Uuid nonce = Uuid::random();
  SourceOnDisk source;
};

// The error code `action` fails with, or nothing when it succeeds.
std::optional<V2BrokerErrorCode> brokerRefusal(const std::function<void()>& action) {
  // Catches V2BrokerError alone. A ShareDrift or any other exception passes through and fails the
  // test, so an error of the wrong family cannot be taken for success.
  try {
    action();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  return std::nullopt;
}

// False means the action succeeded. A V2BrokerError is not caught here and escapes into the test,
// which tells the two error families apart.
bool refusedByShareDrift(const std::function<void()>& action) {
  try {
    action();
  } catch (const ShareDrift& error) {
    return error.code() == ShareDriftCode::sourceDrift;
  }
  return false;
}

// ---- The transition table --------------------------------------------------

enum class Event {
  markHumanReadyPending,
  markEligible,
  // The journal events are relative to the sequence the coordinator holds at that moment: with n
  // held, they offer n + 1, n and n - 1.
  journalAdvance,
  journalRepeat,
  journalRegress,
  revoke,
};

// The walk takes its events from this array, so an enumerator added to Event but not here would go
// untested without any failure.
constexpr Event kAllEvents[] = {Event::markHumanReadyPending, Event::markEligible,
                                Event::journalAdvance,        Event::journalRepeat,
                                Event::journalRegress,        Event::revoke};

const char* label(Event event) {
  // There is no default case, which lets a compiler warn when a new Event has no label. The return
  // after the switch is for values outside the enumerators.
  switch (event) {
    case Event::markHumanReadyPending: return "markHumanReadyPending";
    case Event::markEligible: return "markEligible";
    case Event::journalAdvance: return "updateJournal(higher)";
    case Event::journalRepeat: return "updateJournal(same)";
    case Event::journalRegress: return "updateJournal(lower)";
    case Event::revoke: return "revoke";
  }
  return "";
}

// The state is the one after the event; an empty error means the event was accepted. For a refused
// event the state is the one it started from.
struct Outcome {
  State state;
  std::optional<V2BrokerErrorCode> error;
};

// The lifecycle as documented, independent of the implementation.
Outcome documentedOutcome(State from, Event event) {
  using Code = V2BrokerErrorCode;
  switch (event) {
    case Event::markHumanReadyPending:
      // Accepted from preflightComplete alone, so a second call is refused as out of order rather
      // than ignored.
      if (from == State::preflightComplete) return {State::humanReadyPending, std::nullopt};
      return {from, Code::outOfOrder};
    case Event::markEligible:
      if (from == State::humanReadyPending) return {State::effectControllerEligible, std::nullopt};
      // Asking too early or twice gives untrustedPeer, not outOfOrder: markEligible() straight
      // after binding is an example.
      return {from, Code::untrustedPeer};
    case Event::journalAdvance:
      // Revocation closes the journal. In the other states a higher sequence is taken and leaves
      // the state as it is.
      if (from == State::revoked) return {from, Code::replay};
      return {from, std::nullopt};
    case Event::journalRepeat:
    case Event::journalRegress:
      // An equal sequence is as much a replay as a lower one: with 5 held, both 5 and 4 are
      // refused, whatever the state.
      return {from, Code::replay};
    case Event::revoke:
      // Accepted from every state, the revoked one included, so revoking twice is not an error.
      return {State::revoked, std::nullopt};
  }
  return {from, std::nullopt};
}

// Every sequence of up to `depth` events from a freshly bound coordinator.
void forEachEventSequence(std::size_t depth, std::vector<Event>& prefix,
                          const std::function<void(const std::vector<Event>&)>& visit) {
  // Visiting before extending means that the empty sequence and all shorter ones are visited too.
  // With six events and depth 4 this makes 1 + 6 + 36 + 216 + 1296 = 1555 visits.
  visit(prefix);
  if (prefix.size() == depth) return;
  for (const Event event : kAllEvents) {
    prefix.push_back(event);
    forEachEventSequence(depth, prefix, visit);
    // All levels share the one vector, so the event must be taken off again before the next
    // sibling is tried.
    prefix.pop_back();
  }
}

std::string describe(const std::vector<Event>& events) {
  std::string text = "after bind";
  for (const Event event : events) text += std::string(", ") + label(event);
  return text;
}

TEST_F(CoordinatorTest, FollowsTheDocumentedTransitionsForEveryEventFromEveryReachableState) {
  std::set<State> reached;
  std::vector<Event> prefix;
  // Two events reach effectControllerEligible, so depth 4 leaves two more to try from there. Every
  // visit binds a new coordinator, because there is no way back from a later state.
  forEachEventSequence(4, prefix, [&](const std::vector<Event>& events) {
    const auto coordinator = bind();
    const auto anchor = matchingAnchor();
    EXPECT_EQ(coordinator->state(), State::preflightComplete);
    for (const Event event : events) {
      const State before = coordinator->state();
      const std::string digestBefore = coordinator->journalDigest();
      const std::uint64_t sequenceBefore = coordinator->sequence();
      // The last character follows the current sequence, which is between 5 and 8 here, so each
      // step offers a digest unlike the stored one. With a constant digest, a refused update that
      // still overwrote the digest would go unnoticed.
      const std::string newDigest = std::string(63, '2') + std::to_string(sequenceBefore % 10);
      const std::optional<V2BrokerErrorCode> error = brokerRefusal([&] {
        switch (event) {
          case Event::markHumanReadyPending: coordinator->markHumanReadyPending(); break;
          // The anchor matches in every part, so a refusal here can only come from the state.
          case Event::markEligible: coordinator->markEligible(*anchor); break;
          case Event::journalAdvance: coordinator->updateJournal(newDigest, sequenceBefore + 1); break;
          case Event::journalRepeat: coordinator->updateJournal(newDigest, sequenceBefore); break;
          case Event::journalRegress: coordinator->updateJournal(newDigest, sequenceBefore - 1); break;
          case Event::revoke: coordinator->revoke(); break;
        }
      });
      const Outcome expected = documentedOutcome(before, event);
      const std::string where = describe(events) + " (at " + label(event) + " from " +
                                std::string(text(before)) + ")";
      // A failing ASSERT leaves this lambda, not the whole walk: the rest of this sequence is
      // skipped and the next one still runs.
      ASSERT_EQ(error, expected.error) << where;
      ASSERT_EQ(coordinator->state(), expected.state) << where;
      // Only an accepted advance may move the journal. A refused event must leave both the
      // sequence and the digest alone.
      const bool journalMoved = event == Event::journalAdvance && !error;
      EXPECT_EQ(coordinator->sequence(), journalMoved ? sequenceBefore + 1 : sequenceBefore) << where;
      EXPECT_EQ(coordinator->journalDigest(), journalMoved ? newDigest : digestBefore) << where;
      // States are noted after an event, so preflightComplete enters the set through events that
      // keep the state, such as a journal advance.
      reached.insert(coordinator->state());
    }
  });
  const std::set<State> visible = {State::preflightComplete, State::humanReadyPending,
                                   State::effectControllerEligible, State::revoked};
  EXPECT_EQ(reached, visible) << "the construction states must never be seen from outside";
}

// ---- Construction ----------------------------------------------------------

TEST_F(CoordinatorTest, BindsInPreflightCompleteWithThePeersFacts) {
  const auto coordinator = bind();
  EXPECT_EQ(coordinator->state(), State::preflightComplete);
  EXPECT_EQ(coordinator->binding(), operationBinding());
  EXPECT_EQ(coordinator->brokerSession(), session);
  EXPECT_EQ(coordinator->connectionID(), connection);
  EXPECT_EQ(coordinator->peerIdentity(), "com.brindlemoss.qel-dcp-morve.roro.Runtime");
  EXPECT_EQ(coordinator->trust(), V2BrokerTrustClass::productionSigned);
  EXPECT_EQ(coordinator->nonce(), nonce);
  // Follows the sourceAlreadyAttested argument: false for this bind, true in the attested test
  // below.
  EXPECT_FALSE(coordinator->sourceDelegated());
  EXPECT_EQ(coordinator->sequence(), kBoundSequence);
  // Binding an unattested source looks at the share exactly once; nothing else in this test does.
  EXPECT_EQ(source.observations, 1);
}

TEST_F(CoordinatorTest, RefusesAShareThatIsNotReadOnlyNetworkFreeOrOfThisOperation) {
  // The negative device count is refused like the positive one, so the condition is "exactly zero"
  // and not "at most zero". The last case breaks two rules at once and still gives the one code.
  const struct {
    const char* label;
    std::function<void(V2SourceShareContract&)> change;
  } cases[] = {
      {"one network device", [](V2SourceShareContract& s) { s.networkDeviceCount = 1; }},
      {"a negative network device count",
       [](V2SourceShareContract& s) { s.networkDeviceCount = -1; }},
      {"writable payload", [](V2SourceShareContract& s) { s.payloadReadOnly = false; }},
      {"writable control", [](V2SourceShareContract& s) { s.controlReadOnly = false; }},
      {"another operation", [](V2SourceShareContract& s) { s.operationUUID = Uuid::random(); }},
      {"manifest digest differing in letter case",
       [](V2SourceShareContract& s) { s.manifestDigest = std::string(64, 'E'); }},
      {"another manifest", [](V2SourceShareContract& s) { s.manifestDigest = std::string(64, '3'); }},
      {"writable and of another operation",
       [](V2SourceShareContract& s) {
         s.payloadReadOnly = false;
         s.operationUUID = Uuid::random();
       }},
  };
  // An attested source skips the new observation but not these checks, so each case runs both
  // ways.
  for (const bool attested : {false, true}) {
    for (const auto& c : cases) {
      V2SourceShareContract share = shareOfOperation();
      c.change(share);
      EXPECT_EQ(brokerRefusal([&] { bind(share, attested); }), V2BrokerErrorCode::bindingDrift)
          << c.label << (attested ? " (attested)" : "");
    }
  }
}

TEST_F(CoordinatorTest, ReobservesTheShareBeforeCheckingIt) {
  V2SourceShareContract share = shareOfOperation();
  // The share is spoiled in two ways, and the error tells which was noticed first. Were the
  // read-only check made before the observation, a bindingDrift would escape instead of the drift
  // error.
  share.payloadReadOnly = false;
  source.drifted = true;
  EXPECT_TRUE(refusedByShareDrift([&] { bind(share); }));
}

TEST_F(CoordinatorTest, AttestedSourceIsNeverReobserved) {
  // With drift switched on, an observation would throw as well as be counted, so binding and
  // eligibility both succeed only if neither of them looks.
  source.drifted = true;
  const auto coordinator = bind(shareOfOperation(), /*sourceAlreadyAttested=*/true);
  EXPECT_TRUE(coordinator->sourceDelegated());
  coordinator->markHumanReadyPending();
  coordinator->markEligible(*matchingAnchor());
  EXPECT_EQ(coordinator->state(), State::effectControllerEligible);
  EXPECT_EQ(source.observations, 0);
}

TEST_F(CoordinatorTest, UnattestedSourceThatDriftedCannotBeBound) {
  source.drifted = true;
  EXPECT_TRUE(refusedByShareDrift([&] { bind(); }));
}

TEST_F(CoordinatorTest, RefusesToBeBuiltWithoutAWayToReobserveTheShare) {
  const V2ValidatedPeer peer = V2ValidatedPeer::developmentFixture(connection);
  // The source counts as attested here, so the callback would have no use yet, and a null one is
  // refused all the same. The error is std::invalid_argument, outside the broker's own error
  // family.
  EXPECT_THROW(V2PhysicalOperationCoordinator(operationBinding(), shareOfOperation(), session,
                                              peer, "", 1, nonce, true, nullptr),
               std::invalid_argument);
}

// ---- Eligibility -----------------------------------------------------------

TEST_F(CoordinatorTest, DriftFoundAtEligibilityLeavesTheOperationPending) {
  const auto coordinator = bind();
  coordinator->markHumanReadyPending();
  // Set after binding, so the observation made at construction passed and the one inside
  // markEligible() is the one that fails.
  source.drifted = true;
  EXPECT_TRUE(refusedByShareDrift([&] { coordinator->markEligible(*matchingAnchor()); }));
  EXPECT_EQ(coordinator->state(), State::humanReadyPending);
  // A failed attempt uses nothing up: once the source matches again, the same call from the same
  // pending state succeeds.
  source.drifted = false;
  coordinator->markEligible(*matchingAnchor());
  EXPECT_EQ(coordinator->state(), State::effectControllerEligible);
}

TEST_F(CoordinatorTest, RefusesEligibilityForAForeignAnchorOrADevelopmentPeer) {
  V2BrokerBinding otherTarget = operationBinding();
  otherTarget.targetGeneration = std::string(64, '9');
  V2BrokerBinding otherLabel = operationBinding();
  otherLabel.volumeLabelHex = "444350";
  // Each anchor comes from a function, so it is issued only when its case runs. The development
  // peer gets a fully matching anchor, which leaves its trust class as the one ground for refusal.
  const struct {
    const char* label;
    V2BrokerTrustClass trust;
    std::function<std::shared_ptr<V2BrokerEffectAnchor>()> anchor;
  } cases[] = {
      {"development peer", V2BrokerTrustClass::developmentTest, [&] { return matchingAnchor(); }},
      {"another target generation", V2BrokerTrustClass::productionSigned,
       [&] { return anchorFor(otherTarget, session, connection); }},
      {"another volume label", V2BrokerTrustClass::productionSigned,
       [&] { return anchorFor(otherLabel, session, connection); }},
      {"another session", V2BrokerTrustClass::productionSigned,
       [&] { return anchorFor(operationBinding(), Uuid::random(), connection); }},
      {"another connection", V2BrokerTrustClass::productionSigned,
       [&] { return anchorFor(operationBinding(), session, Uuid::random()); }},
  };
  for (const auto& c : cases) {
    const auto coordinator = bind(shareOfOperation(), false, c.trust);
    // Puts the coordinator in the one state that allows eligibility, since any other state gives
    // the same untrustedPeer code and would hide the cause.
    coordinator->markHumanReadyPending();
    // Binding has already observed the share, so the count is compared with its value here. A
    // refused anchor or peer must be turned away before the source is looked at.
    const int observationsBefore = source.observations;
    EXPECT_EQ(brokerRefusal([&] { coordinator->markEligible(*c.anchor()); }),
              V2BrokerErrorCode::untrustedPeer)
        << c.label;
    EXPECT_EQ(coordinator->state(), State::humanReadyPending) << c.label;
    EXPECT_EQ(source.observations, observationsBefore) << c.label << ": re-observed a refused peer";
  }
}

// ---- Journal ---------------------------------------------------------------

TEST_F(CoordinatorTest, ComparesSequencesAsUnsigned) {
  const auto coordinator = bind();
  // Read as signed, this value is negative and would lose against the bound sequence 5. UINT64_MAX
  // would read as -1, and the later 6 would then wrongly count as an advance.
  constexpr std::uint64_t aboveSignedRange = (std::uint64_t{1} << 63) + 1;
  coordinator->updateJournal("high", aboveSignedRange);
  coordinator->updateJournal("highest", UINT64_MAX);
  EXPECT_EQ(coordinator->sequence(), UINT64_MAX);
  EXPECT_EQ(brokerRefusal([&] { coordinator->updateJournal("low", 6); }),
            V2BrokerErrorCode::replay);
  EXPECT_EQ(coordinator->journalDigest(), "highest");
}

// ---- State texts -----------------------------------------------------------

TEST(CoordinatorStateTest, EveryStateHasItsTextAndParsesBackExactly) {
  // Listed in declaration order, because the loop uses one index for the enumerator value, the
  // text and the way back from text to state.
  const char* texts[] = {"CREATED",          "SESSION_TRUSTED",    "SOURCE_FROZEN",
                         "SHARE_BOUND",      "TARGET_BOUND",       "PROFILE_BOUND",
                         "JOURNAL_BOUND",    "PREFLIGHT_COMPLETE", "HUMAN_READY_PENDING",
                         "EFFECT_CONTROLLER_ELIGIBLE", "REVOKED"};
  // Asserted before the loop, which runs over the texts and would read past allStates if that were
  // shorter.
  ASSERT_EQ(std::size(texts), V2PhysicalOperationCoordinator::allStates.size());
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const State state = V2PhysicalOperationCoordinator::allStates[i];
    EXPECT_EQ(static_cast<std::size_t>(state), i) << "declaration order";
    EXPECT_EQ(text(state), texts[i]);
    EXPECT_EQ(v2CoordinatorStateFromText(texts[i]), state);
  }
  // Parsing takes the exact text only: other letter case, a space at either end, the enumerator's
  // own spelling and the empty text all give no state.
  for (const char* refused :
       {"preflight_complete", "Preflight_Complete", " PREFLIGHT_COMPLETE", "PREFLIGHT_COMPLETE ",
        "preflightComplete", ""}) {
    EXPECT_EQ(v2CoordinatorStateFromText(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace morve

// The five service-control documents of a slot, answered over a real broker
// core with a recording batch provider: every accepted reply byte for byte or
// member for member, every refusal by its reason, and what each document asked
// of the provider.
#include "core/service/service_control.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/service/live_audit_session.h"
#include "core/tests/service/service_control_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using core_test::CoreHarness;
using Code = V2BrokerErrorCode;
using namespace service_control_test;

// What the slot holds when a document arrives.
enum class Slot {
  idle,             // probe registry installed and ready, nothing bound
  noProbe,          // never given its probe registry
  probeBusy,        // a read-only probe still holds a claim
  active,           // an operation bound to a connected client
  orphaned,         // the client of a bound operation was lost
  coordinatorOnly,  // a coordinator left without a session
};


// The carrier registry's retirement face: whether the operation's carriers
// are gone, and how often it was asked to retire them.
class RetirementStandIn : public V2BrokerCarrierRetirement {
 public:
  // Answers from the flag whatever operation is asked about. The flag starts true, so a scene that
  // leaves it alone reports no carrier standing in the way of a teardown.
  bool canTeardown(const Uuid&) const override { return carriersGone; }
  void teardownAfterObservedExit(const Uuid&) override { ++teardowns; }
  bool carriersGone = true;
  int teardowns = 0;
};

// One slot core with its probe registry and carrier retirement, and the
// recording provider.
class ServiceScene {
 public:
  // The defaults describe a peer the documents accept: this process's pid, the application's
  // identity, production trust, uid 501 and audit session 100007. The last two reappear in the
  // maintenance reply. Refusal cases change one argument and keep the rest, so the changed one
  // must cause the refusal. The connection id is random on each call, so no expected text may
  // depend on it.
  V2ValidatedPeer client(std::int32_t pid = ::getpid(), std::string identity = std::string(V2BrokerConstants::appID),
                         V2BrokerTrustClass trust = V2BrokerTrustClass::productionSigned, std::uint32_t uid = 501,
                         std::uint32_t audit = 100007) const {
    return V2ValidatedPeer(Uuid::random(), trust, std::move(identity), uid, audit, pid);
  }

  // Must run before ask, and once per scene. It works in three steps: the registries are installed
  // on the queue, a session is bound through the harness where the slot needs one, and then the
  // state is edited on the queue into the shape asked for. The provider is not touched, so tests
  // set its answers themselves.
  void arrange(Slot slot) {
    harness_.onQueue([&] {
      V2BrokerCore& core = *harness_.core();
      core.installCarrierRetirement(retirement_);
      // For noProbe the core gets no registry and probe_ stays null. For probeBusy a registry is
      // there but not ready. The two must stay distinct, because the read-only maintenance form
      // reports NOT_READY for the first and BUSY for the second.
      if (slot != Slot::noProbe) {
        probe_ = std::make_shared<ProbeStandIn>(core.stateQueue());
        probe_->ready = slot != Slot::probeBusy;
        core.installRetirementProbe(probe_);
      }
      return 0;
    });
    // An orphaned slot starts as a bound one, so it carries a real session with an anchor and
    // journal rows behind it. The next block then moves that session.
    if (slot == Slot::active || slot == Slot::orphaned) harness_.bindSessionWithAnchor();
    harness_.onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*harness_.core());
      // The exchange empties active as it fills orphaned, so the session is never held in both
      // places. The state is moved by hand, which writes no journal row. A later prepare therefore
      // still has the closing rows to write, and the teardown test counts on exactly two of them.
      if (slot == Slot::orphaned) state.orphaned = std::exchange(state.active, std::nullopt);
      if (slot == Slot::coordinatorOnly) {
        // Neither active nor orphaned is set here, so the coordinator is the sole thing that can
        // keep this slot from being ready.
        state.coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
            harness_.binding(), core_test::shareContractFor(harness_.binding()), harness_.sessionID(), client(),
            core_test::digestOf('a'), 2, Uuid::random(), true, [](const V2SourceShareContract&) {});
      }
      return 0;
    });
  }

  // The usual form: the size given is the text's own length, so a document is judged by its real
  // size.
  Outcome ask(const std::string& text, const V2ValidatedPeer& peer) {
    return ask(text, peer, text.size());
  }
  // The size is passed apart from the text so that a test can claim another length for the same
  // document, as the size bound test does. The answer is made on the core's queue, where these
  // scenes also read and edit the core's state.
  Outcome ask(const std::string& text, const V2ValidatedPeer& peer, std::size_t size) {
    return harness_.onQueue([&] { return answerDocument(*harness_.core(), provider_, peer, text, size); });
  }

  CoreHarness harness_;
  std::shared_ptr<ProbeStandIn> probe_;
  std::shared_ptr<RetirementStandIn> retirement_ = std::make_shared<RetirementStandIn>();
  RecordingProvider provider_;
};

// The fixture is itself a scene, so tests with one arrangement call arrange and ask directly.
// Tables that need a different slot per row build a new ServiceScene inside the loop instead,
// which keeps state, journal rows and recorded calls of one row out of the next.
class ServiceControlTest : public ::testing::Test, public ServiceScene {};

// The placeholders of an expected text: $EPOCH, $NEW, $TOKEN, $TX, $CH, $CTX,
// $PID.
std::string fill(std::string text) {
  // The names are replaced one after another over the whole text. None is the beginning of another
  // ($TX and $TOKEN part at the second letter, $CH and $CTX likewise), so their order does not
  // matter. A new name has to keep to that, or the shorter one would eat into the longer.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"$EPOCH", std::string(kEpoch)}, {"$NEW", std::string(kNewEpoch)},     {"$TOKEN", std::string(kToken)},
      {"$TX", std::string(kTransaction)}, {"$CH", std::string(kChallenge)}, {"$CTX", kContext}};
  for (const auto& [name, value] : values) {
    // The search goes on behind the inserted value, not at its start, so a value that contained
    // its own name could not loop for ever. With $EPOCH at index 10 and a UUID of 36 characters
    // put in its place, the next search starts at 46.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// ---------------------------------------------------------------- installer maintenance

TEST_F(ServiceControlTest, AnIdleSlotAcceptsTheMaintenanceHandshakeWithItsFourteenMembers) {
  // The ordinary form, without an observation member, gets a positive reply from a slot that is
  // ready. The refusal table below covers the same form on busy slots.
  arrange(Slot::idle);
  const Outcome outcome = ask(fill(R"({"schema":"morve_installer_maintenance_v1","transaction":"$TX",)"
                                   R"("context":"$CTX","challenge":"$CH"})"),
                              client());
  // A fatal check, because the next statement dereferences the reply. The refusal reason is
  // printed to show why none came.
  ASSERT_TRUE(outcome.reply) << outcome.reason;
  // Compact, keys sorted, integers as integers.
  EXPECT_EQ(*outcome.reply,
            fill(R"({"accepted":true,"auditSession":100007,"challenge":"$CH",)"
                 R"("clientIdentity":"com.brindlemoss.qel-dcp-morve.roro.Runtime","context":"$CTX",)"
                 R"("epoch":"$EPOCH","physicalEffects":false,"protocolVersion":1,"ready":true,)"
                 R"("schema":"morve_installer_maintenance_v1","serviceIdentity":"Quenlow","slot":2,)"
                 R"("transaction":"$TX","uid":501})"));
  // The whole list is compared, so the handshake asks for the lease of its transaction once and
  // takes no latch.
  EXPECT_EQ(provider_.calls, std::vector<std::string>{"lease " + std::string(kTransaction)});
}

// Unlike the ordinary form, the read-only one answers for a slot that is not ready and puts the
// cause in its reason member. Each row sets up one obstacle, so the table fixes the reason for
// each obstacle but not which would win if two met.
TEST_F(ServiceControlTest, TheReadOnlyMaintenanceFormSaysWhyASlotIsOrIsNotReady) {
  struct Case {
    const char* name;
    Slot slot;
    bool providerReady;
    bool ready;
    const char* reason;
  };
  // The last row holds nothing in the core and still is not ready: the provider has a say of its
  // own. That is why readiness has two inputs here, the slot and providerReady.
  const Case cases[] = {
      {"idle", Slot::idle, true, true, "READY"},
      {"client lost during an operation", Slot::orphaned, true, false, "RECOVERY"},
      {"operation bound", Slot::active, true, false, "BUSY"},
      {"coordinator left", Slot::coordinatorOnly, true, false, "BUSY"},
      {"a read-only probe holds a claim", Slot::probeBusy, true, false, "BUSY"},
      {"probe registry never installed", Slot::noProbe, true, false, "NOT_READY"},
      {"the batch provider still holds the slot", Slot::idle, false, false, "NOT_READY"},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    fresh.provider_.ready = c.providerReady;
    // Upper-case UUIDs come back exactly as sent.
    const std::string transaction = Uuid::parse(kTransaction)->uppercase();
    // The transaction is spliced in already in upper case, while fill supplies the remaining
    // members. A reply built from a parsed UUID and not from the text sent would come back in
    // another case and fail the echo check below.
    const Outcome outcome =
        fresh.ask(fill(R"({"schema":"morve_installer_maintenance_v1","transaction":")" + transaction +
                       R"(","context":"$CTX","challenge":"$CH","observation":"readOnly"})"),
                  fresh.client());
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    const Json reply = Json::parse(*outcome.reply);
    // Sixteen is the fourteen members of the ordinary reply plus observation and reason.
    EXPECT_EQ(reply.size(), 16u) << c.name;
    // In this form accepted follows ready. A caller must read the member and cannot take the mere
    // presence of a reply as consent.
    EXPECT_EQ(reply.at("accepted"), c.ready) << c.name;
    EXPECT_EQ(reply.at("ready"), c.ready) << c.name;
    EXPECT_EQ(reply.at("reason"), c.reason) << c.name;
    EXPECT_EQ(reply.at("observation"), "readOnly") << c.name;
    EXPECT_EQ(reply.at("transaction"), transaction) << c.name;
  }
}

// Every row is the good request on some slot with one thing changed: the slot, the provider's
// answer, a member or the peer. The reason tells which layer refused: invalidRequest for the form
// or the peer, outOfOrder for a missing lease, productionUnavailable for a slot that is not ready.
TEST_F(ServiceControlTest, MaintenanceRefusals) {
  struct Case {
    const char* name;
    Slot slot;
    std::string request;
    std::function<void(RecordingProvider&)> provider;
    std::function<V2ValidatedPeer(const ServiceScene&)> peer;
    const char* reason;
  };
  const std::string good = R"("transaction":"$TX","context":"$CTX","challenge":"$CH")";
  // Holds the opening brace and the schema but no closing brace. Each row appends its members and
  // closes the object itself, which lets it add a member after the good ones.
  const auto schema = std::string(R"({"schema":"morve_installer_maintenance_v1",)");
  const auto none = [](RecordingProvider&) {};
  const auto ours = [](const ServiceScene& t) { return t.client(); };
  // The missing lease refuses both forms, so asking read-only is no way round it. The context rows
  // use the letter c, a valid hex digit, so that only one property is wrong at a time: 63 and 65
  // characters miss the length of 64 on either side, and 64 capitals fail on case alone.
  const std::vector<Case> cases = {
      {"no lease, read-only form", Slot::idle, schema + good + R"(,"observation":"readOnly"})",
       [](RecordingProvider& p) { p.leaseMatches = false; }, ours, "outOfOrder"},
      {"no lease, ordinary form", Slot::idle, schema + good + "}", [](RecordingProvider& p) { p.leaseMatches = false; },
       ours, "outOfOrder"},
      {"busy slot, ordinary form", Slot::active, schema + good + "}", none, ours, "productionUnavailable"},
      {"lost client, ordinary form", Slot::orphaned, schema + good + "}", none, ours, "productionUnavailable"},
      {"other observation text", Slot::idle, schema + good + R"(,"observation":"readonly"})", none, ours,
       "invalidRequest"},
      {"observation not text", Slot::idle, schema + good + R"(,"observation":true})", none, ours, "invalidRequest"},
      {"read-only without challenge", Slot::idle,
       schema + R"("transaction":"$TX","context":"$CTX","observation":"readOnly"})", none, ours, "invalidRequest"},
      {"extra member", Slot::idle, schema + good + R"(,"slot":2})", none, ours, "invalidRequest"},
      {"upper-case context", Slot::idle,
       schema + R"("transaction":"$TX","context":")" + std::string(64, 'C') + R"(","challenge":"$CH"})", none, ours,
       "invalidRequest"},
      {"context of 63", Slot::idle,
       schema + R"("transaction":"$TX","context":")" + std::string(63, 'c') + R"(","challenge":"$CH"})", none, ours,
       "invalidRequest"},
      {"context of 65", Slot::idle,
       schema + R"("transaction":"$TX","context":")" + std::string(65, 'c') + R"(","challenge":"$CH"})", none, ours,
       "invalidRequest"},
      {"transaction not a UUID", Slot::idle,
       schema + R"("transaction":"maintenance","context":"$CTX","challenge":"$CH"})", none, ours, "invalidRequest"},
      {"challenge a number", Slot::idle, schema + R"("transaction":"$TX","context":"$CTX","challenge":7})", none,
       ours, "invalidRequest"},
      {"another client identity", Slot::idle, schema + good + "}", none,
       [](const ServiceScene& t) { return t.client(::getpid(), "com.example.other"); }, "invalidRequest"},
      {"a development peer", Slot::idle, schema + good + "}", none,
       [](const ServiceScene& t) {
         // This and the next two peers keep the application's identity, so the identity check
         // cannot be what refuses them. Trust class, uid 0 and audit session 0 are each enough for
         // a refusal, even with a well-formed request on an idle slot.
         return t.client(::getpid(), std::string(V2BrokerConstants::appID), V2BrokerTrustClass::developmentTest);
       },
       "invalidRequest"},
      {"root", Slot::idle, schema + good + "}", none,
       [](const ServiceScene& t) {
         return t.client(::getpid(), std::string(V2BrokerConstants::appID), V2BrokerTrustClass::productionSigned, 0);
       },
       "invalidRequest"},
      {"no audit session", Slot::idle, schema + good + "}", none,
       [](const ServiceScene& t) {
         return t.client(::getpid(), std::string(V2BrokerConstants::appID), V2BrokerTrustClass::productionSigned, 501,
                         0);
       },
       "invalidRequest"},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    // The provider is changed after arrange and before the question. The peer is made from the
    // same fresh scene.
    c.provider(fresh.provider_);
    const Outcome outcome = fresh.ask(fill(c.request), c.peer(fresh));
    EXPECT_FALSE(outcome.reply) << c.name << ": " << outcome.reply.value_or("");
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
  }
}

// ---------------------------------------------------------------- service observation

TEST_F(ServiceControlTest, ObservationReportsWhatTheSlotHolds) {
  // The rows pair a slot with the members expected to be true. An observation is answered in all
  // these states, including those in which the maintenance handshake is refused, since it only
  // reports.
  struct Case {
    const char* name;
    Slot slot;
    bool needsReset;
    const char* flags;  // active, orphaned, lifetime, coordinator, ready, cycleResetNeeded
  };
  const Case cases[] = {
      {"idle", Slot::idle, false, "-----"},
      {"operation bound", Slot::active, false, "A----"},
      {"client lost", Slot::orphaned, true, "-O---"},
      {"coordinator left", Slot::coordinatorOnly, false, "---C-"},
      {"no probe registry", Slot::noProbe, false, "-----"},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    // The reset flag comes from the provider, and arrange does not set it. A row that expects it
    // must therefore turn it on here, as the lost client row does.
    fresh.provider_.needsReset = c.needsReset;
    const Outcome outcome =
        fresh.ask(R"({"schema":"morve_service_observation_v1","nonce":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})",
                  fresh.client());
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    const Json reply = Json::parse(*outcome.reply);
    const std::string flags = c.flags;
    EXPECT_EQ(reply.size(), 14u) << c.name;
    // For the lost client row "-O---" this reads as active false, orphaned true and coordinator
    // false. Readiness is compared with the slot itself: of these five, the idle one alone is
    // ready. The lifetime is false throughout, as arrange starts none.
    EXPECT_EQ(reply.at("active"), flags[0] == 'A') << c.name;
    EXPECT_EQ(reply.at("orphaned"), flags[1] == 'O') << c.name;
    EXPECT_EQ(reply.at("lifetime"), false) << c.name;
    EXPECT_EQ(reply.at("coordinator"), flags[3] == 'C') << c.name;
    EXPECT_EQ(reply.at("ready"), c.slot == Slot::idle) << c.name;
    EXPECT_EQ(reply.at("cycleResetNeeded"), c.needsReset) << c.name;
  }
}

TEST_F(ServiceControlTest, AnObservationOfAnIdleSlotIsExactlyItsFourteenMembersAndEchoesTheNonce) {
  arrange(Slot::idle);
  // The second round sends the same nonce again and expects the same bytes. A nonce is thus echoed
  // and not used up, and observing a slot does not change what the next observation sees. The
  // request also names its members in another order than the reply, which must not matter.
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome =
        ask(R"({"nonce":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","schema":"morve_service_observation_v1"})", client());
    ASSERT_TRUE(outcome.reply) << outcome.reason;
    EXPECT_EQ(*outcome.reply,
              fill(R"({"active":false,"clientIdentity":"com.brindlemoss.qel-dcp-morve.roro.Runtime",)"
                   R"("coordinator":false,"cycleResetNeeded":false,"epoch":"$EPOCH","lifetime":false,)"
                   R"("nonce":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","orphaned":false,"physicalEffects":false,)"
                   R"("protocolVersion":1,"ready":true,"schema":"morve_service_observation_v1",)"
                   R"("serviceIdentity":"Quenlow","slot":2})"));
  }
  // Nothing was recorded after two rounds: an observation takes neither a lease nor a latch, so it
  // can be asked while another caller holds one.
  EXPECT_TRUE(provider_.calls.empty());
}

TEST_F(ServiceControlTest, ObservationRefusals) {
  // One scene serves all the rows, because each is refused for its form and none relies on what an
  // earlier row left behind.
  arrange(Slot::idle);
  const std::string nonce = R"("nonce":"7c9e6679-7425-40de-944b-e07fc1f90ae7")";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"extra slot member", R"({"schema":"morve_service_observation_v1",)" + nonce + R"(,"slot":0})"},
      {"no nonce", R"({"schema":"morve_service_observation_v1"})"},
      {"nonce not a UUID", R"({"schema":"morve_service_observation_v1","nonce":"7c9e6679"})"},
      {"nonce a number", R"({"schema":"morve_service_observation_v1","nonce":12})"},
      {"nonce null", R"({"schema":"morve_service_observation_v1","nonce":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.request, client()).reason, "invalidRequest") << c.name;
  }
  // The same nonce member in a complete request, from a peer with another identity. As the form is
  // right, the refusal can come from the peer alone.
  EXPECT_EQ(ask(R"({"schema":"morve_service_observation_v1",)" + nonce + "}", client(::getpid(), "Tessmoor")).reason,
            "invalidRequest");
}

// ---------------------------------------------------------------- execution cycle


TEST_F(ServiceControlTest, ExecutionCycleRepliesOnFourEmptySlots) {
  arrange(Slot::idle);
  // With a reset outstanding the four steps must still be answered. If the flag made the slot
  // unready for its own cycle, the first assess would already come back ineligible.
  provider_.needsReset = true;  // the cycle's own latch
  struct Step {
    const char* action;
    const char* reply;
    std::vector<std::string> calls;
  };
  const std::string token(kToken);
  // The steps run in the caller's order against one scene. The epoch shows the progress: after
  // prepare both epoch members are still $EPOCH and cycleInitialized is false, while complete
  // returns $NEW with $EPOCH as the previous one. The first three take the latch anew each time.
  // Release goes straight to the provider and its reply carries no epoch.
  const Step steps[] = {
      {"assess",
       R"({"eligible":true,"epoch":"$EPOCH","mediaWriteAuthorized":false,"schema":"morve_execution_cycle_v1",)"
       R"("slot":2,"token":"$TOKEN"})",
       {"latch " + token, "assess " + token + " eligible state"}},
      {"prepare",
       R"({"cycleInitialized":false,"epoch":"$EPOCH","mediaWriteAuthorized":false,"previousEpoch":"$EPOCH",)"
       R"("schema":"morve_execution_cycle_v1","slot":2,"stopped":true,"token":"$TOKEN"})",
       {"latch " + token, "stopped " + token + " yes"}},
      {"complete",
       R"({"cycleInitialized":true,"epoch":"$NEW","mediaWriteAuthorized":false,"previousEpoch":"$EPOCH",)"
       R"("schema":"morve_execution_cycle_v1","slot":2,"stopped":true,"token":"$TOKEN"})",
       {"latch " + token, "complete cycle " + token + " " + std::string(kEpoch)}},
      {"release", R"({"released":true,"schema":"morve_execution_cycle_v1","token":"$TOKEN"})", {"release " + token}},
  };
  for (const Step& step : steps) {
    // Emptied before each step, so the comparison below sees the calls of this step alone and
    // would catch a repeated or an extra one.
    provider_.calls.clear();
    const Outcome outcome = ask(cycle(step.action), client());
    ASSERT_TRUE(outcome.reply) << step.action << ": " << outcome.reason;
    EXPECT_EQ(*outcome.reply, fill(step.reply)) << step.action;
    EXPECT_EQ(provider_.calls, step.calls) << step.action;
  }
}

TEST_F(ServiceControlTest, ExecutionCycleRefusals) {
  struct Case {
    const char* name;
    Slot slot;
    std::string request;
    std::function<void(RecordingProvider&)> provider;
    std::function<V2ValidatedPeer(const ServiceScene&)> peer;
    const char* reason;
    // Whether the latch was asked for before the refusal.
    bool latched;
  };
  const auto none = [](RecordingProvider&) {};
  const auto ours = [](const ServiceScene& t) { return t.client(); };
  // Changing the last character to e leaves a well-formed UUID, so the comparison with the current
  // epoch has to refuse it, not the parser. This works as long as kEpoch ends in some other
  // character.
  std::string offByOne(kEpoch);
  offByOne.back() = 'e';
  // The rows fall into two groups. A fault in the form, the epoch or the peer is found before the
  // provider is asked, so no latch is left behind by a bad request. The provider's own refusals
  // come after. The epoch is compared as text: the same UUID in capitals is refused.
  const std::vector<Case> cases = {
      {"epoch one character off", Slot::idle, cycle("assess", offByOne), none, ours, "invalidRequest", false},
      {"epoch of another case", Slot::idle, cycle("assess", Uuid::parse(kEpoch)->uppercase()), none, ours,
       "invalidRequest", false},
      {"unknown action", Slot::idle, cycle("reset"), none, ours, "invalidRequest", false},
      {"token not a UUID", Slot::idle, cycle("assess", kEpoch, "cycle-1"), none, ours, "invalidRequest", false},
      {"extra member", Slot::idle,
       R"({"schema":"morve_execution_cycle_v1","token":"$TOKEN","action":"assess","epoch":"$EPOCH","slot":1})", none,
       ours, "invalidRequest", false},
      {"action not text", Slot::idle,
       R"({"schema":"morve_execution_cycle_v1","token":"$TOKEN","action":1,"epoch":"$EPOCH"})", none, ours,
       "invalidRequest", false},
      {"another signing identity", Slot::idle, cycle("assess"), none,
       [](const ServiceScene& t) { return t.client(::getpid(), "Falvane"); }, "invalidRequest", false},
      {"latch refuses the peer", Slot::idle, cycle("assess"),
       [](RecordingProvider& p) { p.latchRefusal = Code::untrustedPeer; }, ours, "untrustedPeer", true},
      {"latch held by another", Slot::idle, cycle("release"),
       [](RecordingProvider& p) { p.latchRefusal = Code::outOfOrder; }, ours, "outOfOrder", true},
      {"prepare before all slots assessed", Slot::idle, cycle("prepare"),
       [](RecordingProvider& p) { p.canPrepare = false; }, ours, "outOfOrder", true},
      {"complete before all slots assessed", Slot::idle, cycle("complete"),
       [](RecordingProvider& p) { p.canPrepare = false; }, ours, "outOfOrder", true},
      {"complete with a slot not stopped", Slot::idle, cycle("complete"),
       [](RecordingProvider& p) { p.completionRefusal = Code::outOfOrder; }, ours, "outOfOrder", true},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    c.provider(fresh.provider_);
    const Outcome outcome = fresh.ask(fill(c.request), c.peer(fresh));
    EXPECT_FALSE(outcome.reply) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    // The first recorded call decides. Release counts too, because the row with the latch held by
    // another sends that action, and it reaches the provider without a latch call. An empty list
    // means the request was refused before the provider was asked.
    const bool latched = !fresh.provider_.calls.empty() && (fresh.provider_.calls.front().starts_with("latch") ||
                                                            fresh.provider_.calls.front().starts_with("release"));
    EXPECT_EQ(latched, c.latched) << c.name;
  }
}

// A slot with a session is eligible when the batch owners have expired, the session is a
// production one, its process is known to be gone, and its user and audit session either match the
// asking peer or the audit session has ended. An empty slot needs only the expired owners, and a
// lone coordinator is not eligible at all.
TEST_F(ServiceControlTest, ASlotIsEligibleOnlyWhenItsOperationsClientHasGone) {
  struct Case {
    const char* name;
    Slot slot;
    std::function<void(V2BrokerCore::Session&)> session;
    bool ownersExpired;
    bool eligible;
    bool hadState;
  };
  // A client's session that goes on while the test runs, and one that has
  // ended (no process is in it any more: its user logged out).
  const std::optional<std::uint32_t> live = provider_test::liveAuditSession();
  // The rows on other users and sessions dereference this value, so the whole test is skipped when
  // no such session can be had. A made-up number would not do, since it would look like a session
  // that has ended.
  if (!live) MORVE_SKIP_PRIVILEGED() << "an audit session of its own needs root and audit support";
  // Large enough to be no session in use, yet within the 32 bits of the field, which end at
  // 4294967295.
  constexpr std::uint32_t kEndedSession = 4000000001u;
  const auto gone = [](V2BrokerCore::Session& s) { s.requestingPID = goneProcess(); };
  // hadState says whether the provider is told of a session in the slot. It is false for the lone
  // coordinator, although that slot is not eligible, so the two columns cannot be derived from
  // each other.
  const std::vector<Case> cases = {
      {"empty slot", Slot::idle, nullptr, true, true, false},
      {"batch owners still alive", Slot::idle, nullptr, false, false, false},
      {"a lone coordinator", Slot::coordinatorOnly, nullptr, true, false, false},
      {"bound client alive", Slot::active, [](V2BrokerCore::Session& s) { s.requestingPID = ::getpid(); }, true, false,
       true},
      {"bound client gone", Slot::active, gone, true, true, true},
      {"lost client gone", Slot::orphaned, gone, true, true, true},
      {"client of another user", Slot::orphaned,
       [&](V2BrokerCore::Session& s) {
         // The process is made gone first, so that it cannot be the cause of the refusal. What
         // remains is uid 502 in a session that still goes on.
         gone(s);
         s.requestingUID = 502;
         s.requestingAuditSessionID = *live;
       },
       true, false, true},
      {"client of another audit session", Slot::orphaned,
       [&](V2BrokerCore::Session& s) {
         gone(s);
         s.requestingAuditSessionID = *live;
       },
       true, false, true},
      {"client of another user whose session has ended", Slot::orphaned,
       [&](V2BrokerCore::Session& s) {
         gone(s);
         s.requestingUID = 502;
         // The counterpart of the row with another user in a live session: the process is gone and
         // the uid is 502 in both. Only the ended session differs, and it turns the answer to
         // eligible.
         s.requestingAuditSessionID = kEndedSession;
       },
       true, true, true},
      {"client of a session that has ended, still running", Slot::orphaned,
       [&](V2BrokerCore::Session& s) {
         // The test's own pid is certainly running. An ended session does not outweigh a living
         // process.
         s.requestingPID = ::getpid();
         s.requestingAuditSessionID = kEndedSession;
       },
       true, false, true},
      {"client without a process id", Slot::orphaned, [](V2BrokerCore::Session& s) { s.requestingPID.reset(); },
       true, false, true},
      {"a development session", Slot::orphaned,
       [&](V2BrokerCore::Session& s) {
         gone(s);
         s.trustClass = V2BrokerTrustClass::developmentTest;
       },
       true, false, true},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    fresh.provider_.ownersExpired = c.ownersExpired;
    // Rows without a session edit leave the function empty, and calling an empty one would throw.
    // A row that does have an edit must use an active or orphaned slot, because the line below
    // dereferences one of the two.
    if (c.session) {
      fresh.harness_.onQueue([&] {
        V2BrokerCore::State& state = core_test::stateOf(*fresh.harness_.core());
        c.session(state.active ? *state.active : *state.orphaned);
        return 0;
      });
    }
    const Outcome outcome = fresh.ask(cycle("assess"), fresh.client());
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    EXPECT_EQ(Json::parse(*outcome.reply).at("eligible"), c.eligible) << c.name;
    // For a bound client that is gone this gives "assess", the token, then "eligible state". An
    // ineligible slot is reported to the provider as well and still gets a reply. The last call is
    // compared because the latch comes before it.
    const std::string expected = "assess " + std::string(kToken) + (c.eligible ? " eligible" : " ineligible") +
                                 (c.hadState ? " state" : "");
    EXPECT_EQ(fresh.provider_.calls.back(), expected) << c.name;
  }
}

TEST_F(ServiceControlTest, PrepareEndsABoundSessionWhoseClientIsGoneAndClosesItsJournalFirst) {
  arrange(Slot::active);
  harness_.onQueue([&] {
    // The session is still in active, so prepare has to treat the vanished client as lost by
    // itself. No disconnect was delivered to the core beforehand.
    core_test::stateOf(*harness_.core()).active->requestingPID = goneProcess();
    return 0;
  });
  const Outcome outcome = ask(cycle("prepare"), client());
  ASSERT_TRUE(outcome.reply) << outcome.reason;
  EXPECT_EQ(Json::parse(*outcome.reply).at("stopped"), true);
  const std::vector<Json> rows = harness_.rows();
  // Guards the index below: the size is unsigned, so with fewer than two rows the subtraction
  // would wrap round to a huge index.
  ASSERT_GE(rows.size(), 2u);
  // Order matters: the row for the disconnect comes first and the terminal row closes the journal.
  // By the time the reply says stopped, both are written.
  EXPECT_EQ(rows[rows.size() - 2].at("phase"), "RECOVERY_REQUIRED_CLIENT_DISCONNECT");
  EXPECT_EQ(rows.back().at("phase"), "RECOVERY_REQUIRED_TERMINAL");
  harness_.onQueue([&] {
    EXPECT_TRUE(harness_.core()->terminalizedOperations().contains(harness_.operation()));
    return 0;
  });
}

// An orphaned operation whose native holds are gone but whose journal was
// never closed is torn down only with its terminal rows: when they cannot be
// written, the operation is not counted as terminalized and the slot is not
// stopped.
TEST_F(ServiceControlTest, ATearDownNeverMarksAnOperationTerminalizedWithoutItsTerminalRow) {
  // The same teardown is run twice, once with a journal that matches its anchor and once with one
  // that has moved on. The second run shows that the failure to write stops the rest.
  for (const bool journalMovedOn : {false, true}) {
    ServiceScene fresh;
    fresh.arrange(Slot::orphaned);
    fresh.harness_.onQueue([&] {
      core_test::stateOf(*fresh.harness_.core()).orphaned->requestingPID = goneProcess();
      return 0;
    });
    if (journalMovedOn) fresh.harness_.appendRowBehindTheAnchor();
    // Counted after the extra row is appended, so that the differences below measure what prepare
    // wrote and nothing else.
    const std::size_t rowsBefore = fresh.harness_.rows().size();
    const Outcome outcome = fresh.ask(cycle("prepare"), fresh.client());
    const bool terminalized = fresh.harness_.onQueue(
        [&] { return fresh.harness_.core()->terminalizedOperations().contains(fresh.harness_.operation()); });
    const std::vector<Json> rows = fresh.harness_.rows();
    if (journalMovedOn) {
      // The failure is a refusal, not a reply with stopped false. The session stays in orphaned
      // and the operation is not counted as terminalized, so nothing claims an ending that the
      // journal does not show.
      EXPECT_EQ(outcome.reason, "journalMismatch");
      EXPECT_FALSE(terminalized);
      EXPECT_EQ(rows.size(), rowsBefore);
      EXPECT_TRUE(fresh.harness_.onQueue([&] { return core_test::stateOf(*fresh.harness_.core()).orphaned.has_value(); }));
    } else {
      ASSERT_TRUE(outcome.reply) << outcome.reason;
      EXPECT_EQ(Json::parse(*outcome.reply).at("stopped"), true);
      EXPECT_TRUE(terminalized);
      // Exactly two rows were added, so a teardown that wrote its ending twice would fail here as
      // well.
      ASSERT_EQ(rows.size(), rowsBefore + 2);
      EXPECT_EQ(rows.back().at("phase"), "RECOVERY_REQUIRED_TERMINAL");
    }
  }
}

TEST_F(ServiceControlTest, PrepareLeavesASlotWhoseClientLivesAlone) {
  arrange(Slot::active);
  harness_.onQueue([&] {
    // The test's own process stands for the client, so it is sure to be alive when prepare looks.
    core_test::stateOf(*harness_.core()).active->requestingPID = ::getpid();
    return 0;
  });
  const std::size_t rowsBefore = harness_.rows().size();
  const Outcome outcome = ask(cycle("prepare"), client());
  ASSERT_TRUE(outcome.reply) << outcome.reason;
  // A living client is no error: prepare answers with stopped false. The unchanged row count and
  // the session still in active show that the slot was left as it was.
  EXPECT_EQ(Json::parse(*outcome.reply).at("stopped"), false);
  EXPECT_EQ(harness_.rows().size(), rowsBefore);
  EXPECT_TRUE(harness_.onQueue([&] { return core_test::stateOf(*harness_.core()).active.has_value(); }));
}

// ---------------------------------------------------------------- retirement and recovery

TEST_F(ServiceControlTest, RetirementLatchesAndReportsTheSlotsReadiness) {
  // accepted and ready mean different things here. Accepted is true in all four rows, as the latch
  // was taken or released. Ready tells about the slot, except in the release, which answers true
  // even over a bound operation.
  struct Case {
    const char* name;
    Slot slot;
    bool cancel;
    bool ready;
  };
  const Case cases[] = {
      {"idle slot", Slot::idle, false, true},
      {"lost client", Slot::orphaned, false, false},
      {"bound operation", Slot::active, false, false},
      {"release whatever the slot holds", Slot::active, true, true},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    const std::string request = std::string(R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":)") +
                                (c.cancel ? "true" : "false") + "}";
    const Outcome outcome = fresh.ask(fill(request), fresh.client());
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    EXPECT_EQ(*outcome.reply, fill(std::string(R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"ready":)") +
                                   (c.ready ? "true" : "false") +
                                   R"(,"schema":"morve_service_retirement_v1","slot":2,"token":"$TOKEN"})"))
        << c.name;
    // Without cancel the provider is asked for the latch and then told how the slot stands. With
    // cancel the release is the one call, and the slot is not judged.
    std::vector<std::string> calls{(c.cancel ? "release " : "latch ") + std::string(kToken)};
    if (!c.cancel) calls.push_back(std::string("recovery slot ") + (c.ready ? "ready" : "not ready"));
    EXPECT_EQ(fresh.provider_.calls, calls) << c.name;
  }
}

// The last request of a retirement asks the daemon to disable its own unit:
// only a ready slot passes it on, and the reply says what the service
// manager did.
TEST_F(ServiceControlTest, RetirementsLastRequestUnregistersTheServiceFromAReadySlot) {
  struct Case {
    const char* name;
    Slot slot;
    bool unregistered;
    std::optional<Code> completion;
    const char* reason;  // empty: answered
  };
  // The two refusals share a reason but not a source. In the third row the provider refuses the
  // completion. In the last it would have agreed, so the slot's own readiness must be what stops
  // it.
  const Case cases[] = {
      {"idle slot, unit disabled", Slot::idle, true, std::nullopt, ""},
      {"idle slot, unit still registered", Slot::idle, false, std::nullopt, ""},
      {"idle slot, another slot not ready", Slot::idle, true, Code::outOfOrder, "outOfOrder"},
      {"bound operation", Slot::active, true, std::nullopt, "outOfOrder"},
  };
  const std::string request =
      R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":false,"unregister":true})";
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    fresh.provider_.unregistered = c.unregistered;
    fresh.provider_.completionRefusal = c.completion;
    const Outcome outcome = fresh.ask(fill(request), fresh.client());
    if (*c.reason != '\0') {
      EXPECT_EQ(outcome.reason, c.reason) << c.name;
      // Refused rows end here, as there is no reply to compare. Their provider calls are not
      // checked.
      continue;
    }
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    // A unit that stays registered does not turn the request into a refusal: the reply is still
    // accepted and ready, with unregistered false. A caller has to read that member to know the
    // outcome.
    EXPECT_EQ(*outcome.reply,
              fill(std::string(R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"ready":true,)") +
                   R"("schema":"morve_service_retirement_v1","slot":2,"token":"$TOKEN","unregistered":)" +
                   (c.unregistered ? "true" : "false") + "}"))
        << c.name;
    // The completion comes last, after the latch is held and the slot has been recorded as ready.
    // Disabling the unit any earlier could act on a slot that is still at work.
    EXPECT_EQ(fresh.provider_.calls, (std::vector<std::string>{"latch " + std::string(kToken), "recovery slot ready",
                                                                "complete retirement " + std::string(kToken)}))
        << c.name;
  }
}

TEST_F(ServiceControlTest, RetirementRefusals) {
  arrange(Slot::idle);
  const struct {
    const char* name;
    std::string request;
    std::optional<Code> latch;
    const char* reason;
  } cases[] = {
      // The latch judges the token: a token that is no UUID is the peer's fault.
      {"token not a UUID", R"({"schema":"morve_service_retirement_v1","token":"x","cancel":false})",
       Code::untrustedPeer, "untrustedPeer"},
      {"held by another", R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":false})",
       Code::outOfOrder, "outOfOrder"},
      {"cancel as text", R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":"false"})",
       std::nullopt, "invalidRequest"},
      {"cancel as a number", R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":0})",
       std::nullopt, "invalidRequest"},
      {"token a number", R"({"schema":"morve_service_retirement_v1","token":1,"cancel":false})", std::nullopt,
       "invalidRequest"},
      {"no cancel", R"({"schema":"morve_service_retirement_v1","token":"$TOKEN"})", std::nullopt, "invalidRequest"},
      {"extra member",
       R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":false,"complete":false})",
       std::nullopt, "invalidRequest"},
      {"unregister as text",
       R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":false,"unregister":"true"})",
       std::nullopt, "invalidRequest"},
      {"unregister with cancel",
       R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":true,"unregister":true})",
       std::nullopt, "invalidRequest"},
  };
  for (const auto& c : cases) {
    // Assigned in every row, including those without a refusal, so that the answer set for one row
    // does not reach the next.
    provider_.latchRefusal = c.latch;
    EXPECT_EQ(ask(fill(c.request), client()).reason, c.reason) << c.name;
  }
  // Makes sure the latch would agree, so the refusal below comes from the peer's identity even if
  // a row with a latch refusal is later put at the end of the table.
  provider_.latchRefusal.reset();
  EXPECT_EQ(ask(fill(R"({"schema":"morve_service_retirement_v1","token":"$TOKEN","cancel":false})"),
                client(::getpid(), "Drisk"))
                .reason,
            "invalidRequest");
}

// Returns the finished request with its placeholders already filled, so callers pass it to ask as
// it is. The two flags are written as JSON booleans without quotes, and the epoch is put in
// unchecked so that stale values can be sent.
std::string recovery(bool cancel, bool complete, std::string_view epoch) {
  return fill(std::string(R"({"schema":"morve_service_recovery_v1","token":"$TOKEN","cancel":)") +
              (cancel ? "true" : "false") + R"(,"complete":)" + (complete ? "true" : "false") + R"(,"epoch":")" +
              std::string(epoch) + R"("})");
}

TEST_F(ServiceControlTest, RecoveryRecordsEachSlotAndCompletesWithANewEpoch) {
  struct Case {
    const char* name;
    Slot slot;
    bool cancel;
    bool complete;
    std::string_view epoch;
    const char* reply;
    std::vector<std::string> calls;
  };
  const std::string token(kToken);
  // The epoch changes on completion alone: epoch becomes $NEW, previousEpoch keeps $EPOCH and
  // recovered turns true. Before that, both members carry the current epoch. A slot with a lost
  // client is accepted and recorded as not ready, so the caller learns which slot holds up the
  // recovery.
  const std::vector<Case> cases = {
      {"ready slot, current epoch", Slot::idle, false, false, kEpoch,
       R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"previousEpoch":"$EPOCH","ready":true,)"
       R"("recovered":false,"schema":"morve_service_recovery_v1","slot":2,"token":"$TOKEN"})",
       {"latch " + token, "recovery slot ready"}},
      {"ready slot, empty epoch", Slot::idle, false, false, "",
       R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"previousEpoch":"$EPOCH","ready":true,)"
       R"("recovered":false,"schema":"morve_service_recovery_v1","slot":2,"token":"$TOKEN"})",
       {"latch " + token, "recovery slot ready"}},
      {"slot with a lost client", Slot::orphaned, false, false, kEpoch,
       R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"previousEpoch":"$EPOCH","ready":false,)"
       R"("recovered":false,"schema":"morve_service_recovery_v1","slot":2,"token":"$TOKEN"})",
       {"latch " + token, "recovery slot not ready"}},
      {"completion", Slot::idle, false, true, kEpoch,
       R"({"accepted":true,"epoch":"$NEW","physicalEffects":false,"previousEpoch":"$EPOCH","ready":true,)"
       R"("recovered":true,"schema":"morve_service_recovery_v1","slot":2,"token":"$TOKEN"})",
       {"latch " + token, "recovery slot ready", "complete recovery " + token + " " + std::string(kEpoch)}},
      {"release", Slot::orphaned, true, false, kEpoch,
       R"({"accepted":true,"epoch":"$EPOCH","physicalEffects":false,"previousEpoch":"$EPOCH","ready":true,)"
       R"("recovered":false,"schema":"morve_service_recovery_v1","slot":2,"token":"$TOKEN"})",
       {"release " + token}},
  };
  for (const Case& c : cases) {
    ServiceScene fresh;
    fresh.arrange(c.slot);
    const Outcome outcome = fresh.ask(recovery(c.cancel, c.complete, c.epoch), fresh.client());
    ASSERT_TRUE(outcome.reply) << c.name << ": " << outcome.reason;
    EXPECT_EQ(*outcome.reply, fill(c.reply)) << c.name;
    // A completion records the slot first and then completes, all in one request. A release makes
    // a single call and reports ready even though the slot is orphaned.
    EXPECT_EQ(fresh.provider_.calls, c.calls) << c.name;
  }
}

TEST_F(ServiceControlTest, ARecoveredSlotLosesItsLeftoversAndASlotThatIsNotReadyKeepsThem) {
  for (const bool ready : {true, false}) {
    ServiceScene fresh;
    fresh.arrange(Slot::idle);
    // The slot is idle in both runs, so the provider's answer alone decides whether it counts as
    // ready.
    fresh.provider_.ready = ready;
    fresh.harness_.onQueue([&] {
      V2BrokerCore::State& state = core_test::stateOf(*fresh.harness_.core());
      // Leftovers are placed by hand in a slot that otherwise holds nothing, each with a value
      // that differs from its cleared state. A field that recovery forgot to clear would then show
      // up.
      state.cancelRequested = true;
      state.cancelRequestedAtStage = "carrierActive";
      state.appendOwnersClosed = true;
      state.sourceAfterProducerPID = 77;
      return 0;
    });
    // Sent without complete: the leftovers go when the slot is recorded as ready, not when the
    // whole recovery is completed.
    const Outcome outcome = fresh.ask(recovery(false, false, kEpoch), fresh.client());
    ASSERT_TRUE(outcome.reply) << outcome.reason;
    fresh.harness_.onQueue([&] {
      const V2BrokerCore::State& state = core_test::stateOf(*fresh.harness_.core());
      // In the ready run these become false or empty; in the other they keep what was set above. A
      // slot that is not ready is still answered, but its state is left alone.
      EXPECT_EQ(state.cancelRequested, !ready);
      EXPECT_EQ(state.cancelRequestedAtStage.has_value(), !ready);
      EXPECT_EQ(state.appendOwnersClosed, !ready);
      EXPECT_EQ(state.sourceAfterProducerPID.has_value(), !ready);
      return 0;
    });
  }
}

TEST_F(ServiceControlTest, RecoveryRefusals) {
  arrange(Slot::idle);
  const std::string token(kToken);
  // The calls column shows how far each request got. A contradictory or badly typed one reaches no
  // provider call. A stale epoch is found after the latch call, and no release follows it, so the
  // refusal itself does not give the latch back.
  const struct {
    const char* name;
    std::string request;
    std::optional<Code> latch;
    std::optional<Code> completion;
    const char* reason;
    std::vector<std::string> calls;
  } cases[] = {
      {"cancel and complete", recovery(true, true, kEpoch), std::nullopt, std::nullopt, "invalidRequest", {}},
      // The latch has been taken (or released) before the epoch is judged.
      {"stale epoch", recovery(false, false, kNewEpoch), std::nullopt, std::nullopt, "bindingDrift",
       {"latch " + token}},
      {"stale epoch on release", recovery(true, false, kNewEpoch), std::nullopt, std::nullopt, "bindingDrift",
       {"release " + token}},
      {"completion refused", recovery(false, true, ""), std::nullopt, Code::outOfOrder, "outOfOrder",
       {"latch " + token, "recovery slot ready", "complete recovery " + token + " "}},
      {"latch refused", recovery(false, false, kEpoch), Code::untrustedPeer, std::nullopt, "untrustedPeer",
       {"latch " + token}},
      {"complete as text",
       fill(R"({"schema":"morve_service_recovery_v1","token":"$TOKEN","cancel":false,"complete":"no","epoch":""})"),
       std::nullopt, std::nullopt, "invalidRequest", {}},
      {"epoch null",
       fill(R"({"schema":"morve_service_recovery_v1","token":"$TOKEN","cancel":false,"complete":false,"epoch":null})"),
       std::nullopt, std::nullopt, "invalidRequest", {}},
      {"no epoch", fill(R"({"schema":"morve_service_recovery_v1","token":"$TOKEN","cancel":false,"complete":false})"),
       std::nullopt, std::nullopt, "invalidRequest", {}},
  };
  for (const auto& c : cases) {
    // One scene serves the whole table, so the record is emptied and both refusals are set again
    // for each row.
    provider_.calls.clear();
    provider_.latchRefusal = c.latch;
    provider_.completionRefusal = c.completion;
    EXPECT_EQ(ask(c.request, client()).reason, c.reason) << c.name;
    EXPECT_EQ(provider_.calls, c.calls) << c.name;
  }
}

// ---------------------------------------------------------------- the dispatch

TEST_F(ServiceControlTest, OnlyTheFiveSchemasAreServiceDocuments) {
  // The dispatch looks at the schema member alone: missing or additional members make no
  // difference at this point and are judged later. The match is exact in case. A schema that is
  // not text, an array or a bare string yields no schema and does not throw.
  const struct {
    const char* document;
    std::optional<std::string_view> schema;
  } cases[] = {
      {R"({"schema":"morve_service_observation_v1"})", V2ServiceControl::serviceObservationSchema},
      {R"({"schema":"morve_service_recovery_v1","x":1})", V2ServiceControl::serviceRecoverySchema},
      {R"({"schema":"MORVE_SERVICE_OBSERVATION_V1"})", std::nullopt},
      {R"({"schema":7})", std::nullopt},
      {R"({"context":"c","action":"status","session":"s"})", std::nullopt},
      {R"(["morve_service_observation_v1"])", std::nullopt},
      {R"("morve_service_observation_v1")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V2ServiceControl::schemaOf(Json::parse(c.document)), c.schema) << c.document;
  }
}

TEST_F(ServiceControlTest, AServiceDocumentLargerThanItsBoundIsRefusedUnread) {
  arrange(Slot::idle);
  const std::string request = R"({"schema":"morve_service_observation_v1","nonce":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
  // The document is the same short text both times and the claimed size differs by one byte. The
  // bound itself is still accepted, and one byte more is refused, so the size alone decides.
  EXPECT_TRUE(ask(request, client(), V2ServiceControl::maxDocumentBytes).reply);
  EXPECT_EQ(ask(request, client(), V2ServiceControl::maxDocumentBytes + 1).reason, "invalidRequest");
  // Padding inside the document counts as well.
  const std::string padded = R"({"schema":"morve_service_observation_v1",)" + std::string(5000, ' ') +
                             R"("nonce":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
  // Sent with its real length. The 5000 spaces are legal JSON whitespace and the members are
  // right, so the document would be answered if its size were counted without them.
  EXPECT_EQ(ask(padded, client()).reason, "invalidRequest");
}

}  // namespace
}  // namespace morve

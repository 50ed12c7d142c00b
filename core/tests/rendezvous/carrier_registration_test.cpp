/*
 * Sends registration requests to the rendezvous registry and checks which are refused, at which
 * stage, and what an accepted one returns. A request passes the checks of its form and role first,
 * then the peer gate supplied by the caller, and is answered with a nonce and the source plan. The
 * fixture supplies these steps as lambdas that count or compare, and a waiting child process gives
 * the peer a real process id. Registry calls run on the harness queue.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/model/broker_error.h"
#include "core/rendezvous/rendezvous_registry.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/tests/rendezvous/carrier_test_support.h"

namespace morve {
namespace {

using namespace core_test;
using carrier_test::socketChannel;
using carrier_test::WaitingChild;
using Code = V2BrokerErrorCode;

class CarrierRegistrationTest : public ::testing::Test {
 protected:
  CarrierRegistrationTest() {
    // Counts each call before it decides, so a test can tell a request refused ahead of the gate
    // from one the gate refused.
    steps_.checkPeerGate = [this](const V2CarrierOperationBinding& binding, const V2CarrierPeerFacts&) {
      ++gateCalls_;
      if (!(binding == binding_)) throw V2BrokerError(Code::untrustedPeer);
    };
    // A fixed plan, so the accepted registration can be recognised by its control path.
    steps_.sourceRuntimePlan = [this](const Uuid&, const Uuid&) {
      return V2CarrierRendezvousRegistry::SourceRuntimePlan{digestOf('3'), {{"DCP", "/srv/dcp"}},
                                                            "/srv/control"};
    };
    steps_.verifierEnrolled = [this](const std::shared_ptr<V2CarrierRendezvousRegistry>& registry) {
      enrolledAfterReply_ = registry == registry_ && replied_;
    };
  }

  // A request in good form with its eight keys. One UUID is written in upper case and the other in
  // lower case, so both spellings have to be read as the binding's values.
  Json request(const char* role = "write") const {
    return {{"schema", 1},
            {"operation_uuid", binding_.operationUUID.uppercase()},
            {"broker_session_uuid", binding_.brokerSessionUUID.lowercase()},
            {"target_digest", binding_.targetDigest},
            {"target_generation", binding_.targetGeneration},
            {"profile_digest", binding_.profileDigest},
            {"manifest_digest", binding_.manifestDigest},
            {"role", role}};
  }

  // The role here is the one the peer is admitted for, separate from the role the request asks
  // for; the cases below set the two against each other. An empty optional stands for a peer
  // admitted for none.
  V2CarrierPeerFacts facts(std::optional<std::string> role = "write") const {
    return {.uid = 501, .auditSession = 100007, .pid = carrier_.pid(), .admittedRole = role};
  }

  // Makes a new channel for each attempt, so a refused attempt cannot spoil the next. An empty
  // result means that the registration was accepted.
  std::optional<Code> refusal(const Json& request, const V2CarrierPeerFacts& peer) {
    return harness_.onQueue([&] {
      return brokerErrorOf([&] { registry_->registerCarrier(request, socketChannel(), peer, steps_); });
    });
  }

  CoreHarness harness_;
  std::shared_ptr<V2CarrierRendezvousRegistry> registry_ =
      std::make_shared<V2CarrierRendezvousRegistry>(harness_.core());
  V2CarrierOperationBinding binding_{Uuid::random(), Uuid::random(), digestOf('a'), digestOf('b'),
                                     digestOf('c'), digestOf('d')};
  V2CarrierRendezvousRegistry::RegistrationSteps steps_;
  // A live process for the whole test; facts() names its process id as the peer's.
  WaitingChild carrier_;
  int gateCalls_ = 0;
  bool replied_ = false;
  bool enrolledAfterReply_ = false;
};

TEST_F(CarrierRegistrationTest, RefusesEveryMalformedRequestBeforeAskingTheCore) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::optional<std::string> admittedRole;
  };
  const std::vector<Case> cases = {
      {"a ninth key", [](Json& r) { r["extra"] = 1; }, "write"},
      {"no role", [](Json& r) { r.erase("role"); }, "write"},
      {"schema as text", [](Json& r) { r["schema"] = "1"; }, "write"},
      {"schema 2", [](Json& r) { r["schema"] = 2; }, "write"},
      {"operation that is no UUID", [](Json& r) { r["operation_uuid"] = "op"; }, "write"},
      {"digest as a number", [](Json& r) { r["target_digest"] = 7; }, "write"},
      {"role its signature does not admit", [](Json& r) { r["role"] = "verify"; }, "write"},
      {"no admitted role", [](Json&) {}, std::nullopt},
      {"verifier before it was enabled", [](Json& r) { r["role"] = "verify"; }, "verify"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh request, so one fault does not carry over to the next.
    Json r = request();
    c.edit(r);
    // The last case is in good form and its role is admitted, yet it gets the same code, because
    // no writer has been released to enable a verifier.
    EXPECT_EQ(refusal(r, facts(c.admittedRole)), Code::invalidRequest) << c.name;
  }
  // Still zero after all the cases: none of the refusals came from the gate.
  EXPECT_EQ(gateCalls_, 0);
}

TEST_F(CarrierRegistrationTest, RegistersOnceThroughTheGateAndAnswersThePlan) {
  auto other = request();
  // The binding holds digestOf('d') here, so the request is well formed but names another binding,
  // and the gate throws untrustedPeer. The registration below still succeeds, so that refusal
  // leaves nothing behind.
  other["manifest_digest"] = digestOf('e');
  EXPECT_EQ(refusal(other, facts()), Code::untrustedPeer) << "the gate's refusal passes through";

  const auto registration = harness_.onQueue(
      [&] { return registry_->registerCarrier(request(), socketChannel(), facts(), steps_); });
  // A default Uuid would mean that no nonce had been drawn.
  EXPECT_NE(registration.nonce, Uuid());
  EXPECT_EQ(registration.plan.controlPath, "/srv/control");
  EXPECT_EQ(harness_.onQueue([&] { return registry_->registeredPeerPID(binding_); }), carrier_.pid())
      << "upper-case UUID text names the same operation";
  EXPECT_EQ(refusal(request(), facts()), Code::invalidRequest) << "one carrier at a time";

  // A missing gate must refuse the request, not let it through unchecked.
  auto noGate = steps_;
  noGate.checkPeerGate = nullptr;
  // A new registry is needed: the fixture's already holds a carrier and would answer
  // invalidRequest, as just seen, whatever the gate.
  CoreHarness harness;
  auto registry = std::make_shared<V2CarrierRendezvousRegistry>(harness.core());
  EXPECT_EQ(harness.onQueue([&] {
              return brokerErrorOf(
                  [&] { registry->registerCarrier(request(), socketChannel(), facts(), noGate); });
            }),
            Code::productionUnavailable);
}

}  // namespace
}  // namespace morve

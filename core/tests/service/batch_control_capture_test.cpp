// The batch control over a real captured target: a loop-device stick whose
// runtime client's session captured it through the batch road and the real
// provider. The status reports what the lifetime holds, and a capture-only
// member's release gives the target back without a write, once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/live/batch_road.h"
#include "core/service/batch_provider_gate.h"
#include "core/service/batch_status.h"
#include "core/service/json_control_routing.h"
#include "core/service/s4b_provider.h"
#include "core/tests/live/batch_test_support.h"
#include "core/tests/service/provider_slots.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using live_test::BatchScene;
using live_test::kStickBytes;
using provider_test::ProviderSlots;

// Each test starts with slot 0 registered and nothing captured; the test itself decides when to
// call capture().
class BatchControlCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_ = std::make_unique<BatchScene>();
    if (!batch_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << batch_->whyNot;
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is root's";
    batch_->live().installEnableRecord();
    batch_->live().createLifetime();
    // One core is mapped, as slot 0, and it is the core that owns the captured stick's lifetime.
    slots_ = std::make_unique<ProviderSlots>(std::map<int, std::shared_ptr<V2BrokerCore>>{{0, core()}});

    // A one-target Serial batch admitted for this stick, and the slot's
    // capture-only member, as its register leaves them.
    const std::string serial = batch_->live().onQueue(
        [&] { return V2BatchRoad::lifetimeOf(*core())->identity().serialSHA256(); });
    // The gate's member takes its serial from the live lifetime, and its size and sector match the
    // stick. Invented values would describe another target than the one captured later.
    ProviderSlots::state().admittedGate = std::make_shared<S4SerialActivationGate>(
        std::vector<S4SerialActivationGate::Member>{{serial, kStickBytes, 512}}, BatchExecutionPolicy::serial);
    const V2BrokerBinding& binding = batch_->harness().binding();
    context_.slot = 0;
    // The last part is the binding's operation, which ties the job to this capture; the other
    // three parts are random.
    context_.key = CallbackKey{Uuid::random().lowercase(), Uuid::random().lowercase(), Uuid::random().lowercase(),
                               binding.operationUUID.lowercase()};
    // The identity repeats the binding's token digest and generation. The status later reports
    // that token digest as the target's identity.
    context_.target = TargetIdentity{.stableDigest = binding.targetTokenDigest,
                                     .generation = binding.targetGeneration,
                                     .capacity = kStickBytes,
                                     .logicalSector = 512,
                                     .external = true,
                                     .systemOrSource = false,
                                     .transport = "USB",
                                     .kind = ResourceKind::physical};
    context_.masterHandleId = "master-0";
    context_.freezeDigest = binding.sourceJournalAnchor;
    // This mode lets the slot be released straight after its capture, with no activation in
    // between.
    context_.mode = "captureOnly";
    // The peer and session recorded here are the ones act() sends with each request. Assigning
    // replaces an entry already held for slot 0, where a plain insert would keep the old one.
    ProviderSlots::state().registrations.insert_or_assign(
        0, S4Registration{.context = context_, .peer = batch_->peer(), .session = batch_->harness().sessionID()});
  }

  void TearDown() override {
    // The slots were built around the batch's core, so they go first. If SetUp ended early, slots_
    // is still null and resetting it does nothing.
    slots_.reset();
    batch_.reset();
  }

  const std::shared_ptr<V2BrokerCore>& core() { return batch_->core(); }

  // The runtime client's two capture requests through the real provider.
  void capture() {
    // The first request makes the slot a capture candidate and the second hands over the client's
    // descriptor. Their order matters, because the provider accepts a capture for a recorded
    // binding. Each step takes its own request from the scene and runs on the lifetime's queue.
    const std::shared_ptr<S4BatchProviderPort> port = S4BProvider::port();
    V2BatchRoad::Request request = batch_->request();
    batch_->live().onQueue([&] { return V2BatchRoad::s4Advance(core(), *port, request); });
    request = batch_->request();
    const UniqueFd client = batch_->live().clientDescriptor();
    // A failed assertion leaves just this method and not the test that called it, so the test
    // checks for the admission itself afterwards. The descriptor stays owned here: the road gets
    // its bare number, and it is closed when this method returns.
    ASSERT_TRUE(client.valid());
    batch_->live().onQueue([&] { return V2BatchRoad::s4AcceptCapturedMaster(core(), *port, request, client.get()); });
  }

  // Sends one control request for slot 0 and returns the parsed reply. The answer is produced on
  // the lifetime's queue, like the capture steps.
  Json act(const std::string& action) {
    const std::string text = Json{{"action", action},
                                  {"context", context_.toJson()},
                                  {"session", batch_->harness().sessionID().lowercase()}}
                                 .dump();
    const Bytes request(text.begin(), text.end());
    const Bytes reply =
        batch_->live().onQueue([&] { return S4JsonControlRouting::answer(core(), batch_->peer(), request); });
    return Json::parse(std::string(reply.begin(), reply.end()));
  }

  std::unique_ptr<BatchScene> batch_;
  std::unique_ptr<ProviderSlots> slots_;
  S4JobContext context_;
};

TEST_F(BatchControlCaptureTest, TheStatusReportsTheCapturedMastersHoldsAndACaptureOnlyReleaseGivesItBackOnce) {
  // A registered slot already answers a status request, but there are no captured facts to report
  // before the capture.
  const Json before = act("status");
  ASSERT_EQ(before["accepted"], true) << before.dump();
  EXPECT_FALSE(before.contains("capturedFacts"));

  capture();
  // If the capture did not get through, the test stops here instead of reading facts that are
  // absent.
  ASSERT_TRUE(ProviderSlots::state().admissions.contains(0));
  const Json waiting = act("status");
  ASSERT_EQ(waiting["accepted"], true) << waiting.dump();
  EXPECT_EQ(waiting["phase"], "daClaimed");
  const Json& facts = waiting["capturedFacts"];
  EXPECT_EQ(facts["masterAlive"], true) << waiting.dump();
  EXPECT_EQ(facts["DAClaimHeld"], true);
  EXPECT_EQ(facts["noWriter"], true);
  EXPECT_EQ(facts["noVerifier"], true);
  // The exclusive lock is listed as not observed, so a reader of the status cannot take it for
  // held or for released.
  EXPECT_EQ(facts["notObserved"], Json::array({"EXLOCKHeld"}));
  EXPECT_EQ(facts["bytes"], kStickBytes);
  EXPECT_EQ(facts["targetIdentity"], batch_->harness().binding().targetTokenDigest);
  // The whole reply with its facts must fit the limit on what may be forwarded.
  EXPECT_LE(waiting.dump().size(), S4BatchStatus::forwardBudgetBytes);

  // The release makes the slot's return observer and gives the master back
  // without a write: the lifetime leaves its captured stage.
  const Json released = act("release");
  ASSERT_EQ(released["accepted"], true) << released.dump();
  EXPECT_TRUE(released.contains("context")) << "a capture-only release answers with the status";
  EXPECT_TRUE(ProviderSlots::state().observers.contains(0));
  EXPECT_FALSE(batch_->live().onQueue([&] { return V2BatchRoad::s4CapturedStage(*core()); }));
  // A copy of the slot's observer is kept so that the second release can be shown to leave the
  // same one in place.
  const auto observer = ProviderSlots::state().observers.at(0);

  // A second release only acknowledges and changes nothing.
  const Json again = act("release");
  // The whole reply is compared, so the context that came with the first release must be missing
  // from this one.
  EXPECT_EQ(again, (Json{{"accepted", true}, {"epoch", S4BProvider::epoch()}}));
  EXPECT_EQ(ProviderSlots::state().observers.at(0), observer);
}

}  // namespace
}  // namespace morve

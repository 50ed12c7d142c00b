// The live road over the slot's rendezvous registry: carrier processes that
// register with the operation's binding, receive the lent target over their
// channel (the verifier a read-only reopen), print their console in the
// guest's format and exit; the registry seals each from its transcript, the
// producer context and the source reports come from the slot core itself.
// The target is a loop device described as a USB stick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rendezvous/rendezvous_registry.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/live/live_driver.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "core/tests/rendezvous/test_carrier.h"
#include "core/tests/live/live_road_replay.h"
#include "core/tests/live/live_test_support.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

namespace fx = transcript_fixture;
using namespace live_test;
using carrier_test::Report;
using carrier_test::TestCarrier;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

class RendezvousRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "carriers run as the client's user: needs root";
    scene_ = std::make_unique<LiveScene>(LiveScene::Registry::rendezvous);
    if (!scene_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << scene_->whyNot;
    scene_->installEnableRecord();
  }
  void TearDown() override { scene_.reset(); }

  Stage stage() { return scene_->stage(); }
  void tick() { scene_->tick(); }
  void tickUntil(Stage until) { ASSERT_TRUE(scene_->tickUntil(until)) << text(stage()); }

  // The writer registers, the target is claimed and lent to it; returns what
  // the writer received.
  Report startWriter(TestCarrier& writer) {
    scene_->registerCarrier(writer, "write");
    EXPECT_TRUE(scene_->acquire());
    scene_->onQueue([&] { scene_->lifetime()->handoffToRegisteredUserCarrier(scene_->slotRegistry()); });
    return writer.report();
  }

  // The verifier registers once the writer's release is durable; its
  // enrolment lends it the target. The observer the enrolment starts is
  // stopped again, so that the test drives every tick.
  Report enrolVerifier(TestCarrier& verifier) {
    scene_->registerCarrier(verifier, "verify");
    scene_->onQueue([&] { V2LiveDriver::stopPhaseObserver(*scene_->harness().core()); });
    return verifier.report();
  }

  // Writer and verifier exited: the after-run source report, the claim
  // released, the host-return report and the terminal.
  void finishAfterTheCarriers(Stage released) {
    tickUntil(released);
    tick();
    EXPECT_EQ(stage(), released) << "the after-run source report is awaited";
    scene_->deliverSourceReport(false, 'a');
    tickUntil(Stage::daReleased);
    EXPECT_TRUE(scene_->diskFree()) << "the claim is given back before the host return";
    scene_->deliverSourceReport(true, 'b');
    scene_->tickToTerminal();
  }

  // A registration of this operation after its terminal.
  std::optional<Code> registrationAfterTheEnd() {
    TestCarrier late(fx::join(fx::writerLines()), kClientUser);
    return brokerErrorOf([&] { scene_->registerCarrier(late, "write"); });
  }

  std::unique_ptr<LiveScene> scene_;
};

TEST_F(RendezvousRoadTest, ASuccessfulWriteEndsWithTheLiveGatesAndReplaysInAFreshProcess) {
  TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
  const Report lent = startWriter(writer);
  EXPECT_EQ(lent.descriptors, 1);
  EXPECT_EQ(lent.rdev, scene_->loop().device());
  EXPECT_EQ(lent.accessMode, O_RDWR);
  EXPECT_EQ(stage(), Stage::carrierActive);
  tick();
  EXPECT_EQ(stage(), Stage::carrierActive) << "the writer still runs";
  writer.go();
  writer.waitForExit();
  tickUntil(Stage::writerReleased);

  TestCarrier verifier(fx::join(fx::detailedVerifierLines()), kClientUser);
  const Report read = enrolVerifier(verifier);
  EXPECT_EQ(stage(), Stage::verifierActive);
  EXPECT_EQ(read.descriptors, 1);
  EXPECT_EQ(read.rdev, scene_->loop().device());
  EXPECT_EQ(read.accessMode, O_RDONLY) << "the verifier reads a read-only reopen";
  verifier.go();
  verifier.waitForExit();
  finishAfterTheCarriers(Stage::verifierReleased);

  const std::vector<Json> rows = scene_->harness().rows();
  const std::vector<std::string> phases = scene_->phases();
  EXPECT_EQ(phases,
            (std::vector<std::string>{
                "OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "HUMAN_READY_PENDING", "HUMAN_READY_CONFIRMED",
                "DESTRUCTIVE_INTENT_DURABLE", "NATIVE_EFFECT_AUTHORIZATION_IMPORTED",
                "NATIVE_EFFECT_TARGET_REVALIDATED", "NATIVE_EFFECT_DA_OPENED", "NATIVE_EFFECT_DA_UNMOUNTED",
                "NATIVE_EFFECT_FD_ACQUIRED", "NATIVE_EFFECT_FD_EXLOCK_QUALIFIED", "NATIVE_EFFECT_DA_CLAIMED",
                "NATIVE_EFFECT_CARRIER_STARTED", "NATIVE_EFFECT_CARRIER_EXITED",
                "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED", "NATIVE_EFFECT_FRESH_VERIFY_TARGET_OBSERVED",
                "NATIVE_EFFECT_VERIFIER_CAPTURED_RW_ACQUIRED", "NATIVE_EFFECT_VERIFIER_STARTED",
                "NATIVE_EFFECT_VERIFIER_RELEASED_DURABLE", "NATIVE_EFFECT_SOURCE_AFTER_STABLE_DURABLE",
                "NATIVE_EFFECT_DA_RELEASED", "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
                "LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE", "LIVE_SUCCESS_TERMINAL"}));
  EXPECT_EQ(rows[rows.size() - 3].at("live_gate_receipts").size(), 13u);
  EXPECT_TRUE(rows.back().at("production_complete").get<bool>());
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_EQ(registrationAfterTheEnd(), Code::replay) << "the registry retired the operation";
  expectTheJournalReplaysInAFreshProcess(scene_->harness());
}

TEST_F(RendezvousRoadTest, AWriterThatPrintsItsCancelAcknowledgementEndsWithTheCancelRows) {
  TestCarrier writer(fx::join(fx::cancelledWriterLines()), kClientUser);
  startWriter(writer);
  scene_->onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*scene_->harness().core());
    state.cancelRequested = true;
    state.cancelRequestedAtStage = "carrierActive";
  });
  writer.go();
  writer.waitForExit();
  finishAfterTheCarriers(Stage::cancelledWriterReleased);

  const std::vector<Json> rows = scene_->harness().rows();
  const std::vector<std::string> phases = scene_->phases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
            (std::vector<std::string>{"CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE",
                                      "LIVE_CANCELLED_TERMINAL"}));
  EXPECT_EQ(rows.back().at("cancel_detail"), "clean-cancelled-writer");
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_EQ(registrationAfterTheEnd(), Code::replay);

  // A later broker never takes the cancelled run for a success, and answers
  // its owner with the cancel terminal.
  const std::string answer = answeredInAFreshProcess(scene_->harness());
  EXPECT_TRUE(answer.starts_with("refused ")) << answer;
  EXPECT_TRUE(answer.ends_with(" LIVE_CANCELLED_TERMINAL " + std::to_string(rows.size()) + " " +
                               rows.back().at("digest").get<std::string>() + "\n"))
      << answer;
}

// A cancel bound while the writer runs, whose writer finishes its copy
// before it sees the cancel: the writer is released as finished, and the
// observer goes on so that the verifier is drained and the write ends as
// cancelled, without any further request of the client.
TEST_F(RendezvousRoadTest, AWriterThatFinishesBeforeItSeesTheCancelEndsWithTheCancelRows) {
  TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
  startWriter(writer);
  scene_->onQueue([&] {
    V2BrokerCore::State& state = core_test::stateOf(*scene_->harness().core());
    state.cancelRequested = true;
    state.cancelRequestedAtStage = "carrierActive";
  });
  // From here the broker's own observer drives the road, as in the daemon.
  scene_->onQueue([&] {
    V2LiveDriver::startPhaseObserver(scene_->harness().core(), scene_->lifetime(), scene_->slotRegistryPointer());
  });
  writer.go();
  writer.waitForExit();
  LiveScene::waitUntil([&] { return stage() == Stage::cancelledWriterReleased || stage() == Stage::recoveryRequired; });
  ASSERT_EQ(stage(), Stage::cancelledWriterReleased);
  scene_->onQueue([&] { V2LiveDriver::stopPhaseObserver(*scene_->harness().core()); });
  finishAfterTheCarriers(Stage::cancelledWriterReleased);

  const std::vector<Json> rows = scene_->harness().rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().at("phase"), "LIVE_CANCELLED_TERMINAL");
  EXPECT_EQ(rows.back().at("cancel_detail"), "cancelled-after-writer-complete:no-verifier");
  EXPECT_TRUE(scene_->diskFree());
}

// A cancel that meets a verifier which has already read everything back:
// whether its session had ended before the cancel reached it, or it ended
// with its whole read-back just as the stop was sent, the verifier is sealed
// by what it printed and the run ends in the cancel terminal after a
// verified write, never in recovery.
TEST_F(RendezvousRoadTest, AVerifierThatReadEverythingBeforeTheCancelEndsWithTheCancelRows) {
  struct Case {
    const char* name;
    bool sessionEndedFirst;  // its connection gone before the cancel's first tick
  };
  for (const Case& c : {Case{"session ended before the cancel", true}, Case{"stop sent as it ended", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
    startWriter(writer);
    writer.go();
    writer.waitForExit();
    tickUntil(Stage::writerReleased);
    TestCarrier verifier(fx::join(fx::detailedVerifierLines()), kClientUser);
    enrolVerifier(verifier);
    if (!c.sessionEndedFirst) {
      scene_->onQueue([&] {
        V2BrokerCore::State& state = core_test::stateOf(*scene_->harness().core());
        state.cancelRequested = true;
        state.cancelRequestedAtStage = "verifierActive";
      });
      tick();  // the stop goes out while the verifier still runs
    }
    // It reads the stop when one was sent, but prints its whole read-back.
    verifier.go(!c.sessionEndedFirst);
    verifier.waitForExit();
    scene_->onQueue([&] {
      scene_->rendezvous()->invalidatePeer(verifier.pid());
      V2BrokerCore::State& state = core_test::stateOf(*scene_->harness().core());
      state.cancelRequested = true;
      state.cancelRequestedAtStage = "verifierActive";
    });
    finishAfterTheCarriers(Stage::verifierReleased);

    const std::vector<Json> rows = scene_->harness().rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().at("phase"), "LIVE_CANCELLED_TERMINAL");
    EXPECT_EQ(rows.back().at("cancel_detail"), "verified-writer-required-finalization");
    EXPECT_TRUE(scene_->diskFree());
  }
}

TEST_F(RendezvousRoadTest, AClientLostWhileTheWriterRunsEndsInTheOrphanTerminalOnceItExits) {
  TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
  startWriter(writer);
  CoreHarness& harness = scene_->harness();
  scene_->onQueue([&] { harness.core()->invalidate(harness.connectionID()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(scene_->diskFree()) << "the claim stays while the writer may still write";
  EXPECT_TRUE(scene_->onQueue([&] { return scene_->lifetime()->cleanupRunning(); }));

  writer.go();
  writer.waitForExit();
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return scene_->lifetime()->cleanupRunning(); }); });
  const std::vector<std::string> phases = scene_->phases();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 2, phases.end()),
            (std::vector<std::string>{"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_TRUE(scene_->onQueue([&] { return scene_->lifetime()->nativeResourcesReleased(); }));
  EXPECT_EQ(registrationAfterTheEnd(), Code::replay) << "the orphan's carriers were retired";
  // The writer finished its copy, but no later broker calls the run a success.
  const std::string answer = answeredInAFreshProcess(scene_->harness());
  EXPECT_TRUE(answer.starts_with("refused ")) << answer;
  EXPECT_EQ(answer.find(" LIVE_"), std::string::npos) << answer;
}

// A run whose carriers do not prove the write never ends in success: the
// phase observer fails the write, the client's session ends and the cleanup
// closes the journal with the recovery rows once every hold is released.
TEST_F(RendezvousRoadTest, ACarrierThatDoesNotProveTheWriteEndsInTheRecoveryTerminal) {
  std::vector<std::string> otherBytes = fx::detailedVerifierLines();
  for (std::string& line : otherBytes) {
    if (line.starts_with("ALPHA_EVENT VERIFY_FILE")) {
      line = "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3 sha256=" + std::string(64, 'b') + " owner=0:0 mode=0644";
    }
  }
  struct Case {
    const char* name;
    // Nothing: the writer is killed before it prints anything.
    std::optional<std::vector<std::string>> verifier;
  };
  const std::vector<Case> cases = {
      {"a writer killed mid-run", std::nullopt},
      {"a verifier that read back other bytes", otherBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    TestCarrier writer(fx::join(fx::writerLines()), kClientUser);
    startWriter(writer);
    if (!c.verifier) {
      ::kill(writer.pid(), SIGKILL);
      writer.waitForExit();
    } else {
      writer.go();
      writer.waitForExit();
      tickUntil(Stage::writerReleased);
      TestCarrier verifier(fx::join(*c.verifier), kClientUser);
      enrolVerifier(verifier);
      verifier.go();
      verifier.waitForExit();
    }
    for (int i = 0; i < 50 && stage() != Stage::recoveryRequired; ++i) tick();
    EXPECT_EQ(stage(), Stage::recoveryRequired);
    LiveScene::waitUntil(
        [&] { return !scene_->onQueue([&] { return scene_->lifetime()->cleanupRunning(); }); });
    const std::vector<std::string> phases = scene_->phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "LIVE_SUCCESS_TERMINAL"), 0);
    EXPECT_EQ(phases.back(), "RECOVERY_REQUIRED_TERMINAL");
    EXPECT_TRUE(scene_->diskFree());
  }
}

}  // namespace
}  // namespace morve

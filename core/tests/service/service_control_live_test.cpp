// The execution cycle's "prepare" on a slot whose client vanished while its
// write was live, over a real loop-device target: the running carrier is
// asked to stop (the writer through the stop-signal file in the source's
// control folder, the verifier over its carrier channel), the slot answers
// not stopped until the lifetime's own cleanup has released everything and
// closed the journal, and then answers stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/service/abandoned_stop_signal.h"
#include "core/tests/broker/broker_core_state_access.h"
#include "core/service/service_control.h"
#include "core/tests/live/live_test_support.h"
#include "core/tests/service/service_control_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using namespace service_control_test;
using live_test::LiveScene;
using Stage = V2BrokerLiveLifetime::Stage;

class AbandonedCycleTest : public ::testing::Test {
 protected:
  // The slot's carrier registry: the stand-in, or the rendezvous registry
  // with test carriers registered through the core's own peer gate.
  virtual LiveScene::Registry registryKind() const { return LiveScene::Registry::standIn; }

  void SetUp() override {
    scene_ = std::make_unique<LiveScene>(registryKind());
    if (!scene_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << scene_->whyNot;
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the stop signal is the broker's, root's, file";
    scene_->installEnableRecord();
    // The operation's coordinator is made again over a source whose control
    // folder is a real one of this test: bound at the same row, with the
    // same nonce (the qualified manifest names it) and made eligible under
    // the same anchor.
    const std::string boundDigest = scene_->harness().rows().at(3).at("digest").get<std::string>();
    scene_->onQueue([&] {
      V2BrokerCore& core = *scene_->harness().core();
      probe_ = std::make_shared<ProbeStandIn>(core.stateQueue());
      core.installRetirementProbe(probe_);
      V2SourceShareContract source = core_test::stateOf(core).coordinator->source();
      ::chmod(control_.path().c_str(), 0700);
      struct stat status {};
      ::stat(control_.path().c_str(), &status);
      source.controlPath = control_.path().string();
      source.controlDevice = status.st_dev;
      source.controlInode = status.st_ino;
      source.requestingUID = status.st_uid;
      const V2ValidatedPeer owner(scene_->harness().connectionID(), V2BrokerTrustClass::productionSigned,
                                  std::string(V2BrokerConstants::appID), 501, 100007, 4242);
      auto coordinator = std::make_shared<V2PhysicalOperationCoordinator>(
          scene_->harness().binding(), source, scene_->harness().sessionID(), owner, boundDigest, 4,
          core_test::stateOf(core).coordinator->nonce(), true, [](const V2SourceShareContract&) {});
      const V2BrokerEffectAnchor& anchor = *scene_->anchor();
      coordinator->markHumanReadyPending();
      coordinator->updateJournal(anchor.ledgerDigest(), anchor.sequence());
      coordinator->markEligible(anchor);
      core_test::stateOf(core).coordinator = coordinator;
      return 0;
    });
  }
  void TearDown() override { scene_.reset(); }

  // The client that bound the operation has gone.
  void clientGone() {
    scene_->onQueue([&] {
      core_test::stateOf(*scene_->harness().core()).active->requestingPID = goneProcess();
      return 0;
    });
  }

  Outcome ask(std::string_view action) {
    return scene_->onQueue([&] {
      const std::string text = cycle(action);
      return answerDocument(*scene_->harness().core(), provider_, productClient(), text, text.size());
    });
  }

  bool stopped(std::string_view action = "prepare") {
    const Outcome outcome = ask(action);
    EXPECT_TRUE(outcome.reply) << outcome.reason;
    return outcome.reply && Json::parse(*outcome.reply).at("stopped").get<bool>();
  }

  std::string stopSignal() const {
    std::ifstream file(control_.path() / "CANCEL");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Repeats "prepare" until the slot answers stopped, as the caller does.
  void prepareUntilStopped() {
    LiveScene::waitUntil([&] { return stopped(); });
  }

  std::unique_ptr<LiveScene> scene_;
  std::shared_ptr<ProbeStandIn> probe_;
  RecordingProvider provider_;
  testing::TemporaryFolder control_;
};

TEST_F(AbandonedCycleTest, ARunningWriterIsAskedToStopThroughTheStopSignalOnce) {
  scene_->startWriter();
  clientGone();
  EXPECT_EQ(Json::parse(*ask("assess").reply).at("eligible"), true);

  EXPECT_FALSE(stopped());
  const Uuid operation = scene_->harness().operation();
  EXPECT_EQ(stopSignal(), abandonedStopSignalContent(operation));
  scene_->onQueue([&] {
    const V2BrokerCore& core = *scene_->harness().core();
    EXPECT_FALSE(core_test::stateOf(core).active.has_value());
    EXPECT_TRUE(core_test::stateOf(core).orphaned.has_value());
    EXPECT_TRUE(scene_->lifetime()->cleanupRunning());
    return 0;
  });
  // Found already published; still not stopped while the writer runs.
  EXPECT_FALSE(stopped());
  EXPECT_EQ(stopSignal(), abandonedStopSignalContent(operation));

  scene_->writer().finish();
  prepareUntilStopped();
  scene_->onQueue([&] {
    const V2BrokerCore& core = *scene_->harness().core();
    EXPECT_TRUE(core.terminalizedOperations().contains(operation));
    EXPECT_EQ(core.liveLifetime(), nullptr);
    EXPECT_EQ(core_test::stateOf(core).coordinator, nullptr);
    return 0;
  });
  const std::vector<std::string> phases = scene_->phases();
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases.back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_EQ(provider_.calls.back(), "stopped " + std::string(kToken) + " yes");
}

TEST_F(AbandonedCycleTest, ARunningVerifierIsAskedToStopOverItsChannel) {
  scene_->startWriter();
  scene_->writer().finish();
  ASSERT_TRUE(scene_->tickUntil(Stage::writerReleased));
  scene_->enrolVerifier();
  ASSERT_EQ(scene_->stage(), Stage::verifierActive);
  clientGone();

  EXPECT_FALSE(stopped());
  EXPECT_EQ(scene_->registry().verifierStopRequests, 1);
  EXPECT_FALSE(std::filesystem::exists(control_.path() / "CANCEL")) << "the verifier reads no stop signal";

  scene_->verifier().finish();
  prepareUntilStopped();
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
}

TEST_F(AbandonedCycleTest, ASlotWhoseClientStillLivesIsNeitherEligibleNorTouched) {
  scene_->startWriter();
  scene_->onQueue([&] {
    core_test::stateOf(*scene_->harness().core()).active->requestingPID = ::getpid();
    return 0;
  });
  EXPECT_EQ(Json::parse(*ask("assess").reply).at("eligible"), false);
  EXPECT_FALSE(stopped());
  EXPECT_FALSE(std::filesystem::exists(control_.path() / "CANCEL"));
  scene_->onQueue([&] {
    EXPECT_TRUE(core_test::stateOf(*scene_->harness().core()).active.has_value());
    EXPECT_FALSE(scene_->lifetime()->cleanupRunning());
    return 0;
  });
}

class AbandonedCycleOverCarriersTest : public AbandonedCycleTest {
 protected:
  LiveScene::Registry registryKind() const override { return LiveScene::Registry::rendezvous; }
};

// The same over the rendezvous registry: the registry itself tells which
// carrier still runs, and the teardown retires the exited writer there.
TEST_F(AbandonedCycleOverCarriersTest, TheRegisteredWriterIsStoppedThroughTheStopSignalAndRetired) {
  namespace fx = transcript_fixture;
  carrier_test::TestCarrier writer(fx::join(fx::writerLines()), live_test::kClientUser);
  scene_->registerCarrier(writer, "write");
  ASSERT_TRUE(scene_->acquire());
  scene_->onQueue([&] { scene_->lifetime()->handoffToRegisteredUserCarrier(scene_->slotRegistry()); });
  EXPECT_EQ(writer.report().descriptors, 1);
  clientGone();

  EXPECT_FALSE(stopped());
  const Uuid operation = scene_->harness().operation();
  EXPECT_EQ(stopSignal(), abandonedStopSignalContent(operation));
  EXPECT_FALSE(stopped()) << "the writer still runs";
  EXPECT_FALSE(scene_->diskFree());

  writer.go();
  writer.waitForExit();
  prepareUntilStopped();
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
  scene_->onQueue([&] {
    EXPECT_TRUE(scene_->harness().core()->terminalizedOperations().contains(operation));
    EXPECT_TRUE(scene_->rendezvous()->canTeardown(operation));
    return 0;
  });
}

}  // namespace
}  // namespace morve

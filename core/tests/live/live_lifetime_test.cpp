#include "core/live/live_lifetime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/broker/runtime_enable.h"
#include "core/broker/terminal_replay.h"
#include "core/live/live_driver.h"
#include "core/tests/live/live_road_replay.h"
#include "core/tests/live/live_test_support.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/fresh_process.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using core_test::logged;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

const std::vector<std::string> kBeforeLifetime = {
    "OPERATION_BOUND", "PREFLIGHT_ACCEPTED", "HUMAN_READY_PENDING", "HUMAN_READY_CONFIRMED",
    "DESTRUCTIVE_INTENT_DURABLE"};

std::vector<std::string> followedBy(std::vector<std::string> rows,
                                    const std::vector<std::string>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

const std::vector<std::string> kCreated =
    followedBy(kBeforeLifetime,
               {"NATIVE_EFFECT_AUTHORIZATION_IMPORTED", "NATIVE_EFFECT_TARGET_REVALIDATED"});
const std::vector<std::string> kClaimed =
    followedBy(kCreated, {"NATIVE_EFFECT_DA_OPENED", "NATIVE_EFFECT_DA_UNMOUNTED",
                          "NATIVE_EFFECT_FD_ACQUIRED", "NATIVE_EFFECT_FD_EXLOCK_QUALIFIED",
                          "NATIVE_EFFECT_DA_CLAIMED"});

TEST(LiveLifetimeStage, TwentyStagesInOrderEachWithItsCaseName) {
  ASSERT_EQ(V2BrokerLiveLifetime::allStages.size(), 20u);
  for (std::size_t index = 0; index < V2BrokerLiveLifetime::allStages.size(); ++index) {
    EXPECT_EQ(static_cast<std::size_t>(V2BrokerLiveLifetime::allStages[index]), index);
  }
  EXPECT_EQ(text(Stage::verifierROAcquired), "verifierROAcquired");
  EXPECT_EQ(text(Stage::freshTargetObserved), "freshTargetObserved");
  EXPECT_EQ(text(Stage::recoveryRequired), "recoveryRequired");
}

TEST(LiveLifetimePut, CopiesATextThatLeavesRoomForItsTerminator) {
  struct Case {
    std::string text;
    bool fits;
  };
  const std::vector<Case> cases = {{std::string(64, 'a'), true},
                                   {std::string(65, 'a'), false},
                                   {"", false},
                                   {"sdb", true}};
  for (const Case& c : cases) {
    char field[65];
    std::memset(field, 'x', sizeof field);
    const auto error = brokerErrorOf([&] { V2BrokerLiveLifetime::put(c.text, field); });
    if (c.fits) {
      EXPECT_FALSE(error) << c.text.size();
      EXPECT_EQ(std::string(field), c.text);
      EXPECT_EQ(field[64], '\0');
    } else {
      EXPECT_EQ(error, Code::invalidRequest) << c.text.size();
      EXPECT_EQ(field[0], 'x') << "a refused text leaves the field as it was";
    }
  }
}

class LiveLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<LiveScene>();
    if (!scene_->whyNot.empty()) MORVE_SKIP_PRIVILEGED() << scene_->whyNot;
  }
  void TearDown() override { scene_.reset(); }

  Stage stage() { return scene_->onQueue([&] { return lifetime()->stage(); }); }
  std::shared_ptr<V2BrokerLiveLifetime>& lifetime() { return scene_->lifetime(); }

  // Runs the road up to the claim, with the client's own descriptor closed
  // afterwards as the client does once the broker holds it.
  void acquire() {
    scene_->createLifetime();
    scene_->onQueue([&] { lifetime()->prepareSessionWritableAcquisition(); });
    const UniqueFd client = scene_->clientDescriptor();
    ASSERT_TRUE(client.valid());
    scene_->onQueue([&] { lifetime()->acceptSessionWritableFD(client.get()); });
  }

  std::unique_ptr<LiveScene> scene_;
};

TEST_F(LiveLifetimeTest, CreationJournalsTheImportAndTheRevalidatedTarget) {
  scene_->createLifetime();
  EXPECT_EQ(scene_->phases(), kCreated);
  const std::vector<Json> rows = scene_->harness().rows();
  EXPECT_EQ(rows[5].at("native_result_detail"), "granted-rights-imported");
  EXPECT_EQ(rows[6].at("native_result_detail"), scene_->harness().binding().targetGeneration);

  // The result digest joins the domain and five texts with NUL bytes.
  std::string joined = "morve-effect-v01";
  for (const std::string& part :
       {std::string("AUTHORIZATION_IMPORTED"), scene_->harness().operation().lowercase(),
        scene_->harness().sessionID().lowercase(), scene_->harness().binding().targetTokenDigest,
        std::string("granted-rights-imported")}) {
    joined += '\0' + part;
  }
  EXPECT_EQ(rows[5].at("native_result_digest"), sha256Hex(joined));

  scene_->onQueue([&] {
    EXPECT_EQ(lifetime()->stage(), Stage::targetRevalidated);
    EXPECT_TRUE(lifetime()->nativeResourcesReleased());
    EXPECT_EQ(lifetime()->diagnosticTargetLocator(), "sdb");
    const alpha_fd_binding& fd = lifetime()->fdBinding();
    EXPECT_EQ(std::string(fd.operation_uuid), scene_->harness().operation().lowercase());
    EXPECT_EQ(std::string(lifetime()->daBinding().whole_disk), "sdb");
    std::int32_t encoded = 0;
    ASSERT_TRUE(alpha_fd_rdev_encode(scene_->loop().device(), &encoded));
    EXPECT_EQ(fd.expected_rdev, encoded);
    EXPECT_EQ(fd.exact_bytes, kStickBytes);
  });
}

TEST_F(LiveLifetimeTest, CreationWithoutTheDisksRightsLeavesNoLifetimeAndNoRow) {
  const AuthorizationExternalForm partial = scene_->mintForm({"sys.openfile.readwrite./dev/sdb"});
  const LogCapture quiet;
  EXPECT_EQ(brokerErrorOf([&] {
              scene_->onQueue([&] {
                V2BrokerLiveLifetime::create(scene_->harness().core(), scene_->anchor(), "sdb",
                                             partial, scene_->places());
              });
            }),
            Code::untrustedPeer);
  EXPECT_EQ(scene_->phases(), kBeforeLifetime);
}

TEST_F(LiveLifetimeTest, AcquisitionUnmountsKeepsTheDescriptorAndClaimsTheDisk) {
  acquire();
  EXPECT_EQ(stage(), Stage::daClaimed);
  EXPECT_EQ(scene_->phases(), kClaimed);
  const std::vector<Json> rows = scene_->harness().rows();
  EXPECT_EQ(rows[10].at("native_result_detail"), "signed-user-session:3");
  EXPECT_FALSE(scene_->diskFree()) << "the claim keeps every other exclusive open out";

  // A second descriptor is refused before any native call.
  const LogCapture capture;
  EXPECT_EQ(brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->acceptSessionWritableFD(0); }); }),
            Code::outOfOrder);
  EXPECT_TRUE(logged(capture, "site=V2BrokerCore_acceptSessionWritableFD_4"));
  EXPECT_EQ(stage(), Stage::daClaimed);
}

TEST_F(LiveLifetimeTest, ANegativeDescriptorIsRefusedBeforeAnyNativeCall) {
  scene_->createLifetime();
  scene_->onQueue([&] { lifetime()->prepareSessionWritableAcquisition(); });
  const LogCapture quiet;
  EXPECT_EQ(
      brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->acceptSessionWritableFD(-1); }); }),
      Code::outOfOrder);
  EXPECT_EQ(stage(), Stage::daUnmounted);
}

TEST_F(LiveLifetimeTest, ADescriptorOfAnotherFileIsRefusedAndTheWriteEnds) {
  scene_->createLifetime();
  scene_->onQueue([&] { lifetime()->prepareSessionWritableAcquisition(); });
  const UniqueFd other(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const LogCapture capture;
  EXPECT_EQ(brokerErrorOf([&] {
              scene_->onQueue([&] { lifetime()->acceptSessionWritableFD(other.get()); });
            }),
            Code::productionUnavailable);
  EXPECT_TRUE(logged(capture, "site=V2BrokerCore_acceptSessionWritableFD_5"));
  EXPECT_EQ(stage(), Stage::recoveryRequired);
}

TEST_F(LiveLifetimeTest, TheWriterGetsOneDuplicateAndTheBrokerKeepsOnlyItsOwn) {
  acquire();
  const LogCapture capture;
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  EXPECT_EQ(stage(), Stage::carrierActive);
  EXPECT_EQ(scene_->registry().handoffs, 1);
  EXPECT_TRUE(logged(capture, "phase=H7_HANDOFF_PREPARED"));
  EXPECT_TRUE(logged(capture, "mode=2 cloexec=1"));
  EXPECT_EQ(scene_->phases().back(), "NATIVE_EFFECT_CARRIER_STARTED");

  // While the writer runs its exit is not observed; once it is, one row.
  EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->observeCarrierExit(); }));
  scene_->writer().finish();
  EXPECT_EQ(WEXITSTATUS(scene_->writer().status()), 0) << "the writer received the descriptor";
  LiveScene::waitUntil([&] { return scene_->onQueue([&] { return lifetime()->observeCarrierExit(); }); });
  EXPECT_EQ(stage(), Stage::carrierExited);
  EXPECT_EQ(scene_->phases().back(), "NATIVE_EFFECT_CARRIER_EXITED");
}

TEST_F(LiveLifetimeTest, AWriterThatIsNotRegisteredLeavesTheClaimUntouched) {
  acquire();
  scene_->registry().writerRegistered = false;
  EXPECT_EQ(brokerErrorOf([&] {
              scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
            }),
            Code::replay);
  EXPECT_EQ(stage(), Stage::daClaimed);
  EXPECT_EQ(scene_->registry().handoffs, 0);
}

// A client lost while its writer runs: the cleanup waits for the writer,
// then gives back the descriptor against its closing proof, the claim and
// the session, and closes the journal with the recovery rows.
TEST_F(LiveLifetimeTest, ALostClientWhileTheWriterRunsReleasesEverythingOnceItExits) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  const std::vector<std::string> handedOff = followedBy(kClaimed, {"NATIVE_EFFECT_CARRIER_STARTED"});

  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  scene_->onQueue([&] {
    EXPECT_TRUE(lifetime()->cleanupRunning());
    EXPECT_FALSE(lifetime()->nativeResourcesReleased());
    EXPECT_TRUE(core_test::stateOf(*scene_->harness().core()).orphaned.has_value());
  });
  EXPECT_EQ(scene_->phases(), handedOff) << "nothing is written while the writer runs";
  EXPECT_FALSE(scene_->diskFree());

  scene_->writer().finish();
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  scene_->onQueue([&] {
    EXPECT_TRUE(lifetime()->nativeResourcesReleased());
    EXPECT_EQ(lifetime()->stage(), Stage::recoveryRequired);
    V2BrokerCore& core = *scene_->harness().core();
    EXPECT_FALSE(core_test::stateOf(core).orphaned.has_value());
    EXPECT_EQ(core.liveLifetime(), nullptr);
    EXPECT_TRUE(core.terminalizedOperations().contains(scene_->harness().operation()));
  });
  EXPECT_EQ(scene_->phases(),
            followedBy(handedOff, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_EQ(scene_->registry().teardowns, 1);
  EXPECT_TRUE(scene_->diskFree()) << "the disk can be mounted again";
}

// A writer that never ends is not waited for without bound: after the limit
// the cleanup stops it through its own process descriptor and goes on.
TEST_F(LiveLifetimeTest, AWriterThatNeverEndsIsStoppedAfterTheLimit) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  const LogCapture capture;
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(logged(capture, "phase=CLEANUP_CARRIER_STOPPED")) << "not before the limit";
  EXPECT_TRUE(scene_->onQueue([&] { return lifetime()->cleanupRunning(); }));

  scene_->clock().advance(V2BrokerLiveLifetime::carrierStopLimit.count() + 1.0);
  LiveScene::waitUntil([&] { return scene_->writer().reapIfEnded(); });
  EXPECT_EQ(WTERMSIG(scene_->writer().status()), SIGKILL);
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_TRUE(logged(capture, "phase=CLEANUP_CARRIER_STOPPED"));
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
}

TEST_F(LiveLifetimeTest, ACrashedWriterEndsTheSameWay) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  scene_->writer().crash();
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
}

// A cleanup tick that fails with an error outside the broker's family (a
// clock, a full disk under a journal write) keeps it in the tick: the
// failure is noted as pending, the next tick goes on, and the lost client's
// holds are all given back.
TEST_F(LiveLifetimeTest, ACleanupTickFailingOutsideTheBrokersErrorsIsNotedAndRetried) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  const LogCapture capture;
  scene_->clock().failWallClockReadings(3);
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return scene_->clock().failingWallClockReadings() == 0; });
  scene_->writer().crash();
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
  const std::vector<std::string> messages = capture.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("CLEANUP_CLOSE_PENDING") != std::string::npos &&
           m.find("error=the wall clock cannot be read") != std::string::npos;
  })) << "the failure is noted once";
  EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("threw") != std::string::npos;
  })) << "nothing escaped the timer";
}

// A cleanup step that keeps failing every second is logged on its first
// failure and then at most once a minute of the lifetime's clock.
TEST_F(LiveLifetimeTest, ACleanupThatKeepsFailingIsNotedOnceAndThenOnceAMinute) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  scene_->clock().setStep(0.0);
  const LogCapture capture;
  const auto notes = [&] {
    const std::vector<std::string> messages = capture.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("CLEANUP_CLOSE_PENDING") != std::string::npos;
    });
  };
  // The failures are set before the clock moves, so that no tick reads the
  // moved clock without failing.
  const auto failTicksAfter = [&](double seconds, int count) {
    scene_->clock().failWallClockReadings(count);
    scene_->clock().advance(seconds);
    LiveScene::waitUntil([&] { return scene_->clock().failingWallClockReadings() == 0; });
  };
  scene_->clock().failWallClockReadings(3);
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return scene_->clock().failingWallClockReadings() == 0; });
  EXPECT_EQ(notes(), 1) << "three failures within the same minute";
  failTicksAfter(59.0, 2);
  EXPECT_EQ(notes(), 1) << "59 seconds later";
  failTicksAfter(1.0, 2);
  EXPECT_EQ(notes(), 2) << "a minute after the first note";

  // The carriers' wait starts at the first tick that reads the clock; once
  // past its limit the writer is stopped and the cleanup ends.
  LiveScene::waitUntil([&] {
    scene_->clock().advance(1.0);
    return scene_->writer().reapIfEnded();
  });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
}

TEST_F(LiveLifetimeTest, ALostClientBeforeTheHandOffGivesTheDescriptorAndClaimBack) {
  acquire();
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases(),
            followedBy(kClaimed, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_EQ(scene_->registry().teardowns, 1);
}

// Only the session's own connection ends it: a connection that went away
// but never held the session (another client's, one refused at its first
// request) leaves the write exactly as it was, and the owner's own loss
// still ends it afterwards.
TEST_F(LiveLifetimeTest, TheLossOfAnotherConnectionChangesNothing) {
  acquire();
  V2BrokerCore& core = *scene_->harness().core();
  scene_->onQueue([&] { core.invalidate(Uuid::random()); });
  scene_->onQueue([&] {
    EXPECT_EQ(lifetime()->stage(), Stage::daClaimed);
    EXPECT_FALSE(lifetime()->cleanupRunning());
    EXPECT_FALSE(lifetime()->nativeResourcesReleased());
    ASSERT_TRUE(core.state().active.has_value());
    EXPECT_EQ(core.state().active->connectionID, scene_->harness().connectionID());
    EXPECT_FALSE(core.state().orphaned.has_value());
    EXPECT_FALSE(scene_->anchor()->revoked());
    EXPECT_NO_THROW(core.requireCurrent(*scene_->anchor()));
    ASSERT_TRUE(core.state().coordinator);
    EXPECT_NE(core.state().coordinator->state(), V2PhysicalOperationCoordinator::State::revoked);
    ASSERT_TRUE(core.state().qualifiedManifest);
    EXPECT_FALSE(core.state().qualifiedManifest->revoked());
    EXPECT_EQ(core.liveLifetime(), lifetime());
  });
  EXPECT_EQ(scene_->phases(), kClaimed);
  EXPECT_FALSE(scene_->diskFree());

  scene_->onQueue([&] { core.invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases(),
            followedBy(kClaimed, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_TRUE(scene_->diskFree());
}

TEST_F(LiveLifetimeTest, AVanishedDiskIsReleasedAndTheJournalClosed) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  // The stick is pulled mid-run: its loop device is detached while the
  // broker and the writer still hold it open, and the described disk gets
  // the new sequence of another attachment.
  const std::string image = scene_->pullStick();
  FakeUsbDisk::write(scene_->disk().diskDirectory() / "diskseq",
                     std::to_string(FakeUsbDisk::kDiskSequence + 1) + "\n");
  scene_->writer().crash();
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  scene_->onQueue([&] { EXPECT_TRUE(lifetime()->nativeResourcesReleased()); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  // The kernel ends a detached loop device only once nobody holds it open:
  // its end shows that no process kept a descriptor of the target. (The
  // device may be another test's image again by then.)
  LiveScene::waitUntil([&] { return scene_->stickBackingFile() != image; }, std::chrono::seconds(10));
}

TEST_F(LiveLifetimeTest, TheFailedClosesKeepTheirOrder) {
  acquire();
  EXPECT_EQ(brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->closeFailedAfterCarrierExit(); }); }),
            Code::outOfOrder);
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  EXPECT_EQ(brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->closeFailedBeforeCarrier(); }); }),
            Code::outOfOrder);
  EXPECT_EQ(brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->closeFailedAfterCarrierExit(); }); }),
            Code::outOfOrder);
  EXPECT_EQ(brokerErrorOf([&] { scene_->onQueue([&] { lifetime()->endAbandonedCycleAfterClosed(); }); }),
            Code::productionUnavailable);
  EXPECT_EQ(stage(), Stage::carrierActive);
}

// ---- The whole road, driven tick by tick ----------------------------------

[[maybe_unused]] const auto* const kLiveRoadReplay =
    ::testing::AddGlobalTestEnvironment(new LiveRoadReplay);

class LiveRoadTest : public LiveLifetimeTest {
 protected:
  void SetUp() override {
    LiveLifetimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is root's";
    scene_->installEnableRecord();
  }

  void tick() { scene_->tick(); }
  void startWriter() { scene_->startWriter(); }
  void tickUntil(Stage until) { ASSERT_TRUE(scene_->tickUntil(until)) << text(stage()); }
  void tickToTerminal() { scene_->tickToTerminal(); }

  // Writer and verifier finish, the source is unchanged: the claim is given
  // back and the host return is to be sampled.
  void runToTheClaimRelease() {
    startWriter();
    scene_->writer().finish();
    tickUntil(Stage::writerReleased);
    scene_->enrolVerifier();
    scene_->verifier().finish();
    scene_->evidence().sourceAfter = scene_->evidence().observation('a');
    tickUntil(Stage::daReleased);
  }

  // The tick that gives the claim back takes the first sample; two seconds
  // a sample from there, the window completes on the 31st, 60 s after the
  // first, and not one sample earlier. The clock then stands still until a
  // test advances it.
  void completeTheHostReturnWindow() {
    scene_->clock().setStep(2.0);
    for (int sample = 2; sample <= 30; ++sample) {
      tick();
      ASSERT_EQ(stage(), Stage::daReleased) << sample;
      EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->hostReturnWindowComplete(); }));
    }
    tick();
    EXPECT_TRUE(scene_->onQueue([&] { return lifetime()->hostReturnWindowComplete(); }));
    scene_->clock().setStep(0.0);
  }

  // With the clock standing still: a second before `limit` seconds the
  // lifetime still waits at `waiting`; at `limit` the write fails and its
  // cleanup closes the journal.
  void expectTheWaitToEndAt(double limit, Stage waiting) {
    scene_->clock().advance(limit - 1.0);
    tick();
    EXPECT_EQ(stage(), waiting) << "still waiting a second before the limit";
    scene_->clock().advance(1.0);
    tick();
    EXPECT_EQ(stage(), Stage::recoveryRequired) << "nothing came by the limit";
    LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
    EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  }

  // Writer and verifier finish; the write waits for the after-run report.
  void runToTheVerifiersRelease() {
    startWriter();
    scene_->writer().finish();
    tickUntil(Stage::writerReleased);
    scene_->enrolVerifier();
    scene_->verifier().finish();
    tickUntil(Stage::verifierReleased);
  }

  // The same, the lifetime taking the core's own source reports.
  void runToTheVerifiersReleaseWithTheCoresReports() {
    scene_->useTheCoresEvidence();
    runToTheVerifiersRelease();
  }

  // A cancel while the writer runs, which the writer acknowledges, carried
  // to the cancel terminal.
  void runAWriterCancelItAcknowledged() {
    startWriter();
    scene_->onQueue([&] {
      core_test::stateOf(*scene_->harness().core()).cancelRequested = true;
      core_test::stateOf(*scene_->harness().core()).cancelRequestedAtStage = "carrierActive";
    });
    scene_->registry().writerAcknowledgesCancel = true;
    scene_->writer().finish();
    tickUntil(Stage::cancelledWriterReleased);
    scene_->evidence().sourceAfter = scene_->evidence().observation('a');
    scene_->evidence().hostReturnSource = scene_->evidence().observation('b');
    tickToTerminal();
  }
};

TEST_F(LiveRoadTest, ASuccessfulWriteEndsWithTheLiveGatesAndReplaysInAFreshProcess) {
  startWriter();
  scene_->writer().finish();
  tickUntil(Stage::writerReleased);

  // The verifier registers and is handed the target, read-only.
  scene_->enrolVerifier();
  ASSERT_EQ(stage(), Stage::verifierActive);
  EXPECT_EQ(scene_->registry().verifierAccessMode, O_RDONLY);
  tick();
  EXPECT_EQ(stage(), Stage::verifierActive) << "the verifier still runs";
  scene_->verifier().finish();
  EXPECT_EQ(WEXITSTATUS(scene_->verifier().status()), 0);

  scene_->evidence().sourceAfter = scene_->evidence().observation('a');
  scene_->evidence().hostReturnSource = scene_->evidence().observation('b');
  tickUntil(Stage::daReleased);
  EXPECT_TRUE(scene_->diskFree()) << "the claim is given back before the host return";
  tickToTerminal();

  const std::vector<std::string> phases = scene_->phases();
  const std::vector<std::string> expected = followedBy(
      kClaimed,
      {"NATIVE_EFFECT_CARRIER_STARTED", "NATIVE_EFFECT_CARRIER_EXITED",
       "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED", "NATIVE_EFFECT_FRESH_VERIFY_TARGET_OBSERVED",
       "NATIVE_EFFECT_VERIFIER_CAPTURED_RW_ACQUIRED", "NATIVE_EFFECT_VERIFIER_STARTED",
       "NATIVE_EFFECT_VERIFIER_RELEASED_DURABLE", "NATIVE_EFFECT_SOURCE_AFTER_STABLE_DURABLE",
       "NATIVE_EFFECT_DA_RELEASED", "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
       "LIVE_13_GATES_DURABLE", "LIVE_SUCCESS_CANDIDATE_DURABLE", "LIVE_SUCCESS_TERMINAL"});
  EXPECT_EQ(phases, expected);
  const std::vector<Json> rows = scene_->harness().rows();
  EXPECT_EQ(rows[rows.size() - 3].at("live_gate_receipts").size(), 13u);
  EXPECT_TRUE(rows.back().at("production_complete").get<bool>());
  EXPECT_TRUE(rows[rows.size() - 4].at("native_result_detail").get<std::string>().ends_with(":30-60"));
  scene_->onQueue([&] {
    V2BrokerCore& core = *scene_->harness().core();
    EXPECT_FALSE(core_test::stateOf(core).active);
    EXPECT_TRUE(core.terminalizedOperations().contains(scene_->harness().operation()));
  });
  EXPECT_EQ(scene_->registry().teardowns, 1);
  EXPECT_TRUE(scene_->diskFree());

  // The journal alone proves the success, read by a process that never saw
  // the run.
  expectTheJournalReplaysInAFreshProcess(scene_->harness());
}

// The lifetime as the daemon makes it: the producer context and the source
// producer's reports come from the slot core itself. The road waits while
// the core holds no report, takes each once at the journal position it was
// made for, and ends in the success rows.
TEST_F(LiveRoadTest, TheCoresOwnSourceReportsCarryTheWriteToItsTerminal) {
  runToTheVerifiersReleaseWithTheCoresReports();
  tick();
  EXPECT_EQ(stage(), Stage::verifierReleased) << "no after-run report has arrived";

  scene_->deliverSourceReport(false, 'a');
  tickUntil(Stage::daReleased);
  scene_->onQueue([&] {
    EXPECT_FALSE(core_test::stateOf(*scene_->harness().core()).delegatedSourceAfterEvidence) << "taken once";
  });
  scene_->deliverSourceReport(true, 'b');
  tickToTerminal();

  const std::vector<Json> rows = scene_->harness().rows();
  EXPECT_EQ(rows.back().at("phase").get<std::string>(), "LIVE_SUCCESS_TERMINAL");
  const auto row = std::find_if(rows.begin(), rows.end(), [](const Json& r) {
    return r.at("phase").get<std::string>() == "NATIVE_EFFECT_SOURCE_AFTER_STABLE_DURABLE";
  });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->at("native_result_detail").get<std::string>(), core_test::digestOf('a'));
}

// A report made at another journal position is refused: the write ends in
// recoveryRequired rather than on a report of another run.
TEST_F(LiveRoadTest, ASourceReportOfAnotherJournalPositionIsNeverTaken) {
  runToTheVerifiersReleaseWithTheCoresReports();
  scene_->onQueue([&] {
    V2BrokerSourceAfterObservation stale = scene_->evidence().observation('a');
    stale.journalSequence = core_test::stateOf(*scene_->harness().core()).active->sequence - 1;
    core_test::stateOf(*scene_->harness().core()).delegatedSourceAfterEvidence = stale;
  });
  tick();
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  const std::vector<std::string> phases = scene_->phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "NATIVE_EFFECT_SOURCE_AFTER_STABLE_DURABLE"), 0);
}

TEST(LiveSourceEvidence, TheCoresForwardRefusesOnceTheCoreIsGone) {
  auto harness = std::make_unique<core_test::CoreHarness>();
  const std::shared_ptr<V2LiveSourceEvidence> evidence = V2LiveSourceEvidence::ofCore(harness->core());
  const V2CarrierOperationBinding binding{harness->operation(), harness->sessionID(), "", "", "", ""};
  // Alive, the core answers itself: off its queue it refuses the call.
  EXPECT_THROW(evidence->producerContext(binding), DispatchError);
  harness.reset();
  EXPECT_EQ(brokerErrorOf([&] { evidence->producerContext(binding); }), Code::productionUnavailable);
  EXPECT_EQ(brokerErrorOf([&] { evidence->consumeDelegatedSourceAfter(binding.operationUUID, binding.brokerSessionUUID, 1); }),
            Code::productionUnavailable);
  EXPECT_EQ(brokerErrorOf([&] {
              evidence->consumeDelegatedHostReturnSource(binding.operationUUID, binding.brokerSessionUUID, 1);
            }),
            Code::productionUnavailable);
}

// The observer's own timer: one tick a second finds the writer's exit,
// seals it and stops until a verifier is enrolled; starting it again
// replaces the running one.
TEST_F(LiveRoadTest, ThePhaseObserverCarriesTheWriteToTheVerifierAndStops) {
  startWriter();
  const auto& core = scene_->harness().core();
  scene_->onQueue([&] {
    V2LiveDriver::startPhaseObserver(core, lifetime(), scene_->sharedRegistry());
    V2LiveDriver::startPhaseObserver(core, lifetime(), scene_->sharedRegistry());
  });
  scene_->writer().finish();
  LiveScene::waitUntil([&] { return stage() == Stage::writerReleased; });
  LiveScene::waitUntil([&] { return scene_->onQueue([&] { return !core_test::stateOf(*core).phaseTimer; }); });
  const std::vector<std::string> phases = scene_->phases();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "NATIVE_EFFECT_CARRIER_EXITED"), 1);
  EXPECT_EQ(phases.back(), "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED");
}

// The descriptor the observer's exit event waits on becomes readable only
// once the carrier has exited, and then the poll the tick makes sees the exit
// at once: acting on it is never early, and never has to wait for the watch.
// At any stage without a running carrier there is none.
TEST_F(LiveRoadTest, ACarriersExitDescriptorIsReadableExactlyWhenItsExitIsObserved) {
  const auto readable = [](const UniqueFd& descriptor, int timeoutMs) {
    pollfd ready{.fd = descriptor.get(), .events = POLLIN, .revents = 0};
    int count;
    do {
      count = ::poll(&ready, 1, timeoutMs);
    } while (count < 0 && errno == EINTR);
    return count == 1 && (ready.revents & POLLIN) != 0;
  };
  scene_->acquire();
  EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->carrierExitDescriptor().valid(); })) << "no carrier yet";
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  UniqueFd writer = scene_->onQueue([&] { return lifetime()->carrierExitDescriptor(); });
  ASSERT_TRUE(writer.valid());
  EXPECT_FALSE(readable(writer, 0)) << "the writer runs";
  scene_->writer().finish();
  ASSERT_TRUE(readable(writer, -1));
  EXPECT_TRUE(scene_->onQueue([&] { return lifetime()->observeCarrierExit(); }));
  EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->carrierExitDescriptor().valid(); })) << "carrierExited";

  scene_->onQueue([&] { lifetime()->sealWriterForRetainedVerifier(scene_->registry()); });
  scene_->enrolVerifier();
  ASSERT_EQ(stage(), Stage::verifierActive);
  UniqueFd verifier = scene_->onQueue([&] { return lifetime()->carrierExitDescriptor(); });
  ASSERT_TRUE(verifier.valid());
  EXPECT_FALSE(readable(verifier, 0)) << "the verifier runs";
  scene_->verifier().finish();
  ASSERT_TRUE(readable(verifier, -1));
  EXPECT_TRUE(scene_->onQueue([&] { return lifetime()->observeVerifierExitAndRelease(scene_->registry(), false); }));
  EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->carrierExitDescriptor().valid(); })) << "verifierReleased";
}

// With the observer running, the writer's exit is watched as an event and
// carries the write to the writer's release; an exit the event misses (here
// a descriptor that never becomes readable stands in for it) is still found
// by the next one-second tick, with the same rows.
TEST_F(LiveRoadTest, TheObserverWatchesTheWritersExitAndItsTicksFindAnExitTheEventMissed) {
  for (const bool missed : {false, true}) {
    SCOPED_TRACE(missed ? "missed" : "event");
    if (missed) {
      scene_.reset();
      scene_ = std::make_unique<LiveScene>();
      ASSERT_TRUE(scene_->whyNot.empty()) << scene_->whyNot;
      scene_->installEnableRecord();
    }
    const auto& core = scene_->harness().core();
    startWriter();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd neverReadable(ends[0]);
    const UniqueFd neverWritten(ends[1]);
    scene_->onQueue([&] {
      V2LiveDriver::startPhaseObserver(core, lifetime(), scene_->sharedRegistry());
      EXPECT_TRUE(core->phaseObserverWatchesAnExit());
      if (missed) EXPECT_TRUE(core->tickPhaseObserverOnExit(std::move(neverReadable), [] { return true; }));
    });
    scene_->writer().finish();
    LiveScene::waitUntil([&] { return stage() == Stage::writerReleased; });
    LiveScene::waitUntil([&] { return scene_->onQueue([&] { return !core_test::stateOf(*core).phaseTimer; }); });
    scene_->onQueue([&] { EXPECT_FALSE(core->phaseObserverWatchesAnExit()) << "it goes with the observer"; });
    const std::vector<std::string> phases = scene_->phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "NATIVE_EFFECT_CARRIER_EXITED"), 1);
    EXPECT_EQ(phases.back(), "NATIVE_EFFECT_WRITER_RELEASED_PROVIDER_RETAINED");
  }
}

// A cancel requested once the writer was released restarts the stopped
// observer through the slot's registry; its ticks then take the cancel road.
TEST_F(LiveRoadTest, ACancelAfterTheWritersReleaseRestartsTheObserver) {
  startWriter();
  scene_->writer().finish();
  tickUntil(Stage::writerReleased);
  const auto& core = scene_->harness().core();
  scene_->onQueue([&] {
    EXPECT_FALSE(core_test::stateOf(*core).phaseTimer);
    EXPECT_EQ(lifetime()->stageName(), "writerReleased");
    core_test::stateOf(*core).cancelRequested = true;
    core_test::stateOf(*core).cancelRequestedAtStage = std::string(lifetime()->stageName());
    lifetime()->restartPhaseObserver();
    EXPECT_TRUE(core_test::stateOf(*core).phaseTimer);
  });
  LiveScene::waitUntil([&] { return stage() == Stage::cancelledWriterReleased; });
  EXPECT_EQ(scene_->harness().rows().back().at("native_result_detail").get<std::string>().rfind(
                "cancelled-after-writer-complete:no-verifier:", 0),
            0u);
  scene_->onQueue([&] { V2LiveDriver::stopPhaseObserver(*core); });
}

// The batch provider is told of the success terminal once, as soon as it is
// durable (its return receipt follows from there), and not of a cancel's.
TEST_F(LiveRoadTest, TheProviderHearsOfTheSuccessTerminalOnceItIsDurableAndNotOfACancel) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "success");
    int told = 0;
    bool lifetimeGoneWhenTold = false;
    V2BrokerCore::Environment environment;
    environment.liveTerminalDurable = [&](const std::shared_ptr<V2BrokerCore>& core) {
      ++told;
      lifetimeGoneWhenTold = core->liveLifetime() == nullptr;
    };
    scene_.reset();
    scene_ = std::make_unique<LiveScene>(LiveScene::Registry::standIn, FakeUsbDisk::kSerial, std::move(environment));
    ASSERT_TRUE(scene_->whyNot.empty()) << scene_->whyNot;
    scene_->installEnableRecord();
    if (cancelled) {
      runAWriterCancelItAcknowledged();
    } else {
      scene_->runSuccessfulWrite();
    }
    const std::string last = scene_->phases().back();
    EXPECT_EQ(last, cancelled ? "LIVE_CANCELLED_TERMINAL" : "LIVE_SUCCESS_TERMINAL");
    EXPECT_EQ(told, cancelled ? 0 : 1);
    if (!cancelled) EXPECT_TRUE(lifetimeGoneWhenTold);
  }
}

TEST_F(LiveRoadTest, AWriterThatAcknowledgedTheCancelEndsWithTheCancelRows) {
  runAWriterCancelItAcknowledged();

  const std::vector<Json> rows = scene_->harness().rows();
  ASSERT_GE(rows.size(), 3u);
  const std::vector<std::string> phases = scene_->phases();
  EXPECT_EQ(std::vector<std::string>(phases.end() - 5, phases.end()),
            (std::vector<std::string>{"NATIVE_EFFECT_DA_RELEASED",
                                      "NATIVE_EFFECT_HOST_RETURN_OBSERVED_DURABLE",
                                      "CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE",
                                      "LIVE_CANCELLED_TERMINAL"}));
  EXPECT_EQ(rows[rows.size() - 3].at("cancel_detail"), "carrierActive");
  EXPECT_EQ(rows[rows.size() - 2].at("cancel_detail"), "clean-cancelled-writer");
  EXPECT_EQ(rows.back().at("cancel_detail"), "clean-cancelled-writer");
  EXPECT_EQ(rows.back().at("producer_class"), "SIGNED_BROKER_CANCEL_FINALIZER");
  EXPECT_TRUE(rows[rows.size() - 4].at("native_result_detail").get<std::string>().find(
                  ":cancelled-no-verifier:") != std::string::npos);
  scene_->onQueue([&] { EXPECT_FALSE(core_test::stateOf(*scene_->harness().core()).cancelRequested); });
  EXPECT_TRUE(scene_->diskFree());
}

// The host-return window takes its time from the injected clock: one
// reading per sample, so a minute of samples passes in an instant, and a
// gap of more than five seconds fails the window.
TEST_F(LiveRoadTest, HostReturnSamplingFollowsTheInjectedClock) {
  runToTheClaimRelease();
  completeTheHostReturnWindow();
  // The host-return source report has not come: the completed window waits
  // for it.
  EXPECT_EQ(stage(), Stage::daReleased);
  scene_->evidence().hostReturnSource = scene_->evidence().observation('b');
  tickToTerminal();
  EXPECT_EQ(scene_->phases().back(), "LIVE_SUCCESS_TERMINAL");
}

// The delegated producer's reports are awaited on the lifetime's clock for
// a bounded time, never for ever: two hours for the after-run report from
// the verifier's release, two minutes for the host-return report from the
// completed window.
TEST_F(LiveRoadTest, TheAfterRunReportIsAwaitedForTwoHoursAtMost) {
  runToTheVerifiersRelease();
  scene_->clock().setStep(0.0);
  expectTheWaitToEndAt(7200.0, Stage::verifierReleased);
}

TEST_F(LiveRoadTest, TheHostReturnReportIsAwaitedForTwoMinutesAtMost) {
  runToTheClaimRelease();
  completeTheHostReturnWindow();
  expectTheWaitToEndAt(120.0, Stage::daReleased);
}

TEST_F(LiveRoadTest, AGapInTheHostReturnSamplesFailsTheWriteAndLeavesItsDiagnostic) {
  runToTheClaimRelease();
  tick();
  scene_->clock().advance(6.0);
  const LogCapture capture;
  tick();
  EXPECT_TRUE(logged(capture, "V2_WRITER_COMPLETION_REJECT stage=recoveryRequired"));
  EXPECT_TRUE(fs::exists(fs::path(brokerStateRoot()) /
                         ("host-return-" + scene_->harness().operation().lowercase() + ".json")));
  // The session ended; its cleanup closes the journal.
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
}

// The stick comes back to the host as another attachment (the same disk,
// re-enumerated under a new USB device number, so only its generation
// differs): the sample that would have completed the window is refused
// before the window takes it, and the write needs recovery.
TEST_F(LiveRoadTest, ATargetBackAsAnotherAttachmentIsRefusedBeforeTheWindowTakesIt) {
  runToTheClaimRelease();
  scene_->clock().setStep(2.0);
  for (int sample = 2; sample <= 30; ++sample) tick();
  ASSERT_EQ(stage(), Stage::daReleased);
  FakeUsbDisk::write(scene_->disk().stickDirectory() / "devnum", "77\n");
  std::string check = "none";
  std::optional<ErrorDomainAndCode> underlying;
  scene_->onQueue([&] {
    try {
      lifetime()->sampleHostReturn(scene_->slotRegistry());
    } catch (const V2HostReturnObservationFailure& failure) {
      check = failure.check();
      underlying = failure.underlyingDomainAndCode();
    }
  });
  EXPECT_EQ(check, "post_write_whole_disk_identity");
  EXPECT_EQ(underlying, errorDomainAndCodeOf(std::make_exception_ptr(V2EffectError(V2EffectErrorCode::identityDrift))));
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  EXPECT_FALSE(scene_->onQueue([&] { return lifetime()->hostReturnWindowComplete(); }))
      << "the refused sample would have completed the window";
}

// Host-return sampling belongs to the released claim alone: at any other
// stage, before it or after the write failed, a call is refused as out of
// order and the stage stays where it was.
TEST_F(LiveRoadTest, HostReturnSamplingOutsideTheReleasedClaimIsRefusedAndChangesNothing) {
  const auto expectRefusedAt = [&](Stage expected) {
    SCOPED_TRACE(text(expected));
    ASSERT_EQ(stage(), expected);
    const std::optional<Code> error = scene_->onQueue(
        [&] { return brokerErrorOf([&] { lifetime()->sampleHostReturn(scene_->slotRegistry()); }); });
    EXPECT_EQ(error, Code::outOfOrder);
    EXPECT_EQ(stage(), expected);
  };
  ASSERT_TRUE(scene_->acquire());
  expectRefusedAt(Stage::daClaimed);
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->slotRegistry()); });
  expectRefusedAt(Stage::carrierActive);
  scene_->writer().finish();
  tickUntil(Stage::writerReleased);
  expectRefusedAt(Stage::writerReleased);
  scene_->enrolVerifier();
  scene_->verifier().finish();
  tickUntil(Stage::verifierReleased);
  expectRefusedAt(Stage::verifierReleased);
  // The after-run report never comes: the write fails at its limit.
  scene_->clock().setStep(0.0);
  scene_->clock().advance(7200.0);
  tick();
  expectRefusedAt(Stage::recoveryRequired);
}

// Once the host has had the target back and the write ended, sampling again
// is refused the same way, the stage staying where it is.
TEST_F(LiveRoadTest, HostReturnSamplingAfterTheHostReturnIsRefused) {
  scene_->runSuccessfulWrite();
  ASSERT_EQ(scene_->phases().back(), "LIVE_SUCCESS_TERMINAL");
  ASSERT_EQ(stage(), Stage::hostReturned);
  const std::optional<Code> error = scene_->onQueue(
      [&] { return brokerErrorOf([&] { lifetime()->sampleHostReturn(scene_->slotRegistry()); }); });
  EXPECT_EQ(error, Code::outOfOrder);
  EXPECT_EQ(stage(), Stage::hostReturned);
  EXPECT_EQ(scene_->phases().back(), "LIVE_SUCCESS_TERMINAL");
}

}  // namespace
}  // namespace morve

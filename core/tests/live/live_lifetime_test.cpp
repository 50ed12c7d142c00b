#include "core/live/live_lifetime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tests/live/live_test_support.h"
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
    if (!scene_->whyNot.empty()) GTEST_SKIP() << scene_->whyNot;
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
    EXPECT_EQ(std::string(lifetime()->daBinding().whole_bsd), "sdb");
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
    EXPECT_TRUE(scene_->harness().core()->state().orphaned.has_value());
  });
  EXPECT_EQ(scene_->phases(), handedOff) << "nothing is written while the writer runs";
  EXPECT_FALSE(scene_->diskFree());

  scene_->writer().finish();
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  scene_->onQueue([&] {
    EXPECT_TRUE(lifetime()->nativeResourcesReleased());
    EXPECT_EQ(lifetime()->stage(), Stage::recoveryRequired);
    V2BrokerCore& core = *scene_->harness().core();
    EXPECT_FALSE(core.state().orphaned.has_value());
    EXPECT_EQ(core.liveLifetime(), nullptr);
    EXPECT_TRUE(core.terminalizedOperations().contains(scene_->harness().operation()));
  });
  EXPECT_EQ(scene_->phases(),
            followedBy(handedOff, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_EQ(scene_->registry().teardowns, 1);
  EXPECT_TRUE(scene_->diskFree()) << "the disk can be mounted again";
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

TEST_F(LiveLifetimeTest, ALostClientBeforeTheHandOffGivesTheDescriptorAndClaimBack) {
  acquire();
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  EXPECT_EQ(scene_->phases(),
            followedBy(kClaimed, {"RECOVERY_REQUIRED_CLIENT_DISCONNECT", "RECOVERY_REQUIRED_TERMINAL"}));
  EXPECT_TRUE(scene_->diskFree());
  EXPECT_EQ(scene_->registry().teardowns, 1);
}

TEST_F(LiveLifetimeTest, AVanishedDiskIsReleasedAndTheJournalClosed) {
  acquire();
  scene_->onQueue([&] { lifetime()->handoffToRegisteredUserCarrier(scene_->registry()); });
  // The stick is pulled: the kernel gives the attachment a new sequence.
  FakeUsbDisk::write(scene_->disk().diskDirectory() / "diskseq",
                     std::to_string(FakeUsbDisk::kDiskSequence + 1) + "\n");
  scene_->writer().crash();
  scene_->onQueue([&] { scene_->harness().core()->invalidate(scene_->harness().connectionID()); });
  LiveScene::waitUntil([&] { return !scene_->onQueue([&] { return lifetime()->cleanupRunning(); }); });
  scene_->onQueue([&] { EXPECT_TRUE(lifetime()->nativeResourcesReleased()); });
  EXPECT_EQ(scene_->phases().back(), "RECOVERY_REQUIRED_TERMINAL");
  EXPECT_TRUE(scene_->diskFree());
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

}  // namespace
}  // namespace morve

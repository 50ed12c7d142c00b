#include "core/live/live_lifetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/broker/broker_core.h"
#include "core/model/broker_error.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace morve {
namespace {

using namespace core_test;
using Code = V2BrokerErrorCode;
using Stage = V2BrokerLiveLifetime::Stage;

// A media registry id wider than 32 bits.
constexpr std::uint64_t kAbsentRegistryID = 8123456789;

class LiveLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anchor_ = harness_.bindSessionWithAnchor();
    lifetime_ = harness_.onQueue([&] {
      return V2BrokerLiveLifetime::create(harness_.core(), anchor_, absentDisk(harness_.binding(), kAbsentRegistryID));
    });
  }

  void TearDown() override { waitForCleanup(); }

  template <typename Work>
  auto onQueue(Work&& work) {
    return harness_.onQueue(std::forward<Work>(work));
  }

  Stage stage() { return onQueue([&] { return lifetime_->stage(); }); }

  // The cleanup's first tick runs once the current task is done; it stops
  // its timer when nothing is left to give back.
  void waitForCleanup() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (onQueue([&] { return lifetime_->cleanupRunning(); })) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cleanup never stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  CoreHarness harness_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::shared_ptr<V2BrokerLiveLifetime> lifetime_;
};

TEST(LiveLifetimeStage, TwentyStagesInOrderEachWithItsCaseName) {
  ASSERT_EQ(V2BrokerLiveLifetime::allStages.size(), 20u);
  EXPECT_EQ(V2BrokerLiveLifetime::allStages.front(), Stage::targetRevalidated);
  EXPECT_EQ(V2BrokerLiveLifetime::allStages.back(), Stage::recoveryRequired);
  for (std::size_t index = 0; index < V2BrokerLiveLifetime::allStages.size(); ++index) {
    EXPECT_EQ(static_cast<std::size_t>(V2BrokerLiveLifetime::allStages[index]), index);
  }
  EXPECT_EQ(text(Stage::verifierROAcquired), "verifierROAcquired");
  EXPECT_EQ(text(Stage::freshTargetObserved), "freshTargetObserved");
  EXPECT_EQ(text(Stage::cancelledWriterReleased), "cancelledWriterReleased");
}

TEST_F(LiveLifetimeTest, StartsAtTargetRevalidatedHoldingNothing) {
  EXPECT_EQ(stage(), Stage::targetRevalidated);
  onQueue([&] {
    EXPECT_TRUE(lifetime_->nativeResourcesReleased());
    EXPECT_FALSE(lifetime_->cleanupRunning());
  });
  EXPECT_EQ(lifetime_->anchor(), anchor_);
  EXPECT_EQ(lifetime_->core(), harness_.core());
  EXPECT_THROW(lifetime_->stage(), DispatchError);
}

TEST_F(LiveLifetimeTest, IsMadeOnlyUnderACurrentAnchor) {
  const auto make = [&] {
    return brokerErrorOf([&] {
      onQueue([&] {
        V2BrokerLiveLifetime::create(harness_.core(), anchor_, absentDisk(harness_.binding(), kAbsentRegistryID));
      });
    });
  };
  EXPECT_THROW(
      V2BrokerLiveLifetime::create(harness_.core(), anchor_, absentDisk(harness_.binding(), kAbsentRegistryID)),
      DispatchError);
  const LogCapture quiet;
  harness_.appendRowBehindTheAnchor();
  EXPECT_EQ(make(), Code::journalMismatch);
  anchor_->revoke();
  EXPECT_EQ(make(), Code::replay);
}

TEST_F(LiveLifetimeTest, RecordsEachEffectWithTheDigestOfItsSixTexts) {
  const auto expectedDigest = [&](std::string_view effect, std::string_view detail) {
    std::string joined = "morve-effect-v01";
    for (const std::string& part :
         {std::string(effect), harness_.operation().lowercase(), harness_.sessionID().lowercase(),
          harness_.binding().targetTokenDigest, std::string(detail)}) {
      joined += '\0' + part;
    }
    return sha256Hex(joined);
  };
  const std::string first =
      onQueue([&] { return lifetime_->record(V2BrokerNativeEffect::daOpened, "8123456789"); });
  const std::string second =
      onQueue([&] { return lifetime_->record(V2BrokerNativeEffect::daOpened, "8123456780"); });
  const std::vector<Json> rows = harness_.rows();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5].at("digest"), first);
  EXPECT_EQ(rows[5].at("native_result_digest"), expectedDigest("DA_OPENED", "8123456789"));
  EXPECT_EQ(rows[5].at("native_result_detail"), "8123456789");
  EXPECT_EQ(rows[6].at("digest"), second);
  EXPECT_NE(rows[6].at("native_result_digest"), rows[5].at("native_result_digest"));
  EXPECT_EQ(stage(), Stage::targetRevalidated);
}

TEST_F(LiveLifetimeTest, AFailedCommitEndsInRecoveryRequired) {
  anchor_->revoke();
  const LogCapture capture;
  EXPECT_EQ(brokerErrorOf([&] {
              onQueue([&] { lifetime_->record(V2BrokerNativeEffect::daUnmounted, "1"); });
            }),
            Code::replay);
  EXPECT_TRUE(logged(capture, "phase=NATIVE_RECORD_REJECT"));
  EXPECT_TRUE(logged(capture, "effect=DA_UNMOUNTED"));
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  EXPECT_EQ(harness_.rows().size(), 5u);
}

TEST_F(LiveLifetimeTest, ATargetThatCannotBeOpenedIsUnavailableAndNothingIsJournaled) {
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { lifetime_->prepareSessionWritableAcquisition(); }); }),
            Code::productionUnavailable);
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  EXPECT_TRUE(onQueue([&] { return lifetime_->nativeResourcesReleased(); }));
  EXPECT_EQ(harness_.rows().size(), 5u);
  // Only from targetRevalidated.
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { lifetime_->prepareSessionWritableAcquisition(); }); }),
            Code::outOfOrder);
}

TEST_F(LiveLifetimeTest, AStaleAnchorStopsThePreparationBeforeAnyNativeStep) {
  harness_.appendRowBehindTheAnchor();
  const LogCapture quiet;
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { lifetime_->prepareSessionWritableAcquisition(); }); }),
            Code::journalMismatch);
  EXPECT_EQ(stage(), Stage::targetRevalidated);
}

TEST_F(LiveLifetimeTest, ALostConnectionEndsTheWriteAndCleansUpOnce) {
  onQueue([&] {
    lifetime_->connectionLost();
    EXPECT_EQ(lifetime_->stage(), Stage::recoveryRequired);
    EXPECT_TRUE(lifetime_->cleanupRunning());
    lifetime_->connectionLost();
    EXPECT_TRUE(lifetime_->cleanupRunning());
  });
  waitForCleanup();
  EXPECT_EQ(stage(), Stage::recoveryRequired);
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { lifetime_->prepareSessionWritableAcquisition(); }); }),
            Code::outOfOrder);
}

TEST_F(LiveLifetimeTest, TheFailedCloseRunsOnlyAfterTheWriteEnded) {
  EXPECT_EQ(brokerErrorOf([&] { onQueue([&] { lifetime_->closeFailedBeforeCarrier(); }); }),
            Code::outOfOrder);
  EXPECT_EQ(stage(), Stage::targetRevalidated);
}

}  // namespace
}  // namespace morve

// The captured master's facts as the live lifetime holds them, for the batch
// control's status: read from the lifetime's own holds, never assumed.
#include <gtest/gtest.h>

#include <memory>

#include "core/live/batch_control.h"
#include "core/live/batch_road.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

using namespace live_test;
using core_test::brokerErrorOf;
using Code = V2BrokerErrorCode;

TEST(CapturedFactsTest, AreTheWaitingMastersHoldsAndEndWithTheActivation) {
  BatchScene batch;
  if (!batch.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << batch.whyNot;
  if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is root's";
  batch.live().installEnableRecord();
  batch.live().createLifetime();
  const std::shared_ptr<V2BrokerCore>& core = batch.core();
  const auto facts = [&] { return batch.live().onQueue([&] { return V2BatchControl::s4CapturedFacts(core, batch.provider()); }); };

  // Before the capture there is no waiting master.
  EXPECT_EQ(brokerErrorOf([&] { facts(); }), Code::outOfOrder);
  batch.advance();
  EXPECT_EQ(brokerErrorOf([&] { facts(); }), Code::outOfOrder) << "unmounted, no descriptor yet";
  batch.submit();

  const S4CapturedFacts captured = facts();
  EXPECT_TRUE(captured.masterAlive);
  EXPECT_TRUE(captured.daClaimHeld);
  EXPECT_TRUE(captured.noWriter);
  EXPECT_TRUE(captured.noVerifier);
  EXPECT_FALSE(captured.exlockHeld.has_value()) << "the lock is not observed after the acceptance";
  ASSERT_TRUE(batch.provider().captured.has_value());
  EXPECT_EQ(captured.admission, *batch.provider().captured);

  // Once the writer holds the target, the slot is no waiting master.
  batch.advance();
  EXPECT_EQ(brokerErrorOf([&] { facts(); }), Code::outOfOrder);
}

}  // namespace
}  // namespace morve

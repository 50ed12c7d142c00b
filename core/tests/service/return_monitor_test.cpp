#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/service/s4b_provider.h"
#include "core/tests/broker/ledger_test_support.h"
#include "core/tests/broker/staged_lifetime.h"
#include "core/tests/service/batch_provider_fixture.h"
#include "platform/log.h"

namespace morve::provider_test {
namespace {

constexpr auto kSerial = BatchExecutionPolicy::serial;
constexpr auto kParallel = BatchExecutionPolicy::parallel;

int notes(const LogCapture& capture, const std::string& phase) {
  const std::vector<std::string> lines = capture.messages();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("phase=" + phase + " ") != std::string::npos;
  }));
}

// A monitor clock the test advances by hand, one second per pass.
class Clock {
 public:
  Clock() {
    S4BProvider::setMonitorClockForTesting([this] { return now_; });
  }
  void tick(double seconds = 1) { now_ += seconds; }

 private:
  double now_ = 1000;
};

// Runs the slot's monitor once a (test) second until it records a receipt,
// at most `passes` times.
bool monitorUntilReceipt(ProviderScene& scene, Clock& clock, int slot, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    scene.monitor(slot);
    scene.drain();
    const std::lock_guard guard(S4BProvider::lock());
    if (scene.state().receipts.contains(slot)) return true;
    clock.tick();
  }
  return false;
}

// Slot `slot` runs, and its operation has ended in the broker's durable
// cancel terminal: the journal proves it, the core terminalized it and holds
// no lifetime.
void endInTheCancelTerminal(ProviderScene& scene, int slot) {
  ledger_test::Chain chain;
  chain.operation = scene.operation(slot);
  chain.binding = ledger_test::sourceBoundBinding(scene.operation(slot));
  ledger_test::writeCancelledJournal(scene.harness(slot).ledger(), chain, ledger_test::Session{});
  scene.onQueue(slot, [&] {
    scene.core(slot)->markTerminalized(scene.operation(slot));
    return 0;
  });
  const std::lock_guard guard(S4BProvider::lock());
  scene.state().bindings.insert_or_assign(slot, chain.binding);
  scene.state().gate().activate(slot, scene.admission(slot));
}

// Passes of slot `slot`'s monitor, one (test) second apart.
void monitorFor(ProviderScene& scene, Clock& clock, int slot, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    scene.monitor(slot);
    scene.drain();
    clock.tick();
  }
}

TEST(ReturnMonitorTest, NothingHappensWithoutABatchOrOnTheAppendCore) {
  ProviderScene scene;
  const LogCapture log;
  scene.monitor(0);
  scene.capturedBatch(1, kSerial);
  {
    const std::lock_guard guard(S4BProvider::lock());
    scene.state().appendCore = scene.core(0);
  }
  scene.monitor(0);
  EXPECT_TRUE(log.messages().empty());
}

// A cancelled Parallel target is watched by its observer until the host
// has it back; then its receipt is durable in the slot's store and the gate
// counts it returned, while the other target still runs.
TEST(ReturnMonitorTest, TheObserverRoadRecordsADurableReceiptAndReturnsTheSlot) {
  ProviderScene scene;
  Clock clock;
  auto witnesses = scene.capturedBatch(2, kParallel);
  {
    const std::lock_guard guard(S4BProvider::lock());
    scene.state().gate().activate(0, scene.admission(0));
    scene.state().gate().activate(1, scene.admission(1));
  }
  S4BProvider::failTarget(scene.core(1), "TARGET_CANCEL", true);
  scene.drain();
  witnesses[1]->pending = true;
  const LogCapture log;
  // Pending: no receipt and the canonical road is not tried.
  scene.monitor(1);
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_FALSE(scene.state().receipts.contains(1));
  }
  witnesses[1]->pending = false;
  ASSERT_TRUE(monitorUntilReceipt(scene, clock, 1, 90));
  EXPECT_EQ(notes(log, "S4B_NATIVE_RETURN_RECEIPT"), 1);

  S4CleanupReceipt recorded;
  {
    const std::lock_guard guard(S4BProvider::lock());
    recorded = scene.state().receipts.at(1);
    EXPECT_TRUE(scene.state().gate().returned().contains(1));
    EXPECT_TRUE(scene.state().gate().isActive(0));
    EXPECT_FALSE(scene.state().gate().isActive(1));
  }
  EXPECT_EQ(recorded.result, "cancelled");
  EXPECT_EQ(recorded.terminalReason, "TARGET_CANCEL");
  EXPECT_TRUE(recorded.hostReturnComplete);
  EXPECT_EQ(recorded.providerEpoch, S4BProvider::epoch());
  EXPECT_EQ(scene.store(1).receiptFor(scene.operation(1).lowercase()), recorded);

  // Once recorded and returned, later passes change nothing.
  const int asked = witnesses[1]->asked;
  scene.monitor(1);
  EXPECT_EQ(witnesses[1]->asked, asked);
  EXPECT_EQ(notes(log, "S4B_NATIVE_RETURN_RECEIPT"), 1);
}

TEST(ReturnMonitorTest, AFailedObserverIsReportedOnceAndNeverSampledAgain) {
  ProviderScene scene;
  Clock clock;
  auto witnesses = scene.capturedBatch(2, kSerial);
  S4BProvider::fail("BATCH_CANCEL");
  scene.drain();
  // Ownership closed, but the target comes back as another disk.
  witnesses[0]->topology = digest('7');
  scene.monitor(0);
  clock.tick();
  witnesses[0]->topology = digest('8');
  const LogCapture log;
  for (int pass = 0; pass < 3; ++pass) {
    scene.monitor(0);
    clock.tick();
  }
  scene.drain();
  EXPECT_EQ(notes(log, "S4B_RETURN_OBSERVER_REJECT"), 1);
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_TRUE(scene.state().observerFailures.contains(0));
  // The observer wrote its failure receipt, and it is recorded.
  ASSERT_TRUE(scene.state().receipts.contains(0));
  EXPECT_EQ(scene.state().receipts.at(0).result, "failed");
  EXPECT_FALSE(scene.state().gate().returned().contains(0));
}

TEST(ReturnMonitorTest, ACaptureOnlyObserverReportsCaptureOnly) {
  ProviderScene scene;
  Clock clock;
  scene.capturedBatch(1, kSerial, "captureOnly");
  S4BProvider::fail("CLIENT_FAILURE_AFTER_CAPTURE");
  scene.drain();
  ASSERT_TRUE(monitorUntilReceipt(scene, clock, 0, 90));
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_EQ(scene.state().receipts.at(0).result, "captureOnly");
  EXPECT_EQ(scene.state().receipts.at(0).terminalReason, "CLIENT_FAILURE_AFTER_CAPTURE");
}

TEST(ReturnMonitorTest, AfterABatchFailureTheCanonicalRoadWritesNothing) {
  ProviderScene scene;
  auto witnesses = scene.capturedBatch(2, kSerial);
  // Slot 1 has a witness but, as if its cleanup had not run yet, no observer.
  {
    const std::lock_guard guard(S4BProvider::lock());
    scene.state().gate().fail();
  }
  const LogCapture log;
  scene.monitor(1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(witnesses[1]->asked, 0);
}

// A slot whose core holds no operation and no durable terminal cannot
// prove where its target went: inactive, its core no longer waits with its
// capture, and the batch fails. Active, the operation ended some other way
// (as when its stick was pulled before its writer ran) and would never
// return on the canonical road: each slot has a core of its own, so in a
// Parallel batch that target alone stops with its carrier's class and the
// other runs on; a Serial batch fails as a whole.
TEST(ReturnMonitorTest, ASlotWhoseCoreHoldsNothingProvableFailsItsTargetOnlyWhenActiveInAParallelBatch) {
  struct Case {
    const char* what;
    BatchExecutionPolicy execution;
    bool active;
    bool batchFails;
  };
  const Case cases[] = {
      {"inactive, Parallel", kParallel, false, true},
      {"inactive, Serial", kSerial, false, true},
      {"active, Parallel", kParallel, true, false},
      {"active, Serial", kSerial, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderScene scene;
    scene.capturedBatch(2, c.execution);
    {
      const std::lock_guard guard(S4BProvider::lock());
      if (c.active) scene.state().gate().activate(0, scene.admission(0));
      if (c.execution == kParallel) scene.state().gate().activate(1, scene.admission(1));
    }
    const LogCapture log;
    scene.monitor(0);
    scene.drain();
    const std::lock_guard guard(S4BProvider::lock());
    if (c.batchFails) {
      EXPECT_EQ(notes(log, "S4B_BATCH_FAILED"), 1);
      EXPECT_TRUE(scene.state().gate().revoked());
      EXPECT_EQ(scene.state().nativeFailures.at(0).reason, "captured-resource/return proof failure slot=0");
      continue;
    }
    EXPECT_EQ(notes(log, "S4B_BATCH_FAILED"), 0);
    EXPECT_EQ(notes(log, "S4B_TARGET_STOP"), 1);
    EXPECT_FALSE(scene.state().gate().revoked());
    EXPECT_TRUE(scene.state().gate().isStopped(0));
    EXPECT_TRUE(scene.state().gate().isActive(1));
    EXPECT_EQ(scene.state().nativeFailures.at(0), (S4NativeFailure{"target", "TARGET_CARRIER_FAILURE"}));
    EXPECT_FALSE(scene.state().nativeFailures.contains(1));
    // Its cleanup gave it a return observer, which writes its failed receipt.
    EXPECT_TRUE(scene.state().observers.contains(0));
    EXPECT_EQ(scene.state().terminalReasons.at(0), "TARGET_CARRIER_FAILURE");
  }
}

// A core whose live operation stands in "recoveryRequired" cannot say where
// its target is. When the batch already recorded the slot's native failure,
// that failure was handled where it was recorded and the monitor leaves the
// slot alone; without one, nobody knows what the failure touched, so the
// whole batch fails.
TEST(ReturnMonitorTest, ARecoveryRequiredCoreFailsTheBatchOnlyWithoutARecordedNativeFailure) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "native failure recorded" : "no native failure recorded");
    ProviderScene scene;
    scene.capturedBatch(2, kSerial);
    const std::shared_ptr<V2BrokerEffectAnchor> anchor = scene.harness(0).bindSessionWithAnchor();
    auto lifetime = std::make_shared<core_test::StagedLifetime>(anchor);
    lifetime->stage = "recoveryRequired";
    scene.onQueue(0, [&] {
      scene.core(0)->installLiveLifetime(lifetime, *anchor);
      return 0;
    });
    const S4NativeFailure failure{"target", "TARGET_MEDIA_ERROR"};
    {
      const std::lock_guard guard(S4BProvider::lock());
      scene.state().gate().activate(0, scene.admission(0));
      if (recorded) scene.state().nativeFailures.insert_or_assign(0, failure);
    }
    const LogCapture log;
    scene.monitor(0);
    scene.drain();
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_FALSE(scene.state().receipts.contains(0));
    if (recorded) {
      EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
      EXPECT_FALSE(scene.state().gate().revoked());
      EXPECT_TRUE(scene.state().gate().isActive(0));
      EXPECT_EQ(scene.state().nativeFailures.at(0), failure);
      EXPECT_FALSE(scene.state().nativeFailures.contains(1));
    } else {
      EXPECT_EQ(notes(log, "S4B_BATCH_FAILED"), 1);
      EXPECT_TRUE(scene.state().gate().revoked());
      for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(scene.state().nativeFailures.at(slot).reason, "NATIVE_RECOVERY_SCOPE_UNKNOWN") << slot;
      }
    }
  }
}

// A target whose operation the broker finished as cancelled waits for its
// client's cancel return, which says whether the target or the whole batch
// stops; only when none comes in time does the monitor stop the target as
// cancelled itself. The other target runs on, and the batch never fails.
TEST(ReturnMonitorTest, AnActiveSlotWhoseOperationEndedCancelledStopsAloneOnceItsClientIsLate) {
  ProviderScene scene;
  Clock clock;
  scene.capturedBatch(2, kParallel);
  {
    const std::lock_guard guard(S4BProvider::lock());
    scene.state().gate().activate(0, scene.admission(0));
  }
  endInTheCancelTerminal(scene, 1);
  const LogCapture log;
  monitorFor(scene, clock, 1, 120);
  EXPECT_EQ(notes(log, "S4B_TARGET_STOP"), 0);
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_TRUE(scene.state().gate().isActive(1));
    EXPECT_FALSE(scene.state().observers.contains(1));
  }
  monitorFor(scene, clock, 1, 1);
  EXPECT_EQ(notes(log, "S4B_TARGET_STOP"), 1);
  EXPECT_EQ(notes(log, "S4B_BATCH_FAILED"), 0);
  ASSERT_TRUE(monitorUntilReceipt(scene, clock, 1, 90));
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_EQ(scene.state().receipts.at(1).result, "cancelled");
  EXPECT_EQ(scene.state().receipts.at(1).terminalReason, "TARGET_CANCEL");
  EXPECT_TRUE(scene.state().gate().isActive(0));
  EXPECT_FALSE(scene.state().gate().revoked());
}

// The client's return within the wait decides: a whole-batch cancel gives
// every slot, the cancelled one too, the batch's reason.
TEST(ReturnMonitorTest, TheClientsBatchCancelAfterTheCancelTerminalStopsEverySlotWithItsReason) {
  ProviderScene scene;
  Clock clock;
  scene.capturedBatch(2, kSerial);
  endInTheCancelTerminal(scene, 0);
  const LogCapture log;
  monitorFor(scene, clock, 0, 5);
  S4BProvider::fail("BATCH_CANCEL");
  scene.drain();
  for (int slot = 0; slot < 2; ++slot) ASSERT_TRUE(monitorUntilReceipt(scene, clock, slot, 90)) << slot;
  EXPECT_EQ(notes(log, "S4B_TARGET_STOP"), 0);
  const std::lock_guard guard(S4BProvider::lock());
  for (int slot = 0; slot < 2; ++slot) {
    EXPECT_EQ(scene.state().receipts.at(slot).result, "cancelled") << slot;
    EXPECT_EQ(scene.state().receipts.at(slot).terminalReason, "BATCH_CANCEL") << slot;
  }
}

}  // namespace
}  // namespace morve::provider_test

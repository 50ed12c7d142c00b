// Whole batches through the real provider: each slot a broker core bound to
// a USB stick over a real loop device, with stand-in carriers, driven along
// the batch road (prepare, capture, activate) through the provider's port;
// the provider's gate orders the slots, its failure operations stop targets
// and batches, and its one-second monitor writes each slot's durable cleanup
// receipt once the target is back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/live/batch_control.h"
#include "core/live/batch_road.h"
#include "core/live/live_driver.h"
#include "core/service/s4b_provider.h"
#include "core/tests/live/batch_test_support.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using live_test::BatchScene;
using live_test::LiveScene;
using Stage = V2BrokerLiveLifetime::Stage;
constexpr auto kSerial = BatchExecutionPolicy::serial;
constexpr auto kParallel = BatchExecutionPolicy::parallel;

std::optional<std::string> refusalOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

class ProviderBatchRun {
 public:
  explicit ProviderBatchRun(int count) {
    if (!testing::runningAsRoot()) {
      whyNot = "the enable records are root's";
      return;
    }
    for (int slot = 0; slot < count; ++slot) {
      char serial[32];
      std::snprintf(serial, sizeof serial, "4C53000123051711%04d", slot);
      // The hooks the daemon's start-up gives every slot core.
      V2BrokerCore::Environment environment;
      environment.ownerInvalidated = [](const std::shared_ptr<V2BrokerCore>& core) {
        S4BProvider::ownerInvalidated(core);
      };
      environment.nativeFailure = [](const std::shared_ptr<V2BrokerCore>& core,
                                     const std::optional<std::string>& reason) {
        S4BProvider::nativeFailure(core, reason);
      };
      scenes_.push_back(std::make_unique<BatchScene>(serial, std::move(environment)));
      if (!scenes_.back()->whyNot.empty()) {
        whyNot = scenes_.back()->whyNot;
        return;
      }
    }
    const std::lock_guard guard(S4BProvider::lock());
    reset();
    for (int slot = 0; slot < count; ++slot) {
      S4BProvider::cores().push_back(scene(slot).core());
      const std::filesystem::path folder = receipts_.path() / ("slot" + std::to_string(slot));
      std::filesystem::create_directory(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      S4BProvider::stores()[slot] =
          std::make_shared<S4DurableReceiptStore>(folder / "returns", static_cast<uid_t>(::geteuid()));
    }
    S4BProvider::setMonitorClockForTesting([this] { return clock_; });
    for (int slot = 0; slot < count; ++slot) {
      within(slot, [&] {
        live(slot).installEnableRecord();
        live(slot).createLifetime();
      });
    }
  }

  ~ProviderBatchRun() {
    for (const auto& s : scenes_) s->live().onQueue([] { return 0; });
    {
      const std::lock_guard guard(S4BProvider::lock());
      reset();
      S4BProvider::setMonitorClockForTesting(nullptr);
    }
    // Newest first: each scene restores the system root it found.
    while (!scenes_.empty()) scenes_.pop_back();
  }

  std::string whyNot;

  BatchScene& scene(int slot) { return *scenes_.at(slot); }
  LiveScene& live(int slot) { return scene(slot).live(); }
  const std::shared_ptr<V2BrokerCore>& core(int slot) { return scene(slot).core(); }
  S4BatchState& state() { return S4BProvider::batchState(); }

  // Runs `work` with the slot's own system root (its authorization service
  // and enable records) in place.
  template <typename Work>
  auto within(int slot, Work&& work) -> decltype(work()) {
    const char* previous = std::getenv("MORVE_SYSROOT");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("MORVE_SYSROOT", live(slot).systemRoot().c_str(), 1);
    struct Restore {
      bool had;
      std::string value;
      ~Restore() {
        if (had) {
          ::setenv("MORVE_SYSROOT", value.c_str(), 1);
        } else {
          ::unsetenv("MORVE_SYSROOT");
        }
      }
    } restore{previous != nullptr, saved};
    return work();
  }

  S4SerialActivationGate::Member member(int slot) {
    const std::string serial = live(slot).onQueue([&] { return live(slot).lifetime()->identity().serialSHA256(); });
    return {serial, live_test::kStickBytes, 512};
  }

  void admit(BatchExecutionPolicy execution) {
    std::vector<S4SerialActivationGate::Member> members;
    for (int slot = 0; slot < static_cast<int>(scenes_.size()); ++slot) members.push_back(member(slot));
    const std::lock_guard guard(S4BProvider::lock());
    state().admittedGate = std::make_shared<S4SerialActivationGate>(members, execution);
  }

  // The slot's member registered as the JSON control registers it.
  void registerSlot(int slot) {
    const V2BrokerBinding& binding = scene(slot).harness().binding();
    S4JobContext context;
    context.slot = slot;
    context.key = CallbackKey{"6f1d1a4e-0000-4000-8000-000000000001", Uuid::random().lowercase(),
                              Uuid::random().lowercase(), binding.operationUUID.lowercase()};
    context.target.stableDigest = binding.targetTokenDigest;
    context.target.generation = binding.targetGeneration;
    context.target.capacity = live_test::kStickBytes;
    context.target.logicalSector = 512;
    context.target.external = true;
    context.masterHandleId = "master-" + std::to_string(slot);
    context.freezeDigest = binding.sourceJournalAnchor;
    context.mode = "morv";
    const std::lock_guard guard(S4BProvider::lock());
    state().registrations.insert_or_assign(
        slot, S4Registration{context, scene(slot).peer(), scene(slot).harness().sessionID()});
  }

  V2BrokerResult advance(int slot) {
    return within(slot, [&] {
      const V2BatchRoad::Request request = scene(slot).request();
      return live(slot).onQueue([&] { return V2BatchRoad::s4Advance(core(slot), *S4BProvider::port(), request); });
    });
  }

  V2BrokerResult submit(int slot) {
    return within(slot, [&] {
      const V2BatchRoad::Request request = scene(slot).request();
      const UniqueFd client = live(slot).clientDescriptor();
      return live(slot).onQueue([&] {
        return V2BatchRoad::s4AcceptCapturedMaster(core(slot), *S4BProvider::port(), request, client.get());
      });
    });
  }

  // Registers, prepares and captures every slot.
  void captureAll(BatchExecutionPolicy execution) {
    admit(execution);
    for (int slot = 0; slot < static_cast<int>(scenes_.size()); ++slot) {
      registerSlot(slot);
      advance(slot);
      submit(slot);
    }
  }

  // The second advance: the gate admits the slot and the writer gets the
  // target. The phase observer it starts is stopped: the test ticks.
  void activate(int slot) {
    advance(slot);
    live(slot).onQueue([&] { V2LiveDriver::stopPhaseObserver(*core(slot)); });
  }

  // Writer, verifier, source reports, host return: the live success terminal.
  void finishWrite(int slot) {
    within(slot, [&] {
      live(slot).writer().finish();
      live(slot).tickUntil(Stage::writerReleased);
      live(slot).enrolVerifier();
      live(slot).verifier().finish();
      live(slot).evidence().sourceAfter = live(slot).evidence().observation('a');
      live(slot).evidence().hostReturnSource = live(slot).evidence().observation('b');
      live(slot).tickToTerminal();
    });
  }

  // One monitor pass on the slot's queue; a second passes on its clock.
  void monitor(int slot) {
    within(slot, [&] {
      live(slot).onQueue([&] {
        S4BProvider::monitor(core(slot));
        return 0;
      });
    });
    clock_ += 1;
  }

  std::optional<S4CleanupReceipt> receipt(int slot) {
    const std::lock_guard guard(S4BProvider::lock());
    const auto found = state().receipts.find(slot);
    if (found == state().receipts.end()) return std::nullopt;
    return found->second;
  }

  // Monitor passes until the slot's receipt is recorded (at most `passes`).
  std::optional<S4CleanupReceipt> monitorUntilReceipt(int slot, int passes = 120) {
    for (int pass = 0; pass < passes && !receipt(slot); ++pass) {
      for (auto& s : scenes_) s->live().onQueue([] { return 0; });
      monitor(slot);
    }
    return receipt(slot);
  }

  // Waits until the slot's core has closed its operation's journal and let
  // go of everything, as a lost client's cleanup does.
  void waitForCleanup(int slot) {
    const Uuid operation = scene(slot).harness().operation();
    LiveScene::waitUntil([&] {
      return live(slot).onQueue(
          [&] { return core(slot)->terminalizedOperations().contains(operation) && !core(slot)->liveLifetime(); });
    });
  }

  bool returned(int slot) {
    const std::lock_guard guard(S4BProvider::lock());
    return state().gate().returned().contains(slot);
  }

  std::optional<S4CleanupReceipt> stored(int slot) {
    return S4BProvider::stores().at(slot)->receiptFor(scene(slot).harness().operation().lowercase());
  }

 private:
  static void reset() {
    S4BProvider::cores().clear();
    S4BProvider::stores().clear();
    S4BProvider::batchState().clearBatch();
  }

  testing::TemporaryFolder receipts_{"morve-provider-run"};
  std::vector<std::unique_ptr<BatchScene>> scenes_;
  double clock_ = 5000;
};

void expectSuccessReceipt(const std::optional<S4CleanupReceipt>& receipt, const std::string& operation) {
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->result, "success");
  EXPECT_TRUE(receipt->allClosed());
  EXPECT_TRUE(receipt->hostReturnComplete);
  EXPECT_TRUE(receipt->sourceUnchanged);
  EXPECT_TRUE(receipt->durable);
  EXPECT_EQ(receipt->context.key.operationId, operation);
  EXPECT_EQ(receipt->providerEpoch, S4BProvider::epoch());
}

TEST(ProviderBatchRunTest, ASerialBatchRunsItsTargetsOneAfterAnotherAndReturnsEach) {
  ProviderBatchRun run(2);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kSerial);
  {
    const std::lock_guard guard(S4BProvider::lock());
    ASSERT_TRUE(run.state().gate().allCaptured());
    ASSERT_EQ(run.state().witnesses.size(), 2u);
  }
  // Slot 1's turn has not come: the gate refuses it and it stays captured.
  EXPECT_EQ(refusalOf([&] { run.advance(1); }), "outOfOrder") << "slot 0 has not run yet";
  run.activate(0);
  EXPECT_EQ(run.live(0).stage(), Stage::carrierActive);
  EXPECT_EQ(refusalOf([&] { run.advance(1); }), "resources") << "the budget of one is taken";
  // While slot 0 runs, and slot 1 waits with its capture, the monitor
  // leaves both alone.
  run.monitor(0);
  run.monitor(1);
  EXPECT_FALSE(run.receipt(0));
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_FALSE(run.state().gate().revoked()) << "a running and a waiting target are left alone";
  }

  run.finishWrite(0);
  EXPECT_EQ(run.live(0).phases().back(), "LIVE_SUCCESS_TERMINAL");
  const std::optional<S4CleanupReceipt> first = run.monitorUntilReceipt(0, 3);
  expectSuccessReceipt(first, run.scene(0).harness().operation().lowercase());
  EXPECT_TRUE(run.returned(0));
  EXPECT_EQ(run.stored(0), first) << "the receipt is durable in the slot's store";

  run.activate(1);
  EXPECT_EQ(run.live(1).stage(), Stage::carrierActive);
  run.finishWrite(1);
  expectSuccessReceipt(run.monitorUntilReceipt(1, 3), run.scene(1).harness().operation().lowercase());
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_TRUE(run.state().gate().complete());
}

// The smallest and the largest batch: one Serial target; four Parallel
// targets started in the order 3, 0, 2, 1, all running together.
TEST(ProviderBatchRunTest, OneSerialAndFourParallelTargetsAreWrittenAndReturned) {
  struct Case {
    int count;
    BatchExecutionPolicy execution;
    std::vector<int> order;
  };
  for (const Case& c : {Case{1, kSerial, {0}}, Case{4, kParallel, {3, 0, 2, 1}}}) {
    ProviderBatchRun run(c.count);
    if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
    run.captureAll(c.execution);
    for (const int slot : c.order) run.activate(slot);
    {
      const std::lock_guard guard(S4BProvider::lock());
      EXPECT_EQ(static_cast<int>(run.state().gate().activeSlots().size()), c.count);
    }
    for (const int slot : c.order) {
      run.finishWrite(slot);
      expectSuccessReceipt(run.monitorUntilReceipt(slot, 3), run.scene(slot).harness().operation().lowercase());
      EXPECT_EQ(run.stored(slot), run.receipt(slot)) << slot;
    }
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_TRUE(run.state().gate().complete()) << c.count;
  }
}

TEST(ProviderBatchRunTest, AParallelTargetFailsWhileTheOthersFinish) {
  ProviderBatchRun run(3);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kParallel);
  for (const int slot : {2, 0, 1}) {
    run.activate(slot);
    EXPECT_EQ(run.live(slot).stage(), Stage::carrierActive) << slot;
  }
  // Slot 1's writer dies without its proof, and its carrier registry names
  // the target as the cause: the phase observer's failure reaches the
  // provider before the session ends, so the lost session is not taken for
  // a lost owner of the whole batch.
  run.live(1).registry().targetFailureReason = "TARGET_MEDIA_ERROR";
  run.live(1).writer().crash();
  run.within(1, [&] { run.live(1).tickUntil(Stage::recoveryRequired); });
  run.waitForCleanup(1);
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_FALSE(run.state().gate().revoked());
    EXPECT_TRUE(run.state().gate().isStopped(1));
    EXPECT_EQ(run.state().nativeFailures.at(1), (S4NativeFailure{"target", "TARGET_MEDIA_ERROR"}));
  }

  for (const int slot : {0, 2}) {
    run.finishWrite(slot);
    EXPECT_EQ(run.live(slot).phases().back(), "LIVE_SUCCESS_TERMINAL") << slot;
    expectSuccessReceipt(run.monitorUntilReceipt(slot, 3), run.scene(slot).harness().operation().lowercase());
    EXPECT_TRUE(run.returned(slot));
  }

  // The failed target is watched until the host has had it back for the
  // whole return window.
  const std::optional<S4CleanupReceipt> failed = run.monitorUntilReceipt(1);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result, "failed");
  EXPECT_EQ(failed->terminalReason, "TARGET_MEDIA_ERROR");
  EXPECT_TRUE(failed->allClosed());
  EXPECT_TRUE(failed->hostReturnComplete);
  EXPECT_EQ(run.stored(1), failed);
  EXPECT_TRUE(run.returned(1));
  EXPECT_TRUE(run.live(1).diskFree());
}

// The second target's stick is pulled once it is captured, before its
// writer starts: its core still holds the capture, but the device under it
// is gone. In a Parallel batch that target alone stops with its I/O failure
// and the first runs on to its receipt; a Serial batch, whose second target
// waits for the first, fails as a whole.
TEST(ProviderBatchRunTest, AStickPulledBeforeItsWriterFailsItsTargetAloneOnlyInAParallelBatch) {
  for (const BatchExecutionPolicy execution : {kParallel, kSerial}) {
    SCOPED_TRACE(execution == kParallel ? "Parallel" : "Serial");
    ProviderBatchRun run(2);
    if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
    run.captureAll(execution);
    run.activate(0);
    // Pulled out: its loop device is detached and its description goes.
    run.live(1).pullStick();
    std::filesystem::remove_all(run.live(1).disk().diskDirectory());
    std::filesystem::remove(run.live(1).disk().blockLink());
    run.monitor(1);
    run.live(1).onQueue([] { return 0; });
    {
      const std::lock_guard guard(S4BProvider::lock());
      if (execution == kSerial) {
        EXPECT_TRUE(run.state().gate().revoked());
        EXPECT_EQ(run.state().nativeFailures.at(1).reason, "captured-resource/return proof failure slot=1");
        continue;
      }
      EXPECT_FALSE(run.state().gate().revoked());
      EXPECT_TRUE(run.state().gate().isStopped(1));
      EXPECT_TRUE(run.state().gate().isActive(0));
      EXPECT_EQ(run.state().nativeFailures.at(1), (S4NativeFailure{"target", "TARGET_IO_FAILURE"}));
      EXPECT_FALSE(run.state().nativeFailures.contains(0));
    }
    run.finishWrite(0);
    expectSuccessReceipt(run.monitorUntilReceipt(0, 3), run.scene(0).harness().operation().lowercase());
    EXPECT_TRUE(run.returned(0));
  }
}

TEST(ProviderBatchRunTest, ACancelledParallelTargetReturnsWhileTheOtherRuns) {
  ProviderBatchRun run(2);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kParallel);
  run.activate(1);
  // Slot 0 is cancelled while it waits with its capture.
  run.live(0).onQueue([&] {
    S4BProvider::failTarget(run.core(0), "TARGET_CANCEL", true);
    return 0;
  });
  run.waitForCleanup(0);
  EXPECT_TRUE(refusalOf([&] { run.advance(0); }).has_value()) << "its session and capture are gone";
  const std::optional<S4CleanupReceipt> cancelled = run.monitorUntilReceipt(0);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->result, "cancelled");
  EXPECT_EQ(cancelled->terminalReason, "TARGET_CANCEL");
  EXPECT_TRUE(run.returned(0));

  run.finishWrite(1);
  expectSuccessReceipt(run.monitorUntilReceipt(1, 3), run.scene(1).harness().operation().lowercase());
}

// The next Serial target, waiting with its capture while nothing runs, is
// cancelled alone: its core still waits with the very capture the gate
// recorded, so the stop is the target's, and the batch is not failed.
TEST(ProviderBatchRunTest, TheWaitingNextSerialTargetIsCancelledAlone) {
  ProviderBatchRun run(2);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kSerial);
  run.activate(0);
  run.finishWrite(0);
  expectSuccessReceipt(run.monitorUntilReceipt(0, 3), run.scene(0).harness().operation().lowercase());
  {
    const std::lock_guard guard(S4BProvider::lock());
    ASSERT_TRUE(run.state().gate().canCancelWaiting(1));
  }
  run.live(1).onQueue([&] {
    S4BProvider::failTarget(run.core(1), "TARGET_CANCEL", true);
    return 0;
  });
  run.waitForCleanup(1);
  const std::optional<S4CleanupReceipt> cancelled = run.monitorUntilReceipt(1);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->result, "cancelled");
  EXPECT_EQ(cancelled->terminalReason, "TARGET_CANCEL");
  EXPECT_TRUE(run.returned(1));
  const std::lock_guard guard(S4BProvider::lock());
  EXPECT_FALSE(run.state().gate().revoked());
  EXPECT_EQ(run.state().gate().returned(), (std::set<int>{0, 1}));
}

// A Serial batch hears of nothing when its running target's write fails
// (only a Parallel batch stops a target alone). The monitor finds the slot
// still active but its core without the operation and without a success
// terminal, and fails the batch rather than wait for it for ever; both
// targets then return.
TEST(ProviderBatchRunTest, ASerialTargetWhoseWriteFailedFailsTheBatchInsteadOfHoldingIt) {
  ProviderBatchRun run(2);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kSerial);
  run.activate(0);
  run.live(0).registry().targetFailureReason = "TARGET_MEDIA_ERROR";
  run.live(0).writer().crash();
  run.within(0, [&] { run.live(0).tickUntil(Stage::recoveryRequired); });
  run.waitForCleanup(0);
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_FALSE(run.state().gate().revoked()) << "a Serial batch does not act on the native failure";
  }
  run.monitor(0);
  run.live(0).onQueue([] { return 0; });
  {
    const std::lock_guard guard(S4BProvider::lock());
    EXPECT_TRUE(run.state().gate().revoked());
    EXPECT_EQ(run.state().nativeFailures.at(0).reason, "captured-resource/return proof failure slot=0");
  }
  for (const int slot : {0, 1}) {
    const std::optional<S4CleanupReceipt> receipt = run.monitorUntilReceipt(slot);
    ASSERT_TRUE(receipt.has_value()) << slot;
    EXPECT_EQ(receipt->result, "failed") << slot;
    EXPECT_TRUE(run.returned(slot)) << slot;
  }
}

TEST(ProviderBatchRunTest, ACancelledSerialBatchReturnsTheRunningAndTheWaitingTarget) {
  ProviderBatchRun run(2);
  if (!run.whyNot.empty()) MORVE_SKIP_PRIVILEGED() << run.whyNot;
  run.captureAll(kSerial);
  run.activate(0);
  S4BProvider::fail("BATCH_CANCEL");
  run.live(0).writer().crash();
  run.waitForCleanup(0);
  run.waitForCleanup(1);
  for (const int slot : {1, 0}) {
    const std::optional<S4CleanupReceipt> receipt = run.monitorUntilReceipt(slot);
    ASSERT_TRUE(receipt.has_value()) << slot;
    EXPECT_EQ(receipt->result, "cancelled") << slot;
    EXPECT_EQ(receipt->terminalReason, "BATCH_CANCEL") << slot;
    EXPECT_EQ(run.stored(slot), receipt) << slot;
    EXPECT_TRUE(run.returned(slot)) << slot;
    EXPECT_TRUE(run.live(slot).diskFree()) << slot;
  }
}

}  // namespace
}  // namespace morve

// The orphan cleanup over an owned-file dispatcher on a queue of its own,
// with its three steps and its clock in the test's hands and a tick of a
// millisecond. Every test waits for the outcome it names.
#include "core/append/append_orphan_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/append/append_dispatcher.h"
#include "core/tests/append/append_test_support.h"
#include "core/tests/append/fake_phase_transport.h"
#include "platform/log.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using namespace append_test;
using namespace std::chrono_literals;

// 1 << 20 = 1,048,576 bytes. The image is extended to this size and the binding states the same,
// so the two agree.
constexpr std::uint64_t kOwnedBytes = 1u << 20;

// The cleanup works on queue_ while the test runs on its own thread. What the steps and the clock
// share with the test is therefore atomic, and calls on cleanup_ go through queue_->sync.
class AppendOrphanCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto image = folder_.path() / "image";
    file_ = UniqueFd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    ASSERT_EQ(::ftruncate(file_.get(), kOwnedBytes), 0);
    binding_ = bindingFor(kOwnedBytes);
    dispatcher_ = AppendDispatcher::takeOwned(binding_, file_.get());
    // The manifest is made from binding_, so the binding has to be set before this step.
    dispatcher_->sourceReference(asBytes(plan_.manifest(binding_)));
  }
  void TearDown() override {
    // The steps and the clock capture this fixture, so a tick after its destruction would use
    // freed memory; stopping on the queue comes first. cleanup_ is null when a test never got as
    // far as make().
    if (cleanup_) queue_->sync([&] { cleanup_->stop(); });
  }

  std::shared_ptr<AppendOrphanCleanup> make() {
    // Each step counts its call before it may throw, so the counters give attempts, not successes.
    AppendOrphanCleanupSteps steps{.releaseContext =
                                       [this] {
                                         ++releases;
                                         if (releaseFailures > 0) {
                                           --releaseFailures;
                                           throw V2BrokerError(V2BrokerErrorCode::outOfOrder);
                                         }
                                       },
                                   .observeReturn =
                                       [this] {
                                         ++observations;
                                         return returned.load();
                                       },
                                   .persist =
                                       [this] {
                                         ++persists;
                                         if (persistFailures > 0) {
                                           --persistFailures;
                                           throw V2BrokerError(V2BrokerErrorCode::journalIO);
                                         }
                                       }};
    // The deadline is measured on the test's own clock, which starts at 1000 and moves only when a
    // test sets it. Ticks run in real time, so retries go on while that clock stands still.
    cleanup_ = std::make_shared<AppendOrphanCleanup>(
        dispatcher_, queue_, transport_, std::move(steps),
        AppendOrphanCleanupPace{.uptime = [this] { return now.load(); }, .tick = 1ms, .returnDeadlineSeconds = 300});
    return cleanup_;
  }

  void start() {
    // Returns once start() has run on the queue, so flags and failure counts a test wants in force
    // from the first tick must be set before.
    queue_->sync([&] { cleanup_->start(); });
  }

  // Waits for `condition` (read on the queue); fails only when it has not
  // held after a minute, far beyond what a tick of a millisecond needs.
  template <typename Condition>
  bool eventually(Condition condition) {
    // Real time rather than the test's clock, so the wait ends even when a test holds that clock
    // still.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!queue_->sync(condition)) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Matches the whole text, so a count of 1 shows that repeated attempts added no duplicate.
  std::size_t diagnosticsNamed(const std::string& text) {
    const auto diagnostics = dispatcher_->snapshot().diagnostics;
    return static_cast<std::size_t>(std::count(diagnostics.begin(), diagnostics.end(), text));
  }

  testing::TemporaryFolder folder_;
  UniqueFd file_;
  SourcePlan plan_;
  AppendDispatchBinding binding_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("orphan-cleanup-test");
  std::shared_ptr<FakePhaseTransport> transport_ = std::make_shared<FakePhaseTransport>();
  std::shared_ptr<AppendOrphanCleanup> cleanup_;
  std::atomic<double> now = 1000;
  std::atomic<bool> returned = false;
  std::atomic<int> releases = 0, observations = 0, persists = 0;
  std::atomic<int> releaseFailures = 0, persistFailures = 0;
};

TEST_F(AppendOrphanCleanupTest, AReturnProvenAtTheFirstObservationIsPersistedInThatTick) {
  make();
  // Set before start(), so the first observation already sees the return; that is why exactly one
  // observation and one persist are expected below.
  returned = true;
  start();
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  EXPECT_EQ(observations, 1);
  EXPECT_EQ(persists, 1);
  EXPECT_EQ(releases, 1);
  const AppendDispatchReport report = dispatcher_->snapshot();
  EXPECT_EQ(report.cleanup, AppendDispatcher::cleanupClosed);
  EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  EXPECT_NE(std::find(report.diagnostics.begin(), report.diagnostics.end(),
                      std::string(AppendOrphanCleanup::kOwnerLostReason)),
            report.diagnostics.end());
  EXPECT_EQ(transport_->cancels, 1) << "the running phase's guest was asked to stop";
}

TEST_F(AppendOrphanCleanupTest, AMasterAlreadyClosedIsNotClosedAgainAndAStartTwiceDoesNothing) {
  // The master is closed before the cleanup exists. The context must still be released, once.
  dispatcher_->closeMaster();
  make();
  returned = true;
  start();
  // If the second start did anything, a second cancel, release or owner-lost diagnostic would show
  // it.
  start();
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(persists, 1);
  EXPECT_EQ(transport_->cancels, 1);
  EXPECT_EQ(diagnosticsNamed(std::string(AppendOrphanCleanup::kOwnerLostReason)), 1u);
}

// Closing waits for as long as it takes; the deadline does not run
// meanwhile.
TEST_F(AppendOrphanCleanupTest, AReleaseThatCannotBeDoneYetIsTriedAgainWithoutADeadline) {
  make();
  releaseFailures = 3;
  // The clock jumps 10,000 s after make(), far past the 300 s limit, so a deadline counted from
  // the construction would already have run out.
  now = 1000 + 10'000;
  returned = true;
  start();
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  // Three attempts that throw and the one that succeeds: 3 + 1 = 4.
  EXPECT_EQ(releases, 4);
  EXPECT_EQ(diagnosticsNamed("HOST_RETURN_TIMEOUT"), 0u);
  EXPECT_EQ(dispatcher_->snapshot().hostReturn, "ATTEMPTED") << "no return failure was recorded";
}

TEST_F(AppendOrphanCleanupTest, TimeoutIsRecordedOnlyPastTheDeadline) {
  make();
  start();
  // The clock may move only once closing is done and an observation was made. Moved earlier, it
  // would shift the point the deadline counts from.
  ASSERT_TRUE(eventually([&] { return cleanup_->closed() && observations > 0; }));
  now = 1000 + 300;
  const int seen = observations;
  // At least three further observations, so even if one was under way when the clock changed,
  // later ones have read the new value.
  ASSERT_TRUE(eventually([&] { return observations > seen + 2; }));
  EXPECT_FALSE(queue_->sync([&] { return cleanup_->finished(); })) << "exactly 300 s is not past the deadline";
  EXPECT_EQ(persists, 0);
  now = 1000 + 300.5;
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  EXPECT_EQ(diagnosticsNamed("HOST_RETURN_TIMEOUT"), 1u);
  EXPECT_EQ(dispatcher_->snapshot().hostReturn, "FAILED");
  EXPECT_EQ(persists, 1);
}

// The write is tried again every tick until it succeeds; the same error is
// recorded once, not once a tick.
TEST_F(AppendOrphanCleanupTest, APersistThatFailsIsRetriedWithItsErrorRecordedOnce) {
  make();
  returned = true;
  persistFailures = 5;
  start();
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  // Five failures and one success need at least 6 calls; the test leaves open whether more follow.
  EXPECT_GE(persists, 6);
  // The diagnostic joins HOST_RETURN_ with the name of the error code the step threw.
  EXPECT_EQ(diagnosticsNamed("HOST_RETURN_journalIO"), 1u);
  // The return was proven, yet the failed writes leave FAILED here.
  EXPECT_EQ(dispatcher_->snapshot().hostReturn, "FAILED");
}

// A guest that cannot be told to stop does not hold the cleanup up, and
// the daemon's log says why it may still run.
TEST_F(AppendOrphanCleanupTest, AConsumerCancelThatFailsIsLoggedAndTheCleanupGoesOn) {
  // In place before the cleanup starts, so that the message is not missed.
  const LogCapture capture;
  transport_->cancelFails = true;
  make();
  returned = true;
  start();
  ASSERT_TRUE(eventually([&] { return cleanup_->finished(); }));
  EXPECT_EQ(persists, 1);
  const std::vector<std::string> messages = capture.messages();
  const auto logged = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("APPEND_ORPHAN_CLEANUP consumer cancel failed: ");
  });
  ASSERT_NE(logged, messages.end()) << ::testing::PrintToString(messages);
  // The cause must appear in the same message as the prefix; bindingDrift is the error the fake
  // transport's cancel is expected to raise.
  EXPECT_NE(logged->find(V2BrokerError(V2BrokerErrorCode::bindingDrift).what()), std::string::npos) << *logged;
}

}  // namespace
}  // namespace morve

#include "platform/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace morve {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a passing test, so waits cannot flake.
constexpr auto kGenerous = 10s;

std::shared_ptr<SerialQueue> makeQueue(std::string label = "test.dispatch") {
  return SerialQueue::create(std::move(label));
}

// Runs everything queued on `queue` before it, and every delayed task due
// before `delay` from now, then returns.
void drainThrough(SerialQueue& queue, std::chrono::nanoseconds delay) {
  Semaphore reached;
  queue.asyncAfter(delay, [&] { reached.signal(); });
  ASSERT_TRUE(reached.waitFor(kGenerous));
}

// Signals a semaphore when the task holding it is destroyed.
struct SignalOnDestroy {
  explicit SignalOnDestroy(Semaphore& target) : semaphore(&target) {}
  SignalOnDestroy(SignalOnDestroy&& other) noexcept : semaphore(std::exchange(other.semaphore, nullptr)) {}
  SignalOnDestroy(const SignalOnDestroy& other) = delete;
  ~SignalOnDestroy() {
    if (semaphore != nullptr) semaphore->signal();
  }
  Semaphore* semaphore;
};

TEST(SerialQueue, RunsTasksOfEachProducerInOrderOneAtATime) {
  const auto queue = makeQueue();
  constexpr int kProducers = 4;
  constexpr int kTasksEach = 500;
  std::vector<std::vector<int>> seen(kProducers);  // touched only on the queue
  int concurrent = 0;
  int maxConcurrent = 0;

  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int i = 0; i < kTasksEach; ++i) {
        queue->async([&, producer, i] {
          maxConcurrent = std::max(maxConcurrent, ++concurrent);
          seen[producer].push_back(i);
          --concurrent;
        });
      }
    });
  }
  for (auto& producer : producers) producer.join();

  const auto snapshot = queue->sync([&] { return seen; });
  std::vector<int> expected(kTasksEach);
  for (int i = 0; i < kTasksEach; ++i) expected[i] = i;
  for (const auto& perProducer : snapshot) EXPECT_EQ(perProducer, expected);
  EXPECT_EQ(queue->sync([&] { return maxConcurrent; }), 1);
}

TEST(SerialQueue, RunsTasksFromOneThreadInQueueOrder) {
  const auto queue = makeQueue();
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) queue->async([&order, i] { order.push_back(i); });
  queue->asyncAfter(0ns, [&order] { order.push_back(1000); });
  queue->async([&order] { order.push_back(1001); });
  const auto result = queue->sync([&] { return order; });
  ASSERT_EQ(result.size(), 1002u);
  for (int i = 0; i < 1002; ++i) EXPECT_EQ(result[i], i);
}

TEST(SerialQueue, SyncReturnsTheResultOfWork) {
  const auto queue = makeQueue();
  EXPECT_EQ(queue->sync([] { return 42; }), 42);
  EXPECT_EQ(queue->sync([] { return std::string("on the queue"); }), "on the queue");
  auto owned = queue->sync([] { return std::make_unique<int>(7); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);

  int value = 0;
  queue->sync([&] { value = 5; });
  EXPECT_EQ(value, 5);

  // A reference result is copied out: the queue's state is not handed over.
  std::string confined = "confined";
  auto copy = queue->sync([&]() -> const std::string& { return confined; });
  copy += "!";
  EXPECT_EQ(confined, "confined");
}

TEST(SerialQueue, SyncCarriesExceptionsBackAndQueueGoesOn) {
  const auto queue = makeQueue();
  EXPECT_THROW(queue->sync([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  try {
    queue->sync([] { throw DispatchError(DispatchErrorCode::invalidTimerInterval); });
    FAIL() << "no exception";
  } catch (const DispatchError& error) {
    EXPECT_EQ(error.code(), DispatchErrorCode::invalidTimerInterval);
  }
  EXPECT_EQ(queue->sync([] { return 1; }), 1);
}

TEST(SerialQueue, SyncFromItsOwnQueueThrowsInsteadOfHanging) {
  const auto queue = makeQueue("test.self");
  const auto code = queue->sync([&] {
    try {
      queue->sync([] {});
    } catch (const DispatchError& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr("\"test.self\""));
      return error.code();
    }
    return DispatchErrorCode::calledOffQueue;
  });
  EXPECT_EQ(code, DispatchErrorCode::syncWouldDeadlock);
}

TEST(SerialQueue, SyncBackOntoAQueueWaitingForTheCallerThrows) {
  const auto first = makeQueue("test.first");
  const auto second = makeQueue("test.second");
  const auto third = makeQueue("test.third");
  std::vector<std::string> outcomes;
  first->sync([&] {
    // Waiting on another queue from a queue is fine...
    EXPECT_EQ(second->sync([] { return 2; }), 2);
    second->sync([&] {
      third->sync([&] {
        // ...but both `first` and `second` are blocked on this task now.
        for (const auto& blocked : {first, second}) {
          try {
            blocked->sync([] {});
            outcomes.push_back("ran");
          } catch (const DispatchError& error) {
            outcomes.push_back(name(error.code()));
          }
        }
      });
    });
  });
  EXPECT_THAT(outcomes, testing::ElementsAre("syncWouldDeadlock", "syncWouldDeadlock"));
  // After those syncs returned, nothing is waiting any more.
  EXPECT_EQ(second->sync([&] { return first->sync([] { return 3; }); }), 3);
}

TEST(SerialQueue, KnowsOnlyItsOwnWorkerAsCurrent) {
  const auto queue = makeQueue();
  const auto other = makeQueue();
  EXPECT_FALSE(queue->isCurrent());
  EXPECT_EQ(SerialQueue::current(), nullptr);
  EXPECT_TRUE(queue->sync([&] { return queue->isCurrent(); }));
  EXPECT_FALSE(other->sync([&] { return queue->isCurrent(); }));
  EXPECT_EQ(queue->sync([] { return SerialQueue::current(); }), queue);
  EXPECT_EQ(other->sync([] { return SerialQueue::current(); }), other);

  bool onPlainThread = true;
  std::thread([&] { onPlainThread = queue->isCurrent() || SerialQueue::current() != nullptr; }).join();
  EXPECT_FALSE(onPlainThread);
}

TEST(SerialQueue, RequireCurrentRefusesEveryOtherThread) {
  const auto queue = makeQueue("test.state");
  const auto other = makeQueue();
  EXPECT_NO_THROW(queue->sync([&] { queue->requireCurrent("installCarrierRegistry"); }));

  try {
    queue->requireCurrent("installCarrierRegistry");
    FAIL() << "accepted a call off the queue";
  } catch (const DispatchError& error) {
    EXPECT_EQ(error.code(), DispatchErrorCode::calledOffQueue);
    EXPECT_THAT(error.what(), testing::HasSubstr("installCarrierRegistry"));
    EXPECT_THAT(error.what(), testing::HasSubstr("\"test.state\""));
  }
  EXPECT_THROW(other->sync([&] { queue->requireCurrent(); }), DispatchError);
  bool refusedOnPlainThread = false;
  std::thread([&] {
    try {
      queue->requireCurrent();
    } catch (const DispatchError&) {
      refusedOnPlainThread = true;
    }
  }).join();
  EXPECT_TRUE(refusedOnPlainThread);
}

TEST(SerialQueue, AsyncTaskThatThrowsIsLoggedAndQueueGoesOn) {
  LogCapture capture;
  const auto queue = makeQueue("test.failing");
  queue->async([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(queue->sync([] { return 9; }), 9);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::fault);
  EXPECT_THAT(records[0].message, testing::HasSubstr("test.failing"));
  EXPECT_THAT(records[0].message, testing::HasSubstr("boom"));
}

TEST(SerialQueue, DelayedTasksRunByDeadlineThenQueueOrder) {
  const auto queue = makeQueue();
  std::vector<std::string> order;
  Semaphore gate;
  // Hold the worker so that every task below is queued before any runs.
  queue->async([&] { ASSERT_TRUE(gate.waitFor(kGenerous)); });
  // Far enough ahead that every deadline is still in the future when its
  // task is queued, however slow this thread is.
  const auto base = DispatchClock::now() + 50ms;
  queue->asyncAt(base + 20ms, [&] { order.push_back("late"); });
  queue->asyncAt(base, [&] { order.push_back("early-1"); });
  queue->asyncAt(base + 10ms, [&] { order.push_back("middle"); });
  queue->asyncAt(base, [&] { order.push_back("early-2"); });
  queue->async([&] { order.push_back("immediate"); });
  gate.signal();
  drainThrough(*queue, 90ms);
  EXPECT_EQ(queue->sync([&] { return order; }),
            (std::vector<std::string>{"immediate", "early-1", "early-2", "middle", "late"}));
}

TEST(SerialQueue, AsyncAfterRunsNotBeforeItsDelay) {
  const auto queue = makeQueue();
  Semaphore ran;
  DispatchTime ranAt;
  const auto posted = DispatchClock::now();
  queue->asyncAfter(5ms, [&] {
    ranAt = DispatchClock::now();
    ran.signal();
  });
  ASSERT_TRUE(ran.waitFor(kGenerous));
  EXPECT_GE(ranAt - posted, 5ms);
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsFutureWork) {
  auto queue = makeQueue();
  Semaphore gate;
  std::atomic<bool> gateOpened = false;
  std::atomic<int> ran = 0;
  // The worker waits until destruction drops the far-future task below,
  // so the counted tasks are certainly still queued when destruction starts.
  queue->async([&] { gateOpened = gate.waitFor(kGenerous); });
  for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
  bool farTaskRan = false;
  queue->asyncAfter(1h, [&farTaskRan, signal = std::make_shared<SignalOnDestroy>(gate)] { farTaskRan = true; });
  queue.reset();
  EXPECT_TRUE(gateOpened);
  EXPECT_EQ(ran, 100);
  EXPECT_FALSE(farTaskRan);
}

TEST(SerialQueue, LastReferenceReleasedFromItsOwnTaskFinishesQueuedWork) {
  auto queue = makeQueue();
  SerialQueue* const view = queue.get();  // alive until the releasing task runs
  Semaphore gate;
  Semaphore finished;
  std::vector<int> order;  // written only by the worker, read after `finished`
  view->async([&] { ASSERT_TRUE(gate.waitFor(kGenerous)); });
  view->async([&order, last = std::move(queue)]() mutable {
    order.push_back(0);
    last.reset();
    EXPECT_EQ(SerialQueue::current(), nullptr);
  });
  for (int i = 1; i <= 50; ++i) view->async([&order, i] { order.push_back(i); });
  view->async([&] { finished.signal(); });
  gate.signal();
  ASSERT_TRUE(finished.waitFor(kGenerous));
  ASSERT_EQ(order.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchTimer, RepeatingTimerStopsForGoodWhenCancelledFromAnotherThread) {
  const auto queue = makeQueue();
  Semaphore fired;
  int fires = 0;  // touched only on the queue
  DispatchTimer timer(queue, [&] {
    ++fires;
    fired.signal();
  });
  timer.startRepeating(1ms, 1ms);
  EXPECT_TRUE(timer.isScheduled());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fired.waitFor(kGenerous));
  timer.cancel();
  EXPECT_FALSE(timer.isScheduled());
  const int firesAtCancel = queue->sync([&] { return fires; });
  drainThrough(*queue, 10ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), firesAtCancel);
  EXPECT_GE(firesAtCancel, 3);

  // A cancelled timer can be started again.
  timer.startOnce(0ns);
  ASSERT_TRUE(fired.waitFor(kGenerous));
  EXPECT_EQ(queue->sync([&] { return fires; }), firesAtCancel + 1);
}

TEST(DispatchTimer, HandlerCancellingItsOwnTimerIsNotCalledAgain) {
  const auto queue = makeQueue();
  Semaphore cancelled;
  int fires = 0;
  std::unique_ptr<DispatchTimer> timer;
  timer = std::make_unique<DispatchTimer>(queue, [&] {
    if (++fires < 3) return;
    timer->cancel();
    cancelled.signal();
  });
  timer->startRepeating(0ns, 1ms);
  ASSERT_TRUE(cancelled.waitFor(kGenerous));
  drainThrough(*queue, 10ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), 3);
}

TEST(DispatchTimer, CancelOffTheQueueWaitsForRunningHandler) {
  const auto queue = makeQueue();
  Semaphore entered;
  Semaphore release;
  int fires = 0;  // touched only on the queue
  std::atomic<bool> firstHandlerReturned = false;
  DispatchTimer timer(queue, [&] {
    if (++fires > 1) return;
    entered.signal();
    ASSERT_TRUE(release.waitFor(kGenerous));
    firstHandlerReturned = true;
  });
  timer.startRepeating(0ns, 1ms);
  ASSERT_TRUE(entered.waitFor(kGenerous));
  bool returnedBeforeCancel = false;
  std::thread canceller([&] {
    timer.cancel();
    returnedBeforeCancel = firstHandlerReturned;
  });
  std::this_thread::sleep_for(5ms);  // lets the canceller reach its wait
  release.signal();
  canceller.join();
  EXPECT_TRUE(returnedBeforeCancel);
  const int firesAtCancel = queue->sync([&] { return fires; });
  drainThrough(*queue, 10ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), firesAtCancel);
}

TEST(DispatchTimer, CancelFromTaskTheHandlerWaitsOnDoesNotHang) {
  const auto queue = makeQueue();
  const auto helper = makeQueue();
  int fires = 0;
  std::unique_ptr<DispatchTimer> timer;
  timer = std::make_unique<DispatchTimer>(queue, [&] {
    ++fires;
    helper->sync([&] { timer->cancel(); });
  });
  timer->startRepeating(0ns, 1ms);
  drainThrough(*queue, 20ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), 1);
}

TEST(DispatchTimer, OneShotFiresOnce) {
  const auto queue = makeQueue();
  Semaphore fired;
  int fires = 0;
  DispatchTimer timer(queue, [&] {
    ++fires;
    EXPECT_TRUE(queue->isCurrent());
    fired.signal();
  });
  timer.startOnce(1ms);
  ASSERT_TRUE(fired.waitFor(kGenerous));
  drainThrough(*queue, 10ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), 1);
  EXPECT_FALSE(timer.isScheduled());
}

TEST(DispatchTimer, RestartReplacesTheEarlierSchedule) {
  const auto queue = makeQueue();
  int fires = 0;
  DispatchTimer timer(queue, [&] { ++fires; });
  // The first schedule is long enough that a busy machine cannot let it
  // fire before the restart; kept, it would fire well before the drain ends.
  timer.startOnce(200ms);
  timer.startOnce(10ms);
  drainThrough(*queue, 400ms);
  EXPECT_EQ(queue->sync([&] { return fires; }), 1);
}

TEST(DispatchTimer, DestructionReleasesHandlerAtOnce) {
  const auto queue = makeQueue();
  const auto token = std::make_shared<int>(0);
  {
    DispatchTimer timer(queue, [token] {});
    timer.startOnce(1h);
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DispatchTimer, HandlerMayDestroyItsOwnTimer) {
  const auto queue = makeQueue();
  Semaphore done;
  std::unique_ptr<DispatchTimer> timer;
  const auto token = std::make_shared<int>(0);
  timer = std::make_unique<DispatchTimer>(queue, [&, token] {
    timer.reset();
    EXPECT_GE(token.use_count(), 2);  // the running handler is still whole
    done.signal();
  });
  timer->startRepeating(0ns, 1ms);
  ASSERT_TRUE(done.waitFor(kGenerous));
  drainThrough(*queue, 10ms);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DispatchTimer, RefusesIntervalThatIsNotPositive) {
  const auto queue = makeQueue();
  DispatchTimer timer(queue, [] {});
  for (const auto interval : {0ns, -1ns}) {
    try {
      timer.startRepeating(0ns, interval);
      FAIL() << "accepted interval " << interval.count();
    } catch (const DispatchError& error) {
      EXPECT_EQ(error.code(), DispatchErrorCode::invalidTimerInterval);
    }
  }
  EXPECT_FALSE(timer.isScheduled());
}

TEST(Semaphore, TimedWaitTimesOutWithoutUnitsAndTakesThemWhenSignalled) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.waitFor(0ns));
  EXPECT_TRUE(semaphore.waitFor(0ns));
  EXPECT_FALSE(semaphore.waitFor(2ms));
  EXPECT_FALSE(semaphore.waitUntil(DispatchClock::now() - 1s));

  std::thread signaller([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.waitFor(kGenerous));
  signaller.join();
  EXPECT_FALSE(semaphore.waitFor(0ns));

  semaphore.signal();
  semaphore.wait();
  EXPECT_FALSE(semaphore.waitFor(0ns));
}

}  // namespace
}  // namespace morve

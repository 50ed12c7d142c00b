// Serial queues, timers and semaphores: the threading model every program
// shares. State that belongs to a queue is read and written only by tasks on
// that queue; code running elsewhere hops onto it with async or sync. All
// times are CLOCK_MONOTONIC (std::chrono::steady_clock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace morve {

enum class DispatchErrorCode {
  // Queue-confined code was called from a thread that is not the queue's.
  calledOffQueue,
  // sync would wait for a queue that is itself waiting for the caller (its
  // own worker, or a queue blocked in sync on the caller's queue).
  syncWouldDeadlock,
  // A repeating timer needs an interval greater than zero.
  invalidTimerInterval,
};
const char* name(DispatchErrorCode code);
using DispatchError = FamilyError<DispatchErrorCode>;

using DispatchClock = std::chrono::steady_clock;
using DispatchTime = DispatchClock::time_point;
using DispatchTask = std::function<void()>;

// One worker thread running tasks one at a time in the order they were
// queued. Always owned through std::shared_ptr (see create); timers keep
// their queue alive.
//
// Destruction runs every task already queued, and delayed work whose time
// has come, then stops; delayed work whose time has not come is dropped.
// The last reference may be released from a task on the queue itself: the
// worker then finishes the remaining tasks on its own and exits.
//
// A task passed to async that throws is logged as a fault and the queue goes
// on; sync carries the exception back to its caller instead.
class SerialQueue {
  struct PrivateTag {};

 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  SerialQueue(PrivateTag, std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(DispatchTask task);
  // Queues `task` once `delay` has passed (a delay of zero or less queues it
  // at once). Among delayed tasks the earlier deadline runs first; equal
  // deadlines run in the order they were queued.
  void asyncAfter(std::chrono::nanoseconds delay, DispatchTask task);
  void asyncAt(DispatchTime deadline, DispatchTask task);

  // Runs `work` on the queue, waits for it, and returns a copy of its result
  // or rethrows what it threw. Throws DispatchError(syncWouldDeadlock) when
  // called from this queue's worker, or from a task that a sync on this
  // queue is waiting for, instead of hanging.
  template <typename Work>
  auto sync(Work&& work) -> std::decay_t<std::invoke_result_t<Work&>>;

  // True only on this queue's worker thread.
  bool isCurrent() const;
  // Throws DispatchError(calledOffQueue) unless called on this queue's
  // worker; `caller` names the refusing operation in the error text.
  void requireCurrent(std::string_view caller = {}) const;

  // The queue whose worker is the calling thread; null on any other thread
  // and once that queue is being destroyed.
  static std::shared_ptr<SerialQueue> current();

 private:
  friend class DispatchTimer;
  struct Shared;

  static void runWorker(std::shared_ptr<Shared> shared);
  // True on the worker, and on a thread running a task that this queue's
  // worker is blocked on in sync: waiting for such a thread never ends.
  bool waitsForCallingThread() const;
  void runAndWait(const DispatchTask& work);

  std::string label_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// A one-shot or repeating timer whose handler runs on its queue. Created
// stopped; start again to replace the schedule. Missed fires of a repeating
// timer (a busy queue) are coalesced into one call.
//
// After cancel returns the handler does not start again until the next
// start. Called off the queue, cancel also waits for a handler that is
// already running, so do not call it while holding a lock that the handler
// takes. Destruction cancels; the handler may destroy its own timer.
class DispatchTimer {
 public:
  DispatchTimer(std::shared_ptr<SerialQueue> queue, DispatchTask handler);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void startOnce(std::chrono::nanoseconds delay);
  // First call after `firstDelay`, then every `interval` (which must be
  // greater than zero, else DispatchError(invalidTimerInterval)).
  void startRepeating(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval);
  void cancel();
  // True from start until cancel, or until a one-shot timer has fired.
  bool isScheduled() const;

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  struct State;
  struct Firing;

  static void fire(const Firing& firing);
  static void post(const Firing& firing);
  void schedule(std::chrono::nanoseconds firstDelay, std::optional<std::chrono::nanoseconds> interval);

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<State> state_;
};

// A counting semaphore. Timed waits measure CLOCK_MONOTONIC, so a change of
// the wall clock neither shortens nor stretches them.
class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // True when a unit was taken before the timeout passed.
  bool waitFor(std::chrono::nanoseconds timeout);
  bool waitUntil(DispatchTime deadline);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::ptrdiff_t count_;
};

template <typename Work>
auto SerialQueue::sync(Work&& work) -> std::decay_t<std::invoke_result_t<Work&>> {
  using Result = std::decay_t<std::invoke_result_t<Work&>>;
  if constexpr (std::is_void_v<Result>) {
    runAndWait([&work] { work(); });
  } else {
    std::optional<Result> result;
    runAndWait([&work, &result] { result.emplace(work()); });
    return std::move(*result);
  }
}

}  // namespace morve

#include "platform/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <vector>

#include "platform/log.h"

namespace morve {

const char* name(DispatchErrorCode code) {
  switch (code) {
    case DispatchErrorCode::calledOffQueue: return "calledOffQueue";
    case DispatchErrorCode::syncWouldDeadlock: return "syncWouldDeadlock";
    case DispatchErrorCode::invalidTimerInterval: return "invalidTimerInterval";
  }
  return "unknown";
}

struct SerialQueue::Shared {
  struct ReadyTask {
    DispatchTask task;
    // Queues whose workers are blocked in sync until this task returns.
    std::vector<const void*> waitingQueues;
  };
  using DelayedKey = std::pair<DispatchTime, std::uint64_t>;

  explicit Shared(std::string name) : label(std::move(name)) {}

  const std::string label;
  std::weak_ptr<SerialQueue> owner;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ReadyTask> ready;
  std::map<DelayedKey, DispatchTask> delayed;
  std::uint64_t delayedCount = 0;
  bool stopping = false;

  // Caller holds `mutex`.
  void moveDueDelayedToReady(DispatchTime now) {
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      ready.push_back({std::move(delayed.begin()->second), {}});
      delayed.erase(delayed.begin());
    }
  }

  // The next task to run; none once the queue is stopping and has run
  // everything it still owes.
  std::optional<ReadyTask> waitForNextTask() {
    std::unique_lock lock(mutex);
    for (;;) {
      moveDueDelayedToReady(DispatchClock::now());
      if (!ready.empty()) break;
      if (stopping) return std::nullopt;
      if (delayed.empty()) {
        changed.wait(lock);
      } else {
        // A copy: the map node may be gone by the time the wait returns.
        const DispatchTime nextDeadline = delayed.begin()->first.first;
        changed.wait_until(lock, nextDeadline);
      }
    }
    ReadyTask next = std::move(ready.front());
    ready.pop_front();
    return next;
  }
};

namespace {

thread_local const void* tCurrentQueue = nullptr;
thread_local const std::vector<const void*>* tWaitingQueues = nullptr;

const Logger& dispatchLog() {
  static const Logger log{"morve.platform", "dispatch"};
  return log;
}

// A failing task must not take the worker, and with it every other task of
// the queue, down with it; the failure is left in the log instead.
void runReportingFailure(const std::string& label, const DispatchTask& task) {
  try {
    task();
  } catch (const std::exception& error) {
    dispatchLog().write(LogLevel::fault, "task on queue \"" + label + "\" threw: " + error.what());
  } catch (...) {
    dispatchLog().write(LogLevel::fault, "task on queue \"" + label + "\" threw a non-standard exception");
  }
}

// Thread names are limited to 15 characters; the end of a reverse-DNS label
// is the part that tells queues apart.
void nameWorkerThread(const std::string& label) {
  const std::string tail = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), tail.c_str());
}

}  // namespace

// The worker owns the shared part, not the queue, so that the queue may be
// destroyed (even from one of its own tasks) while the worker drains.
void SerialQueue::runWorker(std::shared_ptr<Shared> shared) {
  nameWorkerThread(shared->label);
  tCurrentQueue = shared.get();
  while (auto item = shared->waitForNextTask()) {
    tWaitingQueues = &item->waitingQueues;
    runReportingFailure(shared->label, item->task);
    tWaitingQueues = nullptr;
    // `item` is destroyed here, outside the lock: its captures may own
    // queues whose destruction must not wait on this one.
  }
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  auto queue = std::make_shared<SerialQueue>(PrivateTag{}, std::move(label));
  std::lock_guard lock(queue->shared_->mutex);
  queue->shared_->owner = queue;
  return queue;
}

SerialQueue::SerialQueue(PrivateTag, std::string label)
    : label_(label), shared_(std::make_shared<Shared>(std::move(label))) {
  worker_ = std::thread(runWorker, shared_);
}

SerialQueue::~SerialQueue() {
  std::map<Shared::DelayedKey, DispatchTask> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->moveDueDelayedToReady(DispatchClock::now());
    dropped.swap(shared_->delayed);
  }
  shared_->changed.notify_all();
  dropped.clear();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void SerialQueue::async(DispatchTask task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ready.push_back({std::move(task), {}});
  }
  shared_->changed.notify_one();
}

void SerialQueue::asyncAfter(std::chrono::nanoseconds delay, DispatchTask task) {
  asyncAt(DispatchClock::now() + delay, std::move(task));
}

void SerialQueue::asyncAt(DispatchTime deadline, DispatchTask task) {
  {
    std::lock_guard lock(shared_->mutex);
    const auto now = DispatchClock::now();
    if (deadline <= now) {
      // Due work keeps its place behind earlier delayed work that is due too.
      shared_->moveDueDelayedToReady(now);
      shared_->ready.push_back({std::move(task), {}});
    } else {
      shared_->delayed.emplace(Shared::DelayedKey{deadline, shared_->delayedCount++}, std::move(task));
    }
  }
  shared_->changed.notify_one();
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == shared_.get(); }

bool SerialQueue::waitsForCallingThread() const {
  if (isCurrent()) return true;
  return tWaitingQueues != nullptr &&
         std::find(tWaitingQueues->begin(), tWaitingQueues->end(), shared_.get()) != tWaitingQueues->end();
}

void SerialQueue::requireCurrent(std::string_view caller) const {
  if (isCurrent()) return;
  std::string text = "calledOffQueue: ";
  text += caller.empty() ? std::string_view{"queue-confined code"} : caller;
  text += " must run on queue \"" + label_ + "\"";
  throw DispatchError(DispatchErrorCode::calledOffQueue, text);
}

std::shared_ptr<SerialQueue> SerialQueue::current() {
  if (tCurrentQueue == nullptr) return nullptr;
  return static_cast<const Shared*>(tCurrentQueue)->owner.lock();
}

void SerialQueue::runAndWait(const DispatchTask& work) {
  if (waitsForCallingThread()) {
    throw DispatchError(DispatchErrorCode::syncWouldDeadlock,
                        "syncWouldDeadlock: sync on queue \"" + label_ +
                            "\" from a thread that queue is waiting for");
  }
  // The caller's own queue, and every queue already waiting for it, will be
  // blocked until `work` returns.
  std::vector<const void*> waiting;
  if (tCurrentQueue != nullptr) {
    waiting.push_back(tCurrentQueue);
    if (tWaitingQueues != nullptr) waiting.insert(waiting.end(), tWaitingQueues->begin(), tWaitingQueues->end());
  }

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  DispatchTask task = [&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    // Notify under the lock: the waiting caller destroys `finished` as soon
    // as it sees `done`.
    std::lock_guard lock(mutex);
    done = true;
    finished.notify_one();
  };
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ready.push_back({std::move(task), std::move(waiting)});
  }
  shared_->changed.notify_one();

  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

struct DispatchTimer::State {
  State(std::string label, DispatchTask task) : queueLabel(std::move(label)), handler(std::move(task)) {}

  const std::string queueLabel;
  const DispatchTask handler;
  std::mutex mutex;
  std::condition_variable idle;
  // Bumped by every start and cancel; a firing of an older schedule is stale.
  std::uint64_t generation = 0;
  bool armed = false;
  bool handlerRunning = false;
};

// Firings hold the timer weakly: destroying the timer releases the handler
// and its captures at once, not when the next firing comes due.
struct DispatchTimer::Firing {
  std::weak_ptr<State> state;
  std::weak_ptr<SerialQueue> queue;
  std::uint64_t generation = 0;
  DispatchTime deadline;
  std::optional<std::chrono::nanoseconds> interval;
};

DispatchTimer::DispatchTimer(std::shared_ptr<SerialQueue> queue, DispatchTask handler)
    : queue_(std::move(queue)), state_(std::make_shared<State>(queue_->label(), std::move(handler))) {}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::startOnce(std::chrono::nanoseconds delay) { schedule(delay, std::nullopt); }

void DispatchTimer::startRepeating(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    throw DispatchError(DispatchErrorCode::invalidTimerInterval);
  }
  schedule(firstDelay, interval);
}

void DispatchTimer::schedule(std::chrono::nanoseconds firstDelay, std::optional<std::chrono::nanoseconds> interval) {
  Firing firing{state_, queue_, 0, DispatchClock::now() + firstDelay, interval};
  {
    std::lock_guard lock(state_->mutex);
    firing.generation = ++state_->generation;
    state_->armed = true;
  }
  post(firing);
}

void DispatchTimer::cancel() {
  std::unique_lock lock(state_->mutex);
  state_->armed = false;
  ++state_->generation;
  // A running handler that is this thread, or is blocked on it, cannot
  // finish while we wait; it will not start again either way.
  if (!queue_->waitsForCallingThread()) {
    state_->idle.wait(lock, [this] { return !state_->handlerRunning; });
  }
}

bool DispatchTimer::isScheduled() const {
  std::lock_guard lock(state_->mutex);
  return state_->armed;
}

void DispatchTimer::post(const Firing& firing) {
  const auto queue = firing.queue.lock();
  if (!queue) return;
  queue->asyncAt(firing.deadline, [firing] { fire(firing); });
}

void DispatchTimer::fire(const Firing& firing) {
  // Held across the handler so that a handler may destroy its own timer.
  const auto state = firing.state.lock();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (!state->armed || state->generation != firing.generation) return;
    state->handlerRunning = true;
    if (!firing.interval) state->armed = false;
  }
  runReportingFailure(state->queueLabel, state->handler);
  bool repeat = false;
  {
    std::lock_guard lock(state->mutex);
    state->handlerRunning = false;
    state->idle.notify_all();
    repeat = state->armed && state->generation == firing.generation && firing.interval;
  }
  if (!repeat) return;

  // Keep to the original grid; fires missed while the queue was busy
  // collapse into the next one.
  const auto interval = *firing.interval;
  const auto now = DispatchClock::now();
  Firing next = firing;
  next.deadline = firing.deadline + interval;
  if (next.deadline <= now) {
    next.deadline = firing.deadline + interval * ((now - firing.deadline) / interval + 1);
  }
  post(next);
}

// Notified under the lock: a waiter may destroy the semaphore as soon as it
// has taken the unit, which is the usual end of a completion signal.
void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) { return waitUntil(DispatchClock::now() + timeout); }

// std::condition_variable waits on a steady_clock deadline through
// pthread_cond_clockwait(CLOCK_MONOTONIC).
bool Semaphore::waitUntil(DispatchTime deadline) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace morve

/*
 * Runs tasks from one bounded queue on a pool that the first add() starts; with one thread there
 * is no pool and no queue. Tasks are numbered as they are added, and those numbers decide which
 * failure counts and which tasks are skipped. One condition variable serves the waits for room,
 * for work and for the end, so each change wakes all waiters.
 */
#include "platform/ordered_tasks.h"

#include <utility>

namespace morve {

OrderedTasks::OrderedTasks(unsigned threads, std::size_t maxWaiting)
    : threads_(threads == 0 ? 1 : threads), maxWaiting_(maxWaiting == 0 ? 1 : maxWaiting) {}

OrderedTasks::~OrderedTasks() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  for (std::thread& thread : pool_) thread.join();
}

void OrderedTasks::record(std::size_t index, std::exception_ptr failure) {
  // If tasks 3 and 5 run side by side and 5 fails first, a later failure of 3 still replaces it.
  if (failure && (!failure_ || index < failedIndex_)) {
    failure_ = std::move(failure);
    failedIndex_ = index;
  }
}

void OrderedTasks::add(std::function<void()> task) {
  if (threads_ == 1) {
    task();
    return;
  }
  std::unique_lock lock(mutex_);
  if (pool_.empty()) {
    for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { work(); });
  }
  // A failure ends the wait too, as the task is then dropped and needs no room.
  changed_.wait(lock, [this] { return waiting_.size() < maxWaiting_ || failure_; });
  const std::size_t index = added_++;
  // Nothing added after a failure can be the first one.
  if (failure_ && index > failedIndex_) return;
  waiting_.push_back({index, std::move(task)});
  changed_.notify_all();
}

void OrderedTasks::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    if (failure_ && next.index > failedIndex_) continue;
    ++running_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      next.task();
    } catch (...) {
      failure = std::current_exception();
    }
    // The task's captures are destroyed outside the lock and before running_ drops, so they are
    // gone once finish() returns.
    next.task = nullptr;
    lock.lock();
    --running_;
    record(next.index, std::move(failure));
    changed_.notify_all();
  }
}

void OrderedTasks::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_.empty() && running_ == 0; });
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace morve

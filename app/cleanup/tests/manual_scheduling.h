// A schedule for the source cleanup that a test drives by hand.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/cleanup/source_cleanup_session.h"

namespace morve::app::testing {

// Time moves only when the test says; main-thread tasks run when the test
// settles; background work runs on real threads, and may be held by the
// test until it releases it.
class ManualScheduling {
  using Task = SourceCleanupScheduling::Task;

 public:
  ~ManualScheduling() {
    release();
    for (std::thread& thread : threads_) thread.join();
  }

  SourceCleanupScheduling scheduling() {
    SourceCleanupScheduling scheduling;
    scheduling.uptime = [this] { return now_.load(); };
    scheduling.after = [this](double seconds, Task task) { timers_.emplace(now_.load() + seconds, std::move(task)); };
    scheduling.toMain = [this](Task task) {
      std::lock_guard guard(mutex_);
      main_.push_back(std::move(task));
      changed_.notify_all();
    };
    scheduling.background = [this](Task task) {
      {
        std::lock_guard guard(mutex_);
        ++running_;
      }
      threads_.emplace_back([this, task = std::move(task)] {
        task();
        std::lock_guard guard(mutex_);
        --running_;
        changed_.notify_all();
      });
    };
    return scheduling;
  }

  // Runs main-thread tasks until none is queued and every background work
  // has ended or is held.
  void settle() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !main_.empty() || running_ == held_; });
        if (main_.empty()) return;
        task = std::move(main_.front());
        main_.pop_front();
      }
      task();
    }
  }

  // Moves the clock on, firing each timer at its own time.
  void advance(double seconds) {
    const double target = now_.load() + seconds;
    settle();
    while (!timers_.empty() && timers_.begin()->first <= target) {
      const auto first = timers_.begin();
      now_ = std::max(now_.load(), first->first);
      Task task = std::move(first->second);
      timers_.erase(first);
      task();
      settle();
    }
    now_ = target;
  }

  // Blocks the calling background work until release.
  void hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --held_;
  }
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<double> now_{1000};
  std::multimap<double, Task> timers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> main_;
  int running_ = 0;
  int held_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace morve::app::testing

// Work handed out in an order of the caller's, run on a few threads beside
// it, that fails as if it had run one task after another: the failure
// reported is the first one in the order the tasks were added, and once a
// task has failed the tasks added after it are not started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morve {

class OrderedTasks {
 public:
  // With one thread (or none) every task runs in add(), on the caller, and
  // its exception leaves add() at once. Otherwise at most `maxWaiting`
  // tasks wait for a thread: add() blocks until one is free.
  explicit OrderedTasks(unsigned threads, std::size_t maxWaiting = 32);
  // Waits for the running tasks and drops the waiting ones; never throws.
  ~OrderedTasks();
  OrderedTasks(const OrderedTasks&) = delete;
  OrderedTasks& operator=(const OrderedTasks&) = delete;

  void add(std::function<void()> task);
  // Waits for every task added so far, then rethrows the first failure in
  // their order, if any. A caller whose own work between the adds failed
  // calls it before passing its own failure on: the tasks added before that
  // work came first.
  void finish();

  unsigned threads() const { return threads_; }

 private:
  struct Waiting {
    std::size_t index;
    std::function<void()> task;
  };
  void work();
  void record(std::size_t index, std::exception_ptr failure);

  const unsigned threads_;
  const std::size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  std::vector<std::thread> pool_;
  std::size_t added_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  // The failure of the lowest index so far.
  std::size_t failedIndex_ = 0;
  std::exception_ptr failure_;
};

}  // namespace morve

/*
 * Checks a task runner that may use several threads but reports failures by the order tasks were
 * added. add() hands over work, and finish() throws the earliest-added failure. failedIndex()
 * turns that into a number, as each Failed carries its task's index.
 */
#include "platform/ordered_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace morve {
namespace {

struct Failed : std::runtime_error {
  explicit Failed(int index) : std::runtime_error(std::to_string(index)), index(index) {}
  int index;
};

// finish()'s failure, as the index of the task that threw it; -1 for none.
int failedIndex(OrderedTasks& tasks) {
  // Only Failed is caught, so an exception of another type ends the test as an error.
  try {
    tasks.finish();
  } catch (const Failed& failure) {
    return failure.index;
  }
  return -1;
}

TEST(OrderedTasks, TheFirstFailureInTheOrderAddedWinsWhateverEndsFirst) {
  // The earlier failing task throws only once the later one has begun to
  // throw, so the later failure is usually the one recorded first.
  struct Case {
    int earlier, later;
  };
  for (const Case c : {Case{0, 7}, Case{2, 5}, Case{3, 4}, Case{6, 7}}) {
    // More than one thread is needed here: the earlier failing task blocks one until the later one
    // has run on another.
    OrderedTasks tasks(4);
    std::promise<void> laterThrows;
    std::shared_future<void> thrown = laterThrows.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 8; ++i) {
      tasks.add([&, i] {
        ++ran;
        if (i == c.earlier) {
          thrown.wait();
          throw Failed(i);
        }
        if (i == c.later) {
          laterThrows.set_value();
          throw Failed(i);
        }
      });
    }
    EXPECT_EQ(failedIndex(tasks), c.earlier) << c.earlier << " before " << c.later;
    // Tasks up to the later failing one must have started, those after it may have been skipped.
    // For {2, 5} that is at least 6.
    EXPECT_GE(ran.load(), c.later + 1);
  }
}

TEST(OrderedTasks, EveryTaskRunsOnceAndNothingAddedAfterAFailureStarts) {
  OrderedTasks tasks(3, 2);
  std::vector<std::atomic<int>> runs(500);
  for (std::size_t i = 0; i < runs.size(); ++i) tasks.add([&runs, i] { ++runs[i]; });
  EXPECT_EQ(failedIndex(tasks), -1);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;

  // A finish() without failure leaves the runner usable. A failure stays: the second finish()
  // throws 500 again and the 20 tasks between never run.
  tasks.add([] { throw Failed(500); });
  EXPECT_EQ(failedIndex(tasks), 500);
  std::atomic<int> after{0};
  for (int i = 0; i < 20; ++i) tasks.add([&after] { ++after; });
  EXPECT_EQ(failedIndex(tasks), 500);
  EXPECT_EQ(after.load(), 0);
}

// With one thread add() runs the task before it returns, so its failure reaches the caller there
// and finish() has nothing left to throw.
TEST(OrderedTasks, OneThreadRunsEachTaskOnTheCallerAndThrowsFromAdd) {
  OrderedTasks tasks(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  tasks.add([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
  EXPECT_THROW(tasks.add([] { throw Failed(1); }), Failed);
  EXPECT_EQ(failedIndex(tasks), -1);
}

}  // namespace
}  // namespace morve

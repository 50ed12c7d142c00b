/*
 * Watches one end of a non-blocking Unix socket pair with a DispatchReadSource and checks when its
 * handler runs. A source is created for a descriptor and a queue, resume() starts it and cancel()
 * ends it. Results reach the test thread through atomics, a semaphore or queue->sync.
 */
#include "platform/read_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/unique_fd.h"

namespace morve {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd reader;
  UniqueFd writer;
  Pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
      throw std::runtime_error("socketpair");
    }
    reader = UniqueFd(ends[0]);
    writer = UniqueFd(ends[1]);
  }
};

TEST(DispatchReadSource, RunsOnItsQueueForDataAndForTheEndOfStream) {
  Pair pair;
  auto queue = SerialQueue::create("read-source-test");
  std::string received;
  std::atomic<bool> onQueue = true;
  Semaphore ended;
  std::shared_ptr<DispatchReadSource> source;
  // The handler reaches `source` by reference, so the variable is declared first and assigned
  // before resume().
  source = DispatchReadSource::create(pair.reader.get(), queue, [&] {
    if (!queue->isCurrent()) onQueue = false;
    // Smaller than either write, so one run has to loop: "hello " takes two reads of 3 bytes, then
    // -1 from the drained socket ends the run.
    char buffer[3];
    for (;;) {
      const ssize_t n = ::read(pair.reader.get(), buffer, sizeof buffer);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        source->cancel();
        ended.signal();
      }
      return;
    }
  });
  source->resume();
  ASSERT_EQ(::write(pair.writer.get(), "hello ", 6), 6);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(pair.writer.get(), "world", 5), 5);
  pair.writer.reset();
  ASSERT_TRUE(ended.waitFor(5s));
  // Reading through the queue waits for the handler that signalled to return, so nothing appends
  // to `received` meanwhile.
  EXPECT_EQ(queue->sync([&] { return received; }), "hello world");
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(source->isCancelled());
}

TEST(DispatchReadSource, NoHandlerRunsAfterCancel) {
  Pair pair;
  auto queue = SerialQueue::create("read-source-test");
  std::atomic<int> calls = 0;
  auto source = DispatchReadSource::create(pair.reader.get(), queue, [&] { ++calls; });
  source->resume();
  source->cancel();
  ASSERT_EQ(::write(pair.writer.get(), "x", 1), 1);
  std::this_thread::sleep_for(50ms);
  // Waits behind any handler already queued, so a late call would be counted before the check.
  queue->sync([] {});
  EXPECT_EQ(calls, 0);
}

TEST(DispatchReadSource, RefusesADescriptorThatCannotBeWatched) {
  // An unnamed regular file: epoll, for one, refuses these with EPERM. create() accepts it and
  // resume() reports the failure.
  UniqueFd file(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  auto source = DispatchReadSource::create(file.get(), SerialQueue::create("q"), [] {});
  EXPECT_THROW(source->resume(), std::system_error);
}

}  // namespace
}  // namespace morve

#include "platform/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace morve {
namespace {

TEST(WriteAll, WritesMoreThanAPipeHoldsWhileItsReaderTakesIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const std::string payload(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
      if (count <= 0) return;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  EXPECT_TRUE(writeAll(writeEnd.get(), payload));
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(received, payload);
}

TEST(WriteAll, AFailedWriteIsFalseWithItsErrno) {
  struct Case {
    const char* path;
    int flags;
    int error;
  };
  for (const Case& item : {Case{"/dev/full", O_WRONLY, ENOSPC}, Case{"/dev/null", O_RDONLY, EBADF}}) {
    const UniqueFd fd(::open(item.path, item.flags | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << item.path;
    errno = 0;
    EXPECT_FALSE(writeAll(fd.get(), std::string_view("bytes"))) << item.path;
    EXPECT_EQ(errno, item.error) << item.path;
  }
}

}  // namespace
}  // namespace morve

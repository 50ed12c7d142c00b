/*
 * Exercises writeAll, sendAll and writeAllAt against real kernel objects: pipes, a socket pair, a
 * temporary file, /dev/full and /dev/null. Success cases read the bytes back and compare them.
 * Failure cases check the false result together with errno, which they set to 0 first so that an
 * old value cannot pass for the new one.
 */
#include "platform/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

TEST(WriteAll, WritesMoreThanAPipeHoldsWhileItsReaderTakesIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // One MiB is more than a Linux pipe holds by default (64 KiB), so the write can finish only
  // while the thread below drains the other end.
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
  // The reader leaves its loop when read returns 0, which needs the last write end closed; joining
  // before this reset would wait forever.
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
  // /dev/full answers a write with ENOSPC; a descriptor opened read-only answers EBADF.
  for (const Case& item : {Case{"/dev/full", O_WRONLY, ENOSPC}, Case{"/dev/null", O_RDONLY, EBADF}}) {
    const UniqueFd fd(::open(item.path, item.flags | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << item.path;
    errno = 0;
    EXPECT_FALSE(writeAll(fd.get(), std::string_view("bytes"))) << item.path;
    EXPECT_EQ(errno, item.error) << item.path;
  }
}

// A socket whose peer is gone answers EPIPE; the signal that would end the
// program is never raised (the test would die of it), and a pipe is written
// like any descriptor.
TEST(SendAll, AGonePeerIsEpipeWithoutTheSignalAndAPipeIsWrittenWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd peer(pair[1]);
  const UniqueFd local(pair[0]);
  peer.reset();
  errno = 0;
  EXPECT_FALSE(sendAll(local.get(), "bytes"));
  EXPECT_EQ(errno, EPIPE);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  EXPECT_TRUE(sendAll(writeEnd.get(), "through a pipe"));
  writeEnd.reset();
  char buffer[64] = {};
  EXPECT_EQ(::read(readEnd.get(), buffer, sizeof buffer), 14);
  EXPECT_STREQ(buffer, "through a pipe");
}

TEST(WriteAllAt, WritesAtItsOffsetAndLeavesThePositionWhereItWas) {
  const testing::TemporaryFolder folder("morve-write-at");
  const UniqueFd file(::open((folder.path() / "disk").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(writeAll(file.get(), std::string_view("head")));
  ASSERT_TRUE(writeAllAt(file.get(), asBytes("tail"), 8));
  // Still 4, the length of "head": the positioned write must not move it. Bytes 4 to 7 were never
  // written and read as zeros, so the file ends at 8 + 4 = 12.
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 4);
  char buffer[12] = {};
  ASSERT_EQ(::pread(file.get(), buffer, sizeof buffer, 0), 12);
  EXPECT_EQ(std::string(buffer, 12), std::string("head\0\0\0\0tail", 12));

  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  errno = 0;
  EXPECT_FALSE(writeAllAt(full.get(), asBytes("bytes"), 0));
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
}  // namespace morve

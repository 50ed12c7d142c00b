/*
 * Checks the receiving of file descriptors passed over a Unix socket: those that fit the caller's
 * room are kept there as owned descriptors, and the others are closed. sendWithDescriptors()
 * builds the message by hand, and the receipt tells bytes, kept descriptors, overflow, credentials
 * and errors. Counting the process's open descriptors before and after shows whether one leaked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/process_identity.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

// The count includes the descriptor that reading the folder itself opens. That one is there in
// every call, so only the difference between two counts means something.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Sends one byte with `count` descriptors (copies of a pipe end).
void sendWithDescriptors(int socket, int count) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The same descriptor may be listed several times; each listing arrives as a descriptor of its
  // own.
  std::vector<int> passed(static_cast<std::size_t>(count), ends[0]);
  char byte = 'x';
  iovec data{.iov_base = &byte, .iov_len = 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  // CMSG_SPACE includes the padding after the data and sizes the buffer, while CMSG_LEN below
  // leaves it out and goes into the header.
  std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * passed.size()));
  if (!passed.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * passed.size());
    std::memcpy(CMSG_DATA(header), passed.data(), sizeof(int) * passed.size());
  }
  // The message in flight holds its own references to the pipe end, so both ends can be closed
  // before anything is received.
  EXPECT_EQ(::sendmsg(socket, &message, 0), 1);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(PassedDescriptors, KeepsWhatFitsAndClosesEveryOtherDescriptor) {
  const struct {
    int sent;
    std::size_t room;
    std::size_t kept;
    bool tooMany;
  } cases[] = {{0, 1, 0, false}, {1, 1, 1, false}, {3, 1, 1, true}, {2, 0, 0, true}, {4, 4, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent << " sent, room for " << c.room);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd sender(pair[0]);
    const UniqueFd receiver(pair[1]);
    // Taken after the socket pair is open, so that both counts include it.
    const std::size_t before = openDescriptorCount();
    sendWithDescriptors(sender.get(), c.sent);
    {
      std::vector<UniqueFd> room(c.room);
      std::uint8_t buffer[4];
      const DescriptorReceipt receipt = receivePassedDescriptors(receiver.get(), buffer, room, 0);
      EXPECT_EQ(receipt.byteCount, 1);
      EXPECT_EQ(receipt.descriptorCount, c.kept);
      EXPECT_EQ(receipt.tooManyDescriptors, c.tooMany);
      EXPECT_FALSE(receipt.unexpectedControl);
      EXPECT_FALSE(receipt.credentials.has_value());
      for (std::size_t i = 0; i < c.kept; ++i) {
        EXPECT_TRUE(room[i].valid());
        // Close-on-exec belongs to a descriptor, not to the open file, so the sender's O_CLOEXEC
        // does not travel and the receiving side has to set it.
        EXPECT_EQ(::fcntl(room[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      }
    }
    // Kept descriptors went with `room`, the rest were closed on arrival.
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

TEST(PassedDescriptors, CredentialsComeOnlyWhereTheSocketPassesThem) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd sender(pair[0]);
  const UniqueFd receiver(pair[1]);
  // Switched on before the send, so the message carries credentials beside its descriptor. Both
  // ends are in this process, hence its own process ID.
  enableCredentialPassing(receiver.get());
  sendWithDescriptors(sender.get(), 1);
  UniqueFd room[1];
  std::uint8_t buffer[4];
  const DescriptorReceipt receipt = receivePassedDescriptors(receiver.get(), buffer, room, 0);
  ASSERT_TRUE(receipt.credentials.has_value());
  EXPECT_EQ(receipt.credentials->pid, ::getpid());
  EXPECT_EQ(receipt.descriptorCount, 1u);
  EXPECT_FALSE(receipt.unexpectedControl);
}

TEST(PassedDescriptors, AFailedReceiveReportsItsError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd sender(pair[0]);
  const UniqueFd receiver(pair[1]);
  std::uint8_t buffer[4];
  // Nothing was sent, so MSG_DONTWAIT makes the call fail at once where it would otherwise block.
  // `sender` must still be open, as a closed peer would read as the end of the stream, 0 bytes and
  // no error.
  const DescriptorReceipt receipt = receivePassedDescriptors(receiver.get(), buffer, {}, MSG_DONTWAIT);
  EXPECT_EQ(receipt.byteCount, -1);
  EXPECT_EQ(receipt.error, EAGAIN);
}

}  // namespace
}  // namespace morve

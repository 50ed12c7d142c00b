#include "core/native/descriptor_frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "core/native/testing/descriptor_peer.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace {

using morve::FrameReceipt;
using morve::UniqueFd;
using morve::testing::openDescriptorCount;

using morve::testing::Pipe;
using morve::testing::sameFile;

std::vector<std::uint8_t> pattern(std::size_t length) { return morve::testing::patternBytes(length); }

void sendPiece(int socket, const std::uint8_t* bytes, std::size_t length, const std::vector<int>& descriptors = {}) {
  ASSERT_TRUE(morve::testing::sendPiece(socket, bytes, length, descriptors)) << std::strerror(errno);
}

class FrameTest : public ::testing::Test {
 protected:
  FrameTest() : sender_(std::move(sockets_.first)), receiver_(std::move(sockets_.second)) {}

  FrameReceipt receive(std::vector<std::uint8_t>& body, std::uint64_t waitMilliseconds = 5000) {
    return morve::receiveFrame(receiver_.get(), body, morve::uptimeMilliseconds() + waitMilliseconds);
  }

  morve::testing::SocketPair sockets_;
  UniqueFd sender_;
  UniqueFd receiver_;
};

TEST_F(FrameTest, ReceivesFrameInPiecesWithDescriptorOnSecondPiece) {
  const std::vector<std::uint8_t> sent = pattern(368);
  Pipe lent;
  sendPiece(sender_.get(), sent.data(), 100);
  sendPiece(sender_.get(), sent.data() + 100, 200, {lent.read.get()});
  sendPiece(sender_.get(), sent.data() + 300, 68);

  std::vector<std::uint8_t> body(368);
  const FrameReceipt receipt = receive(body);

  ASSERT_EQ(receipt.result, H4_RELAY_OK);
  EXPECT_EQ(body, sent);
  EXPECT_EQ(receipt.descriptorCount, 1u);
  ASSERT_TRUE(receipt.descriptor.valid());
  EXPECT_TRUE(sameFile(receipt.descriptor.get(), lent.read.get()));
  EXPECT_EQ(::fcntl(receipt.descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(FrameTest, ReceivesFrameWithoutDescriptor) {
  const std::vector<std::uint8_t> sent = pattern(16);
  sendPiece(sender_.get(), sent.data(), sent.size());
  std::vector<std::uint8_t> body(16);
  const FrameReceipt receipt = receive(body);
  EXPECT_EQ(receipt.result, H4_RELAY_OK);
  EXPECT_EQ(body, sent);
  EXPECT_EQ(receipt.descriptorCount, 0u);
  EXPECT_FALSE(receipt.descriptor.valid());
}

TEST_F(FrameTest, LeavesBytesBeyondTheFrameUnread) {
  const std::vector<std::uint8_t> sent = pattern(40);
  sendPiece(sender_.get(), sent.data(), sent.size());
  std::vector<std::uint8_t> body(30);
  ASSERT_EQ(receive(body).result, H4_RELAY_OK);
  std::uint8_t rest[16];
  EXPECT_EQ(::recv(receiver_.get(), rest, sizeof rest, MSG_DONTWAIT), 10);
}

TEST_F(FrameTest, SentFrameArrivesWithItsDescriptor) {
  const std::vector<std::uint8_t> sent = pattern(368);
  Pipe lent;
  ASSERT_TRUE(morve::sendFrame(sender_.get(), sent, lent.write.get()));
  std::vector<std::uint8_t> body(368);
  const FrameReceipt receipt = receive(body);
  ASSERT_EQ(receipt.result, H4_RELAY_OK);
  EXPECT_EQ(body, sent);
  EXPECT_TRUE(sameFile(receipt.descriptor.get(), lent.write.get()));
}

TEST_F(FrameTest, SendToClosedPeerFailsWithoutSignal) {
  receiver_.reset();
  const std::vector<std::uint8_t> sent = pattern(8);
  EXPECT_FALSE(morve::sendFrame(sender_.get(), sent, -1));
}

// Each sends something the frame may not carry; every received descriptor
// must be closed again and none reported.
struct ViolationCase {
  const char* behaviour;
  friend void PrintTo(const ViolationCase& shown, std::ostream* out) { *out << shown.behaviour; }
  std::vector<std::size_t> descriptorsPerPiece;
  bool passCredentials;
};

class FrameViolationTest : public FrameTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(FrameViolationTest, RefusesFrameAndClosesEveryDescriptor) {
  const ViolationCase& violation = GetParam();
  if (violation.passCredentials) {
    const int on = 1;
    ASSERT_EQ(::setsockopt(receiver_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  }
  Pipe lent;
  const std::vector<std::uint8_t> sent = pattern(64);
  const std::size_t pieceBytes = sent.size() / violation.descriptorsPerPiece.size();
  for (std::size_t piece = 0; piece < violation.descriptorsPerPiece.size(); ++piece) {
    sendPiece(sender_.get(), sent.data() + piece * pieceBytes, pieceBytes,
              std::vector<int>(violation.descriptorsPerPiece[piece], lent.read.get()));
  }
  const std::size_t before = openDescriptorCount();

  std::vector<std::uint8_t> body(sent.size());
  FrameReceipt receipt = receive(body);

  EXPECT_EQ(receipt.result, H4_RELAY_PROTOCOL_VIOLATION);
  EXPECT_FALSE(receipt.descriptor.valid());
  EXPECT_EQ(receipt.descriptorCount, 0u);
  EXPECT_EQ(openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(Violations, FrameViolationTest,
                         ::testing::Values(ViolationCase{"TwoDescriptorsInOneMessage", {2}, false},
                                           ViolationCase{"OneDescriptorInEachOfTwoPieces", {1, 1}, false},
                                           ViolationCase{"SecondDescriptorAfterPlainPiece", {1, 0, 1, 0}, false},
                                           ViolationCase{"MoreDescriptorsThanTheControlBufferHolds", {5}, false},
                                           ViolationCase{"CredentialsMessage", {0, 0}, true},
                                           ViolationCase{"CredentialsBesideDescriptor", {1}, true}),
                         [](const auto& info) { return std::string(info.param.behaviour); });

TEST_F(FrameTest, PeerClosingBeforeWholeFrameGives2) {
  const std::vector<std::uint8_t> sent = pattern(184);
  Pipe lent;
  sendPiece(sender_.get(), sent.data(), sent.size(), {lent.read.get()});
  sender_.reset();
  const std::size_t before = openDescriptorCount();
  std::vector<std::uint8_t> body(368);
  const FrameReceipt receipt = receive(body);
  EXPECT_EQ(receipt.result, H4_RELAY_PEER_CLOSED);
  EXPECT_FALSE(receipt.descriptor.valid());
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(FrameTest, SilentPeerGives1AtTheDeadline) {
  const std::vector<std::uint8_t> sent = pattern(184);
  sendPiece(sender_.get(), sent.data(), sent.size());
  std::vector<std::uint8_t> body(368);
  EXPECT_EQ(receive(body, 50).result, H4_RELAY_TIMED_OUT);
}

TEST_F(FrameTest, PassedDeadlineGives1WithoutReading) {
  const std::vector<std::uint8_t> sent = pattern(8);
  sendPiece(sender_.get(), sent.data(), sent.size());
  std::vector<std::uint8_t> body(8);
  EXPECT_EQ(morve::receiveFrame(receiver_.get(), body, morve::uptimeMilliseconds() - 1).result, H4_RELAY_TIMED_OUT);
  std::uint8_t unread[8];
  EXPECT_EQ(::recv(receiver_.get(), unread, sizeof unread, MSG_DONTWAIT), 8);
}

TEST_F(FrameTest, DescriptorThatIsNotOpenGives4) {
  const int closed = receiver_.release();
  ::close(closed);
  std::vector<std::uint8_t> body(8);
  EXPECT_EQ(morve::receiveFrame(closed, body, morve::uptimeMilliseconds() + 1000).result, H4_RELAY_SYSTEM_ERROR);
}

TEST_F(FrameTest, DescriptorThatIsNotASocketGives4) {
  Pipe pipe;
  ASSERT_EQ(::write(pipe.write.get(), "12345678", 8), 8);
  std::vector<std::uint8_t> body(8);
  EXPECT_EQ(morve::receiveFrame(pipe.read.get(), body, morve::uptimeMilliseconds() + 1000).result,
            H4_RELAY_SYSTEM_ERROR);
}

TEST_F(FrameTest, EmptyBodyIsReadAtOnce) {
  std::vector<std::uint8_t> body;
  EXPECT_EQ(receive(body, 0).result, H4_RELAY_OK);
}

TEST_F(FrameTest, BodyAboveTheLargestFrameIsRefused) {
  std::vector<std::uint8_t> body(H4_RELAY_MAX_FRAME_BYTES + 1);
  EXPECT_EQ(receive(body).result, H4_RELAY_PROTOCOL_VIOLATION);
}

}  // namespace

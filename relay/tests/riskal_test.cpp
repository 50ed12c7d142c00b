// Riskal as a program: started with its two inherited sockets, as the
// isolated receive starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/native/descriptor_frame.h"
#include "core/native/testing/descriptor_peer.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "relay/relay.h"
#include "relay/tests/relay_test_support.h"

namespace {

using morve::ChildProcess;
using morve::UniqueFd;
using morve::testing::Drained;
using morve::testing::sendPiece;
using morve::testing::SocketPair;

using morve::testing::Pipe;

std::vector<std::uint8_t> pattern(std::size_t length) { return morve::testing::patternBytes(length, 3); }

// One run of the relay: `source` is what its descriptor 3 reads from (the
// test writes to `sender`), `destination` what the test reads back.
class RelayRun {
 public:
  RelayRun() = default;

  // Starts Riskal with `arguments` after its path; `sourceFd` as its
  // descriptor 3 (none when negative) and the relay's end of the
  // destination pair as descriptor 4.
  void start(const std::vector<std::string>& arguments, std::optional<int> sourceFd = std::nullopt) {
    morve::SpawnRequest request;
    request.arguments = {MORVE_TEST_RELAY_PROGRAM};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = morve::minimalEnvironment();
    // Leaving `sourceFd` out and passing -1 are different things. Without it the source pair's
    // second end is used; with -1 the request holds no descriptor 3 at all, and any other value
    // replaces the pair's end.
    const int source = sourceFd.value_or(sourcePair.second.get());
    if (source >= 0) request.descriptors.push_back({.childFd = 3, .parentFd = source});
    request.descriptors.push_back({.childFd = 4, .parentFd = destinationPair.second.get()});
    // The second ends of both pairs must stay open until this spawn has handed them on, and they
    // are closed right after it. A test that needs one of them, to duplicate it, fill it or set an
    // option on it, must do so before start().
    relay = ChildProcess::spawn(MORVE_TEST_RELAY_PROGRAM, request);
    // Only the relay holds these now, so its end is seen as the end.
    sourcePair.second.reset();
    // If the test kept this end open, drain() would see no end of stream when the relay exits: it
    // would wait out its ten seconds and return with `ended` false.
    destinationPair.second.reset();
  }

  int sender() const { return sourcePair.first.get(); }

  // The relay's exit status (-1 when it did not end within ten seconds or
  // ended by a signal).
  int status() {
    // Dereferences `relay`, so start() must have run first. The -1 below cannot be mistaken for an
    // exit status, which lies between 0 and 255.
    const std::optional<morve::ExitStatus> ended = relay->waitFor(std::chrono::seconds(10));
    return ended && ended->kind == morve::ExitStatus::Kind::exited ? ended->value : -1;
  }

  // Continues after whatever the test has already read from this end, so after a receiveFrame() it
  // shows only what followed the frame. Needs `destinationPair.first` still open.
  Drained forwarded() { return morve::testing::drain(destinationPair.first.get()); }

  SocketPair sourcePair;
  SocketPair destinationPair;
  // Empty until start(). RelayFailureTest uses this to tell whether a case's preparation has
  // already started the relay.
  std::optional<ChildProcess> relay;
};

// ---------------------------------------------------------------------------
// Arguments

struct ArgumentsCase {
  // Also becomes the last part of the test's name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* behaviour;
  friend void PrintTo(const ArgumentsCase& shown, std::ostream* out) { *out << shown.behaviour; }
  std::vector<std::string> arguments;
};

class RelayArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

// A whole frame waits on descriptor 3; refused arguments leave it unread.
TEST_P(RelayArgumentsTest, EndsWith3BeforeReadingAnything) {
  RelayRun run;
  const std::vector<std::uint8_t> frame = pattern(368);
  ASSERT_TRUE(sendPiece(run.sender(), frame.data(), frame.size()));
  // start() closes the test's copy of the relay's end. This duplicate refers to the same socket,
  // so the bytes still queued there can be counted after the relay has ended.
  UniqueFd sourceSide(::dup(run.sourcePair.second.get()));
  run.start(GetParam().arguments);
  EXPECT_EQ(run.status(), H4_RELAY_PROTOCOL_VIOLATION);
  std::uint8_t unread[368];
  // The sender is still open, so a plain recv on an emptied socket would block; MSG_DONTWAIT makes
  // it fail at once instead. Getting all 368 bytes shows the relay took none.
  EXPECT_EQ(::recv(sourceSide.get(), unread, sizeof unread, MSG_DONTWAIT), 368);
  const Drained forwarded = run.forwarded();
  EXPECT_TRUE(forwarded.ended);
  EXPECT_TRUE(forwarded.bytes.empty());
}

// 4097 and 120001 are each one above the largest accepted value. The two long numbers are chosen
// around 2^64 = 18446744073709551616: the overflowing one is 2^64 + 368 and the negative one is
// -(2^64 - 368), so arithmetic that wraps at 64 bits would turn either into the valid length 368.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayArgumentsTest,
    ::testing::Values(ArgumentsCase{"None", {}}, ArgumentsCase{"OnlyOne", {"368"}},
                      ArgumentsCase{"Three", {"368", "1000", "1"}}, ArgumentsCase{"LengthZero", {"0", "1000"}},
                      ArgumentsCase{"Length4097", {"4097", "1000"}}, ArgumentsCase{"TimeoutZero", {"368", "0"}},
                      ArgumentsCase{"Timeout120001", {"368", "120001"}},
                      ArgumentsCase{"TrailingCharacters", {"12x", "1000"}}, ArgumentsCase{"Empty", {"368", ""}},
                      ArgumentsCase{"LeadingBlank", {" 368", "1000"}}, ArgumentsCase{"PlusSign", {"+368", "1000"}},
                      ArgumentsCase{"MinusOne", {"368", "-1"}},
                      // strtoul would negate this into 368.
                      ArgumentsCase{"NegativeWrappingTo368", {"-18446744073709551248", "1000"}},
                      ArgumentsCase{"Overflowing", {"18446744073709551984", "1000"}}),
    [](const auto& info) { return std::string(info.param.behaviour); });

TEST(RelayArgumentsParseTest, AcceptsTheLargestLengthAndTimeout) {
  // The closing nullptr mirrors a real argument vector and is not part of the count of 3.
  const char* const argv[] = {"Riskal", "4096", "120000", nullptr};
  const std::optional<morve::RelayArguments> parsed = morve::parseRelayArguments(3, argv);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->frameLength, 4096u);
  EXPECT_EQ(parsed->timeoutMilliseconds, 120000u);
}

// ---------------------------------------------------------------------------
// Forwarding

TEST(RelayTest, ForwardsFrameInThreePiecesWithTheDescriptorOfTheSecond) {
  RelayRun run;
  const std::vector<std::uint8_t> frame = pattern(368);
  Pipe lent;
  run.start({"368", "5000"});
  ASSERT_TRUE(sendPiece(run.sender(), frame.data(), 100));
  // Bytes 100 to 249 carry the descriptor; with 100 before and 118 after, the pieces add up to
  // 368. Sending passes on a new reference, so `lent.write` stays open here.
  ASSERT_TRUE(sendPiece(run.sender(), frame.data() + 100, 150, {lent.write.get()}));
  ASSERT_TRUE(sendPiece(run.sender(), frame.data() + 250, 118));

  std::vector<std::uint8_t> body(368);
  // The deadline is a point in uptime, not a duration. Ten seconds outlasts the relay's own 5000
  // ms, so a stuck relay gives up before this wait does.
  const morve::FrameReceipt receipt =
      morve::receiveFrame(run.destinationPair.first.get(), body, morve::uptimeMilliseconds() + 10000);
  EXPECT_EQ(run.status(), H4_RELAY_OK);
  ASSERT_EQ(receipt.result, H4_RELAY_OK);
  EXPECT_EQ(body, frame);
  ASSERT_EQ(receipt.descriptorCount, 1u);
  // The forwarded descriptor is the lent pipe: what is written through it
  // comes out of our read end.
  ASSERT_EQ(::write(receipt.descriptor.get(), "x", 1), 1);
  char written = 0;
  EXPECT_EQ(::read(lent.read.get(), &written, 1), 1);
  EXPECT_EQ(written, 'x');
  const Drained rest = run.forwarded();
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.bytes.empty());
}

TEST(RelayTest, ForwardsFrameWithoutDescriptorAlone) {
  RelayRun run;
  const std::vector<std::uint8_t> frame = pattern(2);
  // Sent before the relay exists: the bytes wait in the socket's buffer, so the relay finds the
  // whole frame at its first read.
  ASSERT_TRUE(sendPiece(run.sender(), frame.data(), frame.size()));
  run.start({"2", "5000"});
  EXPECT_EQ(run.status(), H4_RELAY_OK);
  const Drained forwarded = run.forwarded();
  EXPECT_TRUE(forwarded.ended);
  EXPECT_EQ(forwarded.bytes, frame);
  EXPECT_EQ(forwarded.descriptors, 0u);
}

// A destination that nobody reads: once the relay blocked in its send and
// outlived its deadline for as long as the destination stayed full.
TEST(RelayTest, ADestinationThatStaysFullEndsTheRelayAtItsDeadline) {
  RelayRun run;
  // This is the relay's own end of the pair, borrowed before start() closes it. Bytes sent through
  // it take up the same buffer space the relay's send will need.
  const int filler = run.destinationPair.second.get();
  const std::vector<std::uint8_t> chunk(4096, 0x5a);
  std::size_t queued = 0;
  for (ssize_t sent; (sent = ::send(filler, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
    // A send into a nearly full buffer may take less than the whole chunk, so the accepted bytes
    // are added up, not the chunks.
    queued += static_cast<std::size_t>(sent);
  }
  // Shows that the loop stopped because the buffer was full and not for another error. errno must
  // be checked before any other call can change it.
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_GT(queued, 0u);
  const std::vector<std::uint8_t> frame = pattern(368);
  ASSERT_TRUE(sendPiece(run.sender(), frame.data(), frame.size()));
  const std::uint64_t started = morve::uptimeMilliseconds();
  run.start({"368", "300"});
  EXPECT_EQ(run.status(), H4_RELAY_TIMED_OUT);
  // The clock was read before the spawn, so the measured time includes start-up. The upper bound
  // comes from status(), which would give -1 after ten seconds.
  EXPECT_GE(morve::uptimeMilliseconds() - started, 300u);
  // Only the filler ever reached the destination.
  const Drained forwarded = run.forwarded();
  EXPECT_TRUE(forwarded.ended);
  // Equality with `queued` shows that not even a part of the frame got in behind the filler.
  EXPECT_EQ(forwarded.bytes.size(), queued);
  EXPECT_EQ(forwarded.descriptors, 0u);
}

// ---------------------------------------------------------------------------
// Failures: each ends with its status and nothing reaches descriptor 4.

struct FailureCase {
  const char* behaviour;
  friend void PrintTo(const FailureCase& shown, std::ostream* out) { *out << shown.behaviour; }
  // Not used when `prepare` starts the relay itself; such a case passes its arguments to start()
  // directly.
  std::vector<std::string> arguments;
  // Prepares the run before the relay starts; may start it itself.
  std::function<void(RelayRun&)> prepare;
  int status;
};

class RelayFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RelayFailureTest, EndsWithItsStatusAndForwardsNothing) {
  const FailureCase& failure = GetParam();
  RelayRun run;
  failure.prepare(run);
  if (!run.relay) run.start(failure.arguments);
  EXPECT_EQ(run.status(), failure.status);
  // One case closes the test's end beforehand, which leaves nothing to read from.
  if (run.destinationPair.first.valid()) {
    const Drained forwarded = run.forwarded();
    EXPECT_TRUE(forwarded.ended);
    EXPECT_TRUE(forwarded.bytes.empty());
    EXPECT_EQ(forwarded.descriptors, 0u);
  }
}

const std::vector<std::uint8_t> kFrame = pattern(368);

// Sends the first 184 of the 368 bytes and leaves the sender open, so the relay sees silence
// rather than an end of stream.
void sendHalf(RelayRun& run, const std::vector<int>& descriptors = {}) {
  ASSERT_TRUE(sendPiece(run.sender(), kFrame.data(), kFrame.size() / 2, descriptors));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFailureTest,
    ::testing::Values(
        FailureCase{
            "SilentAfterHalfTimesOut", {"368", "200"}, [](RelayRun& run) { sendHalf(run); }, H4_RELAY_TIMED_OUT},
        FailureCase{"NothingSentTimesOut", {"368", "100"}, [](RelayRun&) {}, H4_RELAY_TIMED_OUT},
        FailureCase{"SenderClosingAfterHalfGives2",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      Pipe lent;
                      // The message in flight holds its own reference to the descriptor, so the
                      // pipe may go out of scope when the lambda returns.
                      sendHalf(run, {lent.read.get()});
                      run.sourcePair.first.reset();
                    },
                    H4_RELAY_PEER_CLOSED},
        FailureCase{
            "TwoDescriptorsInOneMessage",
            {"368", "5000"},
            [](RelayRun& run) {
              Pipe lent;
              // The frame itself is complete, which leaves the second descriptor as the only
              // ground for refusal.
              ASSERT_TRUE(sendPiece(run.sender(), kFrame.data(), kFrame.size(), {lent.read.get(), lent.write.get()}));
            },
            H4_RELAY_PROTOCOL_VIOLATION},
        FailureCase{"OneDescriptorInEachOfTwoPieces",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      Pipe lent;
                      sendHalf(run, {lent.read.get()});
                      // 184 + 184 completes the frame. Each message alone carries an allowed
                      // single descriptor, so the relay has to count across messages.
                      ASSERT_TRUE(sendPiece(run.sender(), kFrame.data() + 184, 184, {lent.write.get()}));
                    },
                    H4_RELAY_PROTOCOL_VIOLATION},
        FailureCase{"MoreControlDataThanItsBufferHolds",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      Pipe lent;
                      const int l = lent.read.get();
                      // Repeating one descriptor is enough, since each entry takes its own place
                      // in the control data.
                      ASSERT_TRUE(sendPiece(run.sender(), kFrame.data(), kFrame.size(), {l, l, l, l, l, l, l, l}));
                    },
                    H4_RELAY_PROTOCOL_VIOLATION},
        FailureCase{"CredentialsControlMessage",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      const int on = 1;
                      // With this option on the receiving socket, the kernel adds a credentials
                      // message to what is received. The option belongs to the socket, so it still
                      // holds once the relay has inherited it.
                      ASSERT_EQ(::setsockopt(run.sourcePair.second.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
                      ASSERT_TRUE(sendPiece(run.sender(), kFrame.data(), kFrame.size()));
                    },
                    H4_RELAY_PROTOCOL_VIOLATION},
        FailureCase{"DestinationAlreadyClosedGives4",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      ASSERT_TRUE(sendPiece(run.sender(), kFrame.data(), kFrame.size()));
                      run.destinationPair.first.reset();
                    },
                    H4_RELAY_SYSTEM_ERROR},
        FailureCase{"SourceNotASocketGives4",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      Pipe source;
                      ASSERT_EQ(::write(source.write.get(), kFrame.data(), kFrame.size()), 368);
                      // Started here because the pipe lives only as long as this lambda; once
                      // spawned, the relay has its own copy of the read end. Socket calls on a
                      // pipe fail even though all 368 bytes are waiting in it.
                      run.start({"368", "5000"}, source.read.get());
                    },
                    H4_RELAY_SYSTEM_ERROR},
        FailureCase{"NoSourceDescriptorGives4",
                    {"368", "5000"},
                    [](RelayRun& run) {
                      run.start({"368", "5000"}, -1);
                    },
                    H4_RELAY_SYSTEM_ERROR}),
    [](const auto& info) { return std::string(info.param.behaviour); });

}  // namespace

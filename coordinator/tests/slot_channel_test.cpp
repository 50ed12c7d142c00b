// Both ends of a batch slot's control socket frame by the one shared rule:
// what the coordinator's channel sends the runtime client's framing reads,
// and back, up to the same limit; a frame over it is refused by either end.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "coordinator/slot_channel.h"
#include "core/protocol/control_frame.h"
#include "runtime-client/control_framing.h"

namespace morve::coordinator {
namespace {

struct Ends {
  SlotChannel coordinator;
  UniqueFd client;
};

Ends connected() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  return {SlotChannel(UniqueFd(pair[0])), UniqueFd(pair[1])};
}

std::int32_t clientSend(int fd, const std::string& body) {
  return s4_control_send(fd, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), 10'000);
}

TEST(SlotChannel, BothEndsCarryEveryBodyLengthTheFrameAllowsAndRefuseOneMore) {
  for (const std::size_t length : {std::size_t{1}, std::size_t{300}, ControlFrame::maxBodyBytes}) {
    Ends ends = connected();
    const std::string body(length, 'x');
    ASSERT_TRUE(ends.coordinator.send(body)) << length;
    std::string received(ControlFrame::maxBodyBytes + 1, '\0');
    std::uint64_t got = 0;
    ASSERT_EQ(s4_control_receive(ends.client.get(), reinterpret_cast<std::uint8_t*>(received.data()), received.size(),
                                 &got, 10'000),
              kControlTransferred)
        << length;
    EXPECT_EQ(received.substr(0, got), body);
    ASSERT_EQ(clientSend(ends.client.get(), body), kControlTransferred) << length;
    EXPECT_EQ(ends.coordinator.receive(), body) << length;
  }

  const std::string over(ControlFrame::maxBodyBytes + 1, 'x');
  Ends ends = connected();
  EXPECT_FALSE(ends.coordinator.send(over));
  EXPECT_FALSE(ends.coordinator.send(""));
  EXPECT_EQ(clientSend(ends.client.get(), over), kControlInvalid);
  EXPECT_EQ(clientSend(ends.client.get(), ""), kControlInvalid);

  // A header announcing one byte more than the limit, written by hand: the
  // coordinator closes the channel, the client refuses the frame.
  const ControlFrame::Header header = ControlFrame::header(ControlFrame::maxBodyBytes + 1);
  ASSERT_EQ(::write(ends.client.get(), header.data(), header.size()), 4);
  EXPECT_EQ(ends.coordinator.receive(), std::nullopt);
  EXPECT_FALSE(ends.coordinator.open());

  Ends back = connected();
  int raw = back.coordinator.descriptor();
  ASSERT_EQ(::write(raw, header.data(), header.size()), 4);
  std::uint8_t buffer[ControlFrame::maxBodyBytes];
  std::uint64_t got = 0;
  EXPECT_EQ(s4_control_receive(back.client.get(), buffer, sizeof buffer, &got, 10'000), kControlInvalid);
}

}  // namespace
}  // namespace morve::coordinator

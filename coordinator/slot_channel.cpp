// Frames on a slot's control socket, with poll deadlines.
#include "coordinator/slot_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "core/protocol/control_frame.h"
#include "platform/clock.h"

namespace morve::coordinator {

namespace {

// Moves `size` bytes through `step` before `deadline` (uptime ms).
template <typename Step>
bool transfer(int fd, short events, std::size_t size, std::uint64_t deadline, Step&& step) {
  // `step` is given the count of bytes already moved and returns what send or recv returned. The
  // deadline is a fixed point in time, so a peer that trickles single bytes cannot stretch it.
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t now = uptimeMilliseconds();
    // This comes before the subtraction because both values are unsigned: past the deadline the
    // difference would wrap, and a negative timeout makes poll wait without end.
    if (now >= deadline) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t moved = step(done);
    // The steps do not block, so a socket that poll reported ready may still answer EAGAIN; the
    // loop then polls again with what is left of the time.
    if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // For recv, 0 means that the peer has closed its end.
    if (moved <= 0) return false;
    done += static_cast<std::size_t>(moved);
  }
  return true;
}

}  // namespace

bool SlotChannel::send(std::string_view body, std::chrono::milliseconds limit) {
  if (!socket_ || !ControlFrame::bodyLengthAllowed(body.size())) return false;
  const ControlFrame::Header header = ControlFrame::header(static_cast<std::uint32_t>(body.size()));
  std::string frame(header.begin(), header.end());
  frame.append(body);
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(limit.count());
  const int fd = socket_.get();
  const bool sent = transfer(fd, POLLOUT, frame.size(), deadline, [&](std::size_t done) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here; without it SIGPIPE could end
    // the coordinator.
    return ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  // A peer that has gone may still have left frames to read: the socket
  // stays open for them.
  return sent;
}

std::optional<std::string> SlotChannel::receive(std::chrono::milliseconds limit) {
  if (!socket_) return std::nullopt;
  const int fd = socket_.get();
  // One deadline covers header and body: if the header takes 4 of 10 seconds, the body has 6.
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(limit.count());
  ControlFrame::Header header{};
  if (!transfer(fd, POLLIN, header.size(), deadline, [&](std::size_t done) {
        return ::recv(fd, header.data() + done, header.size() - done, MSG_DONTWAIT);
      })) {
    close();
    return std::nullopt;
  }
  const std::uint32_t length = ControlFrame::announcedLength(header);
  // The length is the peer's word, so it is checked before a buffer of that size is allocated.
  if (!ControlFrame::bodyLengthAllowed(length)) {
    close();
    return std::nullopt;
  }
  std::string body(length, '\0');
  if (!transfer(fd, POLLIN, length, deadline,
                [&](std::size_t done) { return ::recv(fd, body.data() + done, length - done, MSG_DONTWAIT); })) {
    // Part of the frame has been consumed, so a later call would read the rest of this body as a
    // header. Closing rules that out.
    close();
    return std::nullopt;
  }
  return body;
}

}  // namespace morve::coordinator

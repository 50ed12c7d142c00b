// The frame reader and writer. They allocate nothing, so that the relay
// program can run them with nothing but its stack.

#include "core/native/descriptor_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/process_identity.h"

namespace morve {

namespace {

bool nowMilliseconds(std::uint64_t& now) noexcept {
  try {
    now = uptimeMilliseconds();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int32_t waitForFrame(int socket, std::uint64_t deadline) noexcept {
  for (;;) {
    std::uint64_t now = 0;
    if (!nowMilliseconds(now)) return H4_RELAY_SYSTEM_ERROR;
    if (now >= deadline) return H4_RELAY_TIMED_OUT;
    pollfd readiness{.fd = socket, .events = POLLIN, .revents = 0};
    const int waited = ::poll(&readiness, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX)));
    if (waited < 0) {
      if (errno == EINTR) continue;
      return H4_RELAY_SYSTEM_ERROR;
    }
    if (waited == 0) return H4_RELAY_TIMED_OUT;
    if ((readiness.revents & POLLNVAL) != 0) return H4_RELAY_SYSTEM_ERROR;
    return H4_RELAY_OK;
  }
}

namespace {

// One non-blocking receive of at most the missing bytes. Sets `count` to the
// bytes read; H4_RELAY_OK with a count of 0 and no error means "try again".
// The frame's first descriptor is kept; any further one, in this piece or a
// later one, is closed at once and spoils the frame, as does any other
// control message.
int32_t receivePiece(int socket, std::uint8_t* into, std::size_t missing, FrameReceipt& receipt,
                     std::size_t& count) noexcept {
  UniqueFd arrived[1];
  const std::span<UniqueFd> room = receipt.descriptor.valid() ? std::span<UniqueFd>() : std::span<UniqueFd>(arrived);
  const DescriptorReceipt received =
      receivePassedDescriptors(socket, std::span<std::uint8_t>(into, missing), room, MSG_DONTWAIT);
  count = 0;
  if (received.byteCount < 0) {
    if (received.error == EINTR || received.error == EAGAIN || received.error == EWOULDBLOCK) return H4_RELAY_OK;
    return H4_RELAY_SYSTEM_ERROR;
  }
  receipt.descriptorCount += received.descriptorCount + (received.tooManyDescriptors ? 1 : 0);
  if (received.descriptorCount == 1) receipt.descriptor = std::move(arrived[0]);
  const bool controlSpoiled =
      received.tooManyDescriptors || received.unexpectedControl || received.credentials.has_value();
  if (received.byteCount == 0) return controlSpoiled ? H4_RELAY_PROTOCOL_VIOLATION : H4_RELAY_PEER_CLOSED;
  count = static_cast<std::size_t>(received.byteCount);
  if (controlSpoiled || received.truncated) return H4_RELAY_PROTOCOL_VIOLATION;
  return H4_RELAY_OK;
}

}  // namespace

FrameReceipt receiveFrame(int socket, std::span<std::uint8_t> body, std::uint64_t deadlineMilliseconds) noexcept {
  FrameReceipt receipt;
  if (body.size() > H4_RELAY_MAX_FRAME_BYTES) {
    receipt.result = H4_RELAY_PROTOCOL_VIOLATION;
    return receipt;
  }
  std::size_t received = 0;
  while (received < body.size() && receipt.result == H4_RELAY_OK) {
    receipt.result = waitForFrame(socket, deadlineMilliseconds);
    if (receipt.result != H4_RELAY_OK) break;
    std::size_t count = 0;
    receipt.result = receivePiece(socket, body.data() + received, body.size() - received, receipt, count);
    received += count;
  }
  if (receipt.result != H4_RELAY_OK) {
    receipt.descriptor.reset();
    receipt.descriptorCount = 0;
  }
  return receipt;
}

bool sendFrame(int socket, std::span<const std::uint8_t> body, int descriptor) noexcept {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
  std::memset(control, 0, sizeof control);
  iovec data{.iov_base = const_cast<std::uint8_t*>(body.data()), .iov_len = body.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent >= 0 && static_cast<std::size_t>(sent) == body.size();
}

}  // namespace morve

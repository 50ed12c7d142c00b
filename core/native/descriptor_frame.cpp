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

namespace morve {

namespace {

// Room for exactly one descriptor: anything bigger that a sender offers is
// cut by the kernel (MSG_CTRUNC) and so refused.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(int));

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

// Takes one received descriptor: the frame's first is kept, any further one
// is closed at once and spoils the frame.
int32_t takeDescriptor(int descriptor, FrameReceipt& receipt) noexcept {
  ++receipt.descriptorCount;
  if (receipt.descriptorCount == 1 && !receipt.descriptor.valid()) {
    receipt.descriptor.reset(descriptor);
    return H4_RELAY_OK;
  }
  ::close(descriptor);
  return H4_RELAY_PROTOCOL_VIOLATION;
}

// Walks the control data the kernel returned. Every descriptor found is
// taken (so none leaks, whatever else is wrong), and any message that is not
// a well-formed SCM_RIGHTS message spoils the frame.
int32_t takeControlData(const unsigned char* control, std::size_t controlLength, FrameReceipt& receipt) noexcept {
  constexpr std::size_t headerBytes = CMSG_LEN(0);
  int32_t result = H4_RELAY_OK;
  std::size_t offset = 0;
  while (offset < controlLength) {
    const std::size_t left = controlLength - offset;
    if (left < headerBytes) return H4_RELAY_PROTOCOL_VIOLATION;
    cmsghdr header;
    std::memcpy(&header, control + offset, sizeof header);
    if (header.cmsg_len < headerBytes) return H4_RELAY_PROTOCOL_VIOLATION;
    const std::size_t length = std::min<std::size_t>(header.cmsg_len, left);
    const std::size_t dataBytes = length - headerBytes;
    if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
      for (std::size_t at = 0; at + sizeof(int) <= dataBytes; at += sizeof(int)) {
        int descriptor;
        std::memcpy(&descriptor, control + offset + headerBytes + at, sizeof descriptor);
        if (takeDescriptor(descriptor, receipt) != H4_RELAY_OK) result = H4_RELAY_PROTOCOL_VIOLATION;
      }
      if (dataBytes % sizeof(int) != 0) result = H4_RELAY_PROTOCOL_VIOLATION;
    } else {
      result = H4_RELAY_PROTOCOL_VIOLATION;
    }
    if (header.cmsg_len > left) return H4_RELAY_PROTOCOL_VIOLATION;
    const std::size_t aligned = CMSG_ALIGN(header.cmsg_len);
    if (aligned < header.cmsg_len) return H4_RELAY_PROTOCOL_VIOLATION;
    if (aligned > left) return header.cmsg_len == left ? result : H4_RELAY_PROTOCOL_VIOLATION;
    offset += aligned;
  }
  return result;
}

// One non-blocking receive of at most the missing bytes. Sets `count` to the
// bytes read; H4_RELAY_OK with a count of 0 and no error means "try again".
int32_t receivePiece(int socket, std::uint8_t* into, std::size_t missing, FrameReceipt& receipt,
                     std::size_t& count) noexcept {
  alignas(cmsghdr) unsigned char control[kControlBytes];
  std::memset(control, 0, sizeof control);
  iovec data{.iov_base = into, .iov_len = missing};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  count = 0;
  // Close-on-exec is set by the kernel as the descriptor arrives, so no
  // program started meanwhile by another thread can inherit it.
  const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (received < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return H4_RELAY_OK;
    return H4_RELAY_SYSTEM_ERROR;
  }
  const int32_t controlResult =
      takeControlData(control, std::min<std::size_t>(message.msg_controllen, sizeof control), receipt);
  if (received == 0) return controlResult != H4_RELAY_OK ? controlResult : H4_RELAY_PEER_CLOSED;
  count = static_cast<std::size_t>(received);
  if (controlResult != H4_RELAY_OK) return controlResult;
  if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return H4_RELAY_PROTOCOL_VIOLATION;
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

namespace {

// One sendmsg of the whole body with the descriptor attached when it is 0
// or above; returns what sendmsg returned, errno set on failure.
ssize_t sendOnce(int socket, std::span<const std::uint8_t> body, int descriptor, int flags) noexcept {
  alignas(cmsghdr) unsigned char control[kControlBytes];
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
    sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

}  // namespace

bool sendFrame(int socket, std::span<const std::uint8_t> body, int descriptor) noexcept {
  const ssize_t sent = sendOnce(socket, body, descriptor, 0);
  return sent >= 0 && static_cast<std::size_t>(sent) == body.size();
}

int32_t sendFrameBefore(int socket, std::span<const std::uint8_t> body, int descriptor,
                        std::uint64_t deadlineMilliseconds) noexcept {
  if (body.size() > H4_RELAY_MAX_FRAME_BYTES) return H4_RELAY_PROTOCOL_VIOLATION;
  for (;;) {
    // Without waiting: a frame this small is queued whole or not at all on
    // a local stream socket, so a full peer gives EAGAIN and nothing moves.
    const ssize_t sent = sendOnce(socket, body, descriptor, MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent) == body.size() ? H4_RELAY_OK : H4_RELAY_SYSTEM_ERROR;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return H4_RELAY_SYSTEM_ERROR;
    std::uint64_t now = 0;
    if (!nowMilliseconds(now)) return H4_RELAY_SYSTEM_ERROR;
    if (now >= deadlineMilliseconds) return H4_RELAY_TIMED_OUT;
    pollfd room{.fd = socket, .events = POLLOUT, .revents = 0};
    const int waited =
        ::poll(&room, 1, static_cast<int>(std::min<std::uint64_t>(deadlineMilliseconds - now, INT_MAX)));
    if (waited < 0 && errno != EINTR) return H4_RELAY_SYSTEM_ERROR;
    if (waited > 0 && (room.revents & POLLNVAL) != 0) return H4_RELAY_SYSTEM_ERROR;
  }
}

}  // namespace morve

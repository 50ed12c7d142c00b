// The coordinator's end of one batch slot's control socket, whose other end
// the slot's runtime client holds as descriptor 3: frames of a 4-byte
// big-endian length and 1 to 4096 body bytes. The client sends JSON events;
// the coordinator answers with command words ("ACTIVATE", "START_VERIFIER",
// "RELEASE_MORV", "CANCEL_TARGET", "RELEASE_CAPTURE", "INSPECT") or the
// 32 bytes of an authorization form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace morve::coordinator {

inline constexpr std::size_t kMaxSlotFrameBytes = 4096;

class SlotChannel {
 public:
  explicit SlotChannel(UniqueFd socket) : socket_(std::move(socket)) {}

  int descriptor() const { return socket_.get(); }

  // One frame within `limit`; false when the peer is gone or the frame
  // does not leave in time. The channel stays open for what the peer sent
  // before it went.
  bool send(std::string_view body, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // One whole frame once the socket is readable: its body, or nothing when
  // the peer closed, broke the frame or sent one of a refused length (the
  // channel is then closed). A frame begun must end within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

  bool open() const { return static_cast<bool>(socket_); }
  void close() { socket_.reset(); }

 private:
  UniqueFd socket_;
};

}  // namespace morve::coordinator

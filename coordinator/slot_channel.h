// The coordinator's end of one batch slot's control socket, whose other end
// the slot's runtime client holds as descriptor 3, in the frames of
// core/protocol/control_frame.h: the client sends JSON events, the
// coordinator answers with command words or an authorization form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace morve::coordinator {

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

// The request frames the daemon's service listener reads from its socket:
// the 4-byte big-endian length, the head naming id and method, then the
// body, each as the listener reads them (xpc_wire::readRequestFrame). The
// input is what a client puts on the socket before it closes its end.
// Whatever it is, the reader takes a frame only within the method's cap,
// with a head of this interface's method and a non-zero id, and its body
// is exactly the bytes after the header; any other input is an XpcError
// (the listener's answer) or the clean end of the stream. A frame's record
// is then taken only as "id", "method" and "record" agreeing with its head.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "platform/unique_fd.h"
#include "platform/xpc.h"
#include "platform/xpc_wire.h"

namespace {

using namespace morve;
using morve::fuzz::require;

// Inputs longer than this are cut: the socket's buffer must take all of it
// before the reader starts.
constexpr std::size_t kLongestInput = 65536;

const XpcInterface& interface() {
  static const XpcInterface service(
      "FuzzService", {XpcMethod{.name = "ping", .request = {{xpcText("text", 32)}}, .reply = {{xpcBoolean("ok")}},
                                .maxRequestBytes = 128, .maxReplyBytes = 128},
                      XpcMethod{.name = "v2.bulk", .request = {{xpcBytes("data", 4096)}},
                                .reply = {{xpcBoolean("ok")}}, .maxRequestBytes = 8192, .maxReplyBytes = 128}});
  return service;
}

std::uint32_t bigEndian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kLongestInput) size = kLongestInput;
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  const UniqueFd reading(pair[0]);
  UniqueFd sending(pair[1]);
  int room = static_cast<int>(kLongestInput * 4);
  ::setsockopt(sending.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t count = ::send(sending.get(), data + sent, size - sent, MSG_NOSIGNAL);
    require(count > 0);
    sent += static_cast<std::size_t>(count);
  }
  sending.reset();

  xpc_wire::FrameReader reader(reading.get(), DispatchClock::now() + std::chrono::seconds(10), 0, nullptr);
  std::optional<std::uint64_t> id;
  try {
    const std::optional<xpc_wire::RequestFrame> frame =
        xpc_wire::readRequestFrame(reader, interface(), std::chrono::seconds(10), id);
    if (!frame) {
      require(size == 0);
      return 0;
    }
    require(size >= 4);
    const std::uint32_t length = bigEndian(data);
    require(frame->body.size() == length && 4 + std::size_t{length} <= size);
    require(frame->method != nullptr && interface().method(frame->head.method) == frame->method);
    require(length <= frame->method->maxRequestBytes);
    require(frame->head.id != 0 && id == frame->head.id);
    require(std::string_view(frame->body) == std::string_view(reinterpret_cast<const char*>(data) + 4, length));
    if (const std::optional<Json> record = xpc_wire::requestRecord(frame->body, frame->head)) {
      const std::optional<Json> envelope = parseJsonStrict(frame->body);
      require(envelope && envelope->size() == 3 && envelope->at("method") == frame->head.method);
    }
  } catch (const XpcError&) {
    // The listener's answer to a frame it cannot take: the promise holds.
  }
  return 0;
}

// Frames and envelopes of the service layer, shared by its listener and its
// client (the format is described in platform/xpc.h). Used only inside the
// layer.
#pragma once

#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"
#include "platform/dispatch.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"
#include "platform/xpc_record.h"

namespace morve {
class XpcInterface;
struct XpcMethod;
}  // namespace morve

namespace morve::xpc_wire {

[[noreturn]] void fail(XpcErrorCode code, std::string text);
[[noreturn]] void failWithErrno(XpcErrorCode code, std::string_view step, int error);

// Names of services and methods.
inline constexpr std::size_t kMaxNameBytes = 64;
// Error frames, whatever the method, fit in kMaxErrorFrameBytes; their
// reasons in kMaxErrorReasonBytes (longer ones are cut).
inline constexpr std::size_t kMaxErrorFrameBytes = 2048;
inline constexpr std::size_t kMaxErrorReasonBytes = 1024;
// The longest beginning of a request that names its id and method:
// {"id":<up to 16 digits>,"method":"<up to 64 characters>"
inline constexpr std::size_t kRequestHeadBytes = 6 + 16 + 11 + kMaxNameBytes + 1;

// invalidArgument when the path does not fit a socket address.
sockaddr_un socketAddress(const std::string& path);

// Nothing: wait as long as it takes.
using OptionalDeadline = std::optional<DispatchTime>;

// Writes one frame, the descriptors riding on its first bytes. A frame that
// cannot leave before the deadline throws timeout and leaves the stream
// unusable; a closed peer throws connectionClosed.
void writeFrame(int socket, std::string_view body, std::span<const int> descriptors, OptionalDeadline deadline);

// The length of a frame's 4-byte big-endian header.
std::uint32_t frameLength(const std::array<std::uint8_t, 4>& header);

// Reads the parts of one frame, keeping the descriptors that come with it
// (at most `maxDescriptors`; an excess is closed and remembered). Every chunk
// the kernel hands over passes `checkChunk` first. With a deadline the
// socket is read without blocking, waiting for it in poll.
class FrameReader {
 public:
  using ChunkCheck = std::function<void(const ReceivedMessage&)>;

  FrameReader(int socket, OptionalDeadline deadline, std::size_t maxDescriptors, ChunkCheck checkChunk)
      : socket_(socket), deadline_(deadline), maxDescriptors_(maxDescriptors), checkChunk_(std::move(checkChunk)) {}

  // Fills `out` whole. False only when `endAllowed` and the stream ended
  // cleanly before the first byte; throws XpcError otherwise.
  bool read(std::span<std::uint8_t> out, bool endAllowed);

  // From now on the rest of the frame must arrive by `deadline`.
  void setDeadline(OptionalDeadline deadline) { deadline_ = deadline; }

  std::size_t descriptorCount() const { return descriptors_.size(); }
  bool overflowed() const { return overflowed_; }
  std::vector<UniqueFd> takeDescriptors() { return std::move(descriptors_); }

 private:
  int socket_;
  OptionalDeadline deadline_;
  std::size_t maxDescriptors_;
  ChunkCheck checkChunk_;
  std::vector<UniqueFd> descriptors_;
  bool overflowed_ = false;
};

// Frame JSON: canonical, sorted keys.
std::string canonicalText(const Json& value);

// An error frame; without an id it concerns the whole connection.
std::string errorBody(std::optional<std::uint64_t> id, XpcErrorCode code, std::string_view reason);

struct RequestHead {
  std::uint64_t id = 0;
  std::string method;
};

// The id and method from the fixed beginning of a request.
std::optional<RequestHead> parseRequestHead(std::string_view text);

// The record of a whole request body whose head was parsed already: exactly
// "id", "method" and "record", agreeing with the head.
std::optional<Json> requestRecord(std::string_view body, const RequestHead& head);

// A reply frame: a reply (with its id), or an error (with or without one).
struct ReplyEnvelope {
  std::optional<std::uint64_t> id;
  std::optional<Json> reply;
  XpcErrorCode errorCode = XpcErrorCode::ioFailure;
  std::string errorReason;
};

std::optional<ReplyEnvelope> parseReplyEnvelope(std::string_view body);

// One request frame as the listener reads it, before its record is decoded.
struct RequestFrame {
  RequestHead head;
  const XpcMethod* method = nullptr;
  std::string body;
};

// Reads one request frame: its length, then its head, which names id and
// method, then, only if the method's cap allows the length, the rest, all
// of it within `frameWithin` of its first byte. Nothing at a clean end of
// the stream. Throws XpcError for a frame after which the stream cannot be
// trusted, `id` set once the frame has named it.
std::optional<RequestFrame> readRequestFrame(FrameReader& reader, const XpcInterface& interface,
                                             std::chrono::milliseconds frameWithin, std::optional<std::uint64_t>& id);

// Errors after which the listener closes the connection.
bool closesConnection(XpcErrorCode code);

}  // namespace morve::xpc_wire

/*
 * Moves length-prefixed JSON frames, with descriptors attached, over a Unix socket and turns their
 * bodies into requests and replies. writeFrame sends four length bytes and then the body;
 * FrameReader::read fills buffers from the stream and keeps the deadline and the received
 * descriptors from one call to the next. readRequestFrame takes a request in stages (length, a
 * short head with id and method, the rest), so that size limits apply before the bulk is read.
 * requestRecord then checks the fully parsed body against that head. Socket failures throw
 * XpcError, while the parse functions answer an unacceptable text with an empty optional.
 */
#include "platform/xpc_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/process.h"
#include "platform/xpc.h"

namespace morve::xpc_wire {
namespace {

constexpr std::string_view kRequestOpening = "{\"id\":";
constexpr std::string_view kMethodOpening = ",\"method\":\"";
constexpr std::size_t kMaxIdDigits = 16;
// The head is the longest prefix that can hold the id and the method: 6 + 16 + 11 bytes, the name,
// and 1 for its closing quote.
static_assert(kRequestHeadBytes == kRequestOpening.size() + kMaxIdDigits + kMethodOpening.size() + kMaxNameBytes + 1);

std::string shortenedReason(std::string_view reason) {
  if (reason.size() <= kMaxErrorReasonBytes) return std::string(reason);
  // reason[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back: a cut before the third byte of a three-byte character
  // drops that whole character.
  std::size_t end = kMaxErrorReasonBytes;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return std::string(reason.substr(0, end));
}

// Waits for `events` on `socket`; false once the deadline has passed. Polls
// at least once, so a deadline already reached still sees what is waiting.
bool waitReady(int socket, short events, OptionalDeadline deadline) {
  for (;;) {
    int milliseconds = -1;
    if (deadline) {
      // Rounds up, so 0.3 ms left waits 1 ms instead of spinning on zero timeouts. A passed
      // deadline clamps to 0, which makes poll return at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - DispatchClock::now());
      milliseconds = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd readiness{.fd = socket, .events = events, .revents = 0};
    const int ready = ::poll(&readiness, 1, milliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failWithErrno(XpcErrorCode::ioFailure, "poll", errno);
    }
    // Hang-ups and socket errors also count as ready; the send or receive that follows reports
    // them.
    if (ready > 0) return true;
    // A zero result alone is not a timeout, since a wait clamped to INT_MAX may end before the
    // deadline.
    if (deadline && DispatchClock::now() >= *deadline) return false;
  }
}

}  // namespace

void fail(XpcErrorCode code, std::string text) { throw XpcError(code, std::move(text)); }

// Takes the error number as a value, so building the text cannot change it by touching errno.
void failWithErrno(XpcErrorCode code, std::string_view step, int error) {
  fail(code, std::string(step) + ": " + errnoDescription(error));
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too: the zeroed array must keep one byte for the
  // terminating null, which copy does not write.
  if (path.size() >= sizeof address.sun_path) {
    fail(XpcErrorCode::invalidArgument, "socket path \"" + path + "\" is longer than a socket address allows");
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// Sends the whole frame or throws. The descriptors stay open and remain the caller's. A timeout
// may leave part of the frame sent, after which the stream cannot carry another frame.
void writeFrame(int socket, std::string_view body, std::span<const int> descriptors, OptionalDeadline deadline) {
  if (body.size() > kMaxXpcFrameBytes) {
    fail(XpcErrorCode::frameTooLarge, "a frame of " + std::to_string(body.size()) + " bytes");
  }
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(body.size());
  // Most significant byte first, as frameLength reads it: a body of 258 bytes is announced as 0,
  // 0, 1, 2.
  for (int index = 0; index < 4; ++index) frame[index] = static_cast<char>((length >> (24 - 8 * index)) & 0xFF);
  frame.append(body);
  // 64-bit elements give the buffer the alignment a cmsghdr needs; the size rounds up, so 24 bytes
  // take 3 elements and 25 would take 4.
  std::vector<std::uint64_t> control(
      descriptors.empty() ? 0 : (CMSG_SPACE(sizeof(int) * descriptors.size()) + 7) / 8);
  std::size_t written = 0;
  while (written < frame.size()) {
    iovec data{.iov_base = frame.data() + written, .iov_len = frame.size() - written};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    // Descriptors travel with the first bytes only. A send that failed leaves written at 0 and
    // attaches them again; after a partial send, repeating them would deliver duplicates.
    if (written == 0 && !descriptors.empty()) {
      header.msg_control = control.data();
      header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&header);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // Never blocks here, so that the waiting happens in waitReady under the deadline. MSG_NOSIGNAL
    // turns a closed peer into EPIPE instead of a process-ending SIGPIPE.
    const ssize_t sent = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (!waitReady(socket, POLLOUT, deadline)) fail(XpcErrorCode::timeout, "the frame did not leave in time");
        continue;
      }
      if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
        failWithErrno(XpcErrorCode::connectionClosed, "send", error);
      }
      failWithErrno(XpcErrorCode::ioFailure, "send", error);
    }
    written += static_cast<std::size_t>(sent);
  }
}

std::uint32_t frameLength(const std::array<std::uint8_t, 4>& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

// Fills all of `out` or throws; false means the other side closed before the first byte and
// endAllowed was set. An empty `out` returns true without touching the socket.
bool FrameReader::read(std::span<std::uint8_t> out, bool endAllowed) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (deadline_ && !waitReady(socket_, POLLIN, deadline_)) fail(XpcErrorCode::timeout, "the frame did not arrive in time");
    std::optional<ReceivedMessage> message;
    try {
      // The descriptor allowance covers all reads of this reader, so each receive gets only what
      // is left of it.
      message = receiveMessage(socket_, out.subspan(filled), maxDescriptors_ - descriptors_.size(),
                               deadline_ ? MSG_DONTWAIT : 0);
    } catch (const ProcessIdentityError& error) {
      fail(XpcErrorCode::connectionClosed, error.what());
    }
    if (!message) continue;
    if (message->byteCount == 0) {
      if (filled == 0 && endAllowed) return false;
      fail(XpcErrorCode::connectionClosed, "the other side closed in the middle of a frame");
    }
    // Runs for each chunk, before its descriptors are kept or its bytes counted, because one frame
    // can arrive in several messages.
    if (checkChunk_) checkChunk_(*message);
    if (message->unexpectedControl) fail(XpcErrorCode::malformedFrame, "unexpected control data with a frame");
    // Only noted, not thrown, so the rest of the frame can still be read.
    if (message->tooManyDescriptors || message->truncated) overflowed_ = true;
    for (UniqueFd& descriptor : message->descriptors) descriptors_.push_back(std::move(descriptor));
    filled += message->byteCount;
  }
  return true;
}

std::string canonicalText(const Json& value) { return canonicalJson(value, CanonicalForm::targetToken); }

// Without an id the key is left out, which parseReplyEnvelope accepts for errors but not for
// replies.
std::string errorBody(std::optional<std::uint64_t> id, XpcErrorCode code, std::string_view reason) {
  Json body = {{"error", {{"code", name(code)}, {"reason", shortenedReason(reason)}}}};
  if (id) body["id"] = *id;
  return canonicalText(body);
}

// Matches the text literally, because the prefix is usually not complete JSON.
// {"id":7,"method":"open", gives id 7 and method open; an id of 0 or 07, a blank, or another key
// order is refused.
std::optional<RequestHead> parseRequestHead(std::string_view text) {
  if (!text.starts_with(kRequestOpening)) return std::nullopt;
  text.remove_prefix(kRequestOpening.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > kMaxIdDigits || (digits > 1 && text[0] == '0')) return std::nullopt;
  const std::optional<std::uint64_t> id = parseStrictDecimal(text.substr(0, digits), kMaxJsonSafeInteger);
  if (!id || *id == 0) return std::nullopt;
  text.remove_prefix(digits);
  if (!text.starts_with(kMethodOpening)) return std::nullopt;
  text.remove_prefix(kMethodOpening.size());
  const std::size_t end = text.find('"');
  if (end == std::string_view::npos || !isValidXpcName(text.substr(0, end))) return std::nullopt;
  return RequestHead{*id, std::string(text.substr(0, end))};
}

std::optional<Json> requestRecord(std::string_view body, const RequestHead& head) {
  std::optional<Json> envelope = parseJsonStrict(body);
  // Three entries, with the three keys found below, leave no room for an unknown key.
  if (!envelope || !envelope->is_object() || envelope->size() != 3) return std::nullopt;
  const auto id = envelope->find("id");
  const auto method = envelope->find("method");
  const auto record = envelope->find("record");
  if (id == envelope->end() || method == envelope->end() || record == envelope->end()) return std::nullopt;
  // The head came from a text scan, so the parsed values must agree with it; otherwise the method
  // whose limits were applied might not be the one named. An unreadable id is an empty optional
  // and equals no number.
  if (readStrictUnsigned(*id, kMaxJsonSafeInteger) != head.id) return std::nullopt;
  if (!method->is_string() || method->get_ref<const std::string&>() != head.method) return std::nullopt;
  return std::move(*record);
}

std::optional<ReplyEnvelope> parseReplyEnvelope(std::string_view body) {
  std::optional<Json> envelope = parseJsonStrict(body);
  if (!envelope || !envelope->is_object()) return std::nullopt;
  ReplyEnvelope parsed;
  for (auto& [key, value] : envelope->items()) {
    if (key == "id") {
      parsed.id = readStrictUnsigned(value, kMaxJsonSafeInteger);
      if (!parsed.id || *parsed.id == 0) return std::nullopt;
    } else if (key == "reply") {
      if (!value.is_object()) return std::nullopt;
      // Moves only the value out; the error entry looked up after the loop is untouched.
      parsed.reply = std::move(value);
    } else if (key != "error") {
      return std::nullopt;
    }
  }
  const auto error = envelope->find("error");
  // Both sides are true when neither key is there and both false when both are, so equality
  // refuses either case.
  if ((error == envelope->end()) == !parsed.reply.has_value()) return std::nullopt;  // exactly one of the two
  if (parsed.reply) return parsed.id ? std::optional(std::move(parsed)) : std::nullopt;
  if (!error->is_object() || error->size() != 2) return std::nullopt;
  const auto code = error->find("code");
  const auto reason = error->find("reason");
  if (code == error->end() || reason == error->end() || !code->is_string() || !reason->is_string()) {
    return std::nullopt;
  }
  const std::optional<XpcErrorCode> known = xpcErrorCodeFromName(code->get_ref<const std::string&>());
  if (!known || reason->get_ref<const std::string&>().size() > kMaxErrorReasonBytes) return std::nullopt;
  parsed.errorCode = *known;
  parsed.errorReason = reason->get<std::string>();
  return parsed;
}

// readRequestFrame can throw the first two with part of the frame unread, and the next bytes would
// then not be the start of a frame.
bool closesConnection(XpcErrorCode code) {
  return code == XpcErrorCode::frameTooLarge || code == XpcErrorCode::unknownMethod ||
         code == XpcErrorCode::credentialsMismatch || code == XpcErrorCode::peerRefused;
}

// Returns nothing when the other side closes between frames. `id` is set as soon as the head is
// parsed, so a caller that catches a later failure can still tell which request it belongs to.
std::optional<RequestFrame> readRequestFrame(FrameReader& reader, const XpcInterface& interface,
                                             std::chrono::milliseconds frameWithin, std::optional<std::uint64_t>& id) {
  std::array<std::uint8_t, 4> header{};
  // The first byte is read alone, before frameWithin starts to count, so idle time between
  // requests does not use up the frame's time.
  if (!reader.read(std::span(header).first(1), true)) return std::nullopt;
  reader.setDeadline(DispatchClock::now() + frameWithin);
  reader.read(std::span(header).subspan(1), false);
  const std::uint32_t length = frameLength(header);
  // Checked before the body is allocated, so an announced length cannot claim more memory than the
  // interface's largest request.
  if (length > interface.largestRequestBytes()) {
    fail(XpcErrorCode::frameTooLarge, "a frame of " + std::to_string(length) + " bytes");
  }
  RequestFrame frame;
  frame.body.assign(length, '\0');
  const auto bytes = std::span(reinterpret_cast<std::uint8_t*>(frame.body.data()), frame.body.size());
  const std::size_t headBytes = std::min<std::size_t>(length, kRequestHeadBytes);
  reader.read(bytes.first(headBytes), false);
  // Only the bytes read so far are parsed; the rest of the body is still zeros.
  std::optional<RequestHead> head = parseRequestHead(std::string_view(frame.body).substr(0, headBytes));
  if (!head) fail(XpcErrorCode::malformedFrame, "a request that does not begin with its id and method");
  id = head->id;
  frame.method = interface.method(head->method);
  if (frame.method == nullptr) fail(XpcErrorCode::unknownMethod, "no method \"" + head->method + "\"");
  // The interface-wide limit passed above may be larger than this method's own, which is known
  // only now.
  if (length > frame.method->maxRequestBytes) {
    fail(XpcErrorCode::frameTooLarge,
         "a request of " + std::to_string(length) + " bytes to \"" + frame.method->name + "\"");
  }
  // For a frame no longer than the head this span is empty and the call returns at once.
  reader.read(bytes.subspan(headBytes), false);
  frame.head = std::move(*head);
  return frame;
}


}  // namespace morve::xpc_wire

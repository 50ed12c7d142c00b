// The one road between the batch coordinator and a runtime client: the
// stream socket of a batch slot, held by the client as descriptor 3. Each
// frame is a 4-byte big-endian body length, then 1 to 4096 body bytes. The
// client sends one JSON event per frame (an object naming its "event", its
// "operation", the "slot" and the "batchDigest"); the coordinator answers
// with one command word per frame, or the 32 bytes of an authorization form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve::ControlFrame {

inline constexpr std::size_t headerBytes = 4;
inline constexpr std::size_t maxBodyBytes = 4096;

using Header = std::array<std::uint8_t, headerBytes>;

// Whether a body of `length` bytes may travel in one frame.
constexpr bool bodyLengthAllowed(std::uint64_t length) { return length >= 1 && length <= maxBodyBytes; }

// The header announcing `length` body bytes; the caller checks the length.
Header header(std::uint32_t length);

// The body length `header` announces, whatever it is.
std::uint32_t announcedLength(const Header& header);

// The events a runtime client sends.
namespace event {
inline constexpr std::string_view prepared = "PREPARED";
inline constexpr std::string_view captured = "CAPTURED";
inline constexpr std::string_view nativeCallback = "NATIVE_CALLBACK";
inline constexpr std::string_view nativeStageReceipt = "NATIVE_STAGE_RECEIPT";
inline constexpr std::string_view nativeReturnReceipt = "NATIVE_RETURN_RECEIPT";
inline constexpr std::string_view nativeAdmissionRejected = "NATIVE_ADMISSION_REJECTED";
inline constexpr std::string_view nativeWaitingStatus = "NATIVE_WAITING_STATUS";
}  // namespace event

// The coordinator's command words.
namespace command {
inline constexpr std::string_view activate = "ACTIVATE";
inline constexpr std::string_view startVerifier = "START_VERIFIER";
inline constexpr std::string_view releaseMorv = "RELEASE_MORV";
inline constexpr std::string_view cancelTarget = "CANCEL_TARGET";
inline constexpr std::string_view releaseCapture = "RELEASE_CAPTURE";
inline constexpr std::string_view inspect = "INSPECT";
}  // namespace command

// An event's members every event carries; the sender adds the rest.
Json slotEvent(std::string_view event, std::string_view operation, std::int64_t slot, std::string_view batchDigest);

// An event as the coordinator reads it: its name, the operation it names
// (empty when it names none as a text) and the whole message.
struct ReceivedEvent {
  std::string event;
  std::string operation;
  Json message;
};

// Nothing unless `body` is one JSON object whose "event" is a text.
std::optional<ReceivedEvent> readEvent(std::string_view body);

// Whether a frame's body is exactly the command word `word`.
bool isCommand(ByteView body, std::string_view word);

}  // namespace morve::ControlFrame

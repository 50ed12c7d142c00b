#include "relay/relay.h"

#include <array>
#include <string_view>

#include "core/native/descriptor_frame.h"
#include "platform/canonical_json.h"
#include "platform/clock.h"

namespace morve {

namespace {

// Digits only: no blank, sign or suffix slips through, and a value that
// would not fit is refused rather than wrapped.
std::optional<std::uint64_t> boundedNumber(const char* text, std::uint64_t maximum) noexcept {
  if (text == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> value = parseStrictDecimal(std::string_view(text), maximum);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RelayArguments> parseRelayArguments(int argc, const char* const* argv) noexcept {
  if (argc != 3 || argv == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> frameLength = boundedNumber(argv[1], H4_RELAY_MAX_FRAME_BYTES);
  const std::optional<std::uint64_t> timeout = boundedNumber(argv[2], kRelayMaxTimeoutMilliseconds);
  if (!frameLength || !timeout) return std::nullopt;
  return RelayArguments{.frameLength = static_cast<std::size_t>(*frameLength), .timeoutMilliseconds = *timeout};
}

int relayOneFrame(int source, int destination, const RelayArguments& arguments) noexcept {
  if (arguments.frameLength == 0 || arguments.frameLength > H4_RELAY_MAX_FRAME_BYTES) {
    return H4_RELAY_PROTOCOL_VIOLATION;
  }
  std::uint64_t deadline = 0;
  try {
    deadline = uptimeMilliseconds() + arguments.timeoutMilliseconds;
  } catch (...) {
    return H4_RELAY_SYSTEM_ERROR;
  }
  std::array<std::uint8_t, H4_RELAY_MAX_FRAME_BYTES> frame{};
  const std::span<std::uint8_t> body(frame.data(), arguments.frameLength);
  const FrameReceipt receipt = receiveFrame(source, body, deadline);
  if (receipt.result != H4_RELAY_OK) return receipt.result;
  // The deadline covers the send too: a destination that stays full must
  // not hold the relay past it.
  return sendFrameBefore(destination, body, receipt.descriptor.get(), deadline);
}

}  // namespace morve

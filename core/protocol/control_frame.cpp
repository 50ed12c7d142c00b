// Frame headers and the event and command records of a batch slot.
#include "core/protocol/control_frame.h"
#include "platform/json_fields.h"

#include <algorithm>

namespace morve::ControlFrame {

Header header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t announcedLength(const Header& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

Json slotEvent(std::string_view event, std::string_view operation, std::int64_t slot, std::string_view batchDigest) {
  return Json{{"event", std::string(event)},
              {"operation", std::string(operation)},
              {"slot", slot},
              {"batchDigest", std::string(batchDigest)}};
}

std::optional<ReceivedEvent> readEvent(std::string_view body) {
  std::optional<Json> message = parseJsonStrict(body);
  if (!message || !message->is_object()) return std::nullopt;
  const std::optional<std::string> event = jsonText(*message, "event");
  if (!event) return std::nullopt;
  ReceivedEvent received{*event, {}, {}};
  const auto operation = message->find("operation");
  if (operation != message->end() && operation->is_string()) received.operation = operation->get<std::string>();
  received.message = std::move(*message);
  return received;
}

bool isCommand(ByteView body, std::string_view word) {
  return std::equal(body.begin(), body.end(), word.begin(), word.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace morve::ControlFrame

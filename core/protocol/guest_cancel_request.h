// The cancel requests the broker leaves for a running guest in the control
// folder it shares with it, defined once for the broker (their writer) and
// the guest (their reader). Header only: the guest's program is built from
// its own sources and takes nothing else of this layer.
//
//   a MORV's writer or verifier:  the file "CANCEL", holding exactly
//     <operation>\n<target serial>\n
//   an append's phase:            the file "cancel.req", holding exactly
//     APPEND_CANCEL_REQUEST operation=<operation>\n
//
// <operation> is a lower-case UUID, <target serial> the serial the carrier
// gives the target disk; neither holds a blank or a line feed, so nothing
// needs escaping. A file holding anything else is no request.
#pragma once

#include <string>
#include <string_view>

namespace morve::GuestCancelRequest {

inline constexpr std::string_view morvFileName = "CANCEL";
inline constexpr std::string_view appendFileName = "cancel.req";
inline constexpr std::string_view appendWord = "APPEND_CANCEL_REQUEST operation=";

inline std::string morvText(std::string_view operation, std::string_view targetSerial) {
  return std::string(operation) + "\n" + std::string(targetSerial) + "\n";
}

inline bool isMorvRequest(std::string_view content, std::string_view operation, std::string_view targetSerial) {
  return content == morvText(operation, targetSerial);
}

inline std::string appendText(std::string_view operation) {
  return std::string(appendWord) + std::string(operation) + "\n";
}

inline bool isAppendRequest(std::string_view content, std::string_view operation) {
  return content == appendText(operation);
}

}  // namespace morve::GuestCancelRequest

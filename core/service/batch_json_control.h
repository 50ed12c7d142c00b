// The bounds of a batch control document from a user-session client,
// checked before anything of it is used; a document outside them is
// refused (V2BrokerError invalidRequest). The control itself is
// S4BProvider::control (batch_json_control.cpp).
#pragma once

#include <cstddef>

namespace morve::S4BatchJsonControl {

// The largest document parsed.
inline constexpr std::size_t maximumDocumentBytes = 262'144;
// The job context, written compact: it is echoed in every status reply,
// which must stay within the control frame that forwards it.
inline constexpr std::size_t maximumContextBytes = 1'024;
// Any text or member name inside the context, and the provider epoch.
inline constexpr std::size_t maximumContextTextBytes = 256;
// Members of any one object or array inside the context.
inline constexpr std::size_t maximumContextMembers = 16;
inline constexpr std::size_t maximumActionBytes = 32;
// The reason of an "abortTarget".
inline constexpr std::size_t maximumReasonBytes = 256;

}  // namespace morve::S4BatchJsonControl

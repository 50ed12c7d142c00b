// A refused reply's "reason" read back as the broker error code it names,
// so that readers of refusals compare the code, never the text.
#pragma once

#include <optional>
#include <string_view>

#include "core/model/broker_error.h"

namespace morve {

// The code `reason` names: its case name exactly (name(V2BrokerErrorCode)),
// or for targetUnmountFailed the name and its "(<result>)". Nothing for any
// other text.
std::optional<V2BrokerErrorCode> v2BrokerErrorCodeOf(std::string_view reason);

}  // namespace morve

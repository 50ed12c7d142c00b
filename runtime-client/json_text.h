// The JSON texts the runtime client writes and reads outside the canonical
// forms: control messages and printed results with sorted keys (numbers as
// the library writes them, seconds of uptime included), and broker replies
// parsed as they come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"

namespace morve {

// One line of JSON with keys in byte order. Throws the library's error for a
// value it cannot write (text that is not UTF-8).
std::string sortedJsonText(const Json& value);

// Throws the parser's error, described by the parser, for bytes that are not
// one JSON value.
Json parseJsonBytes(ByteView bytes);

// The APPEND client's old names for jsonPresent and jsonTextMember
// (platform/json_fields.h), which every other reader here uses.
const Json* member(const Json& object, std::string_view key);
const std::string* textMember(const Json& object, std::string_view key);

}  // namespace morve

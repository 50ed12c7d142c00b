// Whole numbers as the workspace's JSON bridge hands them over: an integer,
// or a number written with a fraction part whose value is whole ("3.0"),
// inside the asked type. A Boolean, a text or a fraction is of another type.
// The strict readers of canonical_json.h refuse "3.0"; these take it, for
// the documents whose writers are read so.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve {

std::optional<std::uint64_t> readWholeUnsigned(const Json& value);
std::optional<std::int64_t> readWholeSigned(const Json& value);

// The member `key` of `object` read so; nothing when it is missing.
std::optional<std::uint64_t> jsonWholeUnsigned(const Json& object, std::string_view key);
std::optional<std::int64_t> jsonWholeSigned(const Json& object, std::string_view key);

}  // namespace morve

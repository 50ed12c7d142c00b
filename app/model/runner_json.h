// Strict reads of the preparation runner's JSON: a value of another type
// than asked for counts as absent. A Boolean is never a number and a number
// never a Boolean (the JSON reader keeps them apart; these readers check
// the kind explicitly), and a number counts only as a whole value that the
// asked type holds exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morve::app::RunnerJson {

using Json = nlohmann::json;

// The member `key` of `object`, or null when `object` is no object or has none.
const Json* member(const Json& object, std::string_view key);

std::optional<std::string> text(const Json& object, std::string_view key);
std::optional<bool> flag(const Json& object, std::string_view key);
// Whole JSON numbers only (never a Boolean, never a fraction).
std::optional<std::int64_t> integer(const Json& object, std::string_view key);
std::optional<std::uint64_t> unsignedInteger(const Json& object, std::string_view key);
// Any JSON number, not a Boolean.
std::optional<double> number(const Json& object, std::string_view key);

bool isTrue(const Json& object, std::string_view key);

// An object member that is itself an object, or null.
const Json* object(const Json& object, std::string_view key);
// A list member whose every entry is an object, or null.
const Json* listOfObjects(const Json& object, std::string_view key);
// A list of texts, or nothing when the member is absent, no list, or holds
// another type.
std::optional<std::vector<std::string>> texts(const Json& object, std::string_view key);

// Whole-value readers of a JSON value itself.
std::optional<std::int64_t> asInteger(const Json& value);
std::optional<std::uint64_t> asUnsigned(const Json& value);

}  // namespace morve::app::RunnerJson

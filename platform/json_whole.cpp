/*
 * Reads whole numbers that the JSON may hold either as integers or as floating-point values. Each
 * reader tries wholeFloat() first and passes whatever that turns down to the strict reader, which
 * has the last word.
 */
#include "platform/json_whole.h"

#include <cmath>
#include <limits>

#include "platform/json_fields.h"

namespace morve {

namespace {

// A whole number in [minimum, limit) written as a floating-point number.
std::optional<double> wholeFloat(const Json& value, double minimum, double limit) {
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // 3.0 equals its floor and passes; 3.5 has the floor 3 and does not. The upper limit is
  // exclusive because the callers' limits are one past the largest value of their type.
  if (!std::isfinite(number) || std::floor(number) != number || number < minimum || number >= limit) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::optional<std::uint64_t> readWholeUnsigned(const Json& value) {
  // 2^64 itself is out of range.
  if (const std::optional<double> number = wholeFloat(value, 0, 18446744073709551616.0)) {
    // The range check has to come first, as converting a double outside the target type is
    // undefined behaviour.
    return static_cast<std::uint64_t>(*number);
  }
  // Integers come here without passing through a double, which could not hold 9007199254740993
  // exactly.
  return readStrictUnsigned(value);
}

std::optional<std::int64_t> readWholeSigned(const Json& value) {
  // 2^63 itself is out of range.
  if (const std::optional<double> number = wholeFloat(value, -9223372036854775808.0, 9223372036854775808.0)) {
    return static_cast<std::int64_t>(*number);
  }
  return readStrictSigned(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<std::uint64_t> jsonWholeUnsigned(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value == nullptr ? std::nullopt : readWholeUnsigned(*value);
}

std::optional<std::int64_t> jsonWholeSigned(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value == nullptr ? std::nullopt : readWholeSigned(*value);
}

}  // namespace morve

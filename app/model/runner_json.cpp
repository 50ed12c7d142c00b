#include "app/model/runner_json.h"

#include <cmath>
#include <limits>

#include "platform/json_fields.h"

namespace morve::app::RunnerJson {

const Json* member(const Json& object, std::string_view key) { return jsonMember(object, key); }

std::optional<std::string> text(const Json& object, std::string_view key) { return jsonText(object, key); }

std::optional<bool> flag(const Json& object, std::string_view key) { return jsonFlag(object, key); }

std::optional<std::int64_t> asInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A whole value written with a fraction part ("3.0") is that integer, as
    // the platform's JSON reader bridges it; 2^63 itself is out of range.
    if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> asUnsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signedValue = value.get<std::int64_t>();
    if (signedValue < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signedValue);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
    if (number < 0 || number >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return asInteger(*value);
}

std::optional<std::uint64_t> unsignedInteger(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return asUnsigned(*value);
}

std::optional<double> number(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool isTrue(const Json& object, std::string_view key) { return flag(object, key) == true; }

const Json* object(const Json& container, std::string_view key) {
  const Json* value = member(container, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* listOfObjects(const Json& container, std::string_view key) {
  const Json* value = member(container, key);
  if (value == nullptr || !value->is_array()) return nullptr;
  for (const Json& entry : *value) {
    if (!entry.is_object()) return nullptr;
  }
  return value;
}

std::optional<std::vector<std::string>> texts(const Json& container, std::string_view key) {
  const Json* value = member(container, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> result;
  for (const Json& entry : *value) {
    if (!entry.is_string()) return std::nullopt;
    result.push_back(entry.get<std::string>());
  }
  return result;
}

}  // namespace morve::app::RunnerJson

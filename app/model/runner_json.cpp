#include "app/model/runner_json.h"

#include "platform/json_fields.h"
#include "platform/json_whole.h"

namespace morve::app::RunnerJson {

const Json* member(const Json& object, std::string_view key) { return jsonMember(object, key); }

std::optional<std::string> text(const Json& object, std::string_view key) { return jsonText(object, key); }

std::optional<bool> flag(const Json& object, std::string_view key) { return jsonFlag(object, key); }

std::optional<std::int64_t> asInteger(const Json& value) { return readWholeSigned(value); }

std::optional<std::uint64_t> asUnsigned(const Json& value) { return readWholeUnsigned(value); }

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

/*
 * Looks up members of a JSON object by key and checks their types, in two styles over one lookup.
 * The free functions answer an empty result on a mismatch, while JsonFields hands the key to the
 * caller's callback through refuse(), which does not come back. Its optional accessors settle
 * absence first and leave the type check to the required ones. JsonFields keeps a reference to the
 * object, which must therefore outlive it.
 */
#include "platform/json_fields.h"

#include <stdexcept>
#include <utility>

namespace morve {

// The pointer leads into `object` itself, so it is good only while that object lives and the
// member stays in place.
const Json* jsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json* jsonPresent(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<std::string> jsonText(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const std::string* jsonTextMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  // get_ptr() gives nullptr when the value holds another type, so no separate type check is
  // needed.
  return value == nullptr ? nullptr : value->get_ptr<const std::string*>();
}

std::optional<bool> jsonFlag(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A missing member and one out of range both give nothing; a caller that must tell them apart has
// to ask jsonMember() as well.
std::optional<std::uint64_t> jsonUnsigned(const Json& object, std::string_view key, std::uint64_t maximum) {
  const Json* value = jsonMember(object, key);
  return value == nullptr ? std::nullopt : readStrictUnsigned(*value, maximum);
}

std::optional<std::int64_t> jsonSigned(const Json& object, std::string_view key, std::int64_t minimum,
                                       std::int64_t maximum) {
  const Json* value = jsonMember(object, key);
  return value == nullptr ? std::nullopt : readStrictSigned(*value, minimum, maximum);
}

// All or nothing: ["a", 1] gives nothing rather than the one text, while [] gives an empty list.
std::optional<std::vector<std::string>> jsonTexts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// An empty optional equals neither true nor false, so a missing flag does not pass for false when
// `wanted` is false.
bool jsonFlagIs(const Json& object, std::string_view key, bool wanted) { return jsonFlag(object, key) == wanted; }

bool jsonTextIs(const Json& object, std::string_view key, std::string_view wanted) {
  const Json* value = jsonMember(object, key);
  // The type is checked first because get_ref() throws on a value that is not a text; the
  // reference spares a copy.
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

JsonFields::JsonFields(const Json& object, Refusal refuse) : object_(object), refuse_(std::move(refuse)) {}

void JsonFields::refuse(std::string_view key) const {
  refuse_(key);
  // Keeps the [[noreturn]] promise when the callback returns. The accessors rely on it: they use
  // the value right after the check, with no return of their own after refuse().
  throw std::logic_error("a JSON field refusal returned");
}

const Json& JsonFields::member(std::string_view key) const {
  const Json* value = jsonMember(object_, key);
  if (value == nullptr) refuse(key);
  return *value;
}

// The reference leads into the object's own text and copies nothing; a caller that needs it for
// longer than the object must copy it.
const std::string& JsonFields::text(std::string_view key) const {
  const std::string* value = member(key).get_ptr<const std::string*>();
  if (value == nullptr) refuse(key);
  return *value;
}

bool JsonFields::flag(std::string_view key) const {
  const Json& value = member(key);
  if (!value.is_boolean()) refuse(key);
  return value.get<bool>();
}

std::uint64_t JsonFields::unsignedInteger(std::string_view key, std::uint64_t maximum) const {
  const std::optional<std::uint64_t> value = readStrictUnsigned(member(key), maximum);
  if (!value) refuse(key);
  return *value;
}

std::int64_t JsonFields::signedInteger(std::string_view key, std::int64_t minimum, std::int64_t maximum) const {
  const std::optional<std::int64_t> value = readStrictSigned(member(key), minimum, maximum);
  if (!value) refuse(key);
  return *value;
}

std::vector<std::string> JsonFields::texts(std::string_view key) const {
  std::optional<std::vector<std::string>> value = jsonTexts(member(key));
  if (!value) refuse(key);
  return std::move(*value);
}

std::optional<std::string> JsonFields::optionalText(std::string_view key) const {
  if (jsonPresent(object_, key) == nullptr) {
    // A null pointer from the lookup can also mean that object_ is no object at all. So {} and
    // {"key": null} give nothing, but [] is refused.
    if (!object_.is_object()) refuse(key);
    return std::nullopt;
  }
  return text(key);
}

std::string JsonFields::textOr(std::string_view key, std::string_view fallback) const {
  // jsonMember() rather than jsonPresent(): a null member must go on to text() and be refused
  // there, not be replaced by the fallback.
  if (jsonMember(object_, key) == nullptr) {
    if (!object_.is_object()) refuse(key);
    return std::string(fallback);
  }
  return text(key);
}

std::optional<bool> JsonFields::optionalFlag(std::string_view key) const {
  if (jsonPresent(object_, key) == nullptr) {
    if (!object_.is_object()) refuse(key);
    return std::nullopt;
  }
  return flag(key);
}

std::optional<std::uint64_t> JsonFields::optionalUnsigned(std::string_view key, std::uint64_t maximum) const {
  // As in textOr(), a null member is not taken for a missing one: it reaches unsignedInteger(),
  // which refuses it.
  if (jsonMember(object_, key) == nullptr) {
    if (!object_.is_object()) refuse(key);
    return std::nullopt;
  }
  return unsignedInteger(key, maximum);
}

}  // namespace morve

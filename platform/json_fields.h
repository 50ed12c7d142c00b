// Reading the members of one JSON object by key, with the type checks every
// reader of a document needs, in one place: the lookups answer nothing for a
// member that is missing or of another type; JsonFields throws the reader's
// own refusal, given the key, so each document keeps its error and its text.
//
// Integers are read strictly (readStrictUnsigned, readStrictSigned): a
// number written with a fraction or an exponent, a negative one where an
// unsigned one is wanted, or one beyond the bound counts as of another type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

// The member `key` of `object`; nullptr when `object` is not an object or
// has no such member. A null member is returned, as a member.
const Json* jsonMember(const Json& object, std::string_view key);
// As jsonMember, but a null member counts as missing.
const Json* jsonPresent(const Json& object, std::string_view key);

std::optional<std::string> jsonText(const Json& object, std::string_view key);
// The text member itself, for a reader that keeps it in place; nullptr when
// the member is missing or not a text.
const std::string* jsonTextMember(const Json& object, std::string_view key);
std::optional<bool> jsonFlag(const Json& object, std::string_view key);
std::optional<std::uint64_t> jsonUnsigned(const Json& object, std::string_view key,
                                          std::uint64_t maximum = UINT64_MAX);
std::optional<std::int64_t> jsonSigned(const Json& object, std::string_view key,
                                       std::int64_t minimum = INT64_MIN, std::int64_t maximum = INT64_MAX);

// The texts of an array of texts; nothing when `value` is not an array or
// holds anything but text.
std::optional<std::vector<std::string>> jsonTexts(const Json& value);

// True only for a boolean member holding `wanted`.
bool jsonFlagIs(const Json& object, std::string_view key, bool wanted);
// True only for a text member equal to `wanted`.
bool jsonTextIs(const Json& object, std::string_view key, std::string_view wanted);

// Required members of one object. Every accessor refuses through `refuse`,
// given the key, when `object` is not an object, the member is missing or it
// is of another type; `refuse` must throw (a refusal that returns ends in
// std::logic_error).
class JsonFields {
 public:
  using Refusal = std::function<void(std::string_view key)>;

  JsonFields(const Json& object, Refusal refuse);

  // Present; null counts as present.
  const Json& member(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint64_t unsignedInteger(std::string_view key, std::uint64_t maximum = UINT64_MAX) const;
  std::int64_t signedInteger(std::string_view key, std::int64_t minimum = INT64_MIN,
                             std::int64_t maximum = INT64_MAX) const;
  // An array of texts.
  std::vector<std::string> texts(std::string_view key) const;

  // Missing or null: nothing; present: as text().
  std::optional<std::string> optionalText(std::string_view key) const;
  // Missing: `fallback` (null is of another type); present: as text().
  std::string textOr(std::string_view key, std::string_view fallback) const;
  // Missing or null: nothing; present: as flag().
  std::optional<bool> optionalFlag(std::string_view key) const;
  // Missing: nothing (null is of another type); present: as unsignedInteger().
  std::optional<std::uint64_t> optionalUnsigned(std::string_view key, std::uint64_t maximum = UINT64_MAX) const;

  [[noreturn]] void refuse(std::string_view key) const;

 private:
  const Json& object_;
  Refusal refuse_;
};

}  // namespace morve

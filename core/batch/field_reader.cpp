/*
 * Reads typed members out of one JSON object for the batch records and reports the first thing
 * that does not fit. The accessors share two lookups: member insists on a value, optionalMember
 * lets it be absent. The value then goes through a type check that throws typeMismatch under the
 * member's key. Numbers of the right type but outside their range are dataCorrupted instead.
 */
#include "core/batch/field_reader.h"

#include <cmath>

namespace morve {

namespace batch_json {

void requireObject(const Json& value) {
  if (!value.is_object()) throw BatchCodingError(BatchCodingErrorCode::typeMismatch, "");
}

// Answers true at the first key not allowed. Allowed keys that are missing are not noticed here,
// and an empty object gives false.
bool hasForeignKey(const Json& object, const std::vector<std::string_view>& allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const std::string_view key : allowed) known = known || it.key() == key;
    if (!known) return true;
  }
  return false;
}

// Keeps a reference and no copy, so the JSON object must outlive the reader.
FieldReader::FieldReader(const Json& object) : object_(object) { requireObject(object); }

// A missing key and a null value are told apart here, as keyNotFound and valueNotFound. The result
// refers into the document itself.
const Json& FieldReader::member(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end()) throw BatchCodingError(BatchCodingErrorCode::keyNotFound, std::string(key));
  if (found->is_null()) throw BatchCodingError(BatchCodingErrorCode::valueNotFound, std::string(key));
  return *found;
}

const Json* FieldReader::optionalMember(std::string_view key) const {
  const auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

namespace {

[[noreturn]] void mismatch(std::string_view key) {
  throw BatchCodingError(BatchCodingErrorCode::typeMismatch, std::string(key));
}

std::string textOf(const Json& value, std::string_view key) {
  if (!value.is_string()) mismatch(key);
  return value.get<std::string>();
}

bool flagOf(const Json& value, std::string_view key) {
  if (!value.is_boolean()) mismatch(key);
  return value.get<bool>();
}

// Any JSON number will do, so a whole number such as 5 is read as 5.0.
double timeOf(const Json& value, std::string_view key) {
  if (!value.is_number()) mismatch(key);
  return value.get<double>();
}

}  // namespace

std::string FieldReader::text(std::string_view key) const { return textOf(member(key), key); }

bool FieldReader::flag(std::string_view key) const { return flagOf(member(key), key); }

std::uint64_t FieldReader::unsignedCount(std::string_view key, std::uint64_t maximum) const {
  const Json& value = member(key);
  // This test separates the two refusals: the string "5" is a typeMismatch, while a number that
  // readStrictUnsigned turns down is dataCorrupted.
  if (!value.is_number()) mismatch(key);
  const auto number = readStrictUnsigned(value, maximum);
  if (!number) throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, std::string(key));
  return *number;
}

std::int64_t FieldReader::signedCount(std::string_view key) const {
  const Json& value = member(key);
  if (!value.is_number()) mismatch(key);
  // The bounds span the whole signed range, so a negative number is read as it stands.
  const auto number = readStrictSigned(value, INT64_MIN, INT64_MAX);
  if (!number) throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, std::string(key));
  return *number;
}

double FieldReader::time(std::string_view key) const { return timeOf(member(key), key); }

// Optional covers absence alone: a value that is present with another type still throws
// typeMismatch. The two accessors below follow the same rule.
std::optional<std::string> FieldReader::optionalText(std::string_view key) const {
  const Json* value = optionalMember(key);
  if (value == nullptr) return std::nullopt;
  return textOf(*value, key);
}

std::optional<bool> FieldReader::optionalFlag(std::string_view key) const {
  const Json* value = optionalMember(key);
  if (value == nullptr) return std::nullopt;
  return flagOf(*value, key);
}

std::optional<double> FieldReader::optionalTime(std::string_view key) const {
  const Json* value = optionalMember(key);
  if (value == nullptr) return std::nullopt;
  return timeOf(*value, key);
}

std::vector<std::string> FieldReader::texts(std::string_view key) const {
  const Json& value = member(key);
  if (!value.is_array()) mismatch(key);
  std::vector<std::string> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      // The path is built from the inside out: "[2]" under "activeJobIds" gives "activeJobIds[2]".
      // A null element ends here too, as a typeMismatch and not as valueNotFound.
      throw BatchCodingError(BatchCodingErrorCode::typeMismatch, "[" + std::to_string(i) + "]").under(key);
    }
    out.push_back(value[i].get<std::string>());
  }
  return out;
}

Json timeValue(double seconds, std::string_view key) {
  // JSON has no form for NaN or infinity, so the write stops here and the key tells which time was
  // at fault.
  if (!std::isfinite(seconds)) throw BatchCodingError(BatchCodingErrorCode::invalidValue, std::string(key));
  return Json(seconds);
}

}  // namespace batch_json

}  // namespace morve

// Member-by-member reading of one JSON object for the batch records. Each
// accessor throws BatchCodingError naming the member; nested records are
// read through their own `fromJson`, and their errors come back with the
// member's name in front of the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/batch/batch_coding.h"
#include "platform/canonical_json.h"

namespace morve::batch_json {

// Throws typeMismatch (empty path) unless `value` is an object.
void requireObject(const Json& value);

// The keys of `object` that are not in `allowed`, compared as exact text.
bool hasForeignKey(const Json& object, const std::vector<std::string_view>& allowed);

class FieldReader {
 public:
  // Throws typeMismatch unless `object` is a JSON object.
  explicit FieldReader(const Json& object);

  // Required member, present and not null.
  const Json& member(std::string_view key) const;
  // Optional member: nullptr when missing or null.
  const Json* optionalMember(std::string_view key) const;

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint64_t unsignedCount(std::string_view key, std::uint64_t maximum = UINT64_MAX) const;
  std::int64_t signedCount(std::string_view key) const;
  double time(std::string_view key) const;

  std::optional<std::string> optionalText(std::string_view key) const;
  std::optional<bool> optionalFlag(std::string_view key) const;
  std::optional<double> optionalTime(std::string_view key) const;

  // A raw-text enumeration read through `fromText`; an unknown text is
  // dataCorrupted.
  template <typename Case>
  Case raw(std::string_view key, std::optional<Case> (*fromText)(std::string_view)) const {
    const std::string value = text(key);
    const std::optional<Case> parsed = fromText(value);
    if (!parsed) throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, std::string(key));
    return *parsed;
  }

  template <typename Record>
  Record record(std::string_view key) const {
    const Json& value = member(key);
    try {
      return Record::fromJson(value);
    } catch (const BatchCodingError& error) {
      throw error.under(key);
    }
  }

  template <typename Record>
  std::optional<Record> optionalRecord(std::string_view key) const {
    const Json* value = optionalMember(key);
    if (value == nullptr) return std::nullopt;
    try {
      return Record::fromJson(*value);
    } catch (const BatchCodingError& error) {
      throw error.under(key);
    }
  }

  template <typename Record>
  std::vector<Record> records(std::string_view key) const {
    const Json& value = member(key);
    if (!value.is_array()) throw BatchCodingError(BatchCodingErrorCode::typeMismatch, std::string(key));
    std::vector<Record> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      try {
        out.push_back(Record::fromJson(value[i]));
      } catch (const BatchCodingError& error) {
        throw error.under("[" + std::to_string(i) + "]").under(key);
      }
    }
    return out;
  }

  std::vector<std::string> texts(std::string_view key) const;

 private:
  const Json& object_;
};

// A time as a JSON number; throws invalidValue for a value JSON cannot hold.
Json timeValue(double seconds, std::string_view key);

}  // namespace morve::batch_json

// How the core reads one member of a journal row it compares with what it
// expects: a member matches only a JSON value of the expected type and
// content ("sequence" as an integer); a missing or differently typed member
// matches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::journal_row {

inline bool textIs(const Json& row, std::string_view key, std::string_view expected) {
  const auto found = row.find(std::string(key));
  return found != row.end() && found->is_string() && found->get<std::string>() == expected;
}

// The member's text, or empty text when it is missing or not text.
inline std::string textOf(const Json& row, std::string_view key) {
  const auto found = row.find(std::string(key));
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

inline bool booleanIs(const Json& row, std::string_view key, bool expected) {
  const auto found = row.find(std::string(key));
  return found != row.end() && found->is_boolean() && found->get<bool>() == expected;
}

inline bool sequenceIs(const Json& row, std::uint64_t expected) {
  const auto found = row.find("sequence");
  if (found == row.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == expected;
  return found->is_number_integer() && found->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(found->get<std::int64_t>()) == expected;
}

// The row is the one at `digest` and `sequence`.
inline bool standsAt(const Json& row, std::string_view digest, std::uint64_t sequence) {
  return textIs(row, "digest", digest) && sequenceIs(row, sequence);
}

}  // namespace morve::journal_row

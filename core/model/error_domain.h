// The domain and numeric code of an error, for the failure texts that print
// an underlying error beside its own description. An error enumeration of
// this system reports the qualified name of its type as the domain and the
// position of its case in declaration order, counted from 0, as the code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace morve {

struct ErrorDomainAndCode {
  std::string domain;
  std::int64_t code = 0;

  bool operator==(const ErrorDomainAndCode&) const = default;
};

// For an enumeration whose cases are numbered by declaration order from 0
// (no explicit values), which every error enumeration of this system is.
template <typename Code>
  requires std::is_enum_v<Code>
ErrorDomainAndCode enumerationDomainAndCode(std::string_view qualifiedTypeName, Code code) {
  return {std::string(qualifiedTypeName), static_cast<std::int64_t>(code)};
}

}  // namespace morve

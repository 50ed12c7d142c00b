// Small comparisons shared by the core's request gates: optional peer facts,
// the journal's last row, and the broker's "not beyond 2^63 - 1" sequence.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::request_checks {

// The largest sequence a row may carry: the journal stores signed integers.
inline constexpr std::uint64_t kSequenceLimit =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Both absent counts as equal; one absent as different.
template <typename A, typename B>
bool sameOptional(const std::optional<A>& a, const std::optional<B>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// A real audit session: neither 0 nor the kernel's "no session"
// (4294967295), wherever a peer check requires one.
bool isAuditSession(std::optional<std::uint32_t> auditSession);

// A row member that is text equal to `expected`; anything else is unequal.
bool textIs(const Json& row, std::string_view member, std::string_view expected);
// A row member that is an integer equal to `expected`.
bool sequenceIs(const Json& row, std::string_view member, std::uint64_t expected);
// The row's "digest", "sequence" and, when given, "phase" are those expected.
bool tailIs(const Json& row, std::string_view digest, std::uint64_t sequence,
            std::optional<std::string_view> phase = std::nullopt);

}  // namespace morve::request_checks

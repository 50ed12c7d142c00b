/*
 * Compares journal rows and optional peer facts without treating a wrong shape as an error: a row
 * that is not an object, a missing member or one of another type compares unequal. tailIs rests on
 * the two row comparisons and stops at the first mismatch.
 */
#include "core/broker/request_checks.h"

#include <string>

#include "platform/process_identity.h"

namespace morve::request_checks {

bool isAuditSession(std::optional<std::uint32_t> auditSession) {
  return auditSession && *auditSession != 0 && *auditSession != kNoAuditSession;
}

bool textIs(const Json& row, std::string_view member, std::string_view expected) {
  if (!row.is_object()) return false;
  const auto value = row.find(std::string(member));
  return value != row.end() && value->is_string() && value->get<std::string>() == expected;
}

bool sequenceIs(const Json& row, std::string_view member, std::uint64_t expected) {
  if (!row.is_object()) return false;
  const auto value = row.find(std::string(member));
  if (value == row.end()) return false;
  // The parsed integer may be held unsigned or signed, so both are accepted: a signed 5 equals 5,
  // while -1 is rejected before the cast could turn it into 18446744073709551615.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == expected;
  if (!value->is_number_integer()) return false;
  const std::int64_t sequence = value->get<std::int64_t>();
  return sequence >= 0 && static_cast<std::uint64_t>(sequence) == expected;
}

bool tailIs(const Json& row, std::string_view digest, std::uint64_t sequence,
            std::optional<std::string_view> phase) {
  return textIs(row, "digest", digest) && sequenceIs(row, "sequence", sequence) &&
         (!phase || textIs(row, "phase", *phase));
}

}  // namespace morve::request_checks

/*
 * Collects guard outcomes in two maps, one for plain document members and one for guard results,
 * and joins them into one JSON document on request. The constructor fills the members from the
 * receipt before a guard runs, so even a refusal at the first guard leaves the ids and times on
 * record. `require` records and may throw, while `set`, `check` and `merge` only record.
 */
#include "core/bridge/stage_guard_diagnostic.h"

#include <cmath>
#include <utility>

#include "core/bridge/message_window.h"
#include "platform/uuid.h"

namespace morve {

namespace {

std::string kindText(const std::string& kind) {
  return kind == kWriterStageKind || kind == kVerifyStageKind ? kind : std::string("INVALID");
}

}  // namespace

S4StageGuardDiagnostic::S4StageGuardDiagnostic(const S4NativeStageReceipt& receipt, double now) {
  values_["schema"] = kStageGuardDiagnosticSchema;
  values_["operationId"] = uuid(receipt.context.key.operationId);
  values_["eventId"] = uuid(receipt.eventId);
  values_["slot"] = receipt.context.slot;
  values_["kind"] = kindText(receipt.kind);
  values_["issuedAt"] = finite(receipt.issuedAt);
  values_["guardNow"] = finite(now);
  // Null when either time is not finite, and also when the difference of two finite times
  // overflows.
  values_["elapsed"] = finite(now - receipt.issuedAt);
  values_["limitSeconds"] = kMessageWindowSeconds;
  values_["firstFailedGuard"] = nullptr;
  values_["unevaluated"] = "Absent checks were not evaluated; not assumed PASS";
}

void S4StageGuardDiagnostic::require(bool holds, std::string_view guard, S4ReceiptErrorCode code) {
  // Recorded before the throw, so the failing guard itself appears under "checks" as false.
  check(guard, holds);
  if (holds) return;
  values_["firstFailedGuard"] = std::string(guard);
  throw S4ReceiptError(code);
}

void S4StageGuardDiagnostic::set(std::string_view member, Json value) {
  values_[std::string(member)] = std::move(value);
}

void S4StageGuardDiagnostic::check(std::string_view guard, bool held) { checks_[std::string(guard)] = held; }

// Checks {A: true} merged with {A: false, B: true} become {A: false, B: true}. A document that is
// no object is ignored, and so is a check that is not boolean. Other members are replaced even by
// null, "firstFailedGuard" included.
void S4StageGuardDiagnostic::merge(const Json& document) {
  if (!document.is_object()) return;
  for (auto member = document.begin(); member != document.end(); ++member) {
    if (member.key() != "checks") {
      values_[member.key()] = member.value();
      continue;
    }
    if (!member->is_object()) continue;
    for (auto entry = member->begin(); entry != member->end(); ++entry) {
      if (entry->is_boolean()) checks_[entry.key()] = entry->get<bool>();
    }
  }
}

Json S4StageGuardDiagnostic::json() const {
  Json document = Json::object();
  for (const auto& [member, value] : values_) document[member] = value;
  Json checks = Json::object();
  for (const auto& [guard, held] : checks_) checks[guard] = held;
  document["checks"] = std::move(checks);
  return document;
}

std::string S4StageGuardDiagnostic::uuid(std::string_view text) {
  const std::optional<Uuid> parsed = Uuid::parse(text);
  return parsed ? parsed->lowercase() : std::string(kInvalidUuid);
}

Json S4StageGuardDiagnostic::finite(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace morve

// The guard diagnostic "s4_stage_guard_diagnostic_v1": which guards of one
// stage admission ran, whether each held, and which failed first. The stage
// admission and the batch engine both record into it, and the engine hands
// it to its host after every stage call. Its normalisers, shared with the
// control trace, keep every value printable: identifiers become lowercase
// UUID text or "INVALID_UUID", times a finite number or null.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/bridge/receipt_error.h"
#include "core/bridge/stage_receipt.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kStageGuardDiagnosticSchema = "s4_stage_guard_diagnostic_v1";
inline constexpr std::string_view kInvalidUuid = "INVALID_UUID";

class S4StageGuardDiagnostic {
 public:
  // The eleven members of a new diagnostic for `receipt` at `now`; no checks.
  S4StageGuardDiagnostic(const S4NativeStageReceipt& receipt, double now);

  // Records `holds` under `guard`; when it does not hold, names the guard in
  // "firstFailedGuard" and throws `code`.
  void require(bool holds, std::string_view guard, S4ReceiptErrorCode code = S4ReceiptErrorCode::binding);

  // Sets one member of the document.
  void set(std::string_view member, Json value);
  // Records a guard result without throwing.
  void check(std::string_view guard, bool held);
  // Takes another diagnostic's document into this one: its members replace
  // ours, its "checks" entries replace ours of the same name.
  void merge(const Json& document);

  // The members plus "checks".
  Json json() const;

  // Lowercase canonical UUID text, or "INVALID_UUID".
  static std::string uuid(std::string_view text);
  // The number when finite, JSON null otherwise.
  static Json finite(double value);

 private:
  std::map<std::string, Json, std::less<>> values_;
  std::map<std::string, bool, std::less<>> checks_;
};

}  // namespace morve

// The sealed statement, issued by the broker once a job's target was let go,
// of what was closed and released, whether the target went back to the host
// and how the job ended. Written once to the slot's receipt store, handed
// out in the broker's status replies and passed back to the batch engine,
// which admits it before the scheduler may count the target as returned.
//
// JSON: members named as the fields. The eighteen fixed members are always
// written and required when reading; `terminalReason` and
// `hostReturnAttempted` are written only when present and read as absent
// when missing or null. Reading checks types only: every value is judged by
// the admission.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/job_context.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kCleanupReceiptSchema = "s4_native_cleanup_receipt_v1";

// How a job ended, as a receipt says it.
inline constexpr std::string_view kReceiptSuccess = "success";
inline constexpr std::string_view kReceiptFailed = "failed";
inline constexpr std::string_view kReceiptCancelled = "cancelled";
inline constexpr std::string_view kReceiptCaptureOnly = "captureOnly";

struct S4CleanupReceipt {
  std::string schema;
  // A lowercase random UUID; the store names the receipt's file after it.
  std::string receiptId;
  std::string providerEpoch;
  S4JobContext context;
  bool masterClosed = false;
  bool writerBorrowerClosed = false;
  bool verifierBorrowerClosed = false;
  bool vmStopped = false;
  bool exlockReleased = false;
  bool daClaimReleased = false;
  bool serviceJobOwnershipReleased = false;
  bool hostReturnComplete = false;
  bool sourceUnchanged = false;
  bool durable = false;
  // Seconds of the issuing host's uptime.
  double issuedAt = 0;
  // ISO 8601 UTC wall-clock time of issue.
  std::string timestamp;
  std::string nativeProofDigest;
  std::string result;
  std::optional<std::string> terminalReason;
  std::optional<bool> hostReturnAttempted;

  // The seven release flags, from `masterClosed` to
  // `serviceJobOwnershipReleased`; the return, source and durability flags
  // take no part.
  bool allClosed() const;

  // Throws BatchCodingError invalidValue when `issuedAt` is not finite.
  Json toJson() const;
  // Throws BatchCodingError for a missing, null or mistyped member.
  static S4CleanupReceipt fromJson(const Json& value);

  bool operator==(const S4CleanupReceipt&) const = default;
};

}  // namespace morve

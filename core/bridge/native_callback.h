// What the runtime client serving one job tells the batch engine while the
// job runs: it entered a stage, made progress, was cancelled or failed. A
// callback carries no proof, so it moves a job only along steps that need
// none; the batch engine judges every value.
//
// JSON: the envelope's five members (native_envelope.h), and "progress",
// "reason" and "cause" written only when present and read as absent when missing or
// null.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/batch/job_record.h"
#include "core/bridge/job_context.h"
#include "core/bridge/native_envelope.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kStageCallback = "stage";
inline constexpr std::string_view kProgressCallback = "progress";
inline constexpr std::string_view kCancelCallback = "cancel";
inline constexpr std::string_view kFatalCallback = "fatal";

// The five native stages a "stage" callback may name.
inline constexpr std::string_view kFormattingStage = "FORMATTING";
inline constexpr std::string_view kCopyingStage = "COPYING";
inline constexpr std::string_view kVerifyingStage = "VERIFYING";
inline constexpr std::string_view kHostReturningStage = "HOST_RETURNING";
inline constexpr std::string_view kCancellingStage = "CANCELLING";

// Reasons of "cancel" and "fatal" callbacks.
inline constexpr std::string_view kTargetCancel = "TARGET_CANCEL";
inline constexpr std::string_view kBatchCancel = "BATCH_CANCEL";
inline constexpr std::string_view kTargetIoFailure = "TARGET_IO_FAILURE";
inline constexpr std::string_view kTargetVerifyMismatch = "TARGET_VERIFY_MISMATCH";
inline constexpr std::string_view kTargetFilesystemFailure = "TARGET_FILESYSTEM_FAILURE";
// The target's own carrier, or the machine it ran, ended without a failure
// its guest classified (it crashed, or was killed), or the target's
// operation ended in the broker without its terminal before any carrier
// could say why (as when its stick is pulled before its writer starts).
inline constexpr std::string_view kTargetCarrierFailure = "TARGET_CARRIER_FAILURE";
// The target's return to the host failed after its carriers had finished.
inline constexpr std::string_view kTargetHostReturnFailure = "TARGET_HOST_RETURN_FAILURE";
// The runtime client serving the target ended, or its connection to the
// broker or the coordinator was lost, before the target's return: each
// client serves one target alone, so its loss is that target's.
inline constexpr std::string_view kTargetClientLost = "TARGET_CLIENT_LOST";
inline constexpr std::string_view kClientFailureAfterCapture = "CLIENT_FAILURE_AFTER_CAPTURE";
// The failure of a "fatal" callback that names none.
inline constexpr std::string_view kNativeFailure = "NATIVE_FAILURE";

// The broker's state disk refused a journal or receipt write (it is full,
// or failing): shared by every target of the batch.
inline constexpr std::string_view kJournalIoFailure = "JOURNAL_IO_FAILURE";

// Whether `reason` is a failure of one target alone, which stops that
// target and lets the batch's other targets go on: the guest's three
// classes, and a carrier, host return or runtime client of that target
// failing.
bool isTargetFailureClass(std::string_view reason);

struct S4NativeCallback : S4NativeEnvelope {
  std::optional<JobProgress> progress;
  std::optional<std::string> reason;
  // The failure's true cause, when the client found one more exact than
  // `reason` ("SOURCE_DRIFT": the source changed while it was read).
  std::optional<std::string> cause;

  // Throws BatchCodingError invalidValue when `issuedAt` is not finite.
  Json toJson() const;
  // Throws BatchCodingError for a missing, null or mistyped member, or a
  // present "progress" that is not a whole JobProgress.
  static S4NativeCallback fromJson(const Json& value);

  bool operator==(const S4NativeCallback&) const = default;
};

}  // namespace morve

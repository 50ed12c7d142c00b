// The broker's statement that one job's writer finished and was released
// (kind "writer", with a WriterBarrier) or that its separate verifier
// finished (kind "verify", with a VerificationProof), bound to the job's
// context, the provider epoch, a fresh event id, the moment of issue and the
// digest of the journal row that recorded the native effect.
//
// JSON: the envelope's five members (native_envelope.h) and
// "nativeProofDigest", always written and required; the two proofs written
// only when present and read as absent when missing or null.
// Reading judges no value: the stage admission does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/batch/proofs.h"
#include "core/bridge/job_context.h"
#include "core/bridge/native_envelope.h"
#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kWriterStageKind = "writer";
inline constexpr std::string_view kVerifyStageKind = "verify";

struct S4NativeStageReceipt : S4NativeEnvelope {
  std::string nativeProofDigest;
  std::optional<WriterBarrier> writer;
  std::optional<VerificationProof> verifier;

  // Throws BatchCodingError invalidValue when `issuedAt` is not finite.
  Json toJson() const;
  // Throws BatchCodingError for a missing, null or mistyped member.
  static S4NativeStageReceipt fromJson(const Json& value);
};

}  // namespace morve

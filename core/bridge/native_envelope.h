// The five fields that open every message of a running job's native side:
// the job's context, the provider epoch, a fresh event id, the message's
// kind and its moment of issue. Native callbacks and stage receipts carry
// it; their admissions judge it.
//
// JSON: the five members named as the fields, always written and required.
#pragma once

#include <string>

#include "core/batch/field_reader.h"
#include "core/bridge/job_context.h"
#include "platform/canonical_json.h"

namespace morve {

struct S4NativeEnvelope {
  S4JobContext context;
  std::string providerEpoch;
  std::string eventId;
  std::string kind;
  // Seconds on the host's uptime clock.
  double issuedAt = 0;

  // Writes the five members into `object`. Throws BatchCodingError
  // invalidValue when `issuedAt` is not finite.
  void writeTo(Json& object) const;
  // Throws BatchCodingError for a missing, null or mistyped member.
  static S4NativeEnvelope readFrom(const batch_json::FieldReader& read);

  bool operator==(const S4NativeEnvelope&) const = default;
};

}  // namespace morve

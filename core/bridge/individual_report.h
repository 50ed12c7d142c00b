// The notice that one job's report is finished: the job, the bridge epoch it
// is addressed to, its own event id, the report reference (operation, report
// file, outcome), the job's per-target diagnostic file and the SHA-256 of
// both files. The batch engine admits it only after S4ReportFiles proved
// both files from disk.
//
// JSON: all eight members, named as the fields, always written and required.
#pragma once

#include <string>

#include "core/batch/callback_key.h"
#include "core/bridge/job_context.h"
#include "platform/canonical_json.h"

namespace morve {

struct S4IndividualReport {
  S4JobContext context;
  std::string providerEpoch;
  std::string eventId;
  ReportReference reference;
  // Absolute path of the job's per-target diagnostic file.
  std::string diagnosticPath;
  std::string reportSHA256;
  std::string diagnosticSHA256;
  // Seconds on the bridge's clock.
  double issuedAt = 0;

  // Throws BatchCodingError invalidValue when `issuedAt` is not finite.
  Json toJson() const;
  // Throws BatchCodingError for a missing, null or mistyped member.
  static S4IndividualReport fromJson(const Json& value);

  bool operator==(const S4IndividualReport&) const = default;
};

}  // namespace morve

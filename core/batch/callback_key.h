// The name of one attempt of one job of one batch, which every event about
// the job carries, and the reference to the report of one job's physical
// operation. A key names a job only when all four texts match the job's.
#pragma once

#include <string>

#include "core/batch/job_states.h"
#include "platform/canonical_json.h"

namespace morve {

struct CallbackKey {
  std::string batchId;
  std::string jobId;
  std::string attemptId;
  std::string operationId;

  Json toJson() const;
  static CallbackKey fromJson(const Json& value);

  bool operator==(const CallbackKey&) const = default;
};

struct ReportReference {
  // Must be the job's operationId.
  std::string operationId;
  std::string artifactId;
  // The job's outcome as the report states it.
  Outcome result = Outcome::failed;

  Json toJson() const;
  static ReportReference fromJson(const Json& value);

  bool operator==(const ReportReference&) const = default;
};

}  // namespace morve

/*
 * Encodes and decodes the key that names a job's attempt and the reference to its report, as flat
 * JSON objects whose members are all required.
 */
#include "core/batch/callback_key.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json CallbackKey::toJson() const {
  return Json{
      {"batchId", batchId},
      {"jobId", jobId},
      {"attemptId", attemptId},
      {"operationId", operationId},
  };
}

// Checks presence and type alone, so an empty text decodes. Whether the key names a real job is
// for its user to compare.
CallbackKey CallbackKey::fromJson(const Json& value) {
  const FieldReader read(value);
  CallbackKey key;
  key.batchId = read.text("batchId");
  key.jobId = read.text("jobId");
  key.attemptId = read.text("attemptId");
  key.operationId = read.text("operationId");
  return key;
}

Json ReportReference::toJson() const {
  return Json{
      {"operationId", operationId},
      {"artifactId", artifactId},
      {"result", text(result)},
  };
}

ReportReference ReportReference::fromJson(const Json& value) {
  const FieldReader read(value);
  ReportReference report;
  report.operationId = read.text("operationId");
  report.artifactId = read.text("artifactId");
  // An outcome text that outcomeFromText does not know is dataCorrupted at "result".
  report.result = read.raw("result", outcomeFromText);
  return report;
}

}  // namespace morve

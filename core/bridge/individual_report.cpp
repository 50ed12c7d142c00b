/*
 * Converts the report notice to and from JSON, member by member; the path and both digests pass
 * through as plain text, with no file opened or hashed here.
 */
#include "core/bridge/individual_report.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json S4IndividualReport::toJson() const {
  return Json{
      {"context", context.toJson()},
      {"providerEpoch", providerEpoch},
      {"eventId", eventId},
      {"reference", reference.toJson()},
      {"diagnosticPath", diagnosticPath},
      {"reportSHA256", reportSHA256},
      {"diagnosticSHA256", diagnosticSHA256},
      {"issuedAt", batch_json::timeValue(issuedAt, "issuedAt")},
  };
}

S4IndividualReport S4IndividualReport::fromJson(const Json& value) {
  // A read that throws leaves the function before the return, so a caller gets a whole report or
  // none. The names read here must stay the same as those toJson() writes.
  const FieldReader read(value);
  S4IndividualReport report;
  report.context = read.record<S4JobContext>("context");
  report.providerEpoch = read.text("providerEpoch");
  report.eventId = read.text("eventId");
  report.reference = read.record<ReportReference>("reference");
  report.diagnosticPath = read.text("diagnosticPath");
  report.reportSHA256 = read.text("reportSHA256");
  report.diagnosticSHA256 = read.text("diagnosticSHA256");
  report.issuedAt = read.time("issuedAt");
  return report;
}

}  // namespace morve

/*
 * Builds, writes and reads the scheduler's job record, and adapts the carriers' progress reader to
 * the batch error type. A progress sample is parsed by CarrierProgress alone; here its fault is
 * only translated into a BatchCodingError. Optional fields are written by presence, so a record
 * keeps the difference between unset and false or zero.
 */
#include "core/batch/job_record.h"

#include <utility>

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;
using batch_json::timeValue;

namespace {

// Gives a progress fault the code used by the other batch records. A missing member becomes
// keyNotFound and a null one valueNotFound, so the two stay distinguishable to the caller.
BatchCodingErrorCode codeOf(CarrierProgress::MembersFault::Kind kind) {
  using Kind = CarrierProgress::MembersFault::Kind;
  switch (kind) {
    case Kind::missing: return BatchCodingErrorCode::keyNotFound;
    case Kind::null: return BatchCodingErrorCode::valueNotFound;
    case Kind::notCount: return BatchCodingErrorCode::dataCorrupted;
    // Both kinds leave the switch for the shared typeMismatch below, which is also the answer for
    // a kind without a case.
    case Kind::notObject:
    case Kind::mistyped: break;
  }
  return BatchCodingErrorCode::typeMismatch;
}

}  // namespace

JobProgress JobProgress::fromJson(const Json& value) {
  const std::variant<CarrierProgress::Members, CarrierProgress::MembersFault> read =
      CarrierProgress::readMembers(value);
  // get_if gives null when the variant holds members, so once the throw is passed the std::get
  // below cannot fail.
  if (const auto* fault = std::get_if<CarrierProgress::MembersFault>(&read)) {
    throw BatchCodingError(codeOf(fault->kind), std::string(fault->member));
  }
  const CarrierProgress::Members& members = std::get<CarrierProgress::Members>(read);
  return JobProgress(members.phase, members.completedBytes, members.totalBytes);
}

// In the initializer the outer `spec` is the member and the inner one the parameter. Everything
// else keeps its default from the class: queued, nothing consumed, sequence 0.
JobRecord::JobRecord(JobSpec spec) : spec(std::move(spec)) {}

Json JobRecord::toJson() const {
  Json out{
      {"spec", spec.toJson()},
      {"state", text(state)},
      {"consumed", consumed},
      {"resourcesReleased", resourcesReleased},
      {"durableReturn", durableReturn},
      {"lastSequence", lastSequence},
  };
  if (outcome) out["outcome"] = text(*outcome);
  if (reason) out["reason"] = *reason;
  if (report) out["report"] = report->toJson();
  if (handleId) out["handleId"] = *handleId;
  // Tests whether the optional is set, not its value: a flag set to false is still written as
  // false, and only an unset one is left out.
  if (cancelPending) out["cancelPending"] = *cancelPending;
  if (cancelledBeforeStart) out["cancelledBeforeStart"] = *cancelledBeforeStart;
  if (progress) out["progress"] = progress->toJson();
  if (nativePhase) out["nativePhase"] = *nativePhase;
  if (startedAt) out["startedAt"] = timeValue(*startedAt, "startedAt");
  if (endedAt) out["endedAt"] = timeValue(*endedAt, "endedAt");
  return out;
}

JobRecord JobRecord::fromJson(const Json& value) {
  const FieldReader read(value);
  // The record has no default constructor, so the spec must be read before any other field.
  JobRecord record(read.record<JobSpec>("spec"));
  record.state = read.raw("state", jobStateFromText);
  // Presence is tested first because raw converts a member that is there; a missing or null
  // outcome leaves the job without one.
  if (read.optionalMember("outcome") != nullptr) record.outcome = read.raw("outcome", outcomeFromText);
  record.reason = read.optionalText("reason");
  record.report = read.optionalRecord<ReportReference>("report");
  record.handleId = read.optionalText("handleId");
  record.consumed = read.flag("consumed");
  record.cancelPending = read.optionalFlag("cancelPending");
  record.cancelledBeforeStart = read.optionalFlag("cancelledBeforeStart");
  record.resourcesReleased = read.flag("resourcesReleased");
  record.durableReturn = read.flag("durableReturn");
  record.progress = read.optionalRecord<JobProgress>("progress");
  record.nativePhase = read.optionalText("nativePhase");
  record.lastSequence = read.unsignedCount("lastSequence");
  record.startedAt = read.optionalTime("startedAt");
  record.endedAt = read.optionalTime("endedAt");
  return record;
}

}  // namespace morve

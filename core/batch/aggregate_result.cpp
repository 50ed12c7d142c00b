/*
 * Turns a batch's result, and the snapshot around it, into JSON and back. A snapshot nests the
 * aggregate and the aggregate nests the job records, so one call at the top writes or reads the
 * whole tree. Reading goes through FieldReader, which puts the member's name in front of an inner
 * error's path at each level. An optional without a value is left out on writing, and reading
 * takes a missing or null member as absent, so the two directions agree.
 */
#include "core/batch/aggregate_result.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;
using batch_json::timeValue;

Json AggregateResult::toJson() const {
  Json encodedJobs = Json::array();
  for (const JobRecord& job : jobs) encodedJobs.push_back(job.toJson());
  Json out{
      {"filesystem", filesystem},
      {"volumeLabelPolicy", volumeLabelPolicy},
      {"batchId", batchId},
      {"source", source},
      {"executionMode", executionMode},
      {"targetCount", targetCount},
      {"finalResult", text(finalResult)},
      {"jobs", std::move(encodedJobs)},
  };
  // An absent time leaves its key out instead of writing null. A NaN or infinite one makes
  // timeValue throw, and then no object is returned at all.
  if (startedAt) out["startedAt"] = timeValue(*startedAt, "startedAt");
  if (endedAt) out["endedAt"] = timeValue(*endedAt, "endedAt");
  if (totalElapsed) out["totalElapsed"] = timeValue(*totalElapsed, "totalElapsed");
  return out;
}

AggregateResult AggregateResult::fromJson(const Json& value) {
  const FieldReader read(value);
  AggregateResult result;
  result.filesystem = read.text("filesystem");
  result.volumeLabelPolicy = read.text("volumeLabelPolicy");
  result.batchId = read.text("batchId");
  result.source = read.text("source");
  result.executionMode = read.text("executionMode");
  result.targetCount = read.signedCount("targetCount");
  result.startedAt = read.optionalTime("startedAt");
  result.endedAt = read.optionalTime("endedAt");
  result.totalElapsed = read.optionalTime("totalElapsed");
  // A text that batchStateFromText does not know is dataCorrupted at "finalResult", or at
  // "aggregate.finalResult" when read as part of a snapshot.
  result.finalResult = read.raw("finalResult", batchStateFromText);
  result.jobs = read.records<JobRecord>("jobs");
  return result;
}

Json SchedulerSnapshot::toJson() const {
  Json out{
      {"batchId", batchId},
      {"state", text(state)},
      {"setDigest", setDigest},
      {"activeJobIds", activeJobIds},
      {"maxActiveJobs", maxActiveJobs},
      {"rejectedCallbacks", rejectedCallbacks},
      {"authorizationEvents", authorizationEvents},
      {"aggregate", aggregate.toJson()},
  };
  if (activeJobId) out["activeJobId"] = *activeJobId;
  return out;
}

SchedulerSnapshot SchedulerSnapshot::fromJson(const Json& value) {
  const FieldReader read(value);
  SchedulerSnapshot snapshot;
  snapshot.batchId = read.text("batchId");
  snapshot.state = read.raw("state", batchStateFromText);
  snapshot.setDigest = read.text("setDigest");
  snapshot.activeJobId = read.optionalText("activeJobId");
  snapshot.activeJobIds = read.texts("activeJobIds");
  snapshot.maxActiveJobs = read.signedCount("maxActiveJobs");
  snapshot.rejectedCallbacks = read.signedCount("rejectedCallbacks");
  snapshot.authorizationEvents = read.signedCount("authorizationEvents");
  snapshot.aggregate = read.record<AggregateResult>("aggregate");
  return snapshot;
}

// The pointer leads into this snapshot's own job list, so it must not outlive the snapshot or a
// change to that list. The first match wins.
const JobRecord* SchedulerSnapshot::job(std::string_view operationId) const {
  for (const JobRecord& record : aggregate.jobs) {
    if (record.spec.operationId == operationId) return &record;
  }
  return nullptr;
}

}  // namespace morve

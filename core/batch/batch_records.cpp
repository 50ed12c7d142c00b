/*
 * Encodes and decodes the description of a batch: the batch, its jobs and their target identities,
 * with the texts of the two enumerations. Decoding runs from BatchSpec through JobSpec to
 * TargetIdentity, and the first error ends it. Jobs are held to fixed key sets before their values
 * are read; the batch level is not. Shape and number ranges are checked here, but not whether the
 * values make sense together.
 */
#include "core/batch/batch_records.h"

#include "core/batch/batch_coding.h"
#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

std::string_view text(ResourceKind kind) {
  return kind == ResourceKind::ownedFile ? "ownedFile" : "physical";
}

// The match is exact, including case. FieldReader::raw turns an empty answer into dataCorrupted.
std::optional<ResourceKind> resourceKindFromText(std::string_view text) {
  if (text == "ownedFile") return ResourceKind::ownedFile;
  if (text == "physical") return ResourceKind::physical;
  return std::nullopt;
}

std::string_view text(BatchExecutionPolicy policy) {
  return policy == BatchExecutionPolicy::serial ? "Serial" : "Parallel";
}

// BatchSpec::fromJson does not call this: it keeps the policy as text, so an unknown policy still
// decodes.
std::optional<BatchExecutionPolicy> batchExecutionPolicyFromText(std::string_view text) {
  if (text == "Serial") return BatchExecutionPolicy::serial;
  if (text == "Parallel") return BatchExecutionPolicy::parallel;
  return std::nullopt;
}

int maxActiveJobs(BatchExecutionPolicy policy) { return policy == BatchExecutionPolicy::serial ? 1 : 4; }

namespace {

// Both lists must keep in step with the toJson and fromJson below. A field written by toJson but
// not listed here would make JobSpec::fromJson refuse its own output.
const std::vector<std::string_view> kJobKeys = {"jobId",  "attemptId", "operationId",
                                                "target", "humanName", "prepEvidence"};
const std::vector<std::string_view> kTargetKeys = {"stableDigest",   "generation", "capacity",
                                                   "logicalSector",  "external",   "systemOrSource",
                                                   "transport",      "kind"};

}  // namespace

Json TargetIdentity::toJson() const {
  return Json{
      {"stableDigest", stableDigest},
      {"generation", generation},
      {"capacity", capacity},
      {"logicalSector", logicalSector},
      {"external", external},
      {"systemOrSource", systemOrSource},
      {"transport", transport},
      {"kind", text(kind)},
  };
}

TargetIdentity TargetIdentity::fromJson(const Json& value) {
  const FieldReader read(value);
  TargetIdentity target;
  target.stableDigest = read.text("stableDigest");
  target.generation = read.text("generation");
  target.capacity = read.unsignedCount("capacity");
  // The maximum handed to unsignedCount is what makes the cast lossless: 4294967296 is refused as
  // dataCorrupted, not cut down to 0.
  target.logicalSector = static_cast<std::uint32_t>(read.unsignedCount("logicalSector", UINT32_MAX));
  target.external = read.flag("external");
  target.systemOrSource = read.flag("systemOrSource");
  target.transport = read.text("transport");
  target.kind = read.raw("kind", resourceKindFromText);
  return target;
}

Json JobSpec::toJson() const {
  return Json{
      {"jobId", jobId},         {"attemptId", attemptId}, {"operationId", operationId},
      {"target", target.toJson()}, {"humanName", humanName}, {"prepEvidence", prepEvidence},
  };
}

JobSpec JobSpec::fromJson(const Json& value) {
  // The object test must come first, because hasForeignKey asks each entry for its key and only an
  // object's entries have one.
  batch_json::requireObject(value);
  if (batch_json::hasForeignKey(value, kJobKeys)) {
    throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, "", std::string(kJobSettingOverrideForbidden));
  }
  const FieldReader read(value);
  // A missing or null target is reported here, before any other field is looked at.
  const Json& target = read.member("target");
  if (!target.is_object()) throw BatchCodingError(BatchCodingErrorCode::typeMismatch, "target");
  if (batch_json::hasForeignKey(target, kTargetKeys)) {
    // The path is left empty because the refusal belongs to the job object. Seen from a batch, the
    // second job's refusal gets the path "jobs[1]", and its text stays the fixed code.
    throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, "",
                           std::string(kTargetSettingOverrideForbidden));
  }
  JobSpec job;
  job.jobId = read.text("jobId");
  job.attemptId = read.text("attemptId");
  job.operationId = read.text("operationId");
  // Reads the target a second time, now for its values. An error inside it comes back with
  // "target." in front, such as "target.capacity".
  job.target = read.record<TargetIdentity>("target");
  job.humanName = read.text("humanName");
  job.prepEvidence = read.text("prepEvidence");
  return job;
}

Json BatchSpec::toJson() const {
  Json encodedJobs = Json::array();
  for (const JobSpec& job : jobs) encodedJobs.push_back(job.toJson());
  return Json{
      {"batchId", batchId},
      {"source", source},
      {"sourceDigest", sourceDigest},
      {"filesystem", filesystem},
      {"volumeLabelPolicy", volumeLabelPolicy},
      {"executionPolicy", executionPolicy},
      {"jobs", std::move(encodedJobs)},
  };
}

BatchSpec BatchSpec::fromJson(const Json& value) {
  const FieldReader read(value);
  BatchSpec batch;
  batch.batchId = read.text("batchId");
  batch.source = read.text("source");
  batch.sourceDigest = read.text("sourceDigest");
  batch.filesystem = read.text("filesystem");
  batch.volumeLabelPolicy = read.text("volumeLabelPolicy");
  batch.executionPolicy = read.text("executionPolicy");
  // Order is kept and an empty array decodes to no jobs; the number of jobs is not checked here.
  batch.jobs = read.records<JobSpec>("jobs");
  return batch;
}

BatchSpec BatchSpec::fromJsonText(std::string_view text) {
  const std::optional<Json> parsed = parseJsonStrict(text);
  // The failure concerns the whole text, so the path is empty and the error reads just
  // "dataCorrupted".
  if (!parsed) throw BatchCodingError(BatchCodingErrorCode::dataCorrupted, "");
  return fromJson(*parsed);
}

}  // namespace morve

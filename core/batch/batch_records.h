// The records that describe a batch before anything runs: one frozen source
// written onto one to four targets. Every BatchSpec in a running system was
// decoded from the host's JSON; decoding checks only the shape, and the
// scheduler's construction decides which values a batch may carry.
//
// JSON keys equal the field names. A job object may carry only its six
// fields and its "target" only the eight identity fields: a batch's settings
// live in BatchSpec alone, so a job that tries to carry one of its own is
// refused ("JOB_SETTING_OVERRIDE_FORBIDDEN", "TARGET_SETTING_OVERRIDE_FORBIDDEN").
// Everywhere else keys that are not field names are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/canonical_json.h"

namespace morve {

inline constexpr std::string_view kJobSettingOverrideForbidden = "JOB_SETTING_OVERRIDE_FORBIDDEN";
inline constexpr std::string_view kTargetSettingOverrideForbidden = "TARGET_SETTING_OVERRIDE_FORBIDDEN";

enum class ResourceKind { ownedFile, physical };

// "ownedFile" or "physical".
std::string_view text(ResourceKind kind);
std::optional<ResourceKind> resourceKindFromText(std::string_view text);

enum class BatchExecutionPolicy { serial, parallel };

// "Serial" or "Parallel". The policy has no JSON form of its own: it travels
// as this text.
std::string_view text(BatchExecutionPolicy policy);
std::optional<BatchExecutionPolicy> batchExecutionPolicyFromText(std::string_view text);
// How many jobs of one batch may be active at once: 1 for Serial, 4 for
// Parallel.
int maxActiveJobs(BatchExecutionPolicy policy);

// One target drive as the batch expects to find it.
struct TargetIdentity {
  std::string stableDigest;
  std::string generation;
  std::uint64_t capacity = 0;
  std::uint32_t logicalSector = 0;
  bool external = false;
  bool systemOrSource = false;
  std::string transport;
  ResourceKind kind = ResourceKind::physical;

  Json toJson() const;
  // Ignores keys that are not field names; only a job's own target is held
  // to the target key set (JobSpec::fromJson).
  static TargetIdentity fromJson(const Json& value);

  bool operator==(const TargetIdentity&) const = default;
};

// One job: the batch's source written onto one target.
struct JobSpec {
  std::string jobId;
  std::string attemptId;
  std::string operationId;
  TargetIdentity target;
  std::string humanName;
  std::string prepEvidence;

  Json toJson() const;
  // Tests the key sets before reading any value, so a foreign key is
  // reported even when a field is missing as well; the path of either
  // override refusal is the job object's own.
  static JobSpec fromJson(const Json& value);

  bool operator==(const JobSpec&) const = default;
};

struct BatchSpec {
  std::string batchId;
  std::string source;
  std::string sourceDigest;
  std::string filesystem;
  std::string volumeLabelPolicy;
  // Kept as text: any text decodes, and the scheduler's construction decides.
  std::string executionPolicy;
  std::vector<JobSpec> jobs;

  Json toJson() const;
  // Extra keys at the batch level are ignored; every job is read strictly.
  static BatchSpec fromJson(const Json& value);
  // Parses the text first, refusing malformed JSON and any object that
  // repeats a key (dataCorrupted), then reads it as fromJson.
  static BatchSpec fromJsonText(std::string_view text);
};

}  // namespace morve

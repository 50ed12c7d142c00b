// The presented result of a finished MORV ("morve_presented_morv_result_v1"),
// the "morvReport" of Tarrow's result: one job per target, its stage
// results, bytes and times as the report writer recorded them in the
// target's diagnostic, its end as Marnock reported it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/morv_stage_times.h"

namespace morve::runner {

// One target of the batch.
struct PresentedTarget {
  std::string operationId;
  std::string model;
  std::uint64_t capacity = 0;
  // Marnock's end of it: "success", "failed", "cancelled", "skipped".
  std::string result;
  std::uint64_t copiedBytes = 0;
  std::uint64_t verifiedBytes = 0;
  // Marnock saw its verifier pass (also when the target failed later).
  bool verified = false;
  // The failure's true cause Marnock named ("SOURCE_DRIFT"), if any.
  std::string cause;
  // The report writer's record of its operation, when there is one.
  std::optional<nlohmann::json> diagnostic;
  // Marnock's time of each stage, when it reported them: the times outside
  // the record's format, copy and verify ("preparing", "starting",
  // "givingBack") join the job's timings.
  std::optional<MorvStageTimes::Times> stages;
};

struct PresentedBatch {
  std::string batchId;
  std::vector<std::string> dcpNames;
  std::string filesystem;  // "EXT2" or "EXT3"
  // When the job began and ended, for a target without a record.
  std::string startedAt;
  std::string completedAt;
  std::vector<PresentedTarget> targets;
};

// The document; nothing when a target is told a success that its record
// does not bear out (every stage passed, its times), as the application
// would refuse the document.
std::optional<nlohmann::json> presentedMorvResult(const PresentedBatch& batch);

// The report writer's record of the operation of `slot` in the operation
// folder, at the place Marnock's machine mode keeps it; nothing when it
// cannot be read as a JSON object of that operation.
std::optional<nlohmann::json> targetDiagnostic(const std::filesystem::path& operationFolder, std::size_t slot,
                                               const std::string& operationId);

}  // namespace morve::runner

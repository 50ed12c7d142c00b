// The packages of a held source disk: Marnock's inspection mode ("Marnock
// machine --inspect NAME", machine_batch.h) has the source reader Hathel
// capture the stick read-only, list and classify its DCP folders and let it
// go again. Only a passed inspection makes the held item ready for a start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/native/device_roots.h"
#include "platform/process.h"

namespace morve::runner {

// Below the application's own limit for an "ext" answer (30 minutes), so
// that the runner answers before the application gives up on it.
inline constexpr std::chrono::minutes kStickInspectionDeadline{25};

struct StickInspection {
  bool passed = false;
  // Passed: the DCP folders' names and their payload bytes.
  nlohmann::json sourceNames = nlohmann::json::array();
  std::uint64_t sourceBytes = 0;
  // Not passed: the reason code and what it concerns.
  std::string reason;
  std::string detail;
};

// What Marnock's inspection of `disk` said: its last event line in
// `output`, with its exit `status`. An "inspected" event only counts with
// status 0 and for `disk`; anything else is "SOURCE_INSPECTION_FAILED".
StickInspection inspectionOf(const std::string& output, const ExitStatus& status, const std::string& disk);

// Runs the bundle's Marnock on the stick `disk` of `roots` (named to it
// unless they are the kernel's own) under `deadline`, both of its streams
// drained, with `environment`; a run past it is stopped and fails.
StickInspection inspectStick(const std::string& bundle, const std::string& disk, const native::DeviceRoots& roots,
                             const std::vector<std::string>& environment,
                             std::chrono::milliseconds deadline = kStickInspectionDeadline);

// The held item after its inspection: "READY" with the folders' names
// ("sourceNames") and "bytes", or "REFUSED" with the reason as its one
// detail.
void applyInspection(nlohmann::json& item, const StickInspection& inspection);

}  // namespace morve::runner

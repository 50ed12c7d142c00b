/*
 * Compares the partitions captured before a job with those seen afterwards and throws at the first
 * difference. An observed identity is first reduced to name, size and registry id by
 * returnChildren; validate then checks the generation before the partitions, so a changed
 * generation is reported as such even when the layout differs too.
 */
#include "core/bridge/capture_return_topology.h"

#include <algorithm>
#include <set>

namespace morve {

const char* name(S4ReturnTopologyErrorCode code) {
  switch (code) {
    case S4ReturnTopologyErrorCode::generation: return "generation";
    case S4ReturnTopologyErrorCode::shape: return "shape";
  }
  return "shape";
}

std::vector<S4ReturnChild> returnChildren(const V2TargetIdentityV2& identity) {
  std::vector<S4ReturnChild> children;
  for (const V2TargetChildV2& child : identity.children()) {
    // Size and registry id share one integer type, so swapping them here would still compile; keep
    // the field order of S4ReturnChild.
    children.push_back(S4ReturnChild{child.bsd, child.exactBytes, child.registryID});
  }
  return children;
}

namespace S4CaptureReturnTopology {

namespace {

void requireShape(bool condition) {
  if (!condition) throw S4ReturnTopologyError(S4ReturnTopologyErrorCode::shape);
}

}  // namespace

void validate(std::string_view beforeGeneration, std::string_view afterGeneration,
              const std::vector<S4ReturnChild>& original, const std::vector<S4ReturnChild>& returned) {
  if (beforeGeneration.empty() || beforeGeneration != afterGeneration) {
    throw S4ReturnTopologyError(S4ReturnTopologyErrorCode::generation);
  }
  requireShape(returned.size() == original.size());
  std::set<std::string_view> names;
  std::set<std::uint64_t> registries;
  for (const S4ReturnChild& child : returned) {
    requireShape(names.insert(child.bsd).second);
    requireShape(registries.insert(child.registry).second);
  }
  for (const S4ReturnChild& child : returned) requireShape(child.registry > 0 && child.bytes > 0);
  // Equal counts and unique returned names make this one-way search enough when captured names are
  // distinct: with two captured and two returned, an extra partition would leave a captured one
  // unmatched.
  for (const S4ReturnChild& captured : original) {
    requireShape(std::any_of(returned.begin(), returned.end(), [&](const S4ReturnChild& child) {
      return child.bsd == captured.bsd && child.bytes == captured.bytes;
    }));
  }
}

}  // namespace S4CaptureReturnTopology

}  // namespace morve

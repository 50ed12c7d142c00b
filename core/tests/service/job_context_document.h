// A batch job context as a runtime client sends it over the JSON control:
// fresh UUID texts for its key, a 3 GiB USB stick of 512-byte sectors.
#pragma once

#include <string>

#include "platform/canonical_json.h"
#include "platform/uuid.h"

namespace morve::provider_test {

inline Json clientJobContext(int slot, std::string masterHandleId = "master-1") {
  const auto digest = [](char c) { return std::string(64, c); };
  return Json{{"slot", slot},
              {"key",
               {{"batchId", Uuid::random().lowercase()},
                {"jobId", Uuid::random().lowercase()},
                {"attemptId", Uuid::random().lowercase()},
                {"operationId", Uuid::random().lowercase()}}},
              {"target",
               {{"stableDigest", digest('a')},
                {"generation", digest('b')},
                {"capacity", 3221225472ULL},
                {"logicalSector", 512},
                {"external", true},
                {"systemOrSource", false},
                {"transport", "USB"},
                {"kind", "physical"}}},
              {"masterHandleId", std::move(masterHandleId)},
              {"freezeDigest", digest('c')},
              {"mode", "morv"}};
}

}  // namespace morve::provider_test

// The two deciding steps of the source cleanup: the baseline of helper
// processes taken before the folder panel opens, and one cleanup pass after
// it closed that ends only new helpers holding read-only source MXF files
// and nothing else of weight. Both observe and act only through a backend,
// bounded by a budget; the pass never fails, it ends in reason codes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/cleanup/source_cleanup_records.h"

namespace morve::app {

namespace SourceCleanupEngine {

// Throws SourceCleanupError (unavailable, limit) or a listing's own error.
SourceCleanupBaseline capture(const SourceCleanupBudget& budget, SourceCleanupBackend& backend,
                              const SourceCleanupSelf& self = SourceCleanupSelf::current());

using AttemptSink = std::function<void(const std::vector<SourceCleanupFD>&)>;
using ReasonLog = std::function<void(const std::string& code, std::int32_t number)>;

void run(const std::vector<std::string>& paths, const std::optional<SourceCleanupBaseline>& baseline,
         const SourceCleanupSafety& safety, const SourceCleanupBudget& budget, SourceCleanupBackend& backend,
         const std::vector<SourceCleanupFD>& alreadyAttempted, const AttemptSink& onAttempt, const ReasonLog& log,
         const SourceCleanupSelf& self = SourceCleanupSelf::current());

}  // namespace SourceCleanupEngine

}  // namespace morve::app

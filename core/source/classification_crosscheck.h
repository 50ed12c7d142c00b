// The cross-check of a metadata-only frozen manifest against the DCP
// packaging of each source root: the regular files the manifest includes
// below a root must be exactly the files the root's own asset map, packing
// lists, playlists and subtitles need. Reads the packaging files only.
#pragma once

#include <vector>

#include "core/source/source_share_contract.h"
#include "platform/canonical_json.h"

namespace morve {

// Classifies every root (in order) from its packaging, offering the
// manifest's included files (`entries`: "included" "entries") and the files
// the ledger (`excluded`: "exclusion_ledger" "entries") excludes as the
// user's additional files as candidates, and every other excluded path as
// metadata; the essential set that comes back must equal the included
// files. Throws V2SourceClassificationError: "DCP_CLASSIFICATION_MISMATCH"
// with the failing root's name, or the classification's own refusal.
void validateClassification(const std::vector<V2SourceShareContract::Root>& roots,
                            const Json& entries, const Json& excluded);

}  // namespace morve

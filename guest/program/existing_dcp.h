// Whether the DCPs a drive already holds are whole, judged by their own
// documents: every asset a packing list names, found through its asset
// map, must be a file of the size the packing list gives. A copy cut short
// (a cancelled or interrupted MORV, whose writer copies the files in path
// order and leaves the file it was writing at the bytes written so far)
// leaves a DCP whose picture or sound track is shorter than listed, or
// missing; a cinema server fails to ingest such a drive.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/append_events.h"
#include "guest/program/append_lines.h"

namespace morve::guest::append {

// A document's bytes by its path on the drive; nothing when it cannot be read.
using DocumentReader = std::function<std::optional<std::string>(const std::string& path)>;

// The first asset, in the order of `entries` (the drive's tree, paths
// relative to its root) and of each document, that an asset map's packing
// lists name and the drive does not hold whole, or a packing list the asset
// map names and the drive does not hold (its listed size the chunk's
// length, 0 when the map gives none); nothing when every DCP is whole. Asset maps and packing lists that do not read as such documents
// (unreadable, not XML, no asset list) prove nothing and are passed over,
// as are assets without a usable size or a safe path.
std::optional<append_events::UnfinishedDcpFile> firstUnfinishedDcpFile(const std::vector<TreeEntry>& entries,
                                                                       const DocumentReader& read);

}  // namespace morve::guest::append

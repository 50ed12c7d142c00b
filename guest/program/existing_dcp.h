// Whether the DCPs a drive already holds are whole, judged by their own
// documents: every asset a packing list names, found through its asset
// map, must be a file of the size the packing list gives, and every packing
// list of the size its asset map gives. A copy cut short (a cancelled or
// interrupted MORV, whose writer copies the files in path order and leaves
// the file it was writing at the bytes written so far) leaves a DCP whose
// picture or sound track, or whose packing list, is shorter than listed, or
// missing; a cinema server fails to ingest such a drive. A document that
// cannot be read whole proves nothing about its DCP, nor about the
// identifiers on the drive, so it stops the append rather than being passed
// over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/model/append_events.h"
#include "guest/program/append_lines.h"

namespace morve::guest::append {

// A document's bytes by its path on the drive, at most `limit` of them;
// nothing when it cannot be read or is longer.
using DocumentReader = std::function<std::optional<std::string>(const std::string& path, std::uint64_t limit)>;

// What the inspection reads of the drive's DCP documents at most.
struct DocumentLimits {
  std::uint64_t perDocument = 16ULL << 20;
  std::uint64_t total = 64ULL << 20;
};

// Why a drive's DCPs cannot be taken as they are.
using ExistingDcpFault = std::variant<append_events::UnfinishedDcpFile, append_events::UnreadableDcpDocument>;

struct ExistingDcps {
  // The identifiers of every ASSETMAP, CPL and PKL on the drive.
  std::set<std::string> identifiers;
  // The documents together are more than `DocumentLimits::total`.
  bool tooLarge = false;
  std::optional<ExistingDcpFault> fault;
};

// Reads every identifier document of `entries` (the drive's tree, paths
// relative to its root) whole, then judges each DCP an asset map leads to.
// Stops at the first document larger than `perDocument`, not read back at
// the size its entry gives, or taking the reading past `total`; then at the
// first asset, in the order of `entries` and of each document, that a
// packing list names and the drive does not hold whole, or packing list the
// asset map names that the drive does not hold at the length the map gives
// (when it gives one) or that does not read as a packing list. An asset map
// that does not read as one (not XML, a document type, no asset list) is no
// DCP's and proves nothing, as are assets without a usable size or a safe
// path.
ExistingDcps readExistingDcps(const std::vector<TreeEntry>& entries, const DocumentReader& read,
                              const DocumentLimits& limits = {});

}  // namespace morve::guest::append

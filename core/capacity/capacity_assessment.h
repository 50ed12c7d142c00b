// Whether a DCP payload fits a target once the guest has partitioned it and
// formatted it ext2 or ext3 with the system's fixed formatter profile. Pure
// arithmetic on the target's size and the payload's manifest: the broker, the
// append engine, the source inspector and the application must all reach the
// same numbers, so every rounding here is part of the contract.
//
// The model never admits a payload the formatter's file system cannot hold:
// it counts metadata at or above what mke2fs lays down for the profile below,
// and payload blocks at or above what the copy allocates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/error.h"

namespace morve {

struct V2FrozenManifestInspection;

enum class V2CapacityAccountingErrorCode { bindingDrift };

// The case name, which is the error's whole text.
const char* name(V2CapacityAccountingErrorCode code);

// Every refusal of the capacity model. All values are equal.
using V2CapacityAccountingError = FamilyError<V2CapacityAccountingErrorCode>;

inline bool operator==(const V2CapacityAccountingError&, const V2CapacityAccountingError&) {
  return true;
}

// One outcome of the model; the static members are the model itself. Tier and
// decision always come in one of three pairs (see the constants below).
struct V2BrokerCapacityAssessment {
  std::string tier;
  std::string decision;
  std::uint64_t filesystemBlocks = 0;       // blocks of the partition given to the formatter
  std::uint64_t formatterBudgetBlocks = 0;  // blocks left for payload after all metadata
  std::uint64_t projectedBlocks = 0;        // data, indirect and directory blocks of the payload
  std::uint64_t transientReserveBlocks = 0; // kept free on top of the payload
  std::uint64_t requiredInodes = 0;         // files plus directories
  bool headroomWarning = false;             // payload takes 95 % of the budget or more
  std::int64_t fileCount = 0;
  std::int64_t directoryCount = 0;

  bool operator==(const V2BrokerCapacityAssessment&) const = default;

  // The three tier and decision pairs.
  static constexpr std::string_view tierClearMargin = "A_CLEAR_MARGIN";
  static constexpr std::string_view decisionAdmitNormal = "ADMIT_NORMAL";
  static constexpr std::string_view tierBoundary = "B_BOUNDARY";
  static constexpr std::string_view decisionBlockUnknown = "BLOCK_UNKNOWN";
  static constexpr std::string_view tierInsufficient = "C_INSUFFICIENT";
  static constexpr std::string_view decisionBlockInsufficient = "BLOCK_INSUFFICIENT";

  // The only decision that lets a write go ahead.
  bool admits() const { return decision == decisionAdmitNormal; }

  // The ten fields under their own names; counts as integers.
  Json toJson() const;

  // --- The formatter profile the reference guest runs:
  //     one MBR partition from 1 MiB to the last MiB boundary that leaves at
  //     least 1 MiB free (partitionBlocks), formatted with
  //     mke2fs -t ext3|ext2 -b 4096 -I 128 -i 16384 -m 0 <device> <blocks>
  //     and, for ext3, the journal mke2fs sizes by block count (journalBlocks).
  // No block is reserved for root: the delivered file system must read
  // "Reserved block count: 0" to pass verification. The guest copies as
  // root, so a root reserve would not shrink the budget either.
  static constexpr std::uint64_t blockBytes = 4096;
  static constexpr std::uint64_t inodeBytes = 128;
  static constexpr std::uint64_t bytesPerInode = 16384;
  static constexpr std::uint64_t partitionOffsetBytes = 1'048'576;
  static constexpr std::uint64_t reservedBlocksPercent = 0;
  static constexpr std::uint64_t blocksPerGroup = 32768;
  static constexpr std::uint64_t descriptorsPerBlock = 128;
  static constexpr std::uint64_t inodesPerTableBlock = blockBytes / inodeBytes;  // 32
  static constexpr std::uint64_t maxInodesPerGroup = 32768;
  static constexpr std::uint64_t maxReservedGDTBlocks = 1024;

  // --- Bounds.
  static constexpr std::uint32_t logicalSectorBytes = 512;
  static constexpr std::uint64_t minTargetBytes = 2'147'483'648;      // 2 GiB
  static constexpr std::uint64_t maxTargetBytes = 2'199'023'255'552;  // 2 TiB
  static constexpr std::uint64_t minFormatterBlocks = 523'776;        // the partition of 2 GiB
  static constexpr std::uint64_t maxFormatterBlocks = 536'870'912;    // 2^29
  static constexpr std::uint64_t maxEntries = 100'000;
  static constexpr std::int64_t maxShapeFiles = 1000;
  static constexpr std::int64_t maxShapeDirectories = 256;
  static constexpr std::uint64_t maxShapeChildren = 1000;
  static constexpr std::uint64_t minReserveBytes = 67'108'864;  // 64 MiB

  // The layout mke2fs produces for a requested block count.
  struct FormatterGeometry {
    std::uint64_t requestedBlocks = 0;
    std::uint64_t filesystemBlocks = 0;   // after dropping a last group too short to use
    std::uint64_t trimmedTailBlocks = 0;  // requestedBlocks - filesystemBlocks
    std::uint64_t groups = 0;
    std::uint64_t descriptorBlocks = 0;
    std::uint64_t reservedGDTBlocks = 0;
    std::uint64_t inodeTableBlocks = 0;   // per group
    std::uint64_t inodesPerGroup = 0;
    std::uint64_t inodeCount = 0;

    bool operator==(const FormatterGeometry&) const = default;

    // The nine fields under their own names.
    Json toJson() const;
  };

  // What a payload takes on a file system of one block size.
  struct Allocation {
    std::uint64_t blocks = 0;  // data, indirect and directory blocks, with slack
    std::uint64_t inodes = 0;  // directories plus files
    std::int64_t files = 0;
    std::int64_t dirs = 0;
    bool shape = false;        // within the shape bounds above

    bool operator==(const Allocation&) const = default;
  };

  // The model on a canonical manifest document ({"included":{"entries":[...]}}).
  // Throws the JSON reader's own error (nlohmann::json::parse_error) when the
  // bytes are not JSON, and V2CapacityAccountingError for every other
  // refusal: target out of bounds, a digest other than the pinned ones,
  // counts that differ from the entries, an unclean or malformed entry, a
  // layout that cannot be built.
  static V2BrokerCapacityAssessment assess(ByteView canonicalBytes, std::string_view profileDigest,
                                           std::string_view policyDigest, std::int64_t fileCount,
                                           std::int64_t directoryCount, std::uint64_t exactBytes,
                                           std::uint32_t logicalSector);

  // The model on a frozen manifest inspection; any refusal becomes
  // V2BrokerError bindingDrift.
  static V2BrokerCapacityAssessment assess(const V2FrozenManifestInspection& inspection,
                                           std::uint64_t exactBytes, std::uint32_t logicalSector);

  // Blocks of the partition the guest creates on a target of `exactBytes`:
  // from 1 MiB to the last MiB boundary that leaves at least 1 MiB free at
  // the end. Refuses when nothing would be left.
  static std::uint64_t partitionBlocks(std::uint64_t exactBytes);

  // Refuses counts outside minFormatterBlocks..maxFormatterBlocks.
  static FormatterGeometry formatterGeometry(std::uint64_t blocks);

  // Blocks the formatter leaves for the payload on a partition of `blocks`.
  static std::uint64_t filesystemBudget(std::uint64_t blocks, bool ext3);

  // `blocks` less an upper bound of the metadata of `groups` groups with
  // `inodeTableUpper` inode-table blocks each; refuses when nothing is left.
  static std::uint64_t metadataBudget(std::uint64_t blocks, std::uint64_t groups,
                                      std::uint64_t inodeTableUpper, bool ext3);

  // The ext3 journal mke2fs creates on a file system of `blocks` blocks.
  static std::uint64_t journalBlocks(std::uint64_t blocks);

  // Indirect blocks of a file with `dataBlocks` blocks in the classic block
  // map; refuses a file the map cannot address. `blockBytes` must be 1024,
  // 2048 or 4096.
  static std::uint64_t indirect(std::uint64_t dataBlocks, std::uint64_t blockBytes = 4096);

  // Reserve kept free: at least 64 MiB and at least 1 % of `available`.
  // Never refuses; a block size of 0 is taken as 1 byte, which only makes the
  // reserve larger.
  static std::uint64_t safetyBlocks(std::uint64_t available, std::uint64_t blockBytes = 4096);

  // What the payload `entries` (a JSON array of manifest entries) take.
  static Allocation allocation(const Json& entries, std::uint64_t blockBytes = 4096);

  // Inodes free for the payload on a partition of `filesystemBlocks`; 0 when
  // the metadata's own share leaves none.
  static std::uint64_t availableInodes(std::uint64_t filesystemBlocks);

  // The frozen manifest's clean relative path rule.
  static bool cleanPath(std::string_view path);

  // Group 0, group 1 and the powers of 3, 5 and 7 carry a superblock copy.
  static bool hasSparseSuper(std::uint64_t group);

  // a / b rounded up; b must not be 0.
  static std::uint64_t ceil(std::uint64_t a, std::uint64_t b);
};

}  // namespace morve

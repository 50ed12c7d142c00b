/*
 * Decides whether the payload listed in a frozen manifest fits on an ext2 or ext3 filesystem laid
 * out on a target of a given size. The target size is turned into partition blocks, and from these
 * a budget is left after modelled metadata and, for ext3, the journal. The manifest's entries are
 * turned into blocks and inodes, and the two sides are compared with a reserve added to the
 * payload. The estimates lean towards too little room rather than too much. Input outside the
 * model's limits is refused by an exception and gets no tier.
 */
#include "core/capacity/capacity_assessment.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/source/frozen_manifest.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

using Assessment = V2BrokerCapacityAssessment;

constexpr std::uint64_t kMiB = 1'048'576;
// An ext2 inode points directly at 12 data blocks; anything beyond them needs indirect blocks,
// which indirect() counts.
constexpr std::uint64_t kDirectBlocks = 12;
// What a superblock copy costs at most, besides the descriptor table: the
// superblock itself and mke2fs's largest reserved descriptor area, whatever
// the geometry's own reservation.
constexpr std::uint64_t kSuperblockCopyBlocks = 1 + Assessment::maxReservedGDTBlocks;
// Root folder, lost+found and the resize inode's own block, rounded up.
constexpr std::uint64_t kFixedMetadataBlocks = 8;
// A last group shorter than its own overhead plus this is dropped by mke2fs.
constexpr std::uint64_t kShortestLastGroupSlack = 50;
// Slack on every payload; the root folder's first block is already metadata.
constexpr std::uint64_t kPayloadSlackBlocks = 36;
// Inodes the formatter keeps: 1 to 10 are reserved, 11 is lost+found; and
// a further share per group that the model holds back.
constexpr std::uint64_t kFormatterOwnInodes = 11;
constexpr std::uint64_t kHeldBackInodesPerGroup = 32;
// 9500 in 10000 is 95 percent, the share at which reachesWarning turns true.
constexpr std::uint64_t kWarningPerTenThousand = 9500;

// The common exit for bad input, overflow and drifted bindings. It never returns, so code after a
// call may rely on the condition that was tested.
[[noreturn]] void refuse() {
  throw V2CapacityAccountingError(V2CapacityAccountingErrorCode::bindingDrift);
}

// A wrapped sum would make a huge payload look small and let it fit, so overflow refuses instead.
std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) refuse();
  return sum;
}

std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) refuse();
  return product;
}

bool validBlockBytes(std::uint64_t blockBytes) {
  return blockBytes == 1024 || blockBytes == 2048 || blockBytes == 4096;
}

// Group numbers below `groups` that carry a superblock copy.
std::uint64_t superblockCopies(std::uint64_t groups) {
  // Covers groups 0 and 1; the loops then add the powers of 3, 5 and 7 below `groups`. Powers of
  // different primes never coincide, so no group is counted twice. For 10 groups the copies are in
  // 0, 1, 3, 5, 7 and 9, which makes 6. This must agree with hasSparseSuper.
  std::uint64_t copies = std::min<std::uint64_t>(groups, 2);
  for (const std::uint64_t base : {3u, 5u, 7u}) {
    for (std::uint64_t power = base; power < groups; power *= base) {
      ++copies;
      // Stops before the multiplication when the next power would lie beyond `groups`, which also
      // keeps it from overflowing.
      if (power > groups / base) break;
    }
  }
  return copies;
}

// Steps 1 to 4 of one layout pass: everything but the tail decision.
Assessment::FormatterGeometry layoutFor(std::uint64_t working, std::uint64_t inodeTarget) {
  // The requested size and the trimmed tail are not set here; formatterGeometry fills them in once
  // it accepts the layout.
  Assessment::FormatterGeometry geometry;
  geometry.filesystemBlocks = working;
  geometry.groups = Assessment::ceil(working, Assessment::blocksPerGroup);
  geometry.descriptorBlocks = Assessment::ceil(geometry.groups, Assessment::descriptorsPerBlock);
  // Inodes are shared out over the groups and rounded up to whole table blocks. The count per
  // group is then derived back from the blocks, so it can exceed the share that was asked for.
  geometry.inodeTableBlocks = Assessment::ceil(Assessment::ceil(inodeTarget, geometry.groups),
                                               Assessment::inodesPerTableBlock);
  geometry.inodesPerGroup = geometry.inodeTableBlocks * Assessment::inodesPerTableBlock;
  if (geometry.inodesPerGroup > Assessment::maxInodesPerGroup) refuse();

  // mke2fs reserves descriptor room for growth to 1024 times the size, or to
  // 2^32 blocks, whichever is smaller.
  const std::uint64_t growthLimit =
      working >= 4'194'303 ? 4'294'967'295ULL : working * 1024;
  const std::uint64_t reservedTotal = Assessment::ceil(
      Assessment::ceil(growthLimit, Assessment::blocksPerGroup), Assessment::descriptorsPerBlock);
  // Guards the unsigned subtraction below. The reservation is what growth needs beyond the
  // descriptor blocks already in use, up to the cap.
  if (reservedTotal < geometry.descriptorBlocks) refuse();
  geometry.reservedGDTBlocks =
      std::min(reservedTotal - geometry.descriptorBlocks, Assessment::maxReservedGDTBlocks);
  geometry.inodeCount = geometry.groups * geometry.inodesPerGroup;
  return geometry;
}

// Blocks the last group spends on itself: its inode table, the block and inode bitmaps, and, if
// its number calls for a superblock copy, the superblock with its descriptors and their reserve.
// There must be at least one group, as the last one's number is `groups - 1`.
std::uint64_t lastGroupOverhead(const Assessment::FormatterGeometry& geometry) {
  std::uint64_t overhead = geometry.inodeTableBlocks + 2;
  if (Assessment::hasSparseSuper(geometry.groups - 1)) {
    overhead += 1 + geometry.descriptorBlocks + geometry.reservedGDTBlocks;
  }
  return overhead;
}

// Gives "a/b" for "a/b/c" and an empty string for "a"; the empty string is the key allocation()
// uses for the root folder.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Parses the document. A syntax error surfaces as the reader's own error; a
// duplicate key, which could hide a second size behind the one a reader
// sees, is a malformed document.
Json readDocument(ByteView canonicalBytes) {
  auto document = parseJsonStrictOrThrow(toText(canonicalBytes));
  if (!document) refuse();
  return std::move(*document);
}

// Returns a reference into `document`, so the document must outlive its use; assess keeps it in a
// local variable for that reason. The entry limit is applied before any entry is read.
const Json& entriesOf(const Json& document) {
  if (!document.is_object()) refuse();
  const auto included = document.find("included");
  if (included == document.end() || !included->is_object()) refuse();
  const auto entries = included->find("entries");
  if (entries == included->end() || !entries->is_array()) refuse();
  if (entries->size() > Assessment::maxEntries) refuse();
  return *entries;
}

struct Tier {
  std::string_view tier;
  std::string_view decision;
};

// Insufficient is tested first and wins. When neither flag is set the payload is blocked as
// unknown rather than admitted.
Tier tierFor(bool insufficient, bool clear) {
  if (insufficient) return {Assessment::tierInsufficient, Assessment::decisionBlockInsufficient};
  if (clear) return {Assessment::tierClearMargin, Assessment::decisionAdmitNormal};
  return {Assessment::tierBoundary, Assessment::decisionBlockUnknown};
}

// Cross-multiplies in 128 bits, so there is neither rounding nor overflow. With a budget of 1000
// blocks, 950 reaches the warning and 949 doesn't.
bool reachesWarning(std::uint64_t projected, std::uint64_t budget) {
  using Wide = unsigned __int128;
  return Wide{projected} * 10000 >= Wide{budget} * kWarningPerTenThousand;
}

}  // namespace

const char* name(V2CapacityAccountingErrorCode) { return "bindingDrift"; }

Json V2BrokerCapacityAssessment::toJson() const {
  return Json{{"tier", tier},
              {"decision", decision},
              {"filesystemBlocks", filesystemBlocks},
              {"formatterBudgetBlocks", formatterBudgetBlocks},
              {"projectedBlocks", projectedBlocks},
              {"transientReserveBlocks", transientReserveBlocks},
              {"requiredInodes", requiredInodes},
              {"headroomWarning", headroomWarning},
              {"fileCount", fileCount},
              {"directoryCount", directoryCount}};
}

Json V2BrokerCapacityAssessment::FormatterGeometry::toJson() const {
  return Json{{"requestedBlocks", requestedBlocks},
              {"filesystemBlocks", filesystemBlocks},
              {"trimmedTailBlocks", trimmedTailBlocks},
              {"groups", groups},
              {"descriptorBlocks", descriptorBlocks},
              {"reservedGDTBlocks", reservedGDTBlocks},
              {"inodeTableBlocks", inodeTableBlocks},
              {"inodesPerGroup", inodesPerGroup},
              {"inodeCount", inodeCount}};
}

// Divides first instead of adding `b - 1`, which could overflow for a large `a`. For 9 and 4 it
// gives 2 plus 1 for the remainder, so 3. `b` must not be zero.
std::uint64_t V2BrokerCapacityAssessment::ceil(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// Divides the group number by one base at a time until it no longer divides; ending at 1 means a
// pure power. 49 goes to 7 and then 1, so it has a copy, while 15 ends at 5, 3 and 15 and has
// none.
bool V2BrokerCapacityAssessment::hasSparseSuper(std::uint64_t group) {
  if (group <= 1) return true;
  for (const std::uint64_t base : {3u, 5u, 7u}) {
    std::uint64_t n = group;
    while (n >= 2 && n % base == 0) n /= base;
    if (n == 1) return true;
  }
  return false;
}

bool V2BrokerCapacityAssessment::cleanPath(std::string_view path) {
  return V2FrozenManifestInspection::cleanPath(path);
}

std::uint64_t V2BrokerCapacityAssessment::partitionBlocks(std::uint64_t exactBytes) {
  // Keeps the subtraction below from wrapping on a target no larger than the offset.
  if (exactBytes <= partitionOffsetBytes) refuse();
  // The offset's length is also kept free at the end of the target, and the end is rounded down to
  // a whole MiB: 9.5 MiB left after the subtraction puts the partition's end at 9 MiB.
  const std::uint64_t partitionEnd = (exactBytes - partitionOffsetBytes) / kMiB * kMiB;
  // Rounding down can bring the end to the start or below it, which would leave no blocks or wrap
  // the size.
  if (partitionEnd <= partitionOffsetBytes) refuse();
  return (partitionEnd - partitionOffsetBytes) / blockBytes;
}

V2BrokerCapacityAssessment::FormatterGeometry V2BrokerCapacityAssessment::formatterGeometry(
    std::uint64_t blocks) {
  if (blocks < minFormatterBlocks || blocks > maxFormatterBlocks) refuse();
  // Taken from the requested size and kept for both passes, so dropping a tail doesn't lower the
  // inode target.
  const std::uint64_t inodeTarget = blocks / (bytesPerInode / blockBytes);
  std::uint64_t working = blocks;
  // Dropping a short last group changes the group count and with it the whole layout, so a second
  // pass lays it out anew. By then the size is a whole number of groups, the tail is 0, and that
  // pass can't trim again.
  for (int pass = 0; pass < 2; ++pass) {
    FormatterGeometry geometry = layoutFor(working, inodeTarget);
    const std::uint64_t tail = working % blocksPerGroup;
    if (tail != 0 && tail < lastGroupOverhead(geometry) + kShortestLastGroupSlack) {
      // A lone group can't be dropped, since nothing would be left.
      if (geometry.groups < 2) refuse();
      working -= tail;
      continue;
    }
    geometry.requestedBlocks = blocks;
    geometry.trimmedTailBlocks = blocks - working;
    return geometry;
  }
  refuse();
}

// The bounds are exclusive: 32'767 blocks get a journal of 1'024, and 32'768 get 4'096. A
// filesystem of 300'000 blocks gets 8'192.
std::uint64_t V2BrokerCapacityAssessment::journalBlocks(std::uint64_t blocks) {
  if (blocks < 32'768) return 1'024;
  if (blocks < 262'144) return 4'096;
  if (blocks < 524'288) return 8'192;
  if (blocks < 4'194'304) return 16'384;
  if (blocks < 8'388'608) return 32'768;
  if (blocks < 16'777'216) return 65'536;
  if (blocks < 33'554'432) return 131'072;
  return 262'144;
}

// Subtracts an upper estimate of the metadata from `blocks`. `inodeTableUpper` is charged in full
// to all groups, together with two bitmap blocks per group.
std::uint64_t V2BrokerCapacityAssessment::metadataBudget(std::uint64_t blocks,
                                                         std::uint64_t groups,
                                                         std::uint64_t inodeTableUpper,
                                                         bool ext3) {
  const std::uint64_t descriptorBlocks = ceil(groups, descriptorsPerBlock);
  const std::uint64_t journal = ext3 ? journalBlocks(blocks) : 0;
  std::uint64_t metadata = checkedMultiply(checkedAdd(inodeTableUpper, 2), groups);
  metadata = checkedAdd(metadata, checkedMultiply(checkedAdd(descriptorBlocks, kSuperblockCopyBlocks),
                                                  superblockCopies(groups)));
  // The journal is a file as well and needs its own indirect blocks. For ext2 both terms are 0 and
  // only the fixed part is added.
  metadata = checkedAdd(metadata, journal + indirect(journal, blockBytes) + kFixedMetadataBlocks);
  // Refuses when nothing would be left for data, which also keeps the subtraction from wrapping.
  if (metadata >= blocks) refuse();
  return blocks - metadata;
}

// Works out the budget twice, for the requested size without trimming and for the layout after
// trimming, and keeps the smaller. The inode table is taken as at least 256 blocks per group in
// both, so a smaller table in the layout doesn't raise the budget.
std::uint64_t V2BrokerCapacityAssessment::filesystemBudget(std::uint64_t blocks, bool ext3) {
  const FormatterGeometry geometry = formatterGeometry(blocks);
  constexpr std::uint64_t kLargestUntrimmedInodeTable = 256;
  const std::uint64_t untrimmed = metadataBudget(blocks, ceil(blocks, blocksPerGroup),
                                                 kLargestUntrimmedInodeTable, ext3);
  const std::uint64_t laidOut =
      metadataBudget(geometry.filesystemBlocks, geometry.groups,
                     std::max(kLargestUntrimmedInodeTable, geometry.inodeTableBlocks), ext3);
  return std::min(untrimmed, laidOut);
}

// Counts the index blocks a file needs besides its data. With 4096-byte blocks an index block
// holds 1024 four-byte pointers; 2000 data blocks leave 1988 after the direct ones, 1024 under the
// single and 964 under the double indirect block, so 1 + 1 + 1 = 3. Up to 12 data blocks need
// none.
std::uint64_t V2BrokerCapacityAssessment::indirect(std::uint64_t dataBlocks,
                                                   std::uint64_t blockBytes) {
  if (!validBlockBytes(blockBytes)) refuse();
  const std::uint64_t p = blockBytes / 4;
  const std::uint64_t p2 = p * p;
  // Beyond this sum even the triple indirect tree can't address the file. The check also bounds
  // `tripled` below.
  if (dataBlocks > kDirectBlocks + p + p2 + p2 * p) refuse();
  std::uint64_t rest = dataBlocks > kDirectBlocks ? dataBlocks - kDirectBlocks : 0;
  const std::uint64_t single = std::min(rest, p);
  rest -= single;
  const std::uint64_t doubled = std::min(rest, p2);
  const std::uint64_t tripled = rest - doubled;
  // The double tree costs its root and one leaf per `p` blocks; the triple tree costs its root, a
  // middle block per `p2` and a leaf per `p`.
  return (single > 0 ? 1 : 0) + (doubled > 0 ? 1 : 0) + ceil(doubled, p) +
         (tripled > 0 ? 1 : 0) + ceil(tripled, p2) + ceil(tripled, p);
}

// Takes the larger of the fixed byte reserve and one percent of the budget, both rounded up; one
// percent of 100'050 blocks counts as 1'001. A zero block size is treated as 1 to avoid dividing
// by zero.
std::uint64_t V2BrokerCapacityAssessment::safetyBlocks(std::uint64_t available,
                                                       std::uint64_t blockBytes) {
  const std::uint64_t divisor = blockBytes == 0 ? 1 : blockBytes;
  return std::max(ceil(minReserveBytes, divisor), ceil(available, 100));
}

// Sums the payload in two steps: files are charged while the entries are read, directories only
// afterwards, when their child counts are final.
V2BrokerCapacityAssessment::Allocation V2BrokerCapacityAssessment::allocation(
    const Json& entries, std::uint64_t blockBytes) {
  if (!validBlockBytes(blockBytes) || !entries.is_array() || entries.size() > maxEntries) {
    refuse();
  }
  // The root is seeded here because it has no entry of its own but still takes up directory
  // blocks.
  std::unordered_map<std::string, std::uint64_t> children{{"", 0}};
  std::unordered_set<std::string> directories;
  bool hasTopLevelDirectory = false;
  Allocation result;
  std::uint64_t fileBlocks = 0;

  for (const Json& entry : entries) {
    if (!entry.is_object()) refuse();
    const JsonFields fields(entry, [](std::string_view) { refuse(); });
    const std::string& path = fields.text("path");
    if (!cleanPath(path)) refuse();
    const std::string& type = fields.text("type");
    const std::int64_t size = fields.signedInteger("size_bytes", 0, std::numeric_limits<std::int64_t>::max());
    const std::string parent = parentOf(path);
    // Counts the child before its parent has been seen, so entries may come in any order. Whether
    // the parent is a listed directory is settled in the second loop.
    ++children[parent];

    if (type == "directory") {
      if (size != 0 || !directories.insert(path).second) refuse();
      ++result.dirs;
      // Adds an empty directory to the count but keeps a count already built up by children listed
      // earlier; an assignment would reset it.
      children.try_emplace(path, 0);
      if (parent.empty()) hasTopLevelDirectory = true;
    } else if (type == "regular_file") {
      ++result.files;
      // A file of 5000 bytes takes 2 blocks of 4096, and an empty file takes none.
      const std::uint64_t dataBlocks = ceil(static_cast<std::uint64_t>(size), blockBytes);
      fileBlocks = checkedAdd(fileBlocks, checkedAdd(dataBlocks, indirect(dataBlocks, blockBytes)));
    } else {
      refuse();
    }
  }
  if (!hasTopLevelDirectory) refuse();

  bool wideDirectory = false;
  std::uint64_t directoryBlocks = 0;
  for (const auto& [path, count] : children) {
    // Refuses a parent that was never listed as a directory, which includes a path listed as a
    // regular file.
    if (!path.empty() && !directories.contains(path)) refuse();
    if (count > maxShapeChildren) wideDirectory = true;
    // Allows two blocks per child and one more. Three children make 7 blocks; six make 13, which
    // is past the direct blocks and so adds one indirect block.
    const std::uint64_t blocks = checkedAdd(checkedMultiply(count, 2), 1);
    directoryBlocks = checkedAdd(directoryBlocks, checkedAdd(blocks, indirect(blocks, blockBytes)));
  }
  // The subtraction can't wrap, because the root is always in `children` and adds at least one
  // block.
  result.blocks = checkedAdd(checkedAdd(fileBlocks, directoryBlocks) - 1, kPayloadSlackBlocks);
  result.inodes = static_cast<std::uint64_t>(result.dirs) + static_cast<std::uint64_t>(result.files);
  // An unusual shape is not refused here; it only stops assess from reporting a clear margin.
  result.shape = result.files >= 1 && result.files <= maxShapeFiles &&
                 result.dirs <= maxShapeDirectories && !wideDirectory;
  return result;
}

// Returns 0 instead of wrapping when the held-back share is larger than the supply. For four
// groups the share is 32 * 4 + 11 = 139 inodes.
std::uint64_t V2BrokerCapacityAssessment::availableInodes(std::uint64_t filesystemBlocks) {
  const std::uint64_t share =
      kHeldBackInodesPerGroup * ceil(filesystemBlocks, blocksPerGroup) + kFormatterOwnInodes;
  const std::uint64_t inodes = filesystemBlocks / (bytesPerInode / blockBytes);
  return inodes > share ? inodes - share : 0;
}

// Checks the target and both digests before it parses the manifest, so an unsupported target or
// profile is refused without reading the document.
V2BrokerCapacityAssessment V2BrokerCapacityAssessment::assess(
    ByteView canonicalBytes, std::string_view profileDigest, std::string_view policyDigest,
    std::int64_t fileCount, std::int64_t directoryCount, std::uint64_t exactBytes,
    std::uint32_t logicalSector) {
  if (logicalSector != logicalSectorBytes || exactBytes < minTargetBytes ||
      exactBytes > maxTargetBytes || exactBytes % logicalSectorBytes != 0) {
    refuse();
  }
  // The profile digest selects the filesystem: one of the two accepted values means ext3 and adds
  // a journal to the metadata, the other means ext2.
  const bool ext3 = profileDigest == kProfile7FeatureDigest;
  if ((!ext3 && profileDigest != kProfileExt2SingleMediaDigest) ||
      policyDigest != kPinnedPolicyDigest) {
    refuse();
  }
  const std::uint64_t blocks = partitionBlocks(exactBytes);
  const std::uint64_t budget = filesystemBudget(blocks, ext3);

  const Json document = readDocument(canonicalBytes);
  const Allocation payload = allocation(entriesOf(document), blockBytes);
  // The caller's counts must equal those found in the manifest, or the two don't describe the same
  // payload.
  if (payload.files != fileCount || payload.dirs != directoryCount) refuse();

  const std::uint64_t reserve = safetyBlocks(budget, blockBytes);
  const std::uint64_t needed = checkedAdd(payload.blocks, reserve);
  const std::uint64_t inodesFree = availableInodes(blocks);
  const bool insufficient = budget < needed || inodesFree < payload.inodes;
  // This is the opposite of `insufficient` with the shape added, so the boundary tier comes up
  // only for a payload that fits but has an unusual shape.
  const bool clear = payload.shape && inodesFree >= payload.inodes && budget >= needed;
  const Tier outcome = tierFor(insufficient, clear);

  V2BrokerCapacityAssessment result;
  result.tier = outcome.tier;
  result.decision = outcome.decision;
  result.filesystemBlocks = blocks;
  result.formatterBudgetBlocks = budget;
  result.projectedBlocks = payload.blocks;
  result.transientReserveBlocks = reserve;
  result.requiredInodes = payload.inodes;
  // Compares the payload without the reserve, and doesn't affect the tier or the decision.
  result.headroomWarning = reachesWarning(payload.blocks, budget);
  result.fileCount = payload.files;
  result.directoryCount = payload.dirs;
  return result;
}

V2BrokerCapacityAssessment V2BrokerCapacityAssessment::assess(
    const V2FrozenManifestInspection& inspection, std::uint64_t exactBytes,
    std::uint32_t logicalSector) {
  // Whatever std::exception the assessment throws, a parser's syntax error included, leaves here
  // as the broker's own bindingDrift, so callers have one error to handle and the detail is
  // dropped.
  try {
    return assess(inspection.canonicalBytes, inspection.profileDigest, inspection.policyDigest,
                  inspection.fileCount, inspection.directoryCount, exactBytes, logicalSector);
  } catch (const std::exception&) {
    throw V2BrokerError(V2BrokerErrorCode::bindingDrift);
  }
}

}  // namespace morve

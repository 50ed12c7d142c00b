/*
 * Checks how many 4096-byte blocks a target offers and a payload needs, and the tier and decision
 * that follow. The target side goes from exact bytes to partition blocks, to the formatter's
 * geometry, to a budget with or without a journal; the payload side goes from manifest entries to
 * blocks, inodes and a shape. An assessment brings the two together with a reserve and a headroom
 * warning. Small helpers build manifest documents for the parsing and refusal tests, while payload
 * builders size files to land on a chosen block count. Expected numbers are mostly written out, so
 * a change to the arithmetic shows up as a changed number.
 */
#include "core/capacity/capacity_assessment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/source/frozen_manifest.h"
#include "core/tests/capacity/capacity_payloads.h"

namespace morve {
namespace {

using testing::admissibleBlocks;
using testing::assessPayload;
using testing::filledTo;
using testing::kGiB;
using testing::kMiB;
using testing::Payload;
using testing::profileFor;
using testing::spread;
using Model = V2BrokerCapacityAssessment;

// Not a whole number of MiB, so the rounding is exercised too: the partition of 122,096,128 blocks
// leaves out 2 MiB and a remainder of 24,576 bytes.
constexpr std::uint64_t kWorkedExampleBytes = 500'107'862'016;
// Three MiB above the smallest target, which puts the end of the partition 256 blocks into a 17th
// group.
constexpr std::uint64_t k2051MiB = 2'150'629'376;
// Two TiB, the largest target accepted; one sector more is refused.
constexpr std::uint64_t kMaxTarget = 2'199'023'255'552;
// Its partition ends 512 blocks into group 243, which would hold a superblock.
constexpr std::uint64_t kTrimmedSuperblockTarget = 31'108 * kMiB;

// The size is a Json value and not a number, so that the refusal cases can pass a negative, a
// fraction, text or a boolean.
Json entry(const std::string& path, const std::string& type, Json size) {
  return {{"path", path}, {"type", type}, {"size_bytes", std::move(size)}};
}

Json dir(const std::string& path) { return entry(path, "directory", 0); }
Json file(const std::string& path, std::uint64_t bytes) { return entry(path, "regular_file", bytes); }

// Wraps the entries in the smallest document the assessment reads: an "included" object with an
// "entries" array.
std::string documentOf(const Json& entries) {
  return Json{{"included", {{"entries", entries}}}}.dump();
}

// The defaults describe an assessment that can succeed, on 16 GiB with 512-byte sectors, the ext3
// profile and the pinned policy, so a test names only what it departs from. The counts have no
// default because they must match the entries.
Model assessDocument(const std::string& document, std::int64_t files, std::int64_t dirs,
                     std::uint64_t exactBytes = 16 * kGiB, std::uint32_t sector = 512,
                     std::string_view profile = kProfile7FeatureDigest,
                     std::string_view policy = kPinnedPolicyDigest) {
  return Model::assess(asBytes(document), profile, policy, files, dirs, exactBytes, sector);
}

// One directory and six files. The two large files reach the triple indirect range and the double
// one, and the four small ones need direct blocks only.
const Json kWorkedExampleEntries = Json::array({
    dir("DCP"),
    file("DCP/ASSETMAP.xml", 1000),
    file("DCP/VOLINDEX.xml", 200),
    file("DCP/PKL.xml", 5000),
    file("DCP/CPL.xml", 20000),
    file("DCP/picture.mxf", 50'000'000'000),
    file("DCP/sound.mxf", 3'000'000'000),
});

// --- The worked example -----------------------------------------------------

TEST(CapacityWorkedExample, LargeTargetGeometryAndBudgets) {
  const std::uint64_t blocks = Model::partitionBlocks(kWorkedExampleBytes);
  EXPECT_EQ(blocks, 122'096'128u);
  // 122,096,128 blocks are 3,726 full groups of 32,768 and a tail of 2,560, which is long enough
  // to be kept as group 3,727. At 128 descriptors to a block that takes 30 descriptor blocks. A
  // table of 256 blocks holds 8,192 inodes of 128 bytes.
  const Model::FormatterGeometry geometry = Model::formatterGeometry(blocks);
  EXPECT_EQ(geometry.filesystemBlocks, blocks);
  EXPECT_EQ(geometry.trimmedTailBlocks, 0u);
  EXPECT_EQ(geometry.groups, 3727u);
  EXPECT_EQ(geometry.descriptorBlocks, 30u);
  EXPECT_EQ(geometry.reservedGDTBlocks, 994u);
  EXPECT_EQ(geometry.inodeTableBlocks, 256u);
  EXPECT_EQ(geometry.inodesPerGroup, 8192u);
  EXPECT_EQ(Model::filesystemBudget(blocks, false), 121'115'564u);
  // Lower than the budget without a journal by 262,401 blocks: the 262,144 of the journal and the
  // 257 that hold its block pointers.
  EXPECT_EQ(Model::filesystemBudget(blocks, true), 120'853'163u);
  EXPECT_EQ(Model::journalBlocks(blocks), 262'144u);
  // Past 12 direct blocks and 1,024 under the single indirect block, 261,108 remain. They need 255
  // pointer blocks, and the single and the double indirect block make 257.
  EXPECT_EQ(Model::indirect(262'144), 257u);
}

TEST(CapacityWorkedExample, SmallTargetDropsItsShortLastGroup) {
  const std::uint64_t blocks = Model::partitionBlocks(k2051MiB);
  EXPECT_EQ(blocks, 524'544u);
  // 524,544 blocks are 16 groups and 256 blocks. So short a last group cannot hold its own inode
  // table and bitmaps, and is dropped.
  const Model::FormatterGeometry geometry = Model::formatterGeometry(blocks);
  EXPECT_EQ(geometry.requestedBlocks, 524'544u);
  EXPECT_EQ(geometry.filesystemBlocks, 524'288u);
  EXPECT_EQ(geometry.trimmedTailBlocks, 256u);
  EXPECT_EQ(geometry.groups, 16u);
  // The inodes are still reckoned from the requested size: 524,544 / 4 = 131,136, or 8,196 for
  // each of 16 groups. That is 4 more than 256 table blocks hold, so a 257th is needed and the
  // group is filled up to 8,224.
  EXPECT_EQ(geometry.inodeTableBlocks, 257u);
  EXPECT_EQ(geometry.inodesPerGroup, 8224u);
  EXPECT_EQ(geometry.inodeCount, 16u * 8224u);
  // What 17 groups would leave, against the 16 that are really made. The budget has to follow the
  // second, since the first would promise 14 blocks too many.
  EXPECT_EQ(Model::metadataBudget(blocks, 17, 256, false), 513'994u);
  EXPECT_EQ(Model::metadataBudget(524'288, 16, 257, false), 513'980u);
  EXPECT_EQ(Model::filesystemBudget(blocks, false), 513'980u);
}

TEST(CapacityWorkedExample, ManifestProjectionAndOutcome) {
  // 50,000,000,000 bytes fill 12,207,032 blocks, rounded up, and need 11,934 pointer blocks. The
  // next line does the same for the sound file, with 717 pointer blocks.
  EXPECT_EQ(12'207'032u + Model::indirect(12'207'032), 12'218'966u);
  EXPECT_EQ(732'422u + Model::indirect(732'422), 733'139u);
  // The two large files take 12,952,105 blocks and the small ones 1 + 1 + 2 + 5. The other 52 are
  // for directories and a fixed share. The 7 inodes are the six files and the listed directory;
  // the root is not counted.
  const Model::Allocation allocation = Model::allocation(kWorkedExampleEntries);
  EXPECT_EQ(allocation, (Model::Allocation{12'952'166, 7, 6, 1, true}));

  const Model result = assessDocument(documentOf(kWorkedExampleEntries), 6, 1, kWorkedExampleBytes);
  // The reserve is one percent of the budget, 1,208,531.63 rounded up. Projection and reserve
  // together stay far below the budget, hence the clear margin.
  EXPECT_EQ(result, (Model{"A_CLEAR_MARGIN", "ADMIT_NORMAL", 122'096'128, 120'853'163, 12'952'166,
                           1'208'532, 7, false, 6, 1}));
  EXPECT_TRUE(result.admits());
}

TEST(CapacityWorkedExample, FrozenManifestInspectionGivesTheSameOutcome) {
  // The inspection carries the digests and counts that the other overload takes as arguments, so
  // equal input has to give an equal result field by field.
  V2FrozenManifestInspection inspection;
  inspection.canonicalBytes = toBytes(documentOf(kWorkedExampleEntries));
  inspection.profileDigest = std::string(kProfile7FeatureDigest);
  inspection.policyDigest = std::string(kPinnedPolicyDigest);
  inspection.fileCount = 6;
  inspection.directoryCount = 1;
  EXPECT_EQ(Model::assess(inspection, kWorkedExampleBytes, 512),
            assessDocument(documentOf(kWorkedExampleEntries), 6, 1, kWorkedExampleBytes));
}

TEST(CapacityAssessment, EncodesExactlyItsTenFields) {
  const Model result = assessDocument(documentOf(kWorkedExampleEntries), 6, 1, kWorkedExampleBytes);
  // Compares the dumped text, so a field that is added, renamed or given another type fails here.
  // The keys come out in alphabetical order because the JSON library sorts them.
  EXPECT_EQ(result.toJson().dump(),
            R"({"decision":"ADMIT_NORMAL","directoryCount":1,"fileCount":6,)"
            R"("filesystemBlocks":122096128,"formatterBudgetBlocks":120853163,)"
            R"("headroomWarning":false,"projectedBlocks":12952166,"requiredInodes":7,)"
            R"("tier":"A_CLEAR_MARGIN","transientReserveBlocks":1208532})");
  EXPECT_EQ(Model::formatterGeometry(524'544).toJson().size(), 9u);
}

// --- Target bounds and pinned digests ---------------------------------------

TEST(CapacityAssessment, TargetBounds) {
  const std::string document = documentOf(Json::array({dir("DCP"), file("DCP/a", 1)}));
  struct Case {
    std::uint64_t exactBytes;
    std::uint32_t sector;
    std::uint64_t blocks;  // 0: refused
  };
  // The size has to lie between 2 GiB and 2 TiB, both included, and be a multiple of the sector,
  // which has to be 512. 2 GiB is 524,288 blocks, of which 512 stay outside the partition. One
  // sector more adds nothing, since it does not fill another block.
  const std::vector<Case> cases = {
      {2 * kGiB, 512, 523'776},
      {2 * kGiB - 512, 512, 0},
      {2 * kGiB + 512, 512, 523'776},
      {2 * kGiB + 100, 512, 0},
      {2 * kGiB, 4096, 0},
      {2 * kGiB, 0, 0},
      {kMaxTarget, 512, 536'870'400},
      {kMaxTarget + 512, 512, 0},
  };
  for (const Case& c : cases) {
    if (c.blocks == 0) {
      EXPECT_THROW(assessDocument(document, 1, 1, c.exactBytes, c.sector), V2CapacityAccountingError)
          << c.exactBytes << "/" << c.sector;
    } else {
      EXPECT_EQ(assessDocument(document, 1, 1, c.exactBytes, c.sector).filesystemBlocks, c.blocks)
          << c.exactBytes;
    }
  }
}

TEST(CapacityAssessment, RefusesDigestsOtherThanThePinnedOnes) {
  const std::string document = documentOf(Json::array({dir("DCP"), file("DCP/a", 1)}));
  // As long as a real digest and made of valid digits, so it is refused for its value and not for
  // its form.
  const std::string other(64, 'a');
  EXPECT_THROW(assessDocument(document, 1, 1, 16 * kGiB, 512, other), V2CapacityAccountingError);
  EXPECT_THROW(assessDocument(document, 1, 1, 16 * kGiB, 512, kProfile7FeatureDigest, other),
               V2CapacityAccountingError);
  // The delivery profiles are not write profiles.
  EXPECT_THROW(assessDocument(document, 1, 1, 16 * kGiB, 512, kExt3DeliveryProfileDigest),
               V2CapacityAccountingError);
  const Model ext2 = assessDocument(document, 1, 1, 16 * kGiB, 512, kProfileExt2SingleMediaDigest);
  const Model ext3 = assessDocument(document, 1, 1, 16 * kGiB, 512, kProfile7FeatureDigest);
  // The two profiles differ in the journal alone. On 16 GiB that is 16,384 blocks and 17 pointer
  // blocks, 16,401 together.
  EXPECT_EQ(ext2.formatterBudgetBlocks - ext3.formatterBudgetBlocks,
            Model::journalBlocks(ext3.filesystemBlocks) +
                Model::indirect(Model::journalBlocks(ext3.filesystemBlocks)));
}

// --- The document -------------------------------------------------------------

TEST(CapacityAssessment, SyntaxErrorIsTheReadersOwnError) {
  // Text that cannot be parsed leaves this overload as the JSON library's own exception, while a
  // document that parses but has the wrong shape gives the accounting error. The overload that
  // takes an inspection turns both into a broker error.
  EXPECT_THROW(assessDocument("{\"included\":", 0, 0), Json::parse_error);
  EXPECT_THROW(assessDocument("", 0, 0), Json::parse_error);
  // Text after a raw NUL is still text: the document is not JSON.
  EXPECT_THROW(assessDocument(std::string(R"({"included":{"entries":[]}})") + '\0' + "x", 0, 0), Json::parse_error);
  // Nesting past the reader's limit is a malformed document, not a crash.
  EXPECT_THROW(assessDocument(std::string(200000, '[') + std::string(200000, ']'), 0, 0),
               V2CapacityAccountingError);
}

TEST(CapacityAssessment, RefusesDocumentsOfTheWrongShape) {
  const std::vector<std::string> documents = {
      "[]",
      "{}",
      R"({"included":[]})",
      R"({"included":{}})",
      R"({"included":{"entries":{}}})",
      R"({"included":{"entries":[1]}})",
      R"({"included":{"entries":[]}})",
      // A duplicate key could hide a second size behind the one a reader sees.
      R"({"included":{"entries":[{"path":"D","type":"directory","size_bytes":0},)"
      R"({"path":"D/a","type":"regular_file","size_bytes":9000000000,"size_bytes":1}]}})",
  };
  for (const std::string& document : documents) {
    // The counts of one file and one directory fit the last document, so there only the duplicate
    // key is left to refuse.
    EXPECT_THROW(assessDocument(document, 1, 1), V2CapacityAccountingError) << document;
  }
}

// The inode-heaviest payload a manifest can describe still finds inodes on
// the smallest target: it is held back for its shape, not for inodes.
TEST(CapacityAssessment, LargestManifestOnTheSmallestTarget) {
  // Free inodes do not depend on the profile; one is enough.
  Payload payload = spread(256, 100'000 - 256);
  // 256 directories and 99,744 files make exactly 100,000 entries, the most a manifest may have.
  // The file count is far outside the shape, which gives the boundary tier and an unknown decision
  // instead of an exception.
  const Model result = assessPayload(payload, 2 * kGiB, true);
  EXPECT_EQ(result.requiredInodes, 100'000u);
  EXPECT_EQ(result.tier, "B_BOUNDARY");
  EXPECT_EQ(result.decision, "BLOCK_UNKNOWN");
  // Entry 100,001 is past the limit, and now the manifest is refused outright. The file is empty,
  // so its size plays no part.
  payload.files.push_back({"dcp_0000/one_too_many", 0});
  EXPECT_THROW(assessPayload(payload, 2 * kGiB, true), V2CapacityAccountingError);
}

TEST(CapacityAssessment, RefusesCountsThatDifferFromTheEntries) {
  const std::string document = documentOf(Json::array({dir("DCP"), file("DCP/a", 1), file("DCP/b", 1)}));
  EXPECT_NO_THROW(assessDocument(document, 2, 1));
  // Each pair gets a single count wrong, once too low and once too high, and the last one gives a
  // negative count, which has to be refused like the others.
  for (const auto& [files, dirs] : std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {2, 0}, {2, 2}, {-2, 1}}) {
    EXPECT_THROW(assessDocument(document, files, dirs), V2CapacityAccountingError) << files << "," << dirs;
  }
}

TEST(CapacityAssessment, InspectionRefusalsBecomeBrokerBindingDrift) {
  V2FrozenManifestInspection inspection;
  inspection.canonicalBytes = toBytes("not json");
  inspection.profileDigest = std::string(kProfile7FeatureDigest);
  inspection.policyDigest = std::string(kPinnedPolicyDigest);
  // Caught by hand because the error code is compared, and not only the type of the exception.
  try {
    Model::assess(inspection, 16 * kGiB, 512);
    FAIL() << "assessed a document that is not JSON";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error, V2BrokerError(V2BrokerErrorCode::bindingDrift));
  }
  inspection.canonicalBytes = toBytes(documentOf(kWorkedExampleEntries));
  inspection.fileCount = 6;
  inspection.directoryCount = 1;
  // The document and its counts are in order now, so the sector size is the only reason left to
  // refuse.
  EXPECT_THROW(Model::assess(inspection, 16 * kGiB, 4096), V2BrokerError);
}

// --- Entries ------------------------------------------------------------------

TEST(CapacityAllocation, RefusesMalformedManifests) {
  // From the negative size on, the cases list directory A properly, so that the named fault is the
  // one that counts. The last file is one block longer than 12 direct blocks and the single,
  // double and triple indirect ranges can map.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"files only at the top level", Json::array({file("a", 1), file("b", 1)})},
      {"top-level directory missing", Json::array({dir("A/B"), file("A/B/c", 1)})},
      {"directory listed twice", Json::array({dir("A"), dir("A")})},
      {"directory with a size", Json::array({entry("A", "directory", 1)})},
      {"negative size", Json::array({dir("A"), entry("A/f", "regular_file", -1)})},
      {"fractional size", Json::array({dir("A"), entry("A/f", "regular_file", 1.5)})},
      {"size as text", Json::array({dir("A"), entry("A/f", "regular_file", "1")})},
      {"size as boolean", Json::array({dir("A"), entry("A/f", "regular_file", true)})},
      {"size missing", Json::array({dir("A"), Json{{"path", "A/f"}, {"type", "regular_file"}}})},
      {"path missing", Json::array({dir("A"), Json{{"type", "regular_file"}, {"size_bytes", 1}}})},
      {"path not text", Json::array({dir("A"), Json{{"path", 7}, {"type", "regular_file"}, {"size_bytes", 1}}})},
      {"type not text", Json::array({dir("A"), Json{{"path", "A/f"}, {"type", 1}, {"size_bytes", 1}}})},
      {"symbolic link", Json::array({dir("A"), entry("A/l", "symlink", 0)})},
      {"unclean path", Json::array({dir("A"), file("A/../f", 1)})},
      {"child of a file", Json::array({dir("A"), file("A/f", 1), file("A/f/g", 1)})},
      {"entry not an object", Json::array({dir("A"), "A/f"})},
      {"file beyond the block map", Json::array({dir("A"), file("A/f", 4'402'345'721'856ULL + 4096)})},
  };
  for (const auto& [why, entries] : cases) {
    EXPECT_THROW(Model::allocation(entries), V2CapacityAccountingError) << why;
  }
}

TEST(CapacityAllocation, AcceptsADirectoryListedAfterItsChildren) {
  // The entries come in reverse order, so a parent cannot be required to stand before its
  // children; it only has to be listed somewhere.
  const Model::Allocation allocation =
      Model::allocation(Json::array({file("A/B/f", 4096), dir("A/B"), dir("A")}));
  EXPECT_EQ(allocation.files, 1);
  EXPECT_EQ(allocation.dirs, 2);
  // root 3 + A 3 + B 3 - 1 + 36, and one data block
  EXPECT_EQ(allocation.blocks, 1u + 3 + 3 + 3 - 1 + 36);
}

TEST(CapacityAllocation, RefusesBlockSizesTheFormatterNeverUses) {
  const Json entries = Json::array({dir("A"), file("A/f", 1)});
  // The powers of two from 1024 to 4096 pass. Below, 512 and 8192 are powers of two outside that
  // range, 4095 is inside it but not a power, and 0 must be stopped before anything is divided by
  // it.
  for (const std::uint64_t size : {1024u, 2048u, 4096u}) EXPECT_NO_THROW(Model::allocation(entries, size));
  for (const std::uint64_t size : {0u, 512u, 8192u, 4095u}) {
    EXPECT_THROW(Model::allocation(entries, size), V2CapacityAccountingError) << size;
  }
}

TEST(CapacityAllocation, ZeroByteFileTakesNoDataBlock) {
  // An empty file still has an inode and a name in its directory, so both manifests cost the same
  // apart from the one data block.
  const std::uint64_t empty = Model::allocation(Json::array({dir("A"), file("A/f", 0)})).blocks;
  const std::uint64_t oneByte = Model::allocation(Json::array({dir("A"), file("A/f", 1)})).blocks;
  EXPECT_EQ(oneByte, empty + 1);
}

TEST(CapacityAllocation, IndirectBlocksAtEachBoundary) {
  struct Case {
    std::uint64_t dataBlocks;
    std::uint64_t blockBytes;
    std::uint64_t indirect;
  };
  // The pointers in one block: 4096 bytes at 4 bytes each. With 1024-byte blocks there are only
  // 256, which is why the last case opens the double range at 12 + 256 + 1.
  const std::uint64_t p = 1024;
  // The pairs sit on both sides of each step. Opening the triple range costs three blocks at once:
  // the triple block, a double block below it and a block of pointers below that.
  const std::vector<Case> cases = {
      {0, 4096, 0},
      {12, 4096, 0},
      {13, 4096, 1},
      {12 + p, 4096, 1},
      {12 + p + 1, 4096, 3},                 // single, double, and one block of pointers
      {12 + p + p * p, 4096, 2 + p},
      {12 + p + p * p + 1, 4096, 2 + p + 3},  // the triple range opens
      {12 + p + p * p + p * p * p, 4096, 2 + p + 1 + p + p * p},
      {13, 1024, 1},
      {12 + 256 + 1, 1024, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Model::indirect(c.dataBlocks, c.blockBytes), c.indirect) << c.dataBlocks;
  }
  // One block more than the full triple range. Nothing could map it, so it is refused and not
  // counted.
  EXPECT_THROW(Model::indirect(12 + p + p * p + p * p * p + 1), V2CapacityAccountingError);
}

TEST(CapacityAllocation, ShapeBounds) {
  struct Case {
    const char* what;
    Payload payload;
    bool shape;
  };
  Payload wide;
  wide.directories = {"A"};
  for (int i = 0; i < 1000; ++i) wide.directories.push_back("A/" + std::to_string(i));
  wide.files = {{"A/0/f", 1}};
  Payload wider = wide;
  wider.directories.push_back("A/1000");  // 257 directories as well as 1001 children
  // The root holds one directory and 999 files, 1,000 entries in all, and the file inside the
  // directory brings the file count to 1,000 as well. Both limits are met exactly, and the payload
  // after this one adds one more file.
  Payload wideTop = spread(1, 1);
  for (int i = 1; i < 1000; ++i) wideTop.files.push_back({"top_" + std::to_string(i), 1});
  Payload widerTop = wideTop;
  widerTop.files.push_back({"top_1000", 1});

  const std::vector<Case> cases = {
      {"1000 files", spread(10, 1000), true},
      {"1001 files", spread(10, 1001), false},
      {"no file", spread(3, 0), false},
      {"256 directories", spread(256, 256), true},
      {"257 directories", spread(257, 257), false},
      {"1000 entries in the payload root", wideTop, true},
      {"1001 entries in the payload root", widerTop, false},
      {"1001 entries in one directory", wider, false},
  };
  // Leaving the shape is a result and not an error: the allocation is still computed, and the
  // assessment can put the payload in the boundary tier.
  for (const Case& c : cases) {
    EXPECT_EQ(Model::allocation(c.payload.entries()).shape, c.shape) << c.what;
  }
}

TEST(CapacityAllocation, OneThousandAndOneChildrenAloneLeaveTheShape) {
  Payload payload = spread(1, 1000);
  EXPECT_TRUE(Model::allocation(payload.entries()).shape);
  // The extra child is a directory, so the files stay at 1,000 and the directories at 2. Only the
  // number of children in one directory passes its limit.
  payload.directories.push_back("dcp_0000/extra");
  EXPECT_FALSE(Model::allocation(payload.entries()).shape);  // 1001 children, 2 directories
}

TEST(CapacityPaths, CleanPathRule) {
  // The path is built from components of the greatest length. The loop stops at 3,839 bytes,
  // always leaving room for a slash and at least one more byte; the last component then gets 255
  // bytes, which makes 4,095.
  const std::string component255(255, 'c');
  std::string path4095 = component255;
  while (path4095.size() + 258 <= 4095) path4095 += "/" + component255;
  path4095 += "/" + std::string(4095 - path4095.size() - 1, 'd');
  ASSERT_EQ(path4095.size(), 4095u);

  // Names outside ASCII are clean, while control characters, backslashes, empty components and dot
  // components are not. The last case gives its length explicitly, because otherwise the string
  // would end at the NUL it is meant to contain.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"DCP/reel.mxf", true},
      {"Ünïcödé/ファイル", true},
      {path4095, true},
      {path4095 + "e", false},
      {std::string(256, 'c'), false},
      {"", false},
      {"/DCP", false},
      {"DCP/", false},
      {"DCP//a", false},
      {".", false},
      {"DCP/./a", false},
      {"DCP/../a", false},
      {"DCP/a\tb", false},
      {"DCP\\a", false},
      {"DCP/a\x7f", false},
      {std::string("DCP/a\0b", 7), false},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(Model::cleanPath(path), clean) << path;
}

// --- Reserve, headroom and inodes -------------------------------------------

TEST(CapacityReserve, LargerOfSixtyFourMiBAndOnePercent) {
  // 64 MiB is 16,384 blocks of 4096 bytes, and this floor holds until one percent is larger. At
  // 1,638,400 blocks the two are equal; one block more rounds up to 16,385.
  EXPECT_EQ(Model::safetyBlocks(0), 16'384u);
  EXPECT_EQ(Model::safetyBlocks(1'638'400), 16'384u);
  EXPECT_EQ(Model::safetyBlocks(1'638'401), 16'385u);
  EXPECT_EQ(Model::safetyBlocks(120'853'163), 1'208'532u);
  EXPECT_EQ(Model::safetyBlocks(0, 1024), 65'536u);
  // The rounding up must not add to the value before dividing, because that would wrap at the
  // largest number and give a tiny reserve.
  EXPECT_EQ(Model::safetyBlocks(UINT64_MAX), UINT64_MAX / 100 + 1);
}

TEST(CapacityReserve, ZeroBlockSizeNeverShrinksTheReserve) {
  // A block size of zero counts as one byte, so the floor becomes 64 MiB in blocks of one byte.
  // That avoids a division by zero and errs towards a larger reserve.
  EXPECT_EQ(Model::safetyBlocks(0, 0), 67'108'864u);
  EXPECT_GE(Model::safetyBlocks(10'000, 0), Model::safetyBlocks(10'000, 1));
}

TEST(CapacityHeadroom, WarnsFromExactlyNinetyFivePercent) {
  const std::uint64_t exact = 16 * kGiB;
  const std::uint64_t budget = Model::filesystemBudget(Model::partitionBlocks(exact), true);
  // The first whole block count that reaches 95 percent. Rounding down would give a count just
  // below it whenever the budget is not a multiple of 20.
  const std::uint64_t atWarning = Model::ceil(budget * 19, 20);
  EXPECT_TRUE(assessPayload(filledTo(1, 2, atWarning), exact, true).headroomWarning);
  const Model below = assessPayload(filledTo(1, 2, atWarning - 1), exact, true);
  EXPECT_FALSE(below.headroomWarning);
  // The warning and the decision are separate: a payload can be admitted with the warning or
  // without it.
  EXPECT_EQ(below.decision, "ADMIT_NORMAL");
}

TEST(CapacityInodes, FreeInodesAfterTheFormattersOwnShare) {
  // One inode for every four blocks gives 130,944. From that go 32 for each of the 16 groups and
  // 11 reserved ones, which leaves 130,421.
  EXPECT_EQ(Model::availableInodes(523'776), 130'944u - 32 * 16 - 11);
  // Counts 17 groups although the formatter drops the short last one, so slightly fewer inodes are
  // promised than with 16.
  EXPECT_EQ(Model::availableInodes(524'544), 131'136u - 32 * 17 - 11);
  // A file system too small for its own share has none left over.
  EXPECT_EQ(Model::availableInodes(172), 0u);
  // 176 / 4 = 44 inodes, one more than the 32 + 11 held back. Four blocks fewer leave exactly
  // none.
  EXPECT_EQ(Model::availableInodes(176), 1u);
  // The largest manifest always finds inodes on the smallest target, so a
  // refusal for inodes alone cannot occur within the bounds.
  EXPECT_GT(Model::availableInodes(Model::partitionBlocks(2 * kGiB)), Model::maxEntries);
}

// --- Geometry -----------------------------------------------------------------

TEST(CapacityGeometry, Bounds) {
  // The lower bound is the partition of a 2 GiB target, the upper one 16,384 full groups of 32,768
  // blocks. One block outside either end is refused.
  EXPECT_EQ(Model::formatterGeometry(523'776).groups, 16u);
  EXPECT_THROW(Model::formatterGeometry(523'775), V2CapacityAccountingError);
  EXPECT_EQ(Model::formatterGeometry(536'870'912).groups, 16'384u);
  EXPECT_THROW(Model::formatterGeometry(536'870'913), V2CapacityAccountingError);
}

TEST(CapacityGeometry, DropsAShortLastGroupThatWouldCarryASuperblock) {
  // Group 243 (3^5) would carry a superblock copy and its reserved
  // descriptors: 512 blocks are too few for that, though enough otherwise.
  const Model::FormatterGeometry geometry = Model::formatterGeometry(243 * 32768 + 512);
  EXPECT_EQ(geometry.groups, 243u);
  EXPECT_EQ(geometry.trimmedTailBlocks, 512u);
  // Group 242 carries none, so the same tail is kept there.
  EXPECT_EQ(Model::formatterGeometry(242 * 32768 + 512).trimmedTailBlocks, 0u);
  EXPECT_EQ(Model::partitionBlocks(kTrimmedSuperblockTarget), 243u * 32768 + 512);
}

TEST(CapacityGeometry, SparseSuperblockGroups) {
  std::vector<std::uint64_t> groups;
  for (std::uint64_t g = 0; g < 400; ++g) {
    if (Model::hasSparseSuper(g)) groups.push_back(g);
  }
  // Groups 0 and 1 and the powers of 3, 5 and 7. Multiples such as 15 or 21 do not belong, so
  // testing for divisibility would not do.
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343}));
}

TEST(CapacityGeometry, JournalFollowsTheFormattersTable) {
  // Most steps are tried at the last block count below and the first one at the new size. From
  // 33,554,432 blocks, or 128 GiB, the journal has 262,144 blocks, the size that the worked
  // example gets too.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {32'767, 1'024},       {32'768, 4'096},       {262'143, 4'096},       {262'144, 8'192},
      {524'287, 8'192},      {524'288, 16'384},     {4'194'303, 16'384},    {4'194'304, 32'768},
      {8'388'608, 65'536},   {16'777'216, 131'072}, {33'554'431, 131'072},  {33'554'432, 262'144},
  };
  for (const auto& [blocks, journal] : cases) EXPECT_EQ(Model::journalBlocks(blocks), journal) << blocks;
}

TEST(CapacityGeometry, MetadataMayNotTakeTheWholePartition) {
  // Four inode tables of 256 blocks make 1,024, already more than the 1,000 blocks there are.
  EXPECT_THROW(Model::metadataBudget(1000, 4, 256, false), V2CapacityAccountingError);
  // In 64 bits this product wraps around to 1, which would seem to fit into 100 blocks. The
  // overflow has to be noticed before the comparison.
  EXPECT_THROW(Model::metadataBudget(100, UINT64_MAX, UINT64_MAX, false), V2CapacityAccountingError);
}

// --- Tier and decision over payload shapes and targets -----------------------

Payload manySmallFiles(std::uint64_t, bool) {
  Payload payload = spread(10, 1000);
  // Sizes run from 1 to 36,964 bytes, at most 10 blocks, so no file needs an indirect block.
  for (std::size_t i = 0; i < payload.files.size(); ++i) payload.files[i].bytes = 1 + i * 37;
  return payload;
}

Payload oneHugeFile(std::uint64_t exactBytes, bool ext3) {
  Payload payload = spread(1, 1);
  // Half of what the target admits, so the file grows with the target and stays well clear of the
  // warning. The division comes first and gives whole blocks.
  payload.files[0].bytes = admissibleBlocks(exactBytes, ext3) / 2 * testing::kBlock;
  return payload;
}

Payload fileAsLargeAsTheTarget(std::uint64_t exactBytes, bool) {
  Payload payload = spread(1, 1);
  // The partition is smaller than the target and also holds metadata, so such a file cannot fit on
  // any target.
  payload.files[0].bytes = exactBytes;
  return payload;
}

Payload exactlyFull(std::uint64_t exactBytes, bool ext3) {
  // The last payload that is still admitted; the builder below it asks for one block more. The
  // pair is repeated across 256 directories and 1,000 files, the corner of the shape.
  return filledTo(1, 2, admissibleBlocks(exactBytes, ext3));
}

Payload oneBlockOver(std::uint64_t exactBytes, bool ext3) {
  return filledTo(1, 2, admissibleBlocks(exactBytes, ext3) + 1);
}

Payload exactlyFullAcrossDirectories(std::uint64_t exactBytes, bool ext3) {
  return filledTo(256, 1000, admissibleBlocks(exactBytes, ext3));
}

Payload oneBlockOverAcrossDirectories(std::uint64_t exactBytes, bool ext3) {
  return filledTo(256, 1000, admissibleBlocks(exactBytes, ext3) + 1);
}

Payload manyDirectories(std::uint64_t, bool) {
  Payload payload = spread(256, 1000);
  // 25 data blocks for each file, past the 12 direct ones, so each also costs an indirect block.
  for (testing::PayloadFile& file : payload.files) file.bytes = 100'000;
  return payload;
}

Payload tooManyDirectories(std::uint64_t, bool) { return spread(257, 257); }

Payload tooManyFiles(std::uint64_t, bool) { return spread(10, 1001); }

Payload tooManyFilesThatDoNotFit(std::uint64_t exactBytes, bool ext3) {
  // Breaks the shape and the budget at once, to show which wins: the payload is insufficient and
  // not merely on the boundary.
  return filledTo(10, 1001, admissibleBlocks(exactBytes, ext3) + 1);
}

enum Warning { noWarning, warns };

// The builder is given the target and the profile, so that one row can describe "exactly full" on
// targets of any size, and the expected tier does not depend on either.
struct ShapeCase {
  const char* shape;
  Payload (*build)(std::uint64_t exactBytes, bool ext3);
  std::string_view tier;
  Warning warning;
};

TEST(CapacityShapes, TierAndDecisionForEachShapeProfileAndTarget) {
  const std::vector<ShapeCase> shapes = {
      {"many small files", manySmallFiles, Model::tierClearMargin, noWarning},
      {"one huge file", oneHugeFile, Model::tierClearMargin, noWarning},
      {"one file as large as the target", fileAsLargeAsTheTarget, Model::tierInsufficient, warns},
      {"exactly full", exactlyFull, Model::tierClearMargin, warns},
      {"one block over", oneBlockOver, Model::tierInsufficient, warns},
      {"exactly full across 256 directories", exactlyFullAcrossDirectories, Model::tierClearMargin, warns},
      {"one block over across 256 directories", oneBlockOverAcrossDirectories, Model::tierInsufficient, warns},
      {"many directories", manyDirectories, Model::tierClearMargin, noWarning},
      {"257 directories", tooManyDirectories, Model::tierBoundary, noWarning},
      {"1001 files", tooManyFiles, Model::tierBoundary, noWarning},
      {"1001 files that do not fit", tooManyFilesThatDoNotFit, Model::tierInsufficient, warns},
  };
  // Both ends of the accepted range, two targets whose last group is dropped, one because it is
  // too short and one because of its superblock copy, and two ordinary sizes between them. With
  // two profiles and eleven shapes this gives 132 assessments.
  const std::vector<std::uint64_t> targets = {
      2 * kGiB, k2051MiB, kTrimmedSuperblockTarget, 16 * kGiB, kWorkedExampleBytes, kMaxTarget};
  for (const bool ext3 : {false, true}) {
    for (const std::uint64_t target : targets) {
      for (const ShapeCase& c : shapes) {
        const Model result = assessPayload(c.build(target, ext3), target, ext3);
        const auto where = ::testing::Message()
                           << c.shape << " on " << target << (ext3 ? " ext3" : " ext2");
        EXPECT_EQ(result.tier, c.tier) << where;
        // Derived from the expected tier and not from the one in the result, so that a wrong tier
        // cannot bring its own matching decision along.
        const std::string_view decision =
            c.tier == Model::tierClearMargin ? Model::decisionAdmitNormal
            : c.tier == Model::tierBoundary  ? Model::decisionBlockUnknown
                                             : Model::decisionBlockInsufficient;
        EXPECT_EQ(result.decision, decision) << where;
        EXPECT_EQ(result.headroomWarning, c.warning == warns) << where;
      }
    }
  }
}

TEST(CapacityShapes, ExactlyFullMeansProjectedPlusReserveIsTheBudget) {
  for (const bool ext3 : {false, true}) {
    const Model full = assessPayload(exactlyFull(2 * kGiB, ext3), 2 * kGiB, ext3);
    // Equality still admits: the reserve has to fit into the budget, but nothing needs to be left
    // beyond it.
    EXPECT_EQ(full.projectedBlocks + full.transientReserveBlocks, full.formatterBudgetBlocks);
    const Model over = assessPayload(oneBlockOver(2 * kGiB, ext3), 2 * kGiB, ext3);
    // Shows that the refused payload is the very next one, with no untested block count between
    // the two.
    EXPECT_EQ(over.projectedBlocks, full.projectedBlocks + 1);
  }
}

}  // namespace
}  // namespace morve

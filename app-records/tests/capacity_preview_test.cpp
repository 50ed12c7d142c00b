/*
 * Checks that the capacity preview agrees with the shared capacity model, and which state it gives
 * when an input breaks a rule. The builders produce source items whose counts and sums agree, so a
 * test can spoil one property and attribute the outcome to it. The last two tests cover the volume
 * label limit and the reading of file system names.
 */
#include "app-records/capacity_preview.h"

#include <gtest/gtest.h>

#include "core/model/pinned_digests.h"
#include "platform/bytes.h"

namespace morve::app {
namespace {

using State = RoroCapacityPreview::State;
using nlohmann::json;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

json file(const std::string& path, std::int64_t size) {
  return {{"path", path}, {"type", "regular_file"}, {"size_bytes", size}};
}
json folder(const std::string& path) { return {{"path", path}, {"type", "directory"}, {"size_bytes", 0}}; }

// Keeps the totals consistent: two files of `size` bytes give 2 * `size` and a file count of 2,
// while the folder entry adds to neither. The default item is thus 2000000 bytes.
json item(const std::string& root, std::int64_t size = 1000000) {
  return {{"bytes", 2 * size},
          {"fileCount", 2},
          {"capacityEntries", {folder(root), file(root + "/ASSETMAP.xml", size), file(root + "/picture.mxf", size)}}};
}

TEST(CapacityPreview, EqualsTheSharedCapacityModelForTheSameSourceAndTarget) {
  const json items = {item("A"), item("B", 5000000)};
  // The preview takes the file system's name and the model a profile digest, so each pair also
  // pins which digest the preview must choose.
  for (const auto& [filesystem, digest] : {std::pair{"EXT3", kProfile7FeatureDigest}, std::pair{"EXT2", kProfileExt2SingleMediaDigest}}) {
    // 2 GiB and 2048 GiB are the ends of the accepted range; the next test steps 512 bytes beyond
    // each and expects a refusal.
    for (const std::uint64_t target : {2 * kGiB, 64 * kGiB, 2048 * kGiB}) {
      const RoroCapacityPreview preview = RoroCapacityPreview::assess(items, filesystem, "MORV", target, 512);
      // The model reads one document, so the entries of all items are joined in item order before
      // the direct call.
      json merged = json::array();
      for (const json& one : items) for (const json& entry : one["capacityEntries"]) merged.push_back(entry);
      const std::string document = json{{"included", {{"entries", merged}}}}.dump();
      const V2BrokerCapacityAssessment direct =
          V2BrokerCapacityAssessment::assess(asBytes(document), digest, kPinnedPolicyDigest, 4, 2, target, 512);
      ASSERT_TRUE(preview.assessment) << filesystem << " " << target;
      EXPECT_EQ(*preview.assessment, direct);
      EXPECT_EQ(preview.state, State::admitted);
      EXPECT_TRUE(preview.mayPrepare());
    }
  }
}

TEST(CapacityPreview, DecidesEveryOtherCaseByItsRule) {
  struct Case {
    std::string what;
    json items;
    std::string filesystem, operation;
    std::uint64_t bytes;
    std::uint32_t sector;
    State expected;
  };
  json noBytes = item("A");
  noBytes.erase("bytes");
  json wrongCount = item("A");
  wrongCount["fileCount"] = 3;
  // The extra entry has size 0 and the file count is raised to 3, so sum and count still agree and
  // the repeated path is the one thing wrong.
  json repeated = item("A");
  repeated["capacityEntries"].push_back(file("A/picture.mxf", 0));
  repeated["fileCount"] = 3;
  json noPath = item("A");
  // Index 1 is the first file; index 0 is the folder.
  noPath["capacityEntries"][1].erase("path");
  json wrongSum = item("A");
  wrongSum["bytes"] = 1;
  // Some rows fix the order of the checks. The item without bytes also has a 4096-byte sector, yet
  // expects `unavailable`, so the items are judged before the geometry. In the row with payload
  // equal to the drive, two files of 1 GiB fill 2 GiB exactly.
  const std::vector<Case> cases = {
      {"no items", json::array(), "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
      {"item without bytes, before the geometry", {noBytes}, "EXT3", "MORV", 64 * kGiB, 4096, State::unavailable},
      {"sector 4096", {item("A")}, "EXT3", "MORV", 64 * kGiB, 4096, State::unsupported},
      {"512 bytes below 2 GiB", {item("A")}, "EXT3", "MORV", 2 * kGiB - 512, 512, State::unsupported},
      {"512 bytes above 2 TiB", {item("A")}, "EXT3", "MORV", 2048 * kGiB + 512, 512, State::unsupported},
      {"not a multiple of 512", {item("A")}, "EXT3", "MORV", 64 * kGiB + 1, 512, State::unsupported},
      {"payload equal to the drive", {item("A", static_cast<std::int64_t>(kGiB))}, "EXT3", "MORV", 2 * kGiB, 512, State::insufficient},
      {"append of one item", {item("A")}, "EXT3", "APPEND", 64 * kGiB, 512, State::appendInspection},
      {"append of two items", {item("A"), item("B")}, "EXT3", "APPEND", 64 * kGiB, 512, State::unsupported},
      {"append on ext4", {item("A")}, "EXT4", "APPEND", 64 * kGiB, 512, State::unsupported},
      {"lower-case file system", {item("A")}, "ext2", "MORV", 64 * kGiB, 512, State::unsupported},
      {"other operation", {item("A")}, "EXT3", "PREP", 64 * kGiB, 512, State::unsupported},
      {"file count differs", {wrongCount}, "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
      {"repeated path", {repeated}, "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
      {"entry without path", {noPath}, "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
      {"sizes do not add up", {wrongSum}, "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
      {"a folder in two items", {item("A"), item("A")}, "EXT3", "MORV", 64 * kGiB, 512, State::unavailable},
  };
  for (const Case& c : cases) {
    const RoroCapacityPreview preview = RoroCapacityPreview::assess(c.items, c.filesystem, c.operation, c.bytes, c.sector);
    EXPECT_EQ(rawValue(preview.state), rawValue(c.expected)) << c.what;
    if (c.expected != State::admitted) EXPECT_FALSE(preview.assessment) << c.what;
    // Among these states `appendInspection` alone lets preparation go on, although it comes
    // without an assessment.
    EXPECT_EQ(preview.mayPrepare(), c.expected == State::appendInspection) << c.what;
    EXPECT_FALSE(preview.lowHeadroom()) << c.what;
  }
}

TEST(CapacityPreview, AFullDriveIsRefusedByTheModelWithItsAssessment) {
  // The payload is 2 GiB less 8192 bytes and the drive 2 GiB plus 1 MiB, so the files alone would
  // fit with 1056768 bytes to spare. The refusal therefore has to come from the model, which is
  // why an assessment is present here.
  const json items = {item("A", static_cast<std::int64_t>(kGiB) - 4096)};
  const RoroCapacityPreview preview = RoroCapacityPreview::assess(items, "EXT3", "MORV", 2 * kGiB + 512 * 2048, 512);
  ASSERT_TRUE(preview.assessment);
  EXPECT_NE(preview.state, State::admitted);
  EXPECT_FALSE(preview.mayPrepare());
  // The headroom warning is passed on from the assessment even when the drive is refused.
  EXPECT_EQ(preview.lowHeadroom(), preview.assessment->headroomWarning);
}

TEST(VolumeLabel, AllowsSixteenBytesAndNoNul) {
  EXPECT_TRUE(isValidVolumeLabel(""));
  EXPECT_TRUE(isValidVolumeLabel(std::string(16, 'A')));
  EXPECT_FALSE(isValidVolumeLabel(std::string(17, 'A')));
  // The limit counts bytes, not characters: this letter takes two in UTF-8, so eight of them make
  // 16 and pass, while nine make 18 and fail.
  EXPECT_TRUE(isValidVolumeLabel("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
  EXPECT_FALSE(isValidVolumeLabel("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"));
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "a", a valid label.
  EXPECT_FALSE(isValidVolumeLabel(std::string("a\0b", 3)));
}

TEST(Filesystem, ReadsOnlyTheExactRawValues) {
  EXPECT_EQ(filesystemFromRawValue("EXT2"), RoroMorvFilesystem::ext2);
  EXPECT_EQ(profileID(RoroMorvFilesystem::ext3), "PROFILE_7_FEATURE");
  EXPECT_FALSE(filesystemFromRawValue("ext3"));
}

}  // namespace
}  // namespace morve::app

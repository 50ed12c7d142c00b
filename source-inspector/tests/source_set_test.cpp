// The source set validator and the source manifest.
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "source-inspector/source_set.h"

namespace morve {
namespace {

using Code = DCPSourceSetValidationIssue::Code;

// On its own this item raises no issue, so each case changes only what it tests. Id, display name
// and folder name all follow `destination`, so two items with different destinations differ in
// these as well.
DCPSourceItem dcp(const std::string& path, const std::string& destination, std::uint64_t size = 10) {
  DCPSourceItem item;
  item.id = "id-" + destination;
  item.sourcePath = path;
  item.displayName = destination;
  item.folderName = destination;
  item.destinationRelativePath = destination;
  item.sizeBytes = size;
  item.fileCount = 3;
  item.assetmapPresent = true;
  item.cplFiles = {"c.xml"};
  item.pklFiles = {"p.xml"};
  item.mxfFiles = {"m.mxf"};
  item.validationSummary = "ok";
  return item;
}

// Keeps order and repeats, so comparing two lists also checks how often a code was raised and in
// which place.
std::vector<Code> codes(const DCPSourceSetValidationResult& result) {
  std::vector<Code> list;
  for (const auto& issue : result.issues) list.push_back(issue.code);
  return list;
}

TEST(DCPSourceSetValidatorTest, FindsEachKindOfIssueInOrder) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto empty = dcp("/x/e", "E");
  empty.fileCount = 0;
  // The CPL, PKL and MXF lists stay filled, and the case still expects both codes, the empty
  // folder first.
  empty.assetmapPresent = false;
  auto conflicted = dcp("/x/c", "C");
  conflicted.markerConflicts = std::vector<std::string>{"ASSETMAP", "VOLINDEX"};
  // An empty CPL list must add no second code here: the ASSETMAP is still present and the case
  // expects ambiguousMarkers alone.
  conflicted.cplFiles.clear();
  // Paths compare after normalising ("/x/./a/" is "/x/a") and by whole components, so "/x/ab" does
  // not lie in "/x/a". Destinations compare trimmed and without case, so "Reel" equals " reel ".
  // In the overflow case kMax + 1 does not fit, and the 5 after it is reported too, hence two
  // codes; a total wrapped to 0 would have taken the 5 silently.
  const struct {
    std::string name;
    std::vector<DCPSourceItem> items;
    // No value means no limit. The limit itself is allowed: 10 bytes pass with 10 and fail with 9.
    std::optional<std::uint64_t> maximum;
    std::vector<Code> expected;
  } cases[] = {
      {"none", {}, std::nullopt, {}},
      {"empty and not a DCP", {empty}, std::nullopt, {Code::emptyOrUnreadableFolder, Code::nonDCPLikeFolder}},
      {"same path twice", {dcp("/x/a", "A"), dcp("/x/./a/", "B")}, std::nullopt, {Code::duplicateSourcePath}},
      {"nested", {dcp("/x/a", "A"), dcp("/x/a/b", "B")}, std::nullopt, {Code::nestedSourcePath}},
      {"prefix only", {dcp("/x/a", "A"), dcp("/x/ab", "B")}, std::nullopt, {}},
      {"root and anything", {dcp("/", "A"), dcp("/x", "B")}, std::nullopt, {}},
      {"destination case", {dcp("/x/a", "Reel"), dcp("/x/b", " reel ")}, std::nullopt, {Code::duplicateDestinationName}},
      {"marker conflicts", {conflicted}, std::nullopt, {Code::ambiguousMarkers}},
      {"maximum equal", {dcp("/x/a", "A", 10)}, 10, {}},
      {"maximum exceeded", {dcp("/x/a", "A", 10)}, 9, {Code::totalSizeOverflow}},
      {"overflow", {dcp("/x/a", "A", kMax), dcp("/x/b", "B", 1), dcp("/x/c", "C", 5)}, std::nullopt,
       {Code::totalSizeOverflow, Code::totalSizeOverflow}},
  };
  for (const auto& entry : cases) {
    const auto result = DCPSourceSetValidator::validate(entry.items, entry.maximum);
    EXPECT_EQ(codes(result), entry.expected) << entry.name;
    // Items with issues stay in the result; validation reports and does not filter.
    EXPECT_EQ(result.items.size(), entry.items.size()) << entry.name;
  }
  const auto nested = DCPSourceSetValidator::validate({dcp("/x/a", "A"), dcp("/x/a/b", "B")});
  EXPECT_EQ(nested.issues[0].sourcePath, "/x/a");
  const auto conflict = DCPSourceSetValidator::validate({conflicted});
  EXPECT_EQ(conflict.issues[0].message,
            "DCP source has conflicting or unreadable ASSETMAP, VOLINDEX aliases. Marker aliases must be "
            "byte-identical; review the source package.");
  const auto maximum = DCPSourceSetValidator::validate({dcp("/x/a", "A", 10)}, 9);
  // The total belongs to the whole set, so its issue names no path.
  EXPECT_FALSE(maximum.issues.back().sourcePath.has_value());
  // The sum stops at the largest value instead of wrapping to 0.
  EXPECT_EQ(DCPSourceSetValidator::totalSizeBytes({dcp("/x/a", "A", kMax), dcp("/x/b", "B", 1)}), kMax);
}

TEST(DCPSourceSetValidatorTest, CanonicalTextIgnoresOrderIdsAndNamesButNotCounts) {
  const auto a = dcp("/x/a", "Reel 10");
  const auto b = dcp("/x/b", "reel 9");
  EXPECT_EQ(DCPSourceSetValidator::canonicalIdentityInput({}), "");
  EXPECT_TRUE(DCPSourceSetValidator::sourceSetMatches({a, b}, {b, a}));
  const std::string text = DCPSourceSetValidator::canonicalIdentityInput({a, b});
  // Digit runs by value, case ignored: "reel 9" before "Reel 10" in every locale.
  EXPECT_EQ(text.substr(0, 6), "reel 9");
  // Taking the rest after the first line feed also shows that the text ends without one.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "Reel 10|/x/a|10|3|assetmap=1|volindex=0|cpl=1|pkl=1|mxf=1");
  auto renamed = a;
  renamed.id = "other";
  renamed.displayName = "Other";
  EXPECT_TRUE(DCPSourceSetValidator::sourceSetMatches({a}, {renamed}));
  auto counted = a;
  // The file count is part of the identity, so 3 against 4 is another set.
  counted.fileCount = 4;
  EXPECT_FALSE(DCPSourceSetValidator::sourceSetMatches({a}, {counted}));
  // By characters "1" sorts before "2"; by value 2 comes before 10.
  EXPECT_TRUE(DCPSourceSetValidator::precedesAsFileName("a2", "A10"));
  EXPECT_FALSE(DCPSourceSetValidator::precedesAsFileName("A10", "a2"));
}

TEST(DCPSourceManifestTest, MadeFromNormalisedItemsAndReadBack) {
  EXPECT_EQ(DCPSourceManifest::make({}, 0).sourceMode, DCPSourceManifestMode::single);
  auto item = dcp("/x/./a/", " Feature \n", 7);
  const auto manifest = DCPSourceManifest::make({item, dcp("/x/b", "B", 3)}, 1741064767);
  EXPECT_EQ(manifest.sourceMode, DCPSourceManifestMode::multiple);
  // The seconds count in UTC: 18367 seconds past midnight are 05:06:07.
  EXPECT_EQ(manifest.createdAt, "2025-03-04T05:06:07Z");
  EXPECT_EQ(manifest.createdBy, "QEL DCP Morve");
  EXPECT_EQ(manifest.totalSizeBytes, 10U);
  EXPECT_EQ(manifest.items[0].sourcePath, "/x/a");
  EXPECT_EQ(manifest.items[0].destinationRelativePath, "Feature");
  const std::string encoded = manifest.encodedData();
  // The exact text fixes the space after the colon and the unescaped slashes.
  EXPECT_NE(encoded.find("\"source_path\": \"/x/a\""), std::string::npos) << encoded;
  EXPECT_LT(encoded.find("\"created_at\""), encoded.find("\"created_by\""));
  EXPECT_NE(encoded.back(), '\n');
  EXPECT_EQ(DCPSourceManifest::fromJson(Json::parse(encoded)), manifest);
  Json broken = Json::parse(encoded);
  broken["source_mode"] = "several";
  EXPECT_THROW(DCPSourceManifest::fromJson(broken), std::invalid_argument);
  // Parsed afresh so that the missing key is the only defect; the bad mode left from above would
  // throw by itself.
  broken = Json::parse(encoded);
  broken.erase("created_at");
  EXPECT_THROW(DCPSourceManifest::fromJson(broken), std::invalid_argument);
  testing::TemporaryFolder folder("manifest");
  manifest.write((folder / "sources.json").string());
  // The file holds exactly the encoded bytes, with no line feed added.
  EXPECT_EQ(testing::fileText(folder / "sources.json"), encoded);
}

}  // namespace
}  // namespace morve

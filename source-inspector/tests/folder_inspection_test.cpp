// The DCP folder inspector and its report and source item: markers and
// their aliases, name-based counts, warnings, bounds, and identifiers that
// stay the same from run to run.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/tests/dcp/dcp_fixture.h"
#include "platform/testing/temporary_folder.h"
#include "source-inspector/dcp_inspector.h"
#include "source-inspector/folder_report.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Creates the parent folders first, so a caller can name a nested path at once. The stream is a
// temporary that closes at the end of its statement, so the text is written out before the
// inspector runs, and binary mode keeps byte counts exact.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The alias cases write copies of this text. One added space leaves it well-formed XML but makes
// the bytes differ.
const std::string kAssetMap = "<AssetMap xmlns=\"urn:x\"><Id>x</Id></AssetMap>";
const std::string kVolumeIndex = "<VolumeIndex><Index>1</Index></VolumeIndex>";

TEST(DCPInspectorTest, AnEmptyFolderHasNothingAndFiveWarnings) {
  TemporaryFolder folder("inspect-empty");
  const auto report = DCPInspector::inspect(folder.string());
  EXPECT_FALSE(report.hasAssetmap);
  EXPECT_FALSE(report.hasVolindex);
  EXPECT_EQ(report.fileCount, 0);
  EXPECT_EQ(report.warnings().size(), 5U);
  const auto item = DCPSourceItem::single(report, std::nullopt);
  EXPECT_EQ(item.validationSummary, "warning");
  EXPECT_EQ(item.volumeIndexCompatibilityNotice(), DCPFolderReport::volumeIndexCompatibilityMessage);
}

TEST(DCPInspectorTest, SummarisesARealPackage) {
  TemporaryFolder folder("inspect-package");
  const auto root = folder / "Feature";
  testing::writePackage(root, testing::dcpPackage(testing::DcpStandard::interop));
  // These extras probe how names are matched: an upper-case extension in a subfolder, a file in a
  // hidden folder, and a folder whose own name ends in .mxf.
  write(root / "reel1" / "video.MXF", "v");
  write(root / ".hidden" / "x.mxf", "hidden");
  fs::create_directories(root / "folder.mxf");
  const auto report = DCPInspector::inspect(root.string());
  EXPECT_TRUE(report.hasAssetmap);
  EXPECT_TRUE(report.hasVolindex);
  EXPECT_EQ(report.cplCount, 1);
  EXPECT_EQ(report.pklCount, 1);
  // Names decide here, not file types: folder.mxf is listed though it is a folder, while
  // .hidden/x.mxf is left out. Paths are relative to the root and sorted.
  EXPECT_EQ(report.mxfFiles, (std::vector<std::string>{"folder.mxf", "picture.mxf", "reel1/video.MXF", "sound.mxf"}));
  EXPECT_EQ(report.markerConflicts, std::vector<std::string>{});
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(report.warnings().empty()) << report.warnings().front();
  std::uint64_t bytes = 0;
  std::int64_t files = 0;
  // Recounts the tree independently, taking regular files outside .hidden. The folder named
  // folder.mxf therefore adds nothing to either total, although it is in the MXF list.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().string().find("/.hidden") == std::string::npos) {
      bytes += entry.file_size();
      ++files;
    }
  }
  EXPECT_EQ(report.fileCount, files);
  EXPECT_EQ(report.byteCount, bytes);
  EXPECT_EQ(DCPSourceItem::single(report, "now").validationSummary, "ok");
}

TEST(DCPInspectorTest, MarkerAliasesAgreeOrConflict) {
  // Each case builds an asset map marker and states whether it must count as present and which
  // names must be reported as conflicting. The conflicts come from two aliases that disagree; a
  // lone marker that is a link, has the wrong root, declares an entity or is too large is unusable
  // without one. The large case is the map text plus 16777216 spaces, so it passes 16 MiB by the
  // length of the text.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool usable;
    std::vector<std::string> conflicts;
  } cases[] = {
      {"equal aliases", [](const fs::path& r) { write(r / "ASSETMAP", kAssetMap); write(r / "ASSETMAP.xml", kAssetMap); }, true, {}},
      {"different aliases", [](const fs::path& r) { write(r / "ASSETMAP", kAssetMap); write(r / "ASSETMAP.xml", kAssetMap + " "); }, false, {"ASSETMAP"}},
      {"folder beside file", [](const fs::path& r) { fs::create_directories(r / "ASSETMAP"); write(r / "ASSETMAP.xml", kAssetMap); }, false, {"ASSETMAP"}},
      {"lone link", [](const fs::path& r) { write(r / "map", kAssetMap); fs::create_symlink("map", r / "ASSETMAP.xml"); }, false, {}},
      {"wrong root", [](const fs::path& r) { write(r / "ASSETMAP.xml", "<PackingList/>"); }, false, {}},
      {"entity", [](const fs::path& r) { write(r / "ASSETMAP.xml", "<!DOCTYPE AssetMap [<!ENTITY e \"x\">]><AssetMap/>"); }, false, {}},
      {"too large", [](const fs::path& r) { write(r / "ASSETMAP.xml", kAssetMap + std::string(16 * 1024 * 1024, ' ')); }, false, {}},
  };
  for (const auto& entry : cases) {
    TemporaryFolder folder("inspect-markers");
    entry.make(folder.path());
    // A good volume index stands beside each asset map, so the last check shows that a refused
    // asset map does not affect it.
    write(folder / "VOLINDEX.xml", kVolumeIndex);
    const auto report = DCPInspector::inspect(folder.string());
    EXPECT_EQ(report.hasAssetmap, entry.usable) << entry.name;
    EXPECT_EQ(report.markerConflicts, entry.conflicts) << entry.name;
    EXPECT_TRUE(report.hasVolindex) << entry.name;
  }
}

TEST(DCPInspectorTest, StopsAtTheDepthBoundAndSaysSo) {
  TemporaryFolder folder("inspect-deep");
  fs::path deep = folder.path();
  // The file ends up 70 folders down, beyond where the walk stops, so it is not counted and the
  // report must say that its counts are partial.
  for (int level = 0; level < 70; ++level) deep /= "d";
  write(deep / "deep.mxf", "x");
  const auto report = DCPInspector::inspect(folder.string());
  EXPECT_TRUE(report.walkIncomplete);
  EXPECT_EQ(report.mxfCount, 0);
  EXPECT_EQ(report.warnings().back(), DCPFolderReport::walkIncompleteMessage);
}

TEST(DCPSourceItemTest, StableIdentifiersAreFixedDigestsAndKeepPartsApart) {
  const std::string id = DCPSourceItem::stableID("/a/Feature", "Feature");
  EXPECT_EQ(id, DCPSourceItem::stableID("/a/Feature", "Feature"));
  EXPECT_EQ(id.rfind("source-", 0), 0U);
  // Drops the seven characters of "source-". A 64-bit value takes at most 16 hex digits, and fewer
  // when leading zeros are dropped.
  const std::string digits = id.substr(7);
  EXPECT_GE(digits.size(), 1U);
  EXPECT_LE(digits.size(), 16U);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(digits.front(), '0');
  EXPECT_NE(DCPSourceItem::stableID("Feature", "/a/Feature"), id);
  // Joined without escaping, both pairs would read "a|b|c" and share one identifier.
  EXPECT_NE(DCPSourceItem::stableID("a|b", "c"), DCPSourceItem::stableID("a", "b|c"));
  // Fixed values, the same in every process and on every machine: the first
  // 8 bytes of the SHA-256 of the escaped "source|destination", top bit
  // cleared, in hex without leading zeros (worked out with sha256sum).
  const struct {
    std::string source, destination, id;
  } fixed[] = {
      {"/a/Feature", "Feature", "source-1258c5ec946a528"},  // digest 01258c5e…, a leading zero dropped
      {"a|b", "c", "source-5c8579419e586fc1"},              // "a\|b|c": digest dc857941…, top bit cleared
      {"a", "b|c", "source-19d628bf0b7bace8"},              // "a|b\|c": digest 99d628bf…
  };
  for (const auto& [source, destination, expected] : fixed) {
    EXPECT_EQ(DCPSourceItem::stableID(source, destination), expected) << source << " | " << destination;
  }
  std::set<std::string> seen;
  for (int n = 0; n < 200; ++n) seen.insert(DCPSourceItem::stableID("/s/" + std::to_string(n), "d"));
  EXPECT_EQ(seen.size(), 200U);
}

TEST(DCPSourceItemTest, JsonRoundTripWithOptionalMembers) {
  DCPFolderReport report;
  report.url = "/src/Feature";
  report.name = "Feature";
  report.markerConflicts = {"ASSETMAP"};
  auto item = DCPSourceItem::single(report, std::nullopt);
  EXPECT_EQ(item.markerConflicts, std::vector<std::string>{"ASSETMAP"});
  Json json = item.toJson();
  EXPECT_FALSE(json.contains("addedAt"));
  EXPECT_EQ(DCPSourceItem::fromJson(json), item);
  // An empty conflict list is left out of the JSON altogether, not written as an empty array.
  report.markerConflicts.clear();
  EXPECT_FALSE(DCPSourceItem::single(report, std::nullopt).toJson().contains("markerConflicts"));
  // Unlike addedAt, fileCount is required, so reading the item back must throw instead of assuming
  // zero.
  json.erase("fileCount");
  EXPECT_THROW(DCPSourceItem::fromJson(json), std::invalid_argument);
  // The time of adding takes part in equality, so two items that differ in nothing else are
  // unequal.
  auto later = item;
  later.addedAt = "later";
  EXPECT_NE(later, item);
}

}  // namespace
}  // namespace morve

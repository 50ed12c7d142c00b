// The inspector's parts on their own: the bounded asset-map reader, the
// package records' JSON, identifiers, the selection model and the capacity
// preview.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/tests/dcp/dcp_fixture.h"
#include "platform/testing/temporary_folder.h"
#include "source-inspector/package_access.h"
#include "source-inspector/package_xml.h"
#include "source-inspector/source_failure.h"
#include "source-inspector/source_selection.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Turns a refusal into a comparable text, so accepted and refused cases can share one table.
// Exceptions other than SourceFailure pass through and fail the test.
std::string codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SourceFailure& failure) {
    return failure.code();
  }
  return "ACCEPTED";
}

// The root counts as one, so the loop starts at 1: elements(3) holds the root and two children.
std::string elements(int count) {
  std::string xml = "<AssetMap>";
  for (int index = 1; index < count; ++index) xml += "<a/>";
  return xml + "</AssetMap>";
}

// The root is the first level: nested(3) opens two elements inside it and closes them again.
std::string nested(int depth) {
  std::string xml = "<AssetMap>";
  for (int index = 1; index < depth; ++index) xml += "<a>";
  for (int index = 1; index < depth; ++index) xml += "</a>";
  return xml + "</AssetMap>";
}

// Bounds are tested in pairs, the last accepted value next to the first refused one: 16777216 and
// 16777217 bytes, 100000 and 100001 elements, 64 and 65 levels.
TEST(PackageXml, KeepsItsBoundsAndRefusesUnsafeFiles) {
  TemporaryFolder folder("package-xml");
  const auto write = [&](const std::string& name, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, so the text is in the file
    // before the path is returned and read.
    std::ofstream(folder / name, std::ios::binary) << text;
    return (folder / name).string();
  };
  // The spaces that pad this text to size follow the root element, where XML allows them, so the
  // size is the only thing that differs between the first two cases.
  const std::string head = "<AssetMap><Id>x</Id></AssetMap>";
  const struct {
    std::string name;
    std::string text;
    std::string code;
  } cases[] = {
      {"exact.xml", head + std::string(16777216 - head.size(), ' '), "ACCEPTED"},
      {"large.xml", head + std::string(16777217 - head.size(), ' '), "XML_UNSAFE_OR_TOO_LARGE"},
      {"many.xml", elements(100000), "ACCEPTED"},
      {"toomany.xml", elements(100001), "MALFORMED_AssetMap"},
      {"deep.xml", nested(64), "ACCEPTED"},
      {"toodeep.xml", nested(65), "MALFORMED_AssetMap"},
      {"entity.xml", "<!DOCTYPE AssetMap [<!ENTITY e \"x\">]><AssetMap/>", "MALFORMED_AssetMap"},
      {"unused.xml", "<!DOCTYPE AssetMap [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><AssetMap/>",
       "MALFORMED_AssetMap"},
      {"prefixed.xml", "<am:AssetMap xmlns:am=\"urn:x\"/>", "ACCEPTED"},
      {"lower.xml", "<assetmap/>", "MALFORMED_AssetMap"},
      {"broken.xml", "<AssetMap>", "MALFORMED_AssetMap"},
  };
  for (const auto& entry : cases) {
    const auto path = write(entry.name, entry.text);
    EXPECT_EQ(codeOf([&] { PackageXML::read(path, "AssetMap"); }), entry.code) << entry.name;
  }
  // The link leads to a file accepted above, so the refusal can only come from the link itself.
  fs::create_symlink(folder / "prefixed.xml", folder / "link.xml");
  EXPECT_EQ(codeOf([&] { PackageXML::read((folder / "link.xml").string(), "AssetMap"); }),
            "XML_UNSAFE_OR_TOO_LARGE");
  fs::create_directory(folder / "folder.xml");
  EXPECT_EQ(codeOf([&] { PackageXML::read((folder / "folder.xml").string(), "AssetMap"); }),
            "XML_UNSAFE_OR_TOO_LARGE");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader that
  // opened it plainly would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "fifo.xml").c_str(), 0600), 0);
  EXPECT_EQ(codeOf([&] { PackageXML::read((folder / "fifo.xml").string(), "AssetMap"); }),
            "XML_UNSAFE_OR_TOO_LARGE");
}

TEST(PackageXml, KeepsTextAndFindsChildrenAndDescendants) {
  TemporaryFolder folder("package-xml-tree");
  std::ofstream(folder / "map.xml") << "<AssetMap> before <Id> u </Id> after <List><Asset><Id>1</Id></Asset>"
                                       "<Asset><Id>2</Id></Asset></List></AssetMap>";
  const auto root = PackageXML::read((folder / "map.xml").string(), "AssetMap");
  // The root's own text is joined around its children: " before " and " after " meet where Id
  // stood, which gives two spaces. value() trims the ends only and keeps them.
  EXPECT_EQ(root.text, " before  after ");
  EXPECT_EQ(root.value(), "before  after");
  ASSERT_NE(root.child("Id"), nullptr);
  EXPECT_EQ(root.child("Id")->value(), "u");
  // Asset sits below List, and child() looks only one level down.
  EXPECT_EQ(root.child("Asset"), nullptr);
  // all() goes to any depth in document order, so the ids are "u", "1" and "2".
  const auto ids = root.all("Id");
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_EQ(ids[2]->value(), "2");
}

TEST(PackageRecords, EncodeOptionalsOnlyWhenPresentAndDecodeStrictly) {
  // The braces fill the nine fixed fields and stop there, so all three optionals start out absent.
  SourcePackage package{"id", "Name", "urn:uuid:x", "FolderSource", "/a/Name", "Name", 7, 2, {"a"}};
  Json json = package.toJson();
  EXPECT_FALSE(json.contains("mediaIdentity"));
  EXPECT_FALSE(json.contains("capacityEntries"));
  EXPECT_EQ(SourcePackage::fromJson(json), package);
  // A null must read like a missing key, so the decoded record still equals the one without a
  // generation.
  json["generation"] = nullptr;
  EXPECT_EQ(SourcePackage::fromJson(json), package);
  package.capacityEntries = std::vector<SourceCapacityEntry>{{"Name", "directory", 0}, {"Name/a", "regular_file", 7}};
  EXPECT_EQ(SourcePackage::fromJson(package.toJson()), package);
  // The capacity list is compared in order, so the same two entries swapped make a different
  // record.
  auto reordered = package;
  std::swap((*reordered.capacityEntries)[0], (*reordered.capacityEntries)[1]);
  EXPECT_NE(reordered, package);
  // Each edit breaks one thing in a fresh copy: a missing key, a negative number for an unsigned
  // field, a fraction for an integer and a number for a text.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& j) { j.erase("assetIDs"); }, [](Json& j) { j["bytes"] = -1; },
           [](Json& j) { j["fileCount"] = 1.5; }, [](Json& j) { j["sourceId"] = 3; }}) {
    Json broken = package.toJson();
    edit(broken);
    EXPECT_THROW(SourcePackage::fromJson(broken), std::invalid_argument);
  }
}

TEST(PackageIdentifiers, NormaliseUuidsAndRefuseUnsafeAssetPaths) {
  // Upper case is accepted in the prefix as well as in the digits, and both come back in lower
  // case.
  EXPECT_EQ(MinimumPackageAccess::uuid("URN:UUID:ABCDEF01-2345-4789-ABCD-EF0123456789"),
            "urn:uuid:abcdef01-2345-4789-abcd-ef0123456789");
  // The refused forms are an absent value, one without the prefix, one without hyphens and one
  // ending in "g", which is no hexadecimal digit.
  for (const std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("abcdef01-2345-4789-abcd-ef0123456789"),
        std::optional<std::string>("urn:uuid:abcdef0123454789abcdef0123456789"),
        std::optional<std::string>("urn:uuid:abcdef01-2345-4789-abcd-ef012345678g")}) {
    EXPECT_EQ(codeOf([&] { MinimumPackageAccess::uuid(bad); }), "PACKAGE_UUID");
  }
  // Two codes are kept apart. An empty or absolute path, a backslash or a control character gives
  // ASSET_PATH; an empty, "." or ".." component gives ASSET_PATH_TRAVERSAL, and the trailing slash
  // in "a/" counts as an empty last component.
  const std::pair<std::string, std::string> paths[] = {
      {"a/b.mxf", "ACCEPTED"}, {"", "ASSET_PATH"},           {"/a", "ASSET_PATH"},
      {"a\\b", "ASSET_PATH"},  {"a\nb", "ASSET_PATH"},       {"a//b", "ASSET_PATH_TRAVERSAL"},
      {"a/", "ASSET_PATH_TRAVERSAL"}, {"./a", "ASSET_PATH_TRAVERSAL"}, {"a/../b", "ASSET_PATH_TRAVERSAL"}};
  for (const auto& [path, code] : paths) {
    EXPECT_EQ(codeOf([&] { MinimumPackageAccess::safe(path); }), code) << path;
  }
  // The length is given because a string built from the literal alone would end at the zero byte
  // and test the harmless "a".
  EXPECT_EQ(codeOf([&] { MinimumPackageAccess::safe(std::string("a\0b", 3)); }), "ASSET_PATH");
}

TEST(PackageIdentifiers, MediaSourceIdsKeepTheirPartsApart) {
  // Without escaping both would digest "P|m|g|x|y|f".
  EXPECT_NE(MinimumPackageAccess::mediaSourceId("P", "m|g", "x", "y", "f"),
            MinimumPackageAccess::mediaSourceId("P", "m", "g|x", "y", "f"));
  // Parts without the separator digest exactly their plain join.
  EXPECT_EQ(MinimumPackageAccess::mediaSourceId("ExtMediaSource", "m", "", "urn:uuid:x", "DCP"),
            digest("ExtMediaSource|m||urn:uuid:x|DCP"));
  // Changing only the generation must change the id.
  EXPECT_NE(MinimumPackageAccess::mediaSourceId("E", "m", "g1", "u", "f"),
            MinimumPackageAccess::mediaSourceId("E", "m", "g2", "u", "f"));
}

// Builds a record with just the fields that the selection rules read; sizes and asset ids keep
// their defaults. The default provider is one that admit() passes over.
SourcePackage package(std::string id, std::string name, std::string identity,
                      std::string provider = "FolderSource", std::optional<std::string> media = std::nullopt,
                      std::optional<std::string> generation = std::nullopt) {
  SourcePackage made;
  made.sourceId = std::move(id);
  made.displayName = std::move(name);
  made.packageIdentity = std::move(identity);
  made.provider = std::move(provider);
  made.mediaIdentity = std::move(media);
  made.generation = std::move(generation);
  return made;
}

// The first case breaks all three rules at once and must report the first of them. The third
// spells the same name with one composed letter and with a letter plus a combining accent.
TEST(SourceSelectionModel, AddRefusesDuplicatesInRuleOrderAndChangesNothing) {
  const struct {
    std::vector<SourcePackage> packages;
    std::string code;
  } cases[] = {
      {{package("a", "One", "u1"), package("a", "One", "u1")}, "DUPLICATE_SOURCE"},
      {{package("a", "Feature", "u1"), package("b", "FEATURE", "u2")}, "DESTINATION_COLLISION"},
      {{package("a", "Caf\u00e9", "u1"), package("b", "Cafe\u0301", "u2")}, "DESTINATION_COLLISION"},
      {{package("a", "One", "u1"), package("b", "Two", "u1")}, "DUPLICATE_PACKAGE"},
      {{package("a", "One", "u1"), package("b", "Two", "u2")}, "ACCEPTED"},
      {{}, "ACCEPTED"},
  };
  for (const auto& entry : cases) {
    SourceSelection selection;
    // Every case starts from one accepted package, so the revision is 1 before the call under
    // test.
    selection.add({package("z", "Zed", "uz")});
    const auto rows = selection.displayRows();
    EXPECT_EQ(codeOf([&] { selection.add(entry.packages); }), entry.code);
    // An accepted add raises the revision by one however many packages it brings: the empty list
    // also leads to 2, with a single item in the selection.
    if (entry.code == "ACCEPTED") {
      EXPECT_EQ(selection.revision(), 2);
      EXPECT_EQ(selection.items().size(), 1 + entry.packages.size());
    } else {
      EXPECT_EQ(selection.revision(), 1);
      EXPECT_EQ(selection.displayRows(), rows);
    }
  }
  // Excluding an unknown id still counts as a change, from 0 to 1.
  SourceSelection selection;
  selection.exclude("nothing");
  EXPECT_EQ(selection.revision(), 1);
}

TEST(SourceSelectionModel, AdmitChecksMediaAgainstTargetAndLiveGenerations) {
  using Live = std::map<std::string, std::string>;
  // Each row gives the packages, the target's identity, the live generations by media identity and
  // the expected code. "M" without a generation is accepted while "M" is not live, since both
  // sides are then absent, and refused once "M" is live as "G". In the last row the first package
  // equals the target, which is reported before its missing live entry.
  const struct {
    std::vector<SourcePackage> items;
    std::optional<std::string> target;
    Live live;
    std::string code;
  } cases[] = {
      {{}, std::nullopt, {}, "EMPTY_SELECTION"},
      {{package("a", "A", "u")}, "disk", {}, "ACCEPTED"},
      {{package("a", "A", "u", "ExtMediaSource")}, std::nullopt, {}, "SOURCE_EQUALS_TARGET"},
      {{package("a", "A", "u", "ExtMediaSource")}, "disk", {}, "SOURCE_UNAVAILABLE_OR_STALE"},
      {{package("a", "A", "u", "ExtMediaSource", "M", "G")}, "disk", {{"M", "G"}}, "ACCEPTED"},
      {{package("a", "A", "u", "ExtMediaSource", "M", "G")}, "disk", {}, "SOURCE_UNAVAILABLE_OR_STALE"},
      {{package("a", "A", "u", "ExtMediaSource", "M", "G")}, "disk", {{"M", "H"}}, "SOURCE_UNAVAILABLE_OR_STALE"},
      {{package("a", "A", "u", "ExtMediaSource", "M")}, "disk", {}, "ACCEPTED"},
      {{package("a", "A", "u", "ExtMediaSource", "M")}, "disk", {{"M", "G"}}, "SOURCE_UNAVAILABLE_OR_STALE"},
      {{package("a", "A", "u", "ExtMediaSource", "M", "G")}, "M", {{"M", "G"}}, "SOURCE_EQUALS_TARGET"},
      {{package("a", "A", "u", "ExtMediaSource", "T", "G"), package("b", "B", "v", "ExtMediaSource", "D", "G")},
       "T", {}, "SOURCE_EQUALS_TARGET"},
  };
  for (const auto& entry : cases) {
    SourceSelection selection;
    if (!entry.items.empty()) selection.add(entry.items);
    // Read after the add, so the later comparison shows that admit() leaves the revision alone
    // whether it accepts or refuses.
    const auto revision = selection.revision();
    EXPECT_EQ(codeOf([&] { selection.admit(entry.target, entry.live); }), entry.code);
    EXPECT_EQ(selection.revision(), revision);
  }
}

TEST(CapacityPreview, KeepsTheNewListOnlyForAnExactlyMatchingFolder) {
  TemporaryFolder folder("capacity-preview");
  const auto root = folder / "DCP";
  testing::writePackage(root, testing::dcpPackage(testing::DcpStandard::smpte));
  // This part needs a folder that matches exactly; an extra file such as stray.txt below would
  // prevent that.
  fs::remove(root / "notes.txt");
  // These two metadata files stay in place during the preview and must not spoil the match.
  std::ofstream(root / ".DS_Store") << "meta";
  std::ofstream(root / "._picture.mxf") << "meta";
  const auto listed = MinimumPackageAccess::folder(root.string());
  auto renamed = listed;
  renamed.displayName = "Shown";
  // With its own list gone, any list in the preview must come from reading the folder, and its
  // paths must begin with the new name.
  renamed.capacityEntries.reset();
  const auto preview = MinimumPackageAccess::capacityPreview(renamed, root.string());
  ASSERT_TRUE(preview.capacityEntries.has_value());
  EXPECT_EQ(preview.capacityEntries->front().path, "Shown");
  EXPECT_EQ(preview.capacityEntries->size(), listed.capacityEntries->size());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  for (const auto& entry : *preview.capacityEntries) EXPECT_EQ(entry.path.rfind("Shown", 0), 0U);

  std::ofstream(root / "stray.txt") << "stray";
  // The record passed in comes back whole, here together with the list it already had.
  EXPECT_EQ(MinimumPackageAccess::capacityPreview(listed, root.string()), listed);
  fs::remove(root / "stray.txt");
  // The stray file is gone, so the link alone must cause the fallback; this time the record has no
  // list and must not gain one.
  fs::create_symlink("picture.mxf", root / "link.mxf");
  EXPECT_EQ(MinimumPackageAccess::capacityPreview(renamed, root.string()), renamed);
}

TEST(PackageWalk, RefusesALinkedRootAndAFileRoot) {
  TemporaryFolder folder("package-walk");
  testing::writePackage(folder / "DCP", testing::dcpPackage(testing::DcpStandard::smpte));
  // The link leads to a complete package, so it is refused for being a link and not for what it
  // contains.
  fs::create_symlink(folder / "DCP", folder / "link");
  std::ofstream(folder / "file") << "x";
  EXPECT_EQ(codeOf([&] { MinimumPackageAccess::folder((folder / "link").string()); }), "SOURCE_ROOT");
  EXPECT_EQ(codeOf([&] { MinimumPackageAccess::folder((folder / "file").string()); }), "SOURCE_ROOT");
  // Metadata anywhere is set apart, even a nested asset map inside .Trashes.
  testing::writePackage(folder / "DCP" / ".Trashes" / "x", testing::dcpPackage(testing::DcpStandard::smpte));
  // A refusal would escape as an exception and fail the test, so the second asset map must not
  // disturb the listing either.
  const auto listed = MinimumPackageAccess::folder((folder / "DCP").string());
  for (const auto& entry : *listed.capacityEntries) EXPECT_EQ(entry.path.find(".Trashes"), std::string::npos);
}

}  // namespace
}  // namespace morve

// A package known only from the source reader's listing and the documents
// its guest copied: the listing parsed strictly, the package classified from
// the copies, and the manifest frozen from the listing.
#include "core/source/listed_source.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/source/reference_manifest.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

using testing::DcpStandard;
using testing::PackageFiles;

// Paths cross in lower-case hexadecimal, two digits a byte, so a blank or line feed inside a name
// cannot be taken for the listing's own separators: "DCP" becomes 444350.
std::string hexOf(const std::string& text) { return lowerHex(asBytes(text)); }

// The guest's listing of `files` in the package `root`: the root, every
// folder and file below it, in byte order of the path.
std::string listingOf(const std::string& root, const PackageFiles& files) {
  // Keyed by path, the map does two jobs: it puts the lines in byte order, which parseTree insists
  // on, and it folds a folder shared by several files into one line, since a repeated path is
  // refused.
  std::map<std::string, std::string> lines{{root, " DIR"}};
  for (const auto& [path, bytes] : files) {
    // Each slash ends one folder above the file: "a/b/c.mxf" adds "a" and then "a/b". A file
    // directly in the package has no slash and adds no folder.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      lines[root + "/" + path.substr(0, slash)] = " DIR";
    }
    lines[root + "/" + path] = " FILE " + std::to_string(bytes.size());
  }
  std::string text;
  // `kind` brings its own leading blank. The last line gets its line feed too, because a listing
  // without one is refused.
  for (const auto& [path, kind] : lines) text += hexOf(path) + kind + "\n";
  return text;
}

// What the guest copies of a package: its documents only.
PackageFiles documentsOf(const PackageFiles& files) {
  PackageFiles documents;
  for (const auto& [path, bytes] : files) {
    // The suffix is accepted at any depth, but ASSETMAP and VOLINDEX, the Interop names without an
    // extension, only at the package's top, as the whole path is compared. Picture and sound files
    // stay out, so classify knows them by the listing alone.
    if (path.ends_with(".xml") || path == "ASSETMAP" || path == "VOLINDEX") documents[path] = bytes;
  }
  return documents;
}

PackageFiles packageWithoutNotes(DcpStandard standard) {
  // A listed file that no asset names is refused by classify, so a package meant to pass has to go
  // without its notes.
  PackageFiles files = testing::dcpPackage(standard);
  files.erase("notes.txt");
  return files;
}

class ListedSourceTest : public ::testing::Test {
 protected:
  // The folder bears the root's name below the cache, so the packages of one test stay apart. The
  // path returned is what classify reads the copies from.
  std::string documentsFor(const std::string& root, const PackageFiles& documents) {
    const std::string folder = (cache_.path() / root).string();
    testing::writePackage(folder, documents);
    return folder;
  }

  testing::TemporaryFolder cache_;
};

TEST_F(ListedSourceTest, APackageListedAndItsDocumentsCopiedIsClassifiedAndFrozenFromTheListing) {
  for (const DcpStandard standard : {DcpStandard::smpte, DcpStandard::interop}) {
    const std::string root = standard == DcpStandard::smpte ? "Feature_FTR" : "Trailer_TLR";
    const PackageFiles files = packageWithoutNotes(standard);
    const std::vector<V2ListedSource::Entry> entries = V2ListedSource::parseTree(listingOf(root, files), {root});
    // The root's path is a prefix of every other path in the listing and so sorts first. It is a
    // folder, and a folder has size 0.
    ASSERT_EQ(entries.front(), (V2ListedSource::Entry{root, true, 0}));
    EXPECT_NO_THROW(V2ListedSource::classify(documentsFor(root, documentsOf(files)), root, entries)) << root;

    const Json identity{{"sourceGeneration", "g1"}, {"sourceIdentity", "stick-1"}};
    const auto frozen = V2ReferenceManifestWriter::freezeListed(entries, {root}, identity, Uuid::random(), false);
    EXPECT_EQ(frozen.document["schema_version"], V2ReferenceManifest::metadataOnlySchema);
    EXPECT_EQ(frozen.document["state"], "METADATA_READY");
    const Json& included = frozen.document["included"]["entries"];
    // This has to stop the test on a mismatch, because the loop below reads both lists by the same
    // index.
    ASSERT_EQ(included.size(), entries.size());
    std::uint64_t bytes = 0;
    // The expected total is summed from the package's own bytes, not from `entries`, so a size
    // lost while listing or parsing would show here.
    for (const auto& [path, content] : files) bytes += content.size();
    EXPECT_EQ(frozen.document["included"]["total_payload_bytes"], bytes);
    for (std::size_t n = 0; n < entries.size(); ++n) {
      EXPECT_EQ(included[n]["path"], entries[n].path);
      EXPECT_EQ(included[n]["size_bytes"], entries[n].sizeBytes);
      EXPECT_EQ(included[n]["source_identity"]["sourceIdentity"], "stick-1");
    }
    EXPECT_EQ(frozen.document["source_roots"][0]["source_path"], "/" + root) << "its place on the source's volume";
    // It takes the writer's copy access like a folder's metadata-only form.
    const auto sealed = V2ReferenceManifestWriter::withCopyAccess(frozen, Json{{"scope", "PHYSICAL_READ_ONLY"}});
    // The digest covers the copy access. One taken before withCopyAccess therefore no longer names
    // the sealed manifest, and whatever binds a manifest must use the later digest.
    EXPECT_NE(sealed.manifestDigest, frozen.manifestDigest);
  }
}

TEST_F(ListedSourceTest, AListingOutOfFormIsRefusedWithItsLine) {
  const std::string root = "DCP";
  const std::string head = hexOf(root) + " DIR\n";
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> roots;
    std::string reason;
  };
  // Faults of form name the line, while a well-formed line with an unacceptable entry names the
  // path. Each case breaks one thing: 5A is "Z", the very root asked for, so only the case of the
  // digit is wrong; 18446744073709551616 is 2 to the 64th, one more than 64 bits hold. A missing
  // root has no line to blame and is named itself.
  const std::vector<Case> cases{
      {"no line feed at the end", head + hexOf("DCP/a") + " FILE 1", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"no kind", head + hexOf("DCP/a") + "\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"unknown kind", head + hexOf("DCP/a") + " PIPE\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"upper-case hexadecimal", "5A DIR\n", {"Z"}, "SOURCE_LISTING_MALFORMED: line 1"},
      {"odd hexadecimal", hexOf(root) + "4 DIR\n", {root}, "SOURCE_LISTING_MALFORMED: line 1"},
      {"size with a sign", head + hexOf("DCP/a") + " FILE -1\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"size with a leading zero", head + hexOf("DCP/a") + " FILE 01\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"size past 64 bits",
       head + hexOf("DCP/a") + " FILE 18446744073709551616\n",
       {root},
       "SOURCE_LISTING_MALFORMED: line 2"},
      {"out of order",
       head + hexOf("DCP/b") + " FILE 1\n" + hexOf("DCP/a") + " FILE 1\n",
       {root},
       "SOURCE_LISTING_MALFORMED: line 3"},
      {"repeated",
       head + hexOf("DCP/a") + " FILE 1\n" + hexOf("DCP/a") + " FILE 1\n",
       {root},
       "SOURCE_LISTING_MALFORMED: line 3"},
      {"in a folder not listed", head + hexOf("DCP/x/a") + " FILE 1\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"a root listed as a file", hexOf(root) + " FILE 1\n", {root}, "SOURCE_LISTING_MALFORMED: line 1"},
      {"below another root", head + hexOf("Other/a") + " FILE 1\n", {root}, "SOURCE_LISTING_MALFORMED: line 2"},
      {"a link",
       head + hexOf("DCP/link") + " OTHER\n",
       {root},
       "UNSAFE_SOURCE_ENTRY: DCP/link (a link or special file)"},
      {"a parent step", head + hexOf("DCP/../x") + " FILE 1\n", {root}, "UNSAFE_SOURCE_NAME: DCP/../x"},
      {"a root missing", head, {root, "Second"}, "DCP_ASSETMAP_MISSING: Second"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::refusalOf([&] { V2ListedSource::parseTree(c.listing, c.roots); }), c.reason) << c.what;
  }
}

TEST_F(ListedSourceTest, TheDcpRootsAreTheRootFoldersListedAsPackages) {
  // A FOLDER line is valid but yields no root, so "Extras" drops out and the packages keep the
  // order of the listing.
  const std::string listing =
      hexOf("Extras") + " FOLDER\n" + hexOf("Feature_FTR") + " DCP\n" + hexOf("Trailer_TLR") + " DCP\n";
  EXPECT_EQ(V2ListedSource::dcpRoots(listing), (std::vector<std::string>{"Feature_FTR", "Trailer_TLR"}));
  // An empty listing is not malformed: it ends in the same refusal as one with folders but no
  // package. A slash is refused because a root must lie directly at the top of the source.
  const struct {
    const char* what;
    std::string listing;
    std::string reason;
  } cases[] = {
      {"no package", hexOf("Extras") + " FOLDER\n", "DCP_ASSETMAP_MISSING: no DCP folder on the source"},
      {"nothing at all", "", "DCP_ASSETMAP_MISSING: no DCP folder on the source"},
      {"another kind", hexOf("A") + " FILE\n", "SOURCE_LISTING_MALFORMED: line 1"},
      {"out of order", hexOf("B") + " DCP\n" + hexOf("A") + " DCP\n", "SOURCE_LISTING_MALFORMED: line 2"},
      {"no line feed at the end", hexOf("A") + " DCP", "SOURCE_LISTING_MALFORMED: line 1"},
      {"a name with a slash", hexOf("A/B") + " DCP\n", "UNSAFE_SOURCE_NAME: A/B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::refusalOf([&] { V2ListedSource::dcpRoots(c.listing); }), c.reason) << c.what;
  }
}

TEST_F(ListedSourceTest, APackageIsRefusedWhenItsListingOrCopiedDocumentsDisagree) {
  const std::string root = "Feature_FTR";
  const PackageFiles files = packageWithoutNotes(DcpStandard::smpte);
  // `listed` shapes the listing and `documents` the copies, so each case can set one against the
  // other.
  struct Case {
    const char* what;
    PackageFiles listed;
    PackageFiles documents;
    std::string reason;
  };
  PackageFiles withNotes = files;
  withNotes["notes.txt"] = "not part of the package";
  PackageFiles withoutSound = files;
  withoutSound.erase("sound.mxf");
  PackageFiles grownDocument = documentsOf(files);
  // One blank after the end of the XML leaves the document readable, but the copy is now a byte
  // longer than its listed size.
  grownDocument[testing::compositionPath()] += " ";
  PackageFiles noComposition = documentsOf(files);
  noComposition.erase(testing::compositionPath());
  // Both drift refusals name the composition, but only the one for a differing size puts the
  // package's root before the path.
  const std::vector<Case> cases{
      {"a listed file no asset names", withNotes, documentsOf(files),
       "DCP_CLASSIFICATION_MISMATCH: Feature_FTR (not in the package: notes.txt)"},
      {"an asset not listed", withoutSound, documentsOf(files), "DCP_REFERENCED_FILE_MISSING: sound.mxf"},
      {"a document of another size than listed", files, grownDocument,
       "SOURCE_DRIFT: Feature_FTR/" + testing::compositionPath()},
      {"a document not copied", files, noComposition, "SOURCE_DRIFT: " + testing::compositionPath()},
  };
  for (const Case& c : cases) {
    // A new cache for each case keeps a document copied earlier from standing in for the one left
    // out here.
    testing::TemporaryFolder cache;
    testing::writePackage((cache.path() / root).string(), c.documents);
    // Parsing stays outside refusalOf, so the refusal compared below can only come from classify.
    const auto entries = V2ListedSource::parseTree(listingOf(root, c.listed), {root});
    EXPECT_EQ(testing::refusalOf([&] { V2ListedSource::classify((cache.path() / root).string(), root, entries); }),
              c.reason)
        << c.what;
  }
}

}  // namespace
}  // namespace morve

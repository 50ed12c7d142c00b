/*
 * Builds DCP packages in temporary folders, runs V2DCPSourceClassification on them and checks
 * which files it takes or the exact reason it refuses. A case begins as a map from relative path
 * to content, which classifyVariant edits, writes to disk, optionally alters there and then hands
 * to classify. Both endings are folded into one text, so the large table can compare acceptances
 * and refusals alike. Text edits come before the write and disk changes after it, because links
 * and pipes cannot be expressed as map content.
 */
#include "core/dcp/dcp_classification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/tests/dcp/dcp_fixture.h"

namespace morve {
namespace {

using namespace morve::testing;
namespace fs = std::filesystem;

constexpr const char* kAccepted = "ACCEPTED";

// The relative paths below `root` that are not folders, listed the way a
// caller with a stale listing would: links and pipes included.
std::set<std::string> nonFolders(const fs::path& root) {
  // The walk does not descend into linked folders, as the iterator follows no directory links by
  // default. The link itself is still listed.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_directory follows links, so a link to a folder would pass for a folder without the
    // is_symlink test before it.
    if (entry.is_symlink() || !entry.is_directory()) {
      files.insert(entry.path().lexically_relative(root).string());
    }
  }
  return files;
}

// What the source inspection does: list the folder, then classify it with
// its regular files.
std::set<std::string> inventoriedFiles(const fs::path& root) {
  std::set<std::string> files;
  for (const std::string& entry : V2DCPSourceClassification::entries(root.string())) {
    struct stat status {};
    // lstat looks at the entry itself, so a link to a regular file is not counted as one. Entries
    // that cannot be examined are left out silently.
    if (::lstat(entry.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      // Cuts the root and one separator: below "/t/PKG", the entry "/t/PKG/sub/a" becomes "sub/a".
      // The root must therefore carry no trailing slash, or the first letter of each name would be
      // lost.
      files.insert(entry.substr(root.string().size() + 1));
    }
  }
  return files;
}

// The result of one classification as plain values. After a refusal, text holds "REASON: detail"
// and essential is empty.
struct Outcome {
  std::string text;
  std::set<std::string> essential;
};

Outcome classify(const fs::path& root, const std::set<std::string>& metadata,
                 bool staleListing = false) {
  try {
    // Listing happens inside the try, so a classification error raised while the folder is being
    // listed is reported the same way as one raised while classifying. Other exceptions pass
    // through and fail the test.
    const std::set<std::string> files = staleListing ? nonFolders(root) : inventoriedFiles(root);
    return {kAccepted, V2DCPSourceClassification::essential(root.string(), files, metadata)};
  } catch (const V2SourceClassificationError& error) {
    return {error.reasonCode() + ": " + error.detail(), {}};
  }
}

// One row of the table test. Rows are filled by position, so reordering fields changes the meaning
// of existing rows, and a row that stops early keeps the defaults: the SMPTE package, unedited and
// accepted.
struct Variant {
  std::string name;
  DcpStandard standard = DcpStandard::smpte;
  // Changes the package in memory before it is written. An empty function leaves the fixture as it
  // is.
  std::function<void(PackageFiles&)> edit;
  std::string expected = kAccepted;
  // Changes the written package, for states the map cannot hold, such as links and pipes.
  std::function<void(const fs::path&)> onDisk;
  std::set<std::string> metadata = {};
  // Makes classify use nonFolders, which skips the library's own listing. Entries swapped on disk
  // then reach classification itself instead of being sorted out earlier.
  bool staleListing = false;
};

Outcome classifyVariant(const Variant& variant) {
  TemporaryFolder folder;
  // The fixed folder name matters: refusals about the package as a whole give it as their detail,
  // as in "DCP_ASSETMAP_AMBIGUOUS: PKG".
  const fs::path root = folder.path() / "PKG";
  PackageFiles files = dcpPackage(variant.standard);
  if (variant.edit) variant.edit(files);
  writePackage(root, files);
  if (variant.onDisk) variant.onDisk(root);
  return classify(root, variant.metadata, variant.staleListing);
}

// Rewrites the asset map and the packing list for `assets`.
void relist(PackageFiles& files, DcpStandard standard, const std::vector<DcpAsset>& assets) {
  // Both lists are rebuilt from the same assets so that they agree. The asset files themselves
  // stay in the map and are still written, listed or not.
  const DcpNamespaces ns = namespacesOf(standard);
  files[assetMapPathOf(standard)] = assetMapXml(ns.assetMap, assets);
  files[packingListPath()] = packingListXml(ns.packingList, assets);
}

// An id that matches nothing gives back the full list without complaint.
std::vector<DcpAsset> assetsWithout(DcpStandard standard, const std::string& id) {
  std::vector<DcpAsset> assets = packageAssets(standard);
  std::erase_if(assets, [&](const DcpAsset& asset) { return asset.id == id; });
  return assets;
}

// Builds a well-formed identifier from one repeated digit, with the version fixed to 4 and the
// variant to 8: '8' gives urn:uuid:88888888-8888-4888-8888-888888888888.
std::string uuidOf(char digit) {
  std::string uuid = "urn:uuid:" + std::string(8, digit) + "-" + std::string(4, digit) + "-4" +
                     std::string(3, digit) + "-8" + std::string(3, digit) + "-" +
                     std::string(12, digit);
  return uuid;
}

// The root counts towards depth, so depth 3 gives the root and two nested <e>. The table uses this
// to pin the bound from both sides: 65 levels pass and 66 are refused.
std::string deepDocument(const std::string& rootElement, const std::string& ns, int depth) {
  std::string xml = "<" + rootElement + " xmlns=\"" + ns + "\">";
  for (int i = 1; i < depth; ++i) xml += "<e>";
  for (int i = 1; i < depth; ++i) xml += "</e>";
  return xml + "</" + rootElement + ">";
}

// The root counts towards elements, so 100001 means the root and 100000 <e/>. The table's 99990
// stays below that figure in one document; its refusal depends on the elements of the package's
// other documents being counted too. Padding adds bytes without adding elements.
std::string wideDocument(const std::string& rootElement, const std::string& ns, int elements,
                         std::size_t padding = 0) {
  std::string xml = "<" + rootElement + " xmlns=\"" + ns + "\">" + std::string(padding, ' ');
  for (int i = 1; i < elements; ++i) xml += "<e/>";
  return xml + "</" + rootElement + ">";
}

// The namespace of an SMPTE composition, not a document. Generated documents need it to be refused
// for size or depth rather than for an unknown namespace.
const std::string kSmpteCpl = namespacesOf(DcpStandard::smpte).composition;

TEST(DCPSourceClassification, TakesEveryAssetAndMarkerOfAnSmptePackageButNothingElse) {
  // Only the name is given, so this is the untouched SMPTE fixture.
  const Outcome outcome = classifyVariant({"smpte"});
  EXPECT_EQ(outcome.text, kAccepted);
  EXPECT_EQ(outcome.essential,
            (std::set<std::string>{"ASSETMAP.xml", "VOLINDEX.xml", packingListPath(),
                                   compositionPath(), "picture.mxf", "sound.mxf"}));
}

TEST(DCPSourceClassification, FollowsAnInteropSubtitleToItsFontAndImage) {
  Variant variant{"interop", DcpStandard::interop};
  // The image is no asset of the asset map: only the subtitle leads to it.
  const Outcome outcome = classifyVariant(variant);
  EXPECT_EQ(outcome.text, kAccepted);
  // An exact comparison: a file too many fails just as a missing one does. The markers have no
  // .xml ending here, unlike in the SMPTE package.
  EXPECT_EQ(outcome.essential,
            (std::set<std::string>{"ASSETMAP", "VOLINDEX", packingListPath(), compositionPath(),
                                   "picture.mxf", "sound.mxf", "sub/subtitle.xml", "sub/font.ttf",
                                   "sub/title.png"}));
}

TEST(DCPSourceClassification, SortsAPackageFolderIntoItsFilesAndThoseThatAreNotThePackages) {
  TemporaryFolder folder;
  const fs::path root = folder.path() / "PKG";
  PackageFiles files = dcpPackage(DcpStandard::smpte);
  files["notes/readme.txt"] = "not the package's";
  files["Thumbs.db"] = "x";
  writePackage(root, files);
  std::uint64_t bytes = 0;
  // Summed after the two extra files were added, so the total covers files outside the package as
  // well.
  for (const auto& [path, content] : files) bytes += content.size();

  std::vector<std::string> seen;
  const V2DCPPackageFiles package =
      V2DCPSourceClassification::package(root.string(), [&](const std::string& entry) { seen.push_back(entry); });
  EXPECT_EQ(package.files, inventoriedFiles(root));
  EXPECT_EQ(package.named, V2DCPSourceClassification::essential(root.string(), package.files, {}));
  // The fixture's package holds "notes.txt" of its own beside it.
  EXPECT_EQ(package.unnamed(), (std::vector<std::string>{"Thumbs.db", "notes.txt", "notes/readme.txt"}));
  EXPECT_EQ(package.bytes, bytes) << "every regular file counts, the package's or not";
  // The map holds files only, so its size is the expected number of calls; the "notes" folder
  // created for readme.txt must not add one.
  EXPECT_EQ(seen.size(), files.size()) << "each regular file, and no folder, is handed to the caller's check";
  for (const std::string& entry : seen) EXPECT_TRUE(entry.starts_with(root.string() + "/")) << entry;

  // The caller's check refuses before the package is classified.
  EXPECT_THROW(V2DCPSourceClassification::package(root.string(), [](const std::string&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  // A package the policy refuses is refused with its reason.
  fs::remove(root / "ASSETMAP.xml");
  // Caught by hand because the reason code has to be inspected, which a plain check for the
  // exception type would not allow.
  try {
    V2DCPSourceClassification::package(root.string());
    ADD_FAILURE() << "a package without its asset map";
  } catch (const V2SourceClassificationError& error) {
    EXPECT_FALSE(error.reasonCode().empty());
  }
}

TEST(DCPSourceClassification, DecidesEachVariantWithTheReasonOfItsFirstFault) {
  const DcpStandard smpte = DcpStandard::smpte;
  const DcpStandard interop = DcpStandard::interop;
  const std::string pkl = packingListPath();
  const std::string cpl = compositionPath();
  // Well formed but absent from the fixture, so cases using it get past the identifier check and
  // are refused for the fault they are about.
  const std::string missingId = uuidOf('8');
  const std::vector<Variant> variants{
      // Asset map and markers.
      {"lower-case asset map name", smpte,
       [](PackageFiles& f) {
         // Copy first, then erase: the content is read from the entry that is about to go.
         f["assetmap.xml"] = f.at("ASSETMAP.xml");
         f.erase("ASSETMAP.xml");
       }},
      {"no asset map", smpte, [](PackageFiles& f) { f.erase("ASSETMAP.xml"); },
       "DCP_ASSETMAP_AMBIGUOUS: PKG"},
      {"two asset maps", interop, [](PackageFiles& f) { f["ASSETMAP.xml"] = f.at("ASSETMAP"); },
       "DCP_ASSETMAP_AMBIGUOUS: PKG"},
      {"asset map in a folder only", smpte,
       [](PackageFiles& f) {
         f["sub/ASSETMAP.xml"] = f.at("ASSETMAP.xml");
         f.erase("ASSETMAP.xml");
       },
       "DCP_ASSETMAP_AMBIGUOUS: PKG"},
      {"two volume indexes", interop, [](PackageFiles& f) { f["VOLINDEX.xml"] = f.at("VOLINDEX"); },
       "DCP_MARKER_AMBIGUOUS: VOLINDEX"},
      {"no volume index", smpte, [](PackageFiles& f) { f.erase("VOLINDEX.xml"); }},
      {"empty asset map", smpte, [](PackageFiles& f) { relist(f, DcpStandard::smpte, {}); },
       "DCP_REFERENCE_EMPTY: ASSETMAP.xml"},
      // Identifiers and chunks.
      {"identifiers differing in case", smpte,
       [](PackageFiles& f) {
         // The sound's entry is edited, yet the refusal names the picture's identifier: letter
         // case does not keep two identifiers apart.
         replaceOnce(f, "ASSETMAP.xml", kSoundId, "URN:UUID:33333333-3333-4333-8333-333333333333");
       },
       "DCP_REFERENCE_ID: " + kPictureId},
      {"identifier that is no UUID", smpte,
       [&](PackageFiles& f) { replaceOnce(f, "ASSETMAP.xml", kSoundId, "urn:uuid:Sound"); },
       "DCP_REFERENCE_ID: urn:uuid:sound"},
      {"asset without chunk", smpte,
       [&](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "</AssetList>",
                     "<Asset><Id>" + missingId + "</Id><ChunkList/></Asset></AssetList>");
       },
       "DCP_REFERENCE_NO_CHUNKS: " + missingId},
      {"two chunks", smpte,
       [](PackageFiles& f) {
         // Closes the first chunk and opens a second, which inherits the rest of the original one.
         // Both paths exist, so the number of chunks is the only fault.
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf</Path>",
                     "<Path>sound.mxf</Path></Chunk><Chunk><Path>picture.mxf</Path>");
       },
       "DCP_REFERENCE_UNSUPPORTED_CHUNK: " + kSoundId},
      {"two chunks, the second missing", smpte,
       [](PackageFiles& f) {
         // Two faults at once. The missing file is expected, which pins that it is reported ahead
         // of the chunk count.
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf</Path>",
                     "<Path>sound.mxf</Path></Chunk><Chunk><Path>sound2.mxf</Path>");
       },
       "DCP_REFERENCED_FILE_MISSING: sound2.mxf"},
      {"volume index with a leading zero", smpte,
       [](PackageFiles& f) {
         // Read as a number, 01 would equal 1 and pass; the expected refusal pins that it does
         // not.
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf</Path>\n          <VolumeIndex>1",
                     "<Path>sound.mxf</Path>\n          <VolumeIndex> 01");
       },
       "DCP_REFERENCE_UNSUPPORTED_CHUNK: " + kSoundId},
      {"chunk without volume index and offset", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml",
                     "<Path>sound.mxf</Path>\n          <VolumeIndex>1</VolumeIndex>\n"
                     "          <Offset>0</Offset>",
                     "<Path>sound.mxf</Path>");
       }},
      {"two paths in one chunk", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf</Path>",
                     "<Path>sound.mxf</Path><Path>sound.mxf</Path>");
       },
       "DCP_REFERENCE_DUPLICATE_FIELD: Path"},
      // References to files.
      {"CPL listed but absent", smpte, [&](PackageFiles& f) { f.erase(cpl); },
       "DCP_REFERENCED_FILE_MISSING: " + cpl},
      {"chunk path in another letter case", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "<Path>picture.mxf", "<Path>Picture.mxf");
       },
       "DCP_REFERENCED_FILE_MISSING: Picture.mxf"},
      {"chunk path climbing out", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "<Path>picture.mxf", "<Path>../picture.mxf");
       },
       "DCP_REFERENCE_PATH: ../picture.mxf"},
      {"chunk inside set-apart metadata",
       interop,
       {},
       "DCP_METADATA_REFERENCE_CONFLICT: sub/subtitle.xml",
       {},
       {"sub"}},
      // Package structure.
      {"no composition playlist", smpte,
       [&](PackageFiles& f) {
         // The file and its listings go together. Removing the file alone would give
         // DCP_REFERENCED_FILE_MISSING instead, as an earlier case shows.
         f.erase(cpl);
         relist(f, DcpStandard::smpte, assetsWithout(DcpStandard::smpte, kCompositionId));
       },
       "DCP_REFERENCE_PACKAGE_INCOMPLETE: PKG"},
      {"no document candidate at all", smpte,
       [&](PackageFiles& f) {
         // The composition and packing list remain on disk, but the asset map no longer leads to
         // them, and being present is not enough.
         relist(f, DcpStandard::smpte, {{kPictureId, "picture.mxf", "application/mxf", false}});
       },
       "DCP_REFERENCE_PACKAGE_INCOMPLETE: PKG"},
      {"packing list names an asset the asset map lacks", interop,
       [&](PackageFiles& f) {
         replaceOnce(
             f, pkl, "</AssetList>",
             "<Asset><Id>" + missingId + "</Id><Type>application/mxf</Type></Asset></AssetList>");
       },
       "DCP_PKL_LOCAL_ASSET_MISSING: " + missingId},
      {"packing list lists itself as XML", smpte,
       [&](PackageFiles& f) {
         replaceOnce(
             f, pkl, "</AssetList>",
             "<Asset><Id>" + kPackingListId + "</Id><Type>text/xml</Type></Asset></AssetList>");
       }},
      {"packing list found only by its asset map flag", smpte,
       [&](PackageFiles& f) {
         f["packing"] = f.at(pkl);
         f.erase(pkl);
         replaceOnce(f, "ASSETMAP.xml", "<Path>" + pkl, "<Path>packing");
         // Capitals and surrounding blanks in the flag are tolerated, unlike the leading zero in a
         // volume index.
         replaceOnce(f, "ASSETMAP.xml", "<PackingList>true", "<PackingList> TRUE ");
       }},
      {"asset map lists itself", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf", "<Path>ASSETMAP.xml");
       },
       "DCP_REFERENCE_UNSUPPORTED_XML: ASSETMAP.xml"},
      {"volume index listed as an asset", smpte,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP.xml", "<Path>sound.mxf", "<Path>VOLINDEX.xml");
       },
       "DCP_REFERENCE_UNSUPPORTED_XML: VolumeIndex"},
      // Namespaces.
      {"packing list in a namespace of no standard", smpte,
       [&](PackageFiles& f) {
         replaceOnce(f, pkl, "schemas/429-8/2007/PKL", "schemas/429-8/2006/PKL");
       },
       "DCP_REFERENCE_UNSUPPORTED_XML: PackingList"},
      {"asset map without namespace", interop,
       [](PackageFiles& f) {
         replaceOnce(f, "ASSETMAP", " xmlns=\"http://www.digicine.com/PROTO-ASDCP-AM-20040311#\"",
                     "");
       },
       "DCP_REFERENCE_UNSUPPORTED_XML: AssetMap"},
      {"composition playlist with an asset map's root", smpte,
       [&](PackageFiles& f) { f[cpl] = f.at("ASSETMAP.xml"); },
       "DCP_REFERENCE_UNSUPPORTED_XML: " + cpl},
      // Unsafe documents.
      {"document type in the composition", smpte,
       [&](PackageFiles& f) {
         replaceOnce(f, cpl, "?>\n<CompositionPlaylist",
                     "?>\n<!DOCTYPE CompositionPlaylist>\n<CompositionPlaylist");
       },
       "DCP_XML_ENTITY: " + cpl},
      {"billion laughs in the packing list", interop,
       [&](PackageFiles& f) {
         // Fully expanded, b is only 50 characters (five times ten), so no size bound is near and
         // the refusal must come from the document type or entity.
         replaceOnce(f, pkl, "?>\n",
                     "?>\n<!DOCTYPE PackingList [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                     "\"&a;&a;&a;&a;&a;\">]>\n");
         replaceOnce(f, pkl, "<AssetList>", "<AssetList>&b;");
       },
       "DCP_XML_ENTITY: " + pkl},
      {"composition over the document size bound", smpte,
       [&](PackageFiles& f) {
         // A lone root filled with as many blanks as the bound allows bytes; its own tags push the
         // document over.
         f[cpl] = wideDocument("CompositionPlaylist", kSmpteCpl, 1, kDCPDocumentMaxBytes);
       },
       "DCP_XML_BOUND: " + cpl},
      {"composition of too many elements", smpte,
       [&](PackageFiles& f) { f[cpl] = wideDocument("CompositionPlaylist", kSmpteCpl, 100001); },
       "DCP_XML_BOUND: " + cpl},
      {"package over the element budget", smpte,
       [&](PackageFiles& f) { f[cpl] = wideDocument("CompositionPlaylist", kSmpteCpl, 99990); },
       "DCP_XML_BOUND: " + cpl},
      {"composition nested too deep", smpte,
       [&](PackageFiles& f) { f[cpl] = deepDocument("CompositionPlaylist", kSmpteCpl, 66); },
       "DCP_XML_BOUND: " + cpl},
      {"composition nested to the bound", smpte,
       [&](PackageFiles& f) { f[cpl] = deepDocument("CompositionPlaylist", kSmpteCpl, 65); }},
      // Unsafe entries.
      {"link inside the folder",
       smpte,
       {},
       "UNSAFE_SOURCE_ENTRY: link.mxf",
       [](const fs::path& root) { fs::create_symlink("picture.mxf", root / "link.mxf"); }},
      {"pipe inside the folder",
       smpte,
       {},
       "UNSAFE_SOURCE_ENTRY: fifo",
       [](const fs::path& root) { makeFifo(root / "fifo"); }},
      {"composition swapped for a pipe after listing",
       smpte,
       {},
       "DCP_XML_BOUND: " + cpl,
       [&](const fs::path& root) {
         // The name must be free before a pipe can take it. Opening a pipe for reading normally
         // waits for a writer and there is none here, so the case also pins that classification
         // returns.
         fs::remove(root / cpl);
         makeFifo(root / cpl);
       },
       {},
       true},
      {"composition swapped for a link after listing",
       smpte,
       {},
       "SOURCE_DRIFT: " + cpl,
       [&](const fs::path& root) {
         // The content stays reachable through the link, so the refusal is due to the link and not
         // to a missing document.
         fs::rename(root / cpl, root / "real.xml");
         fs::create_symlink("real.xml", root / cpl);
       },
       {},
       true},
      // Subtitle references.
      {"subtitle font by an identifier of the asset map", interop,
       [](PackageFiles& f) {
         // Without a URI the element's text is the reference, and the blanks around the identifier
         // must not matter.
         replaceOnce(f, "sub/subtitle.xml", "<LoadFont Id=\"Font1\" URI=\"font.ttf\"/>",
                     "<LoadFont Id=\"Font1\"> " + kFontId + " </LoadFont>");
       }},
      {"subtitle font by an unknown identifier", interop,
       [&](PackageFiles& f) {
         replaceOnce(f, "sub/subtitle.xml", "<LoadFont Id=\"Font1\" URI=\"font.ttf\"/>",
                     "<LoadFont>" + missingId + "</LoadFont>");
       },
       "DCP_SUPPORT_REFERENCE_MISSING: " + missingId},
      {"subtitle font identifier in capitals is a path", interop,
       [](PackageFiles& f) {
         // Only the lower-case prefix marks an identifier. This text is joined to the subtitle's
         // folder as a path and refused as such.
         replaceOnce(f, "sub/subtitle.xml", "<LoadFont Id=\"Font1\" URI=\"font.ttf\"/>",
                     "<LoadFont>URN:UUID:x</LoadFont>");
       },
       "DCP_REFERENCE_PATH: sub/URN:UUID:x"},
      {"subtitle font without text or URI", interop,
       [](PackageFiles& f) { replaceOnce(f, "sub/subtitle.xml", " URI=\"font.ttf\"", ""); },
       "DCP_REFERENCE_PATH: sub/"},
      {"subtitle image missing", interop, [](PackageFiles& f) { f.erase("sub/title.png"); },
       "DCP_REFERENCED_FILE_MISSING: sub/title.png"},
  };
  for (const Variant& variant : variants) {
    // Names the row in any failure. The check below does not stop the loop, so one run reports
    // each failing row; it compares the text only, not the files taken.
    SCOPED_TRACE(variant.name);
    EXPECT_EQ(classifyVariant(variant).text, variant.expected);
  }
}

}  // namespace
}  // namespace morve

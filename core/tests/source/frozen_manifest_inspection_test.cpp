/*
 * Checks that a frozen source is accepted while its document, binding, share contract and files on
 * disk agree, and pins the exact refusal text when they do not. A typical test freezes a small
 * package tree, changes the disk, the JSON document or the binding, and inspects again. After an
 * edit to the JSON document, reseal, redigest or rerender has to run before the next inspection,
 * so that the refusal comes from the edit and not from stale bytes or a stale digest. Default
 * options compare the document with the files, while the snapshot options leave the disk out,
 * which tells document rules apart from disk rules.
 */
#include "core/source/frozen_manifest_inspection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/tests/source/exclusion_fixture.h"
#include "core/tests/source/reference_manifest_fixture.h"

namespace morve {
namespace {

using testing::FrozenSource;
using testing::inspectionFailureOf;
using Inspector = V2FrozenManifestInspector;
using Inspection = V2FrozenManifestInspection;
using Manifest = V2ReferenceManifest;
namespace fs = std::filesystem;

// Inspection with this option still passes after the source folder has been deleted, so a refusal
// under it comes from the document, the binding or the contract. Tests use it when their edited
// document no longer matches the files and the disk checks could refuse first.
constexpr Inspector::Options kSnapshot{.signedSourceProducerSnapshot = true};

// Builds the digest a second time from its parts, so a changed order, separator or field in the
// inspector shows up. The zero bytes are added as characters, because a "\0" literal would append
// nothing. Counts go in as decimal text: seven files and one directory end the string with 7,
// zero, 1, zero and the payload sum. The ext3 alpha profile is fixed here, so the result fits
// inspections under that profile and no other.
std::string expectedInspectionDigest(const FrozenSource& source, const Inspection& result) {
  const std::string joined =
      std::string(Inspector::inspectionDomain) + '\0' + source.tree().operation.lowercase() + '\0' +
      result.digest + '\0' + source.contract().digest() + '\0' +
      Inspection::pinnedEXT3AlphaProfile() + '\0' + std::to_string(result.fileCount) + '\0' +
      std::to_string(result.directoryCount) + '\0' + std::to_string(result.payloadBytes);
  return sha256Hex(joined);
}

// Reads in binary mode, since the tests compare exact bytes. A file that cannot be opened gives
// empty bytes and no error.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a second file and renames it over the first. Both exist at the same moment, so the name
// ends up on a different inode even when the contents are equal; writing in place would keep the
// inode.
void replaceFile(const std::string& path, const std::string& bytes) {
  const std::string fresh = path + ".new";
  testing::writeFile(fresh, bytes);
  fs::rename(fresh, path);
}

class FrozenManifestInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVE_REQUIRE_FROZEN_SOURCE(source_);
    // Writes the packages without freezing them, so a test can still add files to the tree before
    // it calls freeze.
    source_.writePackages();
  }

  // Returns the refusal as text, such as "manifest:binding", and an empty text when the inspection
  // passes. Comparing the whole text proves which rule refused, not merely that something did.
  std::string refusal(Inspector::Options options = {}) {
    return inspectionFailureOf([&] { source_.inspect(options); });
  }

  FrozenSource source_;
};

TEST_F(FrozenManifestInspectionTest, InspectsAFrozenDcpSourceAndBindsItByItsDigest) {
  source_.freeze();
  const Bytes file = readFile(source_.base() + "/REFERENCE_MANIFEST.json");
  const Inspection result =
      V2FrozenManifestInspector::inspect(file, source_.binding(), source_.contract());

  // The canonical bytes are the file without its last byte, the closing line feed.
  EXPECT_EQ(result.canonicalBytes, Bytes(file.begin(), file.end() - 1));
  EXPECT_EQ(result.digest, source_.document()["manifest_sha256"]);
  EXPECT_EQ(result.operation, source_.tree().operation);
  EXPECT_EQ(result.sourceShareDigest, source_.contract().digest());
  EXPECT_EQ(result.profileDigest, Inspection::pinnedEXT3AlphaProfile());
  EXPECT_EQ(result.policyDigest, Inspection::pinnedPolicy());
  EXPECT_EQ(result.fileCount, 7);  // the package and its notes
  EXPECT_EQ(result.directoryCount, 1);
  // Adds up the fixture's own contents instead of reading the total from the document, so a wrong
  // sum cannot confirm itself.
  std::uint64_t payload = 0;
  for (const auto& [path, bytes] : testing::dcpPackage(testing::DcpStandard::smpte)) {
    payload += bytes.size();
  }
  EXPECT_EQ(result.payloadBytes, payload);
  EXPECT_EQ(result.inspectionDigest, expectedInspectionDigest(source_, result));
  EXPECT_TRUE(result.excludedChurnPaths.empty());

  // Stable across runs, without the line feed, in the snapshot form and in
  // the broker's short form.
  EXPECT_EQ(source_.inspect(), result);
  // One closing line feed may be present or absent without changing the result. Two are refused,
  // as RefusesADocumentNotInCanonicalForm shows.
  Bytes withoutLineFeed = file;
  withoutLineFeed.pop_back();
  EXPECT_EQ(Inspector::inspect(withoutLineFeed, source_.binding(), source_.contract()), result);
  EXPECT_EQ(source_.inspect(kSnapshot), result);
  V2BrokerBinding broker{.operationUUID = source_.tree().operation,
                         .targetTokenDigest = testing::digestOf('d'),
                         .targetGeneration = "1",
                         .profileDigest = Inspection::pinnedEXT3AlphaProfile(),
                         .manifestDigest = result.digest,
                         .payloadPolicyDigest = Inspection::pinnedPolicy(),
                         .sourceShareDigest = source_.contract().digest()};
  EXPECT_EQ(Inspector::inspect(file, broker, source_.contract()), result);
}

TEST_F(FrozenManifestInspectionTest, InspectsTheAcceptedExclusionsSchemaAndTheExt2Profile) {
  source_.freeze({.schema = 3});
  const Inspection three = source_.inspect();
  EXPECT_EQ(three.fileCount, 7);

  // Takes the last listed profile as the ext2 alpha one, so a profile appended after it would
  // break this test. Digest, id and version are replaced together, because a mixed triple is
  // refused.
  const auto& ext2 = Manifest::deliveryProfiles().back();
  source_.document()["delivery_profile"] = {
      {"canonical_sha256", ext2.canonicalDigest}, {"id", ext2.id}, {"version", ext2.version}};
  source_.reseal();
  EXPECT_EQ(refusal(), "manifest:binding");  // the binding names the ext3 profile
  source_.binding().profileDigest = Inspection::pinnedEXT2AlphaProfile();
  const Inspection two = source_.inspect();
  EXPECT_EQ(two.profileDigest, Inspection::pinnedEXT2AlphaProfile());
  // Both the manifest digest and the profile digest go into the inspection digest, and both differ
  // between the two inspections.
  EXPECT_NE(two.inspectionDigest, three.inspectionDigest);
}

// One change to the disk, and where in the freeze it happens.
struct DriftCase {
  const char* what;
  // Done before the freeze, if at all: files the frozen document leaves
  // out.
  std::function<void(FrozenSource&)> before;
  std::set<std::string> unlisted;
  // Done after the freeze.
  std::function<void(FrozenSource&)> after;
  // Refusal expected from the default options. Its prefix varies with the case: a replaced root
  // folder gives "share:", most other changes give "manifest:", and an unsafe entry that was there
  // before the freeze gives "classification:".
  std::string expected;
};

TEST(FrozenManifestDriftTest, RefusesEveryChangeToTheFrozenSource) {
  const std::function<void(FrozenSource&)> nothing;
  // Links and pipes appear twice on purpose. Planted after the freeze, they are drift. Present
  // before it, they leave nothing changed since the freeze, so the refusal comes from
  // classification and names the entry.
  const std::vector<DriftCase> cases = {
      {"byte changed, same size",
       nothing,
       {},
       [](FrozenSource& s) {
         // Opening for both reading and writing does not truncate, so three bytes are overwritten
         // in place and the file keeps its inode and its length.
         std::fstream(s.at("DCP_A/picture.mxf"), std::ios::in | std::ios::out | std::ios::binary)
             << "PIC";
       },
       "manifest:sourceDrift"},
      {"content changed under a refreshed identity",
       nothing,
       {},
       [](FrozenSource& s) {
         std::fstream(s.at("DCP_A/picture.mxf"), std::ios::in | std::ios::out | std::ios::binary)
             << "PIC";
         // Records the identity of the changed file, so identity no longer gives the change away
         // and the content itself has to be compared. Without this step the case would repeat the
         // one before it.
         s.entry("DCP_A/picture.mxf")["source_identity"] = s.identityOf("DCP_A/picture.mxf");
         s.reseal();
       },
       "manifest:sourceDrift"},
      {"file grown",
       nothing,
       {},
       [](FrozenSource& s) {
         std::ofstream(s.at("DCP_A/sound.mxf"), std::ios::app | std::ios::binary) << "more";
       },
       "manifest:sourceDrift"},
      {"file replaced by another of the same name",
       nothing,
       {},
       [](FrozenSource& s) { replaceFile(s.at("DCP_A/sound.mxf"), "snd"); },
       "manifest:sourceDrift"},
      {"file added",
       nothing,
       {},
       [](FrozenSource& s) { testing::writeFile(s.at("DCP_A/extra.txt"), "x"); },
       "manifest:sourceDrift"},
      {"file present but not frozen",
       [](FrozenSource& s) { testing::writeFile(s.at("DCP_A/extra.txt"), "x"); },
       {"DCP_A/extra.txt"},
       [](FrozenSource&) {},
       "manifest:sourceDrift"},
      {"file removed",
       nothing,
       {},
       [](FrozenSource& s) { fs::remove(s.at("DCP_A/notes.txt")); },
       "manifest:sourceDrift"},
      {"symbolic link planted",
       nothing,
       {},
       [](FrozenSource& s) { fs::create_symlink("sound.mxf", s.at("DCP_A/link.mxf")); },
       "manifest:sourceDrift"},
      {"symbolic link present but not frozen",
       [](FrozenSource& s) { fs::create_symlink("sound.mxf", s.at("DCP_A/link.mxf")); },
       {},
       [](FrozenSource&) {},
       "classification:UNSAFE_SOURCE_ENTRY:link.mxf"},
      {"fifo planted",
       nothing,
       {},
       [](FrozenSource& s) { ::mkfifo(s.at("DCP_A/pipe").c_str(), 0600); },
       "manifest:sourceDrift"},
      {"fifo present but not frozen",
       [](FrozenSource& s) { ::mkfifo(s.at("DCP_A/pipe").c_str(), 0600); },
       {},
       [](FrozenSource&) {},
       "classification:UNSAFE_SOURCE_ENTRY:pipe"},
      {"file replaced by a fifo",
       nothing,
       {},
       [](FrozenSource& s) {
         // The pipe takes over a name the document lists as a regular file. Opening a pipe for
         // reading normally waits for a writer, so an inspector that opened it that way would hang
         // here instead of refusing.
         fs::remove(s.at("DCP_A/sound.mxf"));
         ::mkfifo(s.at("DCP_A/sound.mxf").c_str(), 0600);
       },
       "manifest:sourceDrift"},
      {"root folder replaced",
       nothing,
       {},
       [](FrozenSource& s) {
         // Moves the old folder aside instead of deleting it, so its inode stays in use and the
         // new folder at the same path must get another one.
         fs::rename(s.at("DCP_A"), s.at("old"));
         fs::create_directory(s.at("DCP_A"));
       },
       "share:sourceDrift"},
  };
  for (const DriftCase& c : cases) {
    // A new source for each case keeps one case's damage out of the next.
    FrozenSource source;
    MORVE_REQUIRE_FROZEN_SOURCE(source);
    source.writePackages();
    if (c.before) {
      c.before(source);
    }
    source.freeze({.unlisted = c.unlisted});
    // Proves that the source passed before the change, so the later refusal is due to the change.
    // Cases with a step before the freeze are skipped, since they are refused from the start.
    if (!c.before) {
      ASSERT_EQ(inspectionFailureOf([&] { source.inspect(); }), "") << c.what;
    }
    c.after(source);
    EXPECT_EQ(inspectionFailureOf([&] { source.inspect(); }), c.expected) << c.what;
    // The signed snapshot touches no file: only the document is judged.
    EXPECT_EQ(inspectionFailureOf([&] { source.inspect(kSnapshot); }), "") << c.what;
  }
}

TEST_F(FrozenManifestInspectionTest, RefusesADocumentNotInCanonicalForm) {
  source_.freeze();
  // Edits the raw bytes rather than the JSON document, because rendering the document again would
  // put it back into canonical form.
  Bytes& bytes = source_.bytes();
  const std::string text = toText(bytes);
  const std::size_t colon = text.find("\":");
  // Puts a space after the first key's colon: in {"a":1} the match is at 3 and the space goes in
  // at 5, giving {"a": 1}. The JSON value is unchanged, so it is the spelling that is refused.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(colon + 2), ' ');
  EXPECT_EQ(refusal(), "manifest:binding");
  bytes = toBytes(text + "\n");
  EXPECT_EQ(refusal(), "manifest:binding");  // two line feeds
  bytes = toBytes("[" + text + "]");
  EXPECT_EQ(refusal(), "manifest:binding");
}

TEST_F(FrozenManifestInspectionTest, RefusesADigestThatIsNotTheDocumentsOwn) {
  source_.freeze();
  const std::string digest = source_.binding().manifestDigest;
  source_.binding().manifestDigest = testing::digestOf('e');
  EXPECT_EQ(refusal(), "manifest:binding");
  EXPECT_EQ(refusal(kSnapshot), "manifest:binding");

  // Document, binding and contract agree on a digest the bytes do not have.
  source_.document()["manifest_sha256"] = testing::digestOf('e');
  // Renders the document with the false digest left in it and carries that digest into the
  // binding, as the next line checks. The refusal then shows that the digest is computed from the
  // bytes and not just compared between the parties.
  source_.rerender();
  EXPECT_EQ(source_.binding().manifestDigest, testing::digestOf('e'));
  EXPECT_EQ(refusal(), "manifest:binding");
  EXPECT_EQ(refusal(kSnapshot), "manifest:binding");
}

TEST_F(FrozenManifestInspectionTest, RefusesADocumentOfAnotherOperationStateOrSchema) {
  source_.freeze();
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
  };
  const std::vector<Case> cases = {
      {"schema 1", [](Json& d) { d["schema_version"] = 1; }},
      {"schema 5", [](Json& d) { d["schema_version"] = 5; }},
      {"schema as text", [](Json& d) { d["schema_version"] = "2"; }},
      {"metadata state in schema 2", [](Json& d) { d["state"] = "METADATA_READY"; }},
      {"other kind", [](Json& d) { d["kind"] = "reference_manifest"; }},
      {"other operation", [](Json& d) { d["operation_uuid"] = Uuid::random().lowercase(); }},
      {"upper-case operation",
       [](Json& d) {
         // Names the same operation with only the letter case changed. Comparing parsed values
         // would accept it, so the refusal shows that the spelling counts.
         d["operation_uuid"] = Uuid::parse(d["operation_uuid"].get<std::string>())->uppercase();
       }},
      {"other policy digest",
       [](Json& d) { d["payload_policy"]["canonical_sha256"] = testing::digestOf('f'); }},
      {"policy version 2", [](Json& d) { d["payload_policy"]["version"] = 2; }},
      {"mixed profile triple",
       [](Json& d) { d["delivery_profile"]["version"] = "alpha-single-media-ext2-1"; }},
      {"no warnings", [](Json& d) { d.erase("warnings"); }},
      {"ledger without entries", [](Json& d) { d["exclusion_ledger"].erase("entries"); }},
      {"no entries", [](Json& d) { d["included"]["entries"] = Json::array(); }},
  };
  const Json frozen = source_.document();
  for (const Case& c : cases) {
    source_.document() = frozen;
    c.edit(source_.document());
    // Without this step the stale digest would also give "manifest:binding", and the cases would
    // pass without reaching the rule they are meant for.
    source_.redigest();
    EXPECT_EQ(refusal(kSnapshot), "manifest:binding") << c.what;
  }
}

TEST_F(FrozenManifestInspectionTest, RefusesAShareContractOrBindingOfAnotherOperation) {
  source_.freeze();
  V2SourceShareContract other = source_.contract();
  other.operationUUID = Uuid::random();
  EXPECT_EQ(
      inspectionFailureOf([&] { Inspector::inspect(source_.bytes(), source_.binding(), other); }),
      "manifest:binding");
  source_.binding().sourceShareDigest = testing::digestOf('a');
  EXPECT_EQ(refusal(kSnapshot), "manifest:binding");
  // Puts the right share digest back first, so the policy digest is the one fault left when the
  // next refusal is checked.
  source_.binding().sourceShareDigest = source_.contract().digest();
  source_.binding().payloadPolicyDigest = testing::digestOf('c');
  EXPECT_EQ(refusal(kSnapshot), "manifest:binding");
}

TEST_F(FrozenManifestInspectionTest, AcceptsAFileOfExactlySixteenMebibytesAndNoMore) {
  // The padding key is there from the freeze on, so its name and quotes are already counted when
  // the size is measured.
  source_.freeze({.edit = [](Json& d) { d["zz_padding"] = ""; }});
  // Each x adds exactly one byte, as it needs no escape. A file of 10,000 bytes, for example,
  // would need 16,767,216 of them to reach 16,777,216.
  const std::size_t missing = Inspection::maxManifestBytes - source_.bytes().size();
  source_.document()["zz_padding"] = std::string(missing, 'x');
  source_.reseal();
  ASSERT_EQ(source_.bytes().size(), Inspection::maxManifestBytes);
  EXPECT_EQ(refusal(), "");
  source_.document()["zz_padding"] = std::string(missing + 1, 'x');
  source_.reseal();
  EXPECT_EQ(refusal(), "manifest:invalidJSON");
}

TEST_F(FrozenManifestInspectionTest, RefusesMoreThanTheEntryLimit) {
  source_.freeze();
  source_.document()["included"]["entries"] = Json::array();
  for (std::size_t i = 0; i < Inspection::maxEntries; ++i) {
    source_.document()["included"]["entries"].push_back(Json::object());
  }
  source_.redigest();
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");  // within the limit: the entry is empty
  source_.document()["included"]["entries"].push_back(Json::object());
  source_.redigest();
  // With 100,001 entries the refusal turns from inventory into binding. The count is therefore
  // checked before the entries are read; otherwise the empty first entry would give
  // "manifest:inventory" again.
  EXPECT_EQ(refusal(kSnapshot), "manifest:binding");
}

TEST_F(FrozenManifestInspectionTest, RefusesEntriesThatBreakTheDocumentsRules) {
  // The two names differ only in case, so this needs a file system that tells them apart. On one
  // that does not, the second write would land in the first file and nothing would collide.
  testing::writeFile(source_.at("DCP_A/Reel1.mxf"), "r");
  testing::writeFile(source_.at("DCP_A/reel1.mxf"), "r");
  source_.freeze();
  EXPECT_EQ(refusal(), "manifest:inventory");  // equal once folded
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");
  // With one of the pair gone, a new freeze passes. That is the valid starting point for the edits
  // below.
  fs::remove(source_.at("DCP_A/Reel1.mxf"));
  source_.freeze();
  ASSERT_EQ(refusal(), "");

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  // The explicit reference return matters: without it the lambda would return a copy, and edits
  // would never reach the document.
  const auto entries = [](Json& d) -> Json& { return d["included"]["entries"]; };
  // Entry 0 is the root folder and entry 1 a regular file. Where a path is edited its hex is
  // edited with it, because a mismatch between them is a case of its own with the same refusal. A
  // size given as text is refused as invalid JSON, not as a bad inventory.
  const std::vector<Case> cases = {
      {"out of order", [&](Json& d) { std::swap(entries(d)[1], entries(d)[2]); },
       "manifest:inventory"},
      {"repeated",
       [&](Json& d) {
         const Json copy = entries(d)[1];
         entries(d).insert(entries(d).begin() + 1, copy);
       },
       "manifest:inventory"},
      {"unclean path",
       [&](Json& d) {
         entries(d)[1]["path"] = "DCP_A//ASSETMAP.xml";
         entries(d)[1]["path_utf8_hex"] = testing::hexOf("DCP_A//ASSETMAP.xml");
       },
       "manifest:inventory"},
      {"hex of another path", [&](Json& d) { entries(d)[1]["path_utf8_hex"] = "00"; },
       "manifest:inventory"},
      {"unknown root",
       [&](Json& d) {
         entries(d)[1]["path"] = "DCP_B";
         entries(d)[1]["path_utf8_hex"] = testing::hexOf("DCP_B");
       },
       "manifest:inventory"},
      {"no root folder entry", [&](Json& d) { entries(d).erase(entries(d).begin()); },
       "manifest:inventory"},
      {"folder digest missing", [&](Json& d) { entries(d)[0].erase("sha256"); },
       "manifest:inventory"},
      {"file size as text", [&](Json& d) { entries(d)[1]["size_bytes"] = "3"; },
       "manifest:invalidJSON"},
  };
  const Json frozen = source_.document();
  for (const Case& c : cases) {
    source_.document() = frozen;
    c.edit(source_.document());
    source_.redigest();
    EXPECT_EQ(refusal(kSnapshot), c.expected) << c.what;
  }

  // Totals are the writer's, checked against the entries.
  for (const char* total : {"file_count", "directory_count", "total_payload_bytes"}) {
    // Restores the document first, so that one total at a time is wrong.
    source_.document() = frozen;
    source_.document()["included"][total] = source_.document()["included"][total].get<int>() + 1;
    source_.redigest();
    EXPECT_EQ(refusal(kSnapshot), "manifest:inventory") << total;
  }
  source_.document() = frozen;
  // Replaces the digest over the entries while the entries stay as they were, so the refusal shows
  // that this value is checked even when no file is read.
  source_.document()["included"]["content_sha256"] = testing::digestOf('0');
  source_.redigest();
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");
}

TEST_F(FrozenManifestInspectionTest, RefusesComposedAndDecomposedSpellingsOfOneName) {
  // The first name holds é as one code point, bytes c3 a9; the second holds e followed by a
  // combining accent, bytes 65 cc 81. They differ as bytes but are the same name once normalized,
  // so comparing bytes alone would let both through.
  testing::writeFile(source_.at("DCP_A/caf\u00e9.xml"), "a");
  testing::writeFile(source_.at("DCP_A/cafe\u0301.xml"), "b");
  source_.freeze();
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");
}

TEST_F(FrozenManifestInspectionTest, RefusesAPayloadSumThatNoTotalCouldHold) {
  source_.freeze();
  Json& entries = source_.document()["included"]["entries"];
  // Both sizes are allowed by themselves, but together they make 9,007,199,254,740,992, one more
  // than the largest integer a document may hold. The sum still fits in 64 bits, so ordinary
  // overflow would not reveal it.
  entries[1]["size_bytes"] = Inspection::maxInteger;
  entries[2]["size_bytes"] = 1;
  source_.redigest();
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");
}

TEST(FrozenManifestRootsTest, RefusesSourceRootsThatAreNotTheContractsRoots) {
  // Two roots are needed here: one case drops the second, and another names the first twice so
  // that the count still matches.
  FrozenSource source({"DCP_A", "DCP_B"});
  MORVE_REQUIRE_FROZEN_SOURCE(source);
  source.writePackages();
  source.freeze();
  ASSERT_EQ(inspectionFailureOf([&] { source.inspect(); }), "");
  const Json frozen = source.document();
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"one root fewer", [](Json& d) { d["source_roots"].erase(1); }},
      {"one root twice", [](Json& d) { d["source_roots"][1] = d["source_roots"][0]; }},
      {"other path", [](Json& d) { d["source_roots"][0]["source_path"] = "/elsewhere"; }},
      {"other path hex", [](Json& d) { d["source_roots"][0]["source_path_utf8_hex"] = "2f"; }},
      {"identity not an object", [](Json& d) { d["source_roots"][0]["root_identity"] = "x"; }},
      {"device with a leading zero",
       [](Json& d) {
         // The device number is kept as text. A leading zero leaves its value alone and changes
         // only its spelling, which must be refused as well.
         Json& dev = d["source_roots"][0]["root_identity"]["dev"];
         dev = "0" + dev.get<std::string>();
       }},
  };
  for (const auto& [what, edit] : cases) {
    source.document() = frozen;
    edit(source.document());
    source.redigest();
    EXPECT_EQ(inspectionFailureOf([&] { source.inspect(kSnapshot); }), "manifest:inventory")
        << what;
  }
  // The full form compares the identity with the folder itself.
  source.document() = frozen;
  // Any well-formed time other than the folder's own would do. The refusal is drift, not
  // inventory, because the fault appears only against the disk.
  source.document()["source_roots"][0]["root_identity"]["mtime_ns"] = "1";
  source.redigest();
  EXPECT_EQ(inspectionFailureOf([&] { source.inspect(); }), "manifest:sourceDrift");
}

TEST_F(FrozenManifestInspectionTest, SnapshotTrustsTheDiskButNotWarningsOrLedgerEntries) {
  source_.freeze();
  const Json frozen = source_.document();
  // Without the disk, a warning or ledger entry cannot be compared with the files, and a document
  // that carries one is refused under the snapshot option.
  source_.document()["warnings"] =
      Json::array({testing::warning("DCP_A/notes.txt", "USER_ADDITIONAL_FILE_V2")});
  source_.redigest();
  EXPECT_EQ(refusal(kSnapshot), "manifest:policy");
  source_.document() = frozen;
  source_.document()["exclusion_ledger"]["entries"] =
      Json::array({testing::ledgerEntry("DCP_A/.DS_Store")});
  source_.redigest();
  EXPECT_EQ(refusal(kSnapshot), "manifest:policy");

  source_.document() = frozen;
  source_.redigest();
  // Deletes the whole source. The snapshot form must still pass, while the full form must refuse;
  // which refusal it gives is left open.
  fs::remove_all(source_.at("DCP_A"));
  EXPECT_EQ(refusal(kSnapshot), "");
  EXPECT_NE(refusal(), "");
}

// Leaves out the notes file that the other fixture writes, because a metadata manifest is refused
// when its folder holds more than the package. That is why the file count here is 6 and not 7.
class MetadataManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVE_REQUIRE_FROZEN_SOURCE(source_);
    source_.writePackages(/*withNotes=*/false);
  }

  std::string refusal(Inspector::Options options = {}) {
    return inspectionFailureOf([&] { source_.inspect(options); });
  }

  FrozenSource source_;
};

TEST_F(MetadataManifestTest, InspectsAMetadataOnlyManifestWithAStructureDigest) {
  source_.freeze({.schema = 4, .structureDigests = {"DCP_A/ASSETMAP.xml"}});
  const Inspection full = source_.inspect();
  EXPECT_EQ(full.fileCount, 6);
  EXPECT_EQ(source_.inspect(kSnapshot), full);

  std::fstream(source_.at("DCP_A/ASSETMAP.xml"), std::ios::in | std::ios::out | std::ios::binary)
      << "<?XML";
  // With the identity brought up to date, the refusal has to come from the file's content, which
  // the structure digest covers.
  source_.entry("DCP_A/ASSETMAP.xml")["source_identity"] = source_.identityOf("DCP_A/ASSETMAP.xml");
  source_.reseal();
  EXPECT_EQ(refusal(), "manifest:sourceDrift");
}

TEST_F(MetadataManifestTest, RefusesAPayloadThatIsNotExactlyThePackage) {
  testing::writeFile(source_.at("DCP_A/notes.txt"), "not part of the package");
  source_.freeze({.schema = 4});
  // Classification looks at the folder itself, so the extra file is noticed by the full form only;
  // the snapshot form below accepts the same document.
  EXPECT_EQ(refusal(), "classification:DCP_CLASSIFICATION_MISMATCH:DCP_A");
  EXPECT_EQ(refusal(kSnapshot), "");
}

TEST_F(MetadataManifestTest, RefusesAMissingOrMalformedMetadataInventory) {
  source_.freeze({.schema = 4});
  const Json frozen = source_.document();
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string expected;
  };
  const auto first = [](Json& d) -> Json& { return d["source_metadata_inventory"][0]; };
  const std::vector<Case> cases = {
      {"no inventory", [](Json& d) { d.erase("source_metadata_inventory"); }, "manifest:inventory"},
      {"empty inventory", [](Json& d) { d["source_metadata_inventory"] = Json::array(); },
       "manifest:inventory"},
      {"names out of order",
       [&](Json& d) {
         // Names must ascend by byte value: F is 0x46 and m is 0x6d, so FinderInfo belongs before
         // macl.
         first(d)["xattr_names"] = {"com.apple.macl", "com.apple.FinderInfo"};
       },
       "manifest:policy"},
      {"payload attribute",
       [&](Json& d) { first(d)["xattr_names"] = Json::array({"com.apple.ResourceFork"}); },
       "manifest:policy"},
      {"resource fork present", [&](Json& d) { first(d)["resource_fork_state"] = "PRESENT"; },
       "manifest:policy"},
      {"resource fork bytes", [&](Json& d) { first(d)["resource_fork_size_bytes"] = 1; },
       "manifest:policy"},
      {"upper-case hex", [&](Json& d) { first(d)["path_utf8_hex"] = "4A"; }, "manifest:policy"},
      {"path twice", [&](Json& d) { d["source_metadata_inventory"].push_back(first(d)); },
       "manifest:policy"},
  };
  for (const Case& c : cases) {
    source_.document() = frozen;
    c.edit(source_.document());
    source_.redigest();
    EXPECT_EQ(refusal(kSnapshot), c.expected) << c.what;
  }

  source_.document() = frozen;
  Json& inventory = source_.document()["source_metadata_inventory"];
  // Must be a copy. The loop below grows the array to 100,001 items, and a reference to its first
  // item would dangle once the storage moved.
  const Json item = inventory[0];
  while (inventory.size() <= Inspection::maxEntries) inventory.push_back(item);
  source_.redigest();
  // The added items all repeat one path, which alone would give "manifest:policy". Getting the
  // inventory refusal instead shows that the count is checked first.
  EXPECT_EQ(refusal(kSnapshot), "manifest:inventory");
}

// Files are read and hashed beside the walk over the entries: whatever ends
// first, the refusal is the first in the manifest's order, as when every file
// was read in turn.
TEST_F(FrozenManifestInspectionTest, RefusesWithTheFirstFailureInTheManifestsOrderWhileFilesAreReadBesideIt) {
  // The two faults surface at different moments: changed content is found after the file has been
  // read, a wrong path hex by looking at the entry alone.
  enum class Fault { none, content, pathHex };
  struct Case {
    const char* what;
    Fault atFirstFile, atLastFile;
    const char* expected;
  };
  // In the second case the ill-formed last entry can be noticed before the first file has been
  // hashed, yet the answer must be the first file's drift. The third case swaps the faults, so
  // always preferring drift would fail too.
  const Case cases[] = {
      {"nothing changed", Fault::none, Fault::none, ""},
      {"the first file's content changed, a later entry ill-formed", Fault::content, Fault::pathHex,
       "manifest:sourceDrift"},
      {"the first file's entry ill-formed, a later file's content changed", Fault::pathHex, Fault::content,
       "manifest:inventory"},
      {"only the last file's content changed", Fault::none, Fault::content, "manifest:sourceDrift"},
  };
  for (const Case& c : cases) {
    // Writing and freezing again undoes the previous case's changes to both the files and the
    // document.
    source_.writePackages();
    source_.freeze();
    std::vector<std::string> files;
    for (const Json& item : source_.document()["included"]["entries"]) {
      if (item["type"] == "regular_file") files.push_back(item["path"]);
    }
    // Makes sure the first and last files are different ones, with at least one unchanged file
    // between them.
    ASSERT_GE(files.size(), 3u);
    const auto apply = [&](const std::string& path, Fault fault) {
      if (fault == Fault::content) {
        std::fstream(source_.at(path), std::ios::in | std::ios::out | std::ios::binary) << "XYZ";
        // Updates the recorded identity so that the change is not caught early by identity and
        // must wait for the content comparison.
        source_.entry(path)["source_identity"] = source_.identityOf(path);
      }
      if (fault == Fault::pathHex) source_.entry(path)["path_utf8_hex"] = "00";
    };
    apply(files.front(), c.atFirstFile);
    apply(files.back(), c.atLastFile);
    source_.reseal();
    EXPECT_EQ(refusal(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace morve

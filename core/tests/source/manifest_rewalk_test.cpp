/*
 * Holds manifest entries and whole roots against the disk, first entry by entry through
 * inspectEntry, then as a walk through enumerateIncluded. The fixture writes and freezes one
 * package for each test; a test then changes the disk, an entry or the metadata names and compares
 * the failure text, which is empty on success. Entries from entryFor describe the disk at the
 * moment of the call, so a change made after it should appear as drift, while a change made before
 * it is already part of the entry.
 */
#include "core/source/manifest_rewalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tests/source/reference_manifest_fixture.h"

namespace morve {
namespace {

using testing::FrozenSource;
using testing::inspectionFailureOf;
using Rewalk = V2FrozenManifestRewalk;
using Root = V2SourceShareContract::Root;
namespace fs = std::filesystem;

// Drops the root name and splits the rest: "DCP_A/sub/x" gives {"sub", "x"}, and "DCP_A" gives an
// empty list, which stands for the root itself.
std::vector<std::string> componentsAfterRoot(const std::string& fullPath) {
  std::vector<std::string> components;
  std::size_t start = fullPath.find('/');
  while (start != std::string::npos) {
    // For "DCP_A/sub/x" start is 5 and next is 9, so three characters from position 6 are taken.
    // At the last component next is npos, the rest is taken and the loop ends.
    const std::size_t next = fullPath.find('/', start + 1);
    components.push_back(fullPath.substr(
        start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
    start = next;
  }
  return components;
}

// Extends the file without writing data; the added range reads as zeros and needs hardly any disk
// space. An existing file is kept, so a second call can grow it further. The ASSERT macros need a
// void function and leave only this one, not the calling test.
void growSparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// GoogleTest makes a new fixture object for each test, so files planted in one source do not reach
// another test.
class ManifestRewalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when the source is unusable, before anything is written. The
    // packages must be on disk before freeze, which reads them.
    MORVE_REQUIRE_FROZEN_SOURCE(source_);
    source_.writePackages();
    source_.freeze();
  }

  const Root& root() const { return source_.contract().roots.front(); }

  // The components come from the entry's own path, so that member must stay text:
  // inspectionFailureOf turns just the manifest, share, anchor and classification errors into text
  // and lets others through.
  std::string inspect(const Json& entry, bool metadataOnly = false) const {
    return inspectionFailureOf([&] {
      Rewalk::inspectEntry(entry, root(), componentsAfterRoot(entry["path"].get<std::string>()),
                           metadataOnly);
    });
  }

  // The schema decides whether a file's entry carries a content digest: schema 2 fills "sha256",
  // while schema 4 leaves it null, as metadata-only inspection demands.
  Json entryFor(const std::string& fullPath, std::uint64_t schema = 2) const {
    return source_.entryFor(fullPath, {.schema = schema});
  }

  FrozenSource source_;
};

TEST_F(ManifestRewalkTest, AcceptsEveryFolderAndFileAsFrozenInBothManifestKinds) {
  for (const std::string& path : source_.pathsOnDisk()) {
    EXPECT_EQ(inspect(entryFor(path)), "") << path;
    EXPECT_EQ(inspect(entryFor(path, 4), true), "") << path;
  }
}

TEST_F(ManifestRewalkTest, AcceptsAFolderSizeOfZeroOrItsStatusSizeOnly) {
  Json folder = entryFor("DCP_A");
  // The fixture records folders with size 0; the size from the folder's status is the one other
  // value accepted.
  folder["size_bytes"] = static_cast<std::uint64_t>(testing::statusOf(source_.at("DCP_A")).st_size);
  EXPECT_EQ(inspect(folder), "");
  folder["size_bytes"] = 1;
  EXPECT_EQ(inspect(folder), "manifest:sourceDrift");
  folder["size_bytes"] = 0;
  // Zero is allowed for the entry's own size, not within the identity, which must match the status
  // exactly.
  folder["source_identity"]["size_bytes"] = 0;
  EXPECT_EQ(inspect(folder), "manifest:sourceDrift");
}

TEST_F(ManifestRewalkTest, RefusesEntriesOfTheWrongForm) {
  struct Case {
    const char* what;
    std::string path;
    std::function<void(Json&)> edit;
    bool metadataOnly;
    std::string expected;
  };
  const std::string file = "DCP_A/picture.mxf";
  // The expected error tells the stages apart: a missing or malformed member is an inventory
  // error, a size that is no acceptable whole number is invalid JSON, and a well-formed entry that
  // contradicts the disk is drift. 2^53 is refused because from there on a double can no longer
  // tell neighbouring whole numbers apart.
  const std::vector<Case> cases = {
      {"no type", file, [](Json& e) { e.erase("type"); }, false, "manifest:inventory"},
      {"type not text", file, [](Json& e) { e["type"] = 1; }, false, "manifest:inventory"},
      {"no identity", file, [](Json& e) { e.erase("source_identity"); }, false,
       "manifest:inventory"},
      {"unknown type", file, [](Json& e) { e["type"] = "symlink"; }, false, "manifest:inventory"},
      {"size true", file, [](Json& e) { e["size_bytes"] = true; }, false, "manifest:invalidJSON"},
      {"size -1", file, [](Json& e) { e["size_bytes"] = -1; }, false, "manifest:invalidJSON"},
      {"size 2^53", file, [](Json& e) { e["size_bytes"] = 9007199254740992ULL; }, false,
       "manifest:invalidJSON"},
      {"upper-case digest", file,
       [](Json& e) {
         // The digest keeps its value and changes only in letter case, so the refusal concerns the
         // form.
         std::string sha = e["sha256"];
         for (char& c : sha) c = static_cast<char>(std::toupper(c));
         e["sha256"] = sha;
       },
       false, "manifest:inventory"},
      {"short digest", file, [](Json& e) { e["sha256"] = std::string(62, 'a'); }, false,
       "manifest:inventory"},
      {"folder digest missing", "DCP_A", [](Json& e) { e.erase("sha256"); }, false,
       "manifest:inventory"},
      {"folder digest text", "DCP_A", [](Json& e) { e["sha256"] = std::string(64, 'a'); }, false,
       "manifest:inventory"},
      {"metadata-only file digest", file, [](Json&) {}, true, "manifest:inventory"},
      {"structure digest upper case", file,
       [](Json& e) {
         // The content digest has to be null first; otherwise the entry would be refused for
         // carrying one, as in the case above, and the structure digest would not be what is
         // tested.
         e["sha256"] = nullptr;
         e["structure_sha256"] = std::string(64, 'A');
       },
       true, "manifest:inventory"},
      {"structure digest not text", file,
       [](Json& e) {
         e["sha256"] = nullptr;
         e["structure_sha256"] = 7;
       },
       true, "manifest:inventory"},
      {"folder said to be a file", "DCP_A",
       [](Json& e) {
         // The placeholder digest makes the entry well formed for a file, so the refusal comes
         // from the folder on disk.
         e["type"] = "regular_file";
         e["sha256"] = std::string(64, 'a');
       },
       false, "manifest:sourceDrift"},
      {"file said to be a folder", file,
       [](Json& e) {
         e["type"] = "directory";
         e["sha256"] = nullptr;
       },
       false, "manifest:sourceDrift"},
  };
  for (const Case& c : cases) {
    Json entry = entryFor(c.path);
    c.edit(entry);
    EXPECT_EQ(inspect(entry, c.metadataOnly), c.expected) << c.what;
  }
}

TEST_F(ManifestRewalkTest, RefusesChangedContentEvenUnderAnUnchangedIdentity) {
  const std::string path = "DCP_A/picture.mxf";
  Json entry = entryFor(path);
  // Opening for both reading and writing does not truncate, so three bytes are overwritten in
  // place. The temporary stream is destroyed at the end of the statement, which flushes the bytes
  // before the inspection.
  std::fstream(source_.at(path), std::ios::in | std::ios::out | std::ios::binary) << "PIC";
  EXPECT_EQ(inspect(entry), "manifest:sourceDrift");  // seen by the identity
  // With the identity brought up to date, the digest taken before the write is all that still
  // disagrees.
  entry["source_identity"] = source_.identityOf(path);
  EXPECT_EQ(inspect(entry), "manifest:sourceDrift");  // seen by the content digest
}

TEST_F(ManifestRewalkTest, ChecksAStructureDigestOnlyWhenTheEntryCarriesOne) {
  const std::string path = "DCP_A/ASSETMAP.xml";
  Json entry = entryFor(path, 4);
  entry["structure_sha256"] = nullptr;
  EXPECT_EQ(inspect(entry, true), "");
  // A null digest is skipped, but one that is present must match the file's bytes, even in a
  // metadata-only inspection.
  entry["structure_sha256"] = testing::fileSha256(source_.at(path));
  EXPECT_EQ(inspect(entry, true), "");
  entry["structure_sha256"] = std::string(64, 'a');
  EXPECT_EQ(inspect(entry, true), "manifest:sourceDrift");
}

TEST_F(ManifestRewalkTest, HashesAStructureFileOfSixteenMebibytesAndNoLarger) {
  const std::string path = "DCP_A/structure.bin";
  growSparse(source_.at(path), static_cast<off_t>(Rewalk::maxStructureBytes));
  Json entry = source_.entryFor(path, {.schema = 4, .structureDigests = {path}});
  EXPECT_EQ(inspect(entry, true), "");
  // The limit is inclusive: exactly maxStructureBytes passes and one byte more is refused.
  growSparse(source_.at(path), static_cast<off_t>(Rewalk::maxStructureBytes + 1));
  // The entry is built again so that size, identity and digest fit the larger file. With the old
  // entry the result would be drift, not the size refusal expected here.
  entry = source_.entryFor(path, {.schema = 4, .structureDigests = {path}});
  EXPECT_EQ(inspect(entry, true), "manifest:inventory");
}

TEST_F(ManifestRewalkTest, StreamsALargeSparseFileAndAnEmptyOne) {
  const std::string large = "DCP_A/large.mxf";
  // off_t{64} << 20 is 67108864 bytes, shifted in the wide type.
  growSparse(source_.at(large), off_t{64} << 20);
  Json entry = entryFor(large);
  EXPECT_EQ(entry["size_bytes"], std::uint64_t{64} << 20);
  EXPECT_EQ(inspect(entry), "");

  const std::string empty = "DCP_A/empty.bin";
  testing::writeFile(source_.at(empty), "");
  Json emptyEntry = entryFor(empty);
  // An empty file still carries a digest, that of zero bytes, not null.
  EXPECT_EQ(emptyEntry["sha256"], sha256Hex(std::string_view()));
  EXPECT_EQ(inspect(emptyEntry), "");
}

TEST_F(ManifestRewalkTest, ContentCheckStopsAtTheFirstByteBeyondTheFrozenSize) {
  const std::string path = source_.at("DCP_A/sound.mxf");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The file holds the three bytes "snd". Size 3 passes; size 2 is refused although the digest
  // fits the whole file, size 4 because the file ends too soon, and the last call because of its
  // digest alone.
  const std::string sha = sha256Hex(std::string_view("snd"));
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::requireContent(fd.get(), 3, sha, 1); }), "");
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::requireContent(fd.get(), 2, sha, 1); }),
            "manifest:sourceDrift");
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::requireContent(fd.get(), 4, sha, 1); }),
            "manifest:sourceDrift");
  EXPECT_EQ(inspectionFailureOf([&] {
              Rewalk::requireContent(fd.get(), 3, sha256Hex(std::string_view("SND")), 2);
            }),
            "manifest:sourceDrift");
}

TEST_F(ManifestRewalkTest, RefusesAFileSwappedForALinkOrAFifoWithoutOpeningIt) {
  const std::string path = "DCP_A/sound.mxf";
  const Json entry = entryFor(path);
  // The old file must go first, since mkfifo and create_symlink fail on an existing name. A
  // blocking open of the FIFO would hang, and the later link leads to a real file that would open
  // if followed.
  fs::remove(source_.at(path));
  ASSERT_EQ(::mkfifo(source_.at(path).c_str(), 0600), 0);
  EXPECT_EQ(inspect(entry), "manifest:sourceDrift");
  fs::remove(source_.at(path));
  fs::create_symlink(source_.at("DCP_A/picture.mxf"), source_.at(path));
  EXPECT_EQ(inspect(entry), "manifest:sourceDrift");
}

TEST_F(ManifestRewalkTest, EnumeratesEveryRootAndPathExceptTheExcludedOnes) {
  const std::vector<std::string> onDisk = source_.pathsOnDisk();
  // The walk returns a set of full paths, root names included, so the list from disk is turned
  // into a set before comparing.
  const std::set<std::string> all(onDisk.begin(), onDisk.end());
  EXPECT_EQ(Rewalk::enumerateIncluded(source_.contract().roots, {}, std::nullopt), all);

  std::set<std::string> withoutNotes = all;
  withoutNotes.erase("DCP_A/notes.txt");
  EXPECT_EQ(Rewalk::enumerateIncluded(source_.contract().roots, {"DCP_A/notes.txt"}, std::nullopt),
            withoutNotes);
}

TEST_F(ManifestRewalkTest, RefusesTwoRootsOfOneNameAndALinkAsARoot) {
  std::vector<Root> roots = source_.contract().roots;
  roots.push_back(roots.front());
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, std::nullopt); }),
            "manifest:sourceDrift");

  const std::string link = source_.tree().at("linked_root");
  fs::create_directory_symlink(source_.at("DCP_A"), link);
  roots = source_.contract().roots;
  // The root keeps its name, and the link leads to the real folder, so the link itself is the
  // reason for the refusal.
  roots.front().path = link;
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, std::nullopt); }),
            "manifest:sourceDrift");
}

TEST_F(ManifestRewalkTest, RefusesLinksAndFifosBelowARootWithoutHanging) {
  const auto& roots = source_.contract().roots;
  const std::string fifo = source_.at("DCP_A/planted.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, std::nullopt); }),
            "classification:UNSAFE_SOURCE_ENTRY:planted.fifo");
  // The FIFO has to be removed, or it could cause the next refusal in place of the link.
  fs::remove(fifo);
  fs::create_symlink("picture.mxf", source_.at("DCP_A/planted.link"));
  const std::string refusal =
      inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, std::nullopt); });
  EXPECT_TRUE(refusal.starts_with("classification:UNSAFE_SOURCE_ENTRY")) << refusal;
}

TEST_F(ManifestRewalkTest, HoldsTheWalkToTheMetadataInventoryBothWays) {
  const auto& roots = source_.contract().roots;
  Rewalk::MetadataNames names;
  // Maps each full path to the attribute names recorded for it; an empty list says that the entry
  // has none.
  for (const std::string& path : source_.pathsOnDisk()) names[path] = {};
  EXPECT_EQ(
      inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {"DCP_A/notes.txt"}, names); }),
      "");

  Rewalk::MetadataNames missing = names;
  missing.erase("DCP_A/notes.txt");  // excluded, yet it must be inventoried
  EXPECT_EQ(
      inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {"DCP_A/notes.txt"}, missing); }),
      "manifest:inventory");
  missing = names;
  // The root folder needs an inventory line of its own, just like the entries below it.
  missing.erase("DCP_A");
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, missing); }),
            "manifest:inventory");
  Rewalk::MetadataNames extra = names;
  // The reverse direction: a name in the inventory that the walk does not find is refused as well.
  extra["DCP_A/gone.mxf"] = {};
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, extra); }),
            "manifest:inventory");
}

TEST_F(ManifestRewalkTest, RefusesAttributesTheInventoryDoesNotAccountFor) {
  const std::string path = source_.at("DCP_A/picture.mxf");
  const std::string value = "0081;00000000;Safari;";
  if (::lsetxattr(path.c_str(), "user.com.apple.quarantine", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on this filesystem";
  }
  const auto& roots = source_.contract().roots;
  // The same attribute gives three results: a policy refusal without an inventory, drift when the
  // inventory lists no attributes for the file, and success once its name is recorded. The walk
  // receives no entries, so the change time moved by the attribute plays no part.
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, std::nullopt); }),
            "manifest:policy");
  Rewalk::MetadataNames names;
  for (const std::string& each : source_.pathsOnDisk()) names[each] = {};
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, names); }),
            "manifest:sourceDrift");
  names["DCP_A/picture.mxf"] = {"com.apple.quarantine"};
  EXPECT_EQ(inspectionFailureOf([&] { Rewalk::enumerateIncluded(roots, {}, names); }), "");
}

TEST(ManifestHexTest, DecodesOnlyLowerCaseEvenLengthHex) {
  // Empty text is valid and gives no bytes, which is distinct from nullopt, the answer to
  // malformed text. Two digits make one byte, so "00ff7a" gives three, and "abc" is refused for
  // its odd length.
  EXPECT_EQ(Rewalk::hexString(""), Bytes{});
  EXPECT_EQ(Rewalk::hexString("00ff7a"), (Bytes{0x00, 0xff, 0x7a}));
  EXPECT_EQ(Rewalk::hexString("0A"), std::nullopt);
  EXPECT_EQ(Rewalk::hexString("abc"), std::nullopt);
  EXPECT_EQ(Rewalk::hexString("0g"), std::nullopt);
  EXPECT_EQ(Rewalk::hexString(" 0"), std::nullopt);
}

}  // namespace
}  // namespace morve

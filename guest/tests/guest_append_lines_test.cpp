// The append phases' documents and lines, held against the forms the
// broker's append readers take (the verified stage tree through those
// readers themselves): the existing-metadata listing, the Base64 blocks, the
// identifier lines, and tool output that can never pass for an event line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "core/append/append_transcript.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "guest/program/append_lines.h"
#include "platform/crypto.h"

namespace morve::guest::append {
namespace {

// Checks the text that the append phases print, using tree entries built in memory, so no disk or
// guest is needed. The two builders below supply entries with fixed owners and times. The tests
// pass these to the document functions, cut the result into lines and fields with this splitter,
// and compare them with exact strings or patterns. Two tests also tie the guest to the broker's
// own phase table and tree reader, so a change on one side fails here. The last test covers which
// tree changes a journal replay may explain.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, separator);) pieces.push_back(piece);
  return pieces;
}

// The change time is one second after the modification time and the nanoseconds differ too, so
// output that swaps the two times cannot match the expected rows.
TreeEntry file(std::string path, std::uint64_t inode, std::uint64_t size) {
  return {.path = std::move(path), .kind = TreeEntry::Kind::file, .inode = inode, .size = size, .uid = 0, .gid = 0,
          .mode = 0100644, .links = 1, .mtimeSeconds = 1700000000, .mtimeNanoseconds = 5, .ctimeSeconds = 1700000001,
          .ctimeNanoseconds = 7};
}

// Two links are right for a folder without subfolders. Each direct subfolder adds one through its
// "..", so tests with a nested folder raise the count themselves.
TreeEntry folder(std::string path, std::uint64_t inode) {
  TreeEntry entry = file(std::move(path), inode, 4096);
  entry.kind = TreeEntry::Kind::directory;
  entry.mode = 040755;
  entry.links = 2;
  return entry;
}

TEST(GuestAppendLines, PhasesHaveTheirRolesNamesAndAccess) {
  struct Case {
    std::string role;
    Phase phase;
    std::string name;
    bool readOnly;
  };
  for (const Case& c : std::vector<Case>{{"append-inspector", Phase::inspector, "INSPECTOR", true},
                                         {"append-writer", Phase::writer, "WRITER", false},
                                         {"append-verifier", Phase::verifier, "VERIFIER", true},
                                         {"append-commit", Phase::commit, "COMMIT", false},
                                         {"append-final-read", Phase::finalRead, "FINAL_READ", true},
                                         {"append-cleanup", Phase::cleanup, "CLEANUP", false}}) {
    EXPECT_EQ(phaseOfRole(c.role), c.phase) << c.role;
    EXPECT_EQ(roleName(c.phase), c.role);
    EXPECT_EQ(phaseName(c.phase), c.name);
    EXPECT_EQ(readOnly(c.phase), c.readOnly) << c.role;
  }
  // A role needs its full "append-" name; the bare phase word gives no phase.
  EXPECT_FALSE(phaseOfRole("writer"));
}

TEST(GuestAppendLines, PhasesFollowTheBrokersPhaseTable) {
  for (std::size_t index = 0; index < append_phase::kPhases.size(); ++index) {
    // The cast relies on the enum and the broker's table having the same order. A phase added or
    // moved in just one of them fails the comparisons below.
    const auto phase = static_cast<Phase>(index);
    EXPECT_EQ(phaseIndex(phase), index);
    EXPECT_EQ(phaseName(phase), append_phase::kPhases[index].id);
    EXPECT_EQ(roleName(phase), append_phase::kPhases[index].guestRole);
    // Read-only is not a free choice of the guest: it must agree with the carrier mode the table
    // gives that phase.
    EXPECT_EQ(readOnly(phase), append_phase::carrierMode(append_phase::kPhases[index]) == append_events::kRoleVerify);
  }
  EXPECT_EQ(stagingName("x"), std::string(append_events::kStagingPrefix) + "x");
  EXPECT_EQ(healthLine(true), "NATIVE_APPEND_EVENT TARGET_HEALTH_PASS filesystem=EXT3");
}

// The verifier's block, built as the guest prints it, is the sealed tree
// the broker accepts for the promised source.
TEST(GuestAppendLines, TheBrokerAcceptsTheVerifiersSealedTree) {
  // Three links: the usual two plus one for "extra".
  TreeEntry top = folder(".", 40);
  top.links = 3;
  const std::string document =
      verifiedTreeDocument("0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e",
                           {file("ASSETMAP.xml", 42, 11), top, folder("extra", 41), file("extra/n.txt", 43, 6)});
  // The digest covers the plain document, not its Base64 block or the event lines around it.
  const std::string digest = sha256Hex(asBytes(document));
  const std::string transcript =
      documentBlock(append_events::kVerifiedTreeBegin, append_events::kVerifiedTreeEnd, document) +
      append_events::verifiedTreeDigestLine(digest) + "\n";
  // The source names its entries under "SHOW", while the guest's tree names them relative to the
  // stage, with "." for the top. The root passed to the reader joins the two, and the sizes 11 and
  // 6 must match those in the tree.
  const std::vector<Json> entries = {{{"path", "SHOW"}, {"type", "directory"}},
                                     {{"path", "SHOW/ASSETMAP.xml"}, {"type", "regular_file"}, {"size_bytes", 11}},
                                     {{"path", "SHOW/extra"}, {"type", "directory"}},
                                     {{"path", "SHOW/extra/n.txt"}, {"type", "regular_file"}, {"size_bytes", 6}}};
  const AppendVerifiedTree tree = AppendVerifiedTree::parse(AppendTranscriptText(transcript), entries, "SHOW");
  EXPECT_EQ(tree.sha256, digest);
  EXPECT_EQ(tree.filesystemUUID, "0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e");
  EXPECT_EQ(std::string(tree.data.begin(), tree.data.end()), document);
}

TEST(GuestAppendLines, ToolOutputCannotPassForAnEventLine) {
  // One line imitates a passing result and another a bare identifier line, the two forms that
  // would mean something if printed as they are.
  const std::string output = "Pass 1\nNATIVE_APPEND_EVENT RESULT=PASS\nurn:uuid:11111111-2222-3333-4444-555555555555\n";
  const std::string lines = toolOutputLines("e2fsck", output);
  EXPECT_EQ(lines.find("NATIVE_APPEND_EVENT"), std::string::npos);
  EXPECT_EQ(lines.find("urn:uuid:"), std::string::npos);
  // The payload holds just hex digits, so neither text can survive in it. An empty payload is
  // allowed for an empty output line.
  for (const std::string& line : split(lines, '\n')) {
    EXPECT_TRUE(std::regex_match(line, std::regex("MORVE_GUEST_TOOL_OUTPUT tool=e2fsck line_hex=[0-9a-f]*"))) << line;
  }
}

TEST(GuestAppendLines, Base64FollowsTheStandardAlphabetAndPadding) {
  // The lengths cover each remainder modulo three, hence no, two and one padding characters. The
  // last pair has bytes above 0x7f, which would encode wrongly if they were sign-extended.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(base64(bytes), encoded) << encoded;

  const std::string document(200, 'x');
  const auto lines =
      split(documentBlock(append_events::kOldManifestBegin, append_events::kOldManifestEnd, document), '\n');
  // Worked through: 200 bytes give 268 Base64 characters, and (268 + 75) / 76 rounds up to 4
  // lines, so 6 with the begin and end lines.
  ASSERT_EQ(lines.size(), 2u + (base64(document).size() + 75) / 76);
  EXPECT_EQ(lines.front(), "NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN");
  EXPECT_EQ(lines.back(), "NATIVE_APPEND_EVENT OLD_MANIFEST_END");
  std::string joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u);
    joined += lines[i];
  }
  EXPECT_EQ(joined, base64(document));
}

TEST(GuestAppendLines, ListingHasTheExistingMetadataForm) {
  // The first name's literal is split after \xa9 because a hex escape takes in every hex digit
  // that follows, and the "e" of "el" is one.
  const auto listing = existingMetadataListing(
      {file("SHOW/r\xc3\xa9" "el.mxf", 14, 300), folder("SHOW", 12), file("notes.txt", 13, 0)});
  ASSERT_TRUE(listing);
  const auto lines = split(*listing, '\n');
  EXPECT_TRUE(listing->ends_with("\n"));
  // The header and three records. The splitter returns no empty piece after the final newline.
  // This must stop the test on failure, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "MORVE_EXISTING_METADATA_V1");
  // Fields in order: mark, path in hex, type, inode, size, owner, group, mode, links, modification
  // and change time. Inode and links cannot be zero, while times may be negative.
  const std::regex record("M\\|([0-9a-f]{2})+\\|[FD]\\|[1-9][0-9]*\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|[0-9]+\\|"
                          "[1-9][0-9]*\\|-?[0-9]+\\|-?[0-9]+");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], record)) << lines[i];
    EXPECT_EQ(split(lines[i], '|').size(), 11u);
  }
  // The mode is decimal and keeps the file type bits: octal 040755 is 16877. Times are whole
  // seconds here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "M|53484f57|D|12|4096|0|0|16877|2|1700000000|1700000001"),
            lines.end());
  EXPECT_NE(listing->find("M|53484f572f72c3a9656c2e6d7866|F|14|300|"), std::string::npos);

  // An empty drive still gives a valid listing, the header alone, which differs from the refusals
  // below.
  EXPECT_EQ(existingMetadataListing({}), "MORVE_EXISTING_METADATA_V1\n");
  TreeEntry link = file("SHOW/link", 20, 4);
  link.kind = TreeEntry::Kind::other;
  // One entry that cannot be listed refuses the whole listing rather than being left out: here
  // another kind of entry, then names with a newline, invalid UTF-8 or a control character.
  EXPECT_FALSE(existingMetadataListing({link}));
  EXPECT_FALSE(existingMetadataListing({file("bad\nname", 21, 1)}));
  EXPECT_FALSE(existingMetadataListing({file("not\xffutf8", 22, 1)}));
  EXPECT_FALSE(existingMetadataListing({file("del\x7f", 23, 1)}));
}

TEST(GuestAppendLines, IdentifiersAreTheLowercasedUrnUuids) {
  EXPECT_TRUE(identifierDocument("ASSETMAP"));
  EXPECT_TRUE(identifierDocument("ASSETMAP.xml"));
  EXPECT_TRUE(identifierDocument("CPL_feature.xml"));
  EXPECT_TRUE(identifierDocument("PKL_x.xml"));
  // Names are matched by case, and the prefixed ones need the .xml ending as well.
  EXPECT_FALSE(identifierDocument("assetmap.xml"));
  EXPECT_FALSE(identifierDocument("CPL_.txt"));
  EXPECT_FALSE(identifierDocument("VOLINDEX.xml"));
  const std::string text =
      "<Id>urn:uuid:ABCDEF01-2345-6789-ABCD-EF0123456789</Id> urn:uuid:short "
      "URN:UUID:11111111-2222-3333-4444-555555555555 urn:uuid:11111111-2222-3333-4444-5555555555556";
  // Identifiers come in order of appearance, not sorted, and the repeated value is listed once.
  // The short one is dropped.
  EXPECT_EQ(dcpIdentifiers(text), (std::vector<std::string>{"urn:uuid:abcdef01-2345-6789-abcd-ef0123456789",
                                                            "urn:uuid:11111111-2222-3333-4444-555555555555"}));
}

TEST(GuestAppendLines, VerifiedTreeHasTheSealedForm) {
  TreeEntry top = folder(".", 40);
  top.links = 3;
  const std::string document =
      verifiedTreeDocument("0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e",
                           {file("ASSETMAP.xml", 42, 11), top, folder("extra", 41), file("extra/n.txt", 43, 6)});
  const auto lines = split(document, '\n');
  EXPECT_TRUE(document.ends_with("\n"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "MORVE_APPEND_VERIFIED_TREE_V1");
  EXPECT_EQ(lines[1], "FS_UUID|0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e");
  // Whole rows are sorted after the two header lines, whatever order the entries came in.
  EXPECT_TRUE(std::is_sorted(lines.begin() + 2, lines.end()));
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})? \\+0000";
  // Unlike the existing-metadata listing, the mode here is octal permission bits without the type,
  // and times are UTC dates with nanoseconds.
  const std::regex row("M\\|[0-9a-f]+\\|[DF]\\|[1-9][0-9]*\\|(0|[1-9][0-9]*)\\|0\\|0\\|(644|755)\\|[1-9][0-9]*\\|" +
                       stamp + "\\|(" + stamp + "|-)");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  // The top folder's change time is given as "-"; 1700000000 seconds is the date shown.
  EXPECT_EQ(lines[2], "M|2e|D|40|4096|0|0|755|3|2023-11-14 22:13:20.000000005 +0000|-");
  // The folder "extra" comes last, after its own file: "|" sorts above the hex digits, so the row
  // with the longer path 65787472612f... precedes it.
  EXPECT_EQ(lines[5], "M|6578747261|D|41|4096|0|0|755|2|2023-11-14 22:13:20.000000005 +0000|"
                      "2023-11-14 22:13:21.000000007 +0000");
  // The sixteen bytes are printed in stored order, with no group swapped.
  EXPECT_EQ(uuidText({0x0b, 0x0e, 0x3c, 0x4e, 0x7a, 0x65, 0x4f, 0x0e, 0x9d, 0x3b, 0x5a, 0x1e, 0x2f, 0x3c, 0x4d, 0x5e}),
            "0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e");
}

// A drive pulled after an earlier attempt's rename was durable in its
// journal: the replay renames that attempt's stage (inode 70) to its DCP.
// Only that folder, found where nothing was before and holding the stage's
// inode, is the earlier attempt's; anything else the replay changed is a
// held entry that changed.
TEST(GuestAppendLines, OnlyAnEarlierStageRenamedByTheReplayCountsAsItsCommit) {
  const std::vector<TreeEntry> held = {folder("A", 20), file("A/ASSETMAP.xml", 21, 500), file("A/pic.mxf", 22, 9000)};
  const std::vector<EarlierStage> renamed = {{.name = ".morve-append-0b0e3c4e-7a65-4f0e-9d3b-5a1e2f3c4d5e", .inode = 70}};
  TreeEntry changed = held[2];
  changed.size = 8000;
  TreeEntry stageFile = file("B", 70, 4096);
  // "held" says whether the tree equals the earlier one once published folders are taken out;
  // "published" lists those folders. They are independent: when B is published and a held file
  // changed, B is still reported but the trees differ.
  struct Case {
    const char* name;
    std::vector<TreeEntry> after;
    std::vector<EarlierStage> renamed;
    bool held;
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {
      {"the replay published B from the renamed stage",
       {held[0], held[1], held[2], folder("B", 70), file("B/CPL_b.xml", 71, 300), folder("B/sub", 72),
        file("B/sub/s.wav", 73, 10)},
       renamed, true, {"B"}},
      {"nothing renamed: the replay changed nothing held", held, renamed, true, {}},
      {"a new folder of another inode", {held[0], held[1], held[2], folder("B", 71)}, renamed, false, {}},
      {"the stage's inode, but the stage is still there", {held[0], held[1], held[2], folder("B", 70)}, {}, false, {}},
      {"a file of the stage's inode", {held[0], held[1], held[2], stageFile}, renamed, false, {}},
      {"a folder of the stage's inode below a held folder", {held[0], held[1], held[2], folder("A/B", 70)}, renamed,
       false, {}},
      {"B published and a held file changed", {held[0], held[1], changed, folder("B", 70)}, renamed, false, {"B"}},
      {"a held folder gone", {held[0], held[1]}, renamed, false, {}},
  };
  for (const Case& c : cases) {
    // A fresh list for each case, since the function reports its finds through it.
    std::vector<std::string> published;
    // Removing B must also remove what lies below it, or the first case would keep B/CPL_b.xml and
    // differ from the held tree.
    EXPECT_EQ(withoutReplayedCommits(c.after, held, c.renamed, published) == held, c.held) << c.name;
    EXPECT_EQ(published, c.published) << c.name;
  }
  // A folder held before the replay stays a held entry, whatever its inode.
  const std::vector<TreeEntry> withB = {held[0], held[1], held[2], folder("B", 70)};
  std::vector<std::string> published;
  // B has the renamed stage's inode 70 here too, but it was present before, so it is neither
  // removed nor reported.
  EXPECT_EQ(withoutReplayedCommits(withB, withB, renamed, published), withB);
  EXPECT_EQ(published, std::vector<std::string>{});
}

}  // namespace
}  // namespace morve::guest::append

/*
 * Checks how the exclusion ledger is written, digested and validated. The first tests pin the
 * building blocks: the domain string, the canonical text and digest of fixed entries, strict hex,
 * comparison and file kinds. The rest build on Attested, a valid manifest view whose failure()
 * digests the entries, applies a late edit to the ledger, derives the inventory and runs the shape
 * validation. The table cases each change that view and name the refusal they expect. Edits made
 * to the entries are covered by the digest, while those made through editLedger come after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/source/exclusion_policy.h"
#include "core/tests/source/exclusion_fixture.h"

namespace morve {
namespace {

using Policy = V2AcceptedExclusionPolicy;
using testing::exclusionFailureOf;
using testing::ledgerEntry;
using testing::ledgerOf;
using testing::utf8Hex;

TEST(ExclusionLedger, DomainIsTwentySevenCharactersAndAZeroByte) {
  // The size counts the zero byte, and finding it at 27 shows that it is the only one. Building
  // the string from a plain C literal without a length would drop it.
  const std::string& domain = Policy::ledgerDomain();
  ASSERT_EQ(domain.size(), 28u);
  EXPECT_EQ(domain.back(), '\0');
  EXPECT_EQ(domain.find('\0'), 27u);
  EXPECT_EQ(Policy::keys().size(), 12u);
}

Json pinnedEntry(const std::string& path, const std::string& ruleId, const std::string& category,
                 const std::string& fork, std::int64_t size, const std::string& inode) {
  // Nothing here is read from disk: device, inode and times are fixed text, so the same arguments
  // give the same digest on every host.
  return {{"path", path},
          {"path_utf8_hex", utf8Hex(path)},
          {"observed_type", "regular_file"},
          {"action", "EXCLUDE"},
          {"rule_id", ruleId},
          {"category", category},
          {"policy_version", 1},
          {"observed_size_bytes", size},
          {"observed_identity",
           {{"dev", "2049"},
            {"ino", inode},
            {"nlink", 1},
            {"mtime_ns", "1700000000000000005"},
            {"ctime_ns", "1700000000000000005"},
            {"size_bytes", size}}},
          {"subtree_accounting", nullptr},
          {"resource_fork_state", fork},
          {"warning_required", false}};
}

TEST(ExclusionLedger, DigestIsPinnedOnAFixedLedger) {
  // The literal is split after \xaf because a hex escape takes in all hex digits that follow, and
  // the c of "code" is one of them.
  const Json entries = Json::array(
      {pinnedEntry("DCP/.DS_Store", "MAC_DS_STORE_V1", "FINDER_METADATA", "NOT_APPLICABLE", 6148,
                   "1234567"),
       pinnedEntry("DCP/._\xc3\x9cn\xc3\xaf"
                   "code.mxf",
                   "MAC_APPLEDOUBLE_V1", "APPLEDOUBLE_METADATA", "NONE", 4096, "1234568")});
  // The canonical text sorts members by name, whatever order pinnedEntry lists them in, and keeps
  // characters outside ASCII as raw UTF-8. Pinning it beside the digest shows whether a failing
  // digest comes from the text or from the hashing.
  EXPECT_EQ(V2FrozenManifestInspection::canonical({{"entries", entries}, {"schema_version", 1}}),
            "{\"entries\":[{\"action\":\"EXCLUDE\",\"category\":\"FINDER_METADATA\","
            "\"observed_identity\":{\"ctime_ns\":\"1700000000000000005\",\"dev\":\"2049\","
            "\"ino\":\"1234567\",\"mtime_ns\":\"1700000000000000005\",\"nlink\":1,"
            "\"size_bytes\":6148},\"observed_size_bytes\":6148,\"observed_type\":\"regular_file\","
            "\"path\":\"DCP/.DS_Store\",\"path_utf8_hex\":\"4443502f2e44535f53746f7265\","
            "\"policy_version\":1,\"resource_fork_state\":\"NOT_APPLICABLE\","
            "\"rule_id\":\"MAC_DS_STORE_V1\",\"subtree_accounting\":null,"
            "\"warning_required\":false},{\"action\":\"EXCLUDE\",\"category\":"
            "\"APPLEDOUBLE_METADATA\",\"observed_identity\":{\"ctime_ns\":\"1700000000000000005\","
            "\"dev\":\"2049\",\"ino\":\"1234568\",\"mtime_ns\":\"1700000000000000005\",\"nlink\":1,"
            "\"size_bytes\":4096},\"observed_size_bytes\":4096,\"observed_type\":\"regular_file\","
            "\"path\":\"DCP/._\xc3\x9cn\xc3\xaf"
            "code.mxf\",\"path_utf8_hex\":"
            "\"4443502f2e5fc39c6ec3af636f64652e6d7866\",\"policy_version\":1,"
            "\"resource_fork_state\":\"NONE\",\"rule_id\":\"MAC_APPLEDOUBLE_V1\","
            "\"subtree_accounting\":null,\"warning_required\":false}],\"schema_version\":1}");
  EXPECT_EQ(Policy::ledgerDigest(entries),
            "53ca0c00b2b141c8674224e7fd3c25b5e5dc8f6ada27da59e5e0a6c89587fbe6");
  EXPECT_EQ(Policy::ledgerDigest(Json::array()),
            "aee6996d227042fe77ff956ba6e1e7e089c7ca9615a94fa6c26ee851531fb879");
}

TEST(ExclusionLedger, WritesAndReadsLowercaseHexOnly) {
  EXPECT_EQ(Policy::rawHex(""), "");
  EXPECT_EQ(Policy::rawHex("a/\xc3\xa9"), "612fc3a9");
  EXPECT_EQ(Policy::decodeHex(""), Bytes{});
  EXPECT_EQ(Policy::decodeHex("612fc3a9"), (Bytes{0x61, 0x2f, 0xc3, 0xa9}));
  // One byte string has one accepted spelling, so hex texts can be compared as they are. Capitals,
  // an odd number of digits, a character outside hex and a leading blank give nullopt, while empty
  // text above is a success with no bytes.
  EXPECT_EQ(Policy::decodeHex("612FC3A9"), std::nullopt);
  EXPECT_EQ(Policy::decodeHex("612"), std::nullopt);
  EXPECT_EQ(Policy::decodeHex("6g"), std::nullopt);
  EXPECT_EQ(Policy::decodeHex(" 61"), std::nullopt);
}

TEST(ExclusionLedger, ComparesValuesByTheirCanonicalText) {
  EXPECT_TRUE(Policy::same(Json::parse(R"({"b":1,"a":[true,null]})"),
                           Json::parse(R"({"a":[true,null],"b":1})")));
  EXPECT_FALSE(Policy::same(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(Policy::same(Json::parse("1"), Json::parse("true")));
  // A number written as 1.0 has no canonical form, so the comparison throws instead of answering
  // false. The missing "json:" prefix shows that it arrives as a V2FrozenManifestError.
  EXPECT_EQ(exclusionFailureOf([] { Policy::same(Json::parse("1.0"), Json::parse("1")); }),
            "invalidJSON");
}

TEST(ExclusionLedger, KindsOnlyFoldersAndRegularFiles) {
  struct stat status {};
  status.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(Policy::kind(status), "directory");
  status.st_mode = S_IFREG | 0644;
  EXPECT_EQ(Policy::kind(status), "regular_file");
  // Links, fifos, sockets and devices have no kind in the ledger: the call throws instead of
  // returning a name.
  for (const mode_t type : {S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK}) {
    status.st_mode = type | 0644;
    EXPECT_EQ(exclusionFailureOf([&] { Policy::kind(status); }), "sourceDrift");
  }
}

// ---- attested shape -----------------------------------------------------------

// A manifest's view of a source with one root "DCP": its included paths, a
// ledger entry of each rule and the inventory that lists them all.
struct Attested {
  std::set<std::string> included = {"DCP", "DCP/ASSETMAP.xml", "DCP/sub", "DCP/sub/reel.mxf"};
  // The table cases address these by position: 0 is .DS_Store, 1 .Trashes, 2 notes.txt and 3
  // ._reel.mxf. New entries belong at the end.
  Json entries = Json::array({ledgerEntry("DCP/.DS_Store"), ledgerEntry("DCP/.Trashes"),
                              ledgerEntry("DCP/notes.txt"), ledgerEntry("DCP/sub/._reel.mxf")});
  std::set<std::string> extraMetadata;
  std::set<std::string> missingMetadata;
  std::function<void(Json&)> editLedger = [](Json&) {};

  Attested() {
    // Gives the service folder two children, so the count and the child paths have something to be
    // checked against. entry_count has to follow the list.
    Json& accounting = entries[1]["subtree_accounting"];
    for (const std::string child : {"DCP/.Trashes/501", "DCP/.Trashes/501/old.mxf"}) {
      accounting["children"].push_back({{"path_utf8_hex", utf8Hex(child)},
                                        {"type", "regular_file"},
                                        {"dev", "1"},
                                        {"ino", "2"},
                                        {"size_bytes", 0}});
    }
    accounting["entry_count"] = 2;
  }

  // The inventory is the union of included paths, entry paths and decoded children: 4 + 4 + 2 = 10
  // by default. It is worked out after a case has edited the fields, so an added entry is refused
  // for itself and not for a path the inventory lacks.
  std::set<std::string> metadata() const {
    std::set<std::string> paths = included;
    for (const Json& entry : entries) {
      // Damaged entries are skipped, because the validation has to be what refuses them, not this
      // helper.
      if (!entry.is_object()) continue;
      paths.insert(entry.value("path", std::string()));
      const Json accounting = entry.value("subtree_accounting", Json());
      if (!accounting.is_object()) continue;
      for (const Json& child : accounting.value("children", Json::array())) {
        const auto bytes = Policy::decodeHex(child.value("path_utf8_hex", std::string()));
        if (bytes) paths.insert(toText(*bytes));
      }
    }
    paths.insert(extraMetadata.begin(), extraMetadata.end());
    for (const std::string& path : missingMetadata) paths.erase(path);
    return paths;
  }

  std::string failure() const {
    // The digest is fixed first and the edit follows. The entries passed on are the ledger's own,
    // since handing over others is refused by itself.
    Json ledger = ledgerOf(entries);
    editLedger(ledger);
    const std::set<std::string> inventory = metadata();
    return exclusionFailureOf(
        [&] { Policy::validateAttestedShape(ledger, ledger["entries"], included, inventory); });
  }
};

// The baseline of the table below: since the unedited view passes, a refusal there comes from the
// case's edit.
TEST(AttestedShape, AcceptsALedgerOfEveryRule) { EXPECT_EQ(Attested().failure(), "ACCEPTED"); }

TEST(AttestedShape, AcceptsAnEmptyLedgerWhenTheInventoryIsThePayload) {
  Attested attested;
  attested.entries = Json::array();
  EXPECT_EQ(attested.failure(), "ACCEPTED");
}

TEST(AttestedShape, LeavesTheNameOfAUserAddedFileOpen) {
  // The detailed validation gives ".DS_Store" its own rule; the shape alone
  // cannot tell.
  Attested attested;
  // The three members change together because the user rule ties them; resource_fork_state already
  // fits.
  attested.entries[0]["rule_id"] = "USER_ADDITIONAL_FILE_V2";
  attested.entries[0]["category"] = "USER_ADDITIONAL";
  attested.entries[0]["warning_required"] = true;
  EXPECT_EQ(attested.failure(), "ACCEPTED");
}

TEST(AttestedShape, RefusesEntriesThatAreNotTheLedgersOwn) {
  // The digest matches the entries passed beside the ledger, but the ledger
  // itself holds others.
  Attested attested;
  Json ledger = ledgerOf(attested.entries);
  ledger["entries"].erase(0);
  // Still built from all four entries, so the mismatch between ledger and entries is what is left
  // to refuse.
  const std::set<std::string> inventory = attested.metadata();
  EXPECT_EQ(exclusionFailureOf([&] {
              Policy::validateAttestedShape(ledger, attested.entries, attested.included, inventory);
            }),
            "policy");
}

TEST(AttestedShape, PassesOnValuesWithoutCanonicalForm) {
  Attested attested;
  // A fraction has no canonical form. The ledger is put together by hand, because ledgerOf would
  // throw while digesting it, outside exclusionFailureOf. The error is passed on as it is and not
  // turned into a policy refusal.
  attested.entries[0]["observed_size_bytes"] = 0.5;
  const Json entries = attested.entries;
  const Json ledger = {
      {"schema_version", 1}, {"entries", entries}, {"ledger_sha256", std::string(64, '0')}};
  EXPECT_EQ(exclusionFailureOf([&] {
              Policy::validateAttestedShape(ledger, entries, attested.included,
                                            attested.metadata());
            }),
            "invalidJSON");
}

struct ShapeCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  std::string name;
  std::function<void(Attested&)> edit;
  std::string expected;
};

// gtest finds this by argument lookup; without it a failing case would be printed as raw bytes.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

// A volume service folder's entry moved to `path`.
Json serviceShapedEntry(const std::string& path) {
  // ledgerEntry would give a name such as lost+found the user rule, so a valid .Trashes entry is
  // taken and only its two path members are changed.
  Json entry = ledgerEntry("DCP/.Trashes");
  entry["path"] = path;
  entry["path_utf8_hex"] = utf8Hex(path);
  return entry;
}

Json& entry(Attested& a, std::size_t i) { return a.entries[i]; }
Json& trash(Attested& a) { return a.entries[1]["subtree_accounting"]; }

std::vector<ShapeCase> shapeCases() {
  const auto onLedger = [](std::function<void(Json&)> edit) {
    // Captures by value, since the parameter is gone once onLedger returns. The edit is stored,
    // not run: failure() applies it after the digest.
    return [edit](Attested& a) { a.editLedger = edit; };
  };
  return {
      {"LedgerWithAFourthMember", onLedger([](Json& l) { l["note"] = "x"; }), "policy"},
      {"LedgerSchemaTwo", onLedger([](Json& l) { l["schema_version"] = 2; }), "policy"},
      {"LedgerSchemaAsText", onLedger([](Json& l) { l["schema_version"] = "1"; }), "policy"},
      {"LedgerWithoutDigest", onLedger([](Json& l) { l.erase("ledger_sha256"); }), "policy"},
      {"DigestInUpperCase", onLedger([](Json& l) {
         std::string digest = l["ledger_sha256"];
         // toupper is undefined for most negative values, hence the cast to unsigned char. The
         // digest keeps its value and changes only its spelling.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         l["ledger_sha256"] = digest;
       }),
       "policy"},
      {"EntriesReorderedAfterTheDigest",
       onLedger([](Json& l) { std::swap(l["entries"][0], l["entries"][1]); }), "policy"},
      {"EntryWithAnExtraMember", [](Attested& a) { entry(a, 0)["x"] = 1; }, "policy"},
      {"EntryWithoutAMember", [](Attested& a) { entry(a, 0).erase("category"); }, "policy"},
      {"EntryThatIsNotAnObject", [](Attested& a) { entry(a, 0) = "DCP/.DS_Store"; }, "policy"},
      {"UncleanPath",
       [](Attested& a) {
         // Path and hex are changed together, so they still agree and only the "./" is wrong.
         entry(a, 0)["path"] = "DCP/./.DS_Store";
         entry(a, 0)["path_utf8_hex"] = utf8Hex("DCP/./.DS_Store");
       },
       "policy"},
      {"PathHexInUpperCase",
       [](Attested& a) { entry(a, 0)["path_utf8_hex"] = "4443502F2E44535F53746F7265"; }, "policy"},
      {"SamePathTwice", [](Attested& a) { a.entries.push_back(ledgerEntry("DCP/.DS_Store")); },
       "policy"},
      {"PathThatIsIncluded", [](Attested& a) { a.included.insert("DCP/notes.txt"); }, "policy"},
      {"PathAboveAnIncludedPath", [](Attested& a) { a.included.insert("DCP/notes.txt/x"); },
       "policy"},
      {"RootAlone", [](Attested& a) { a.entries.push_back(ledgerEntry("DCP")); }, "policy"},
      {"FirstComponentNotIncluded",
       [](Attested& a) { a.entries.push_back(ledgerEntry("Other/x")); }, "policy"},
      {"PolicyVersionTwo", [](Attested& a) { entry(a, 0)["policy_version"] = 2; }, "policy"},
      {"IdentityNotAnObject", [](Attested& a) { entry(a, 0)["observed_identity"] = "1:1"; },
       "policy"},
      {"SizeAsText", [](Attested& a) { entry(a, 0)["observed_size_bytes"] = "0"; }, "policy"},
      {"WarningAsText", [](Attested& a) { entry(a, 2)["warning_required"] = "true"; }, "policy"},
      {"UserFileWithoutWarning", [](Attested& a) { entry(a, 2)["warning_required"] = false; },
       "policy"},
      {"FinderMetadataUnderAnotherName",
       [](Attested& a) {
         // The other members fit the Finder rule, so the name notes.txt alone is left to refuse.
         entry(a, 2)["rule_id"] = "MAC_DS_STORE_V1";
         entry(a, 2)["category"] = "FINDER_METADATA";
         entry(a, 2)["warning_required"] = false;
         entry(a, 2)["resource_fork_state"] = "NOT_APPLICABLE";
       },
       "policy"},
      {"AppleDoubleWithResourceFork",
       [](Attested& a) {
         entry(a, 3)["resource_fork_state"] = "PRESENT";
         entry(a, 3)["warning_required"] = true;
       },
       "policy"},
      {"AppleDoubleRuleOnAnotherName",
       [](Attested& a) {
         // ledgerEntry gives this name the user rule. The four members set below make it a proper
         // AppleDouble entry but for the name, which lacks the leading "._".
         Json moved = ledgerEntry("DCP/sub/reel.mxf.meta");
         moved["rule_id"] = "MAC_APPLEDOUBLE_V1";
         moved["category"] = "APPLEDOUBLE_METADATA";
         moved["resource_fork_state"] = "NONE";
         moved["warning_required"] = false;
         a.entries.push_back(moved);
       },
       "policy"},
      {"FileRuleWithAccounting",
       [](Attested& a) { entry(a, 0)["subtree_accounting"] = Json::object(); }, "policy"},
      {"UnknownRule", [](Attested& a) { entry(a, 0)["rule_id"] = "MAC_ICON_V1"; }, "policy"},
      {"RuleAsNumber", [](Attested& a) { entry(a, 0)["rule_id"] = 1; }, "policy"},
      {"ServiceRuleOnLostAndFound",
       [](Attested& a) { a.entries.push_back(serviceShapedEntry("DCP/lost+found")); }, "policy"},
      {"ServiceRuleOnHostTrash",
       [](Attested& a) { a.entries.push_back(serviceShapedEntry("DCP/.Trash-1000")); }, "policy"},
      {"ServiceFolderWithWarning", [](Attested& a) { entry(a, 1)["warning_required"] = true; },
       "policy"},
      {"ServiceFolderAsFile", [](Attested& a) { entry(a, 1)["observed_type"] = "regular_file"; },
       "policy"},
      {"ServiceFolderWithoutAccounting",
       [](Attested& a) { entry(a, 1)["subtree_accounting"] = nullptr; }, "policy"},
      {"AccountingIncomplete", [](Attested& a) { trash(a)["state"] = "PARTIAL"; }, "policy"},
      {"EntryCountOffByOne", [](Attested& a) { trash(a)["entry_count"] = 3; }, "policy"},
      {"ChildOutsideTheServiceFolder",
       [](Attested& a) { trash(a)["children"][0]["path_utf8_hex"] = utf8Hex("DCP/.Trashes501"); },
       "policy"},
      {"ChildHexInUpperCase",
       [](Attested& a) { trash(a)["children"][0]["path_utf8_hex"] = "4443502F"; }, "policy"},
      {"ChildNotUtf8",
       [](Attested& a) {
         // The text is valid lowercase hex and decodes, but the byte ff occurs nowhere in UTF-8,
         // so the refusal needs a look at the decoded bytes.
         trash(a)["children"][0]["path_utf8_hex"] = utf8Hex("DCP/.Trashes/") + "ff";
       },
       "policy"},
      {"ChildTwice",
       [](Attested& a) {
         // The count is raised to 3 with the copied child, so the repetition is refused and not a
         // wrong count.
         trash(a)["children"].push_back(trash(a)["children"][0]);
         trash(a)["entry_count"] = 3;
       },
       "policy"},
      {"ChildThatIsIncluded", [](Attested& a) { a.included.insert("DCP/.Trashes/501"); }, "policy"},
      {"EntryInsideAnEarlierServiceFolder",
       [](Attested& a) { a.entries.push_back(ledgerEntry("DCP/.Trashes/501/old.mxf")); }, "policy"},
      {"InventoryWithOneMore", [](Attested& a) { a.extraMetadata = {"DCP/stray"}; }, "inventory"},
      {"InventoryWithOneLess", [](Attested& a) { a.missingMetadata = {"DCP/.Trashes/501"}; },
       "inventory"},
      {"InventoryWithoutAnIncludedPath", [](Attested& a) { a.missingMetadata = {"DCP/sub"}; },
       "inventory"},
  };
}

class AttestedShapeTable : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AttestedShapeTable, RefusesWithTheCaseOfTheBrokenRule) {
  Attested attested;
  GetParam().edit(attested);
  EXPECT_EQ(attested.failure(), GetParam().expected);
}

// A case runs as AttestedShape/AttestedShapeTable.RefusesWithTheCaseOfTheBrokenRule/SamePathTwice,
// so one can be picked with a gtest filter.
INSTANTIATE_TEST_SUITE_P(AttestedShape, AttestedShapeTable, ::testing::ValuesIn(shapeCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morve

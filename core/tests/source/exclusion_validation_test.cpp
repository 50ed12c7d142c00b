/*
 * Checks against real files on disk when an exclusion ledger is accepted, and with which kind of
 * refusal it fails. A Scenario writes a small package tree and freezes it, recording the excluded
 * paths and the roots as they stand. A test then changes the disk, the ledger, the warnings, the
 * included set or the options, and validates. Changes made after the last freeze show up as a
 * mismatch, while those made before it are part of the frozen state, so the order of edits and
 * freezes decides the outcome. Single tests cover accepted variants and churn; a table of edits
 * covers refusals, with a fresh Scenario per row.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/source/exclusion_policy.h"
#include "core/tests/source/exclusion_fixture.h"

namespace morve {
namespace {

using Policy = V2AcceptedExclusionPolicy;
using testing::appleDoubleFile;
using testing::AppleDoubleSpec;
using testing::exclusionFailureOf;
using testing::ExclusionSource;
using testing::ledgerOf;
using testing::utf8Hex;
using testing::warning;
namespace fs = std::filesystem;

// A DCP folder beside a copy of its package made on a Mac: Finder metadata,
// an AppleDouble companion and two volume service folders, with the ledger
// a freeze of it would write.
struct Scenario {
  ExclusionSource source;
  // Kept in byte order, where capitals come before small letters: D (0x44), T (0x54), f (0x66).
  // The entries follow this order and the table addresses some of them by index, so a path added
  // here shifts those indexes.
  std::vector<std::string> excluded = {"DCP/.DS_Store", "DCP/.Trashes", "DCP/.fseventsd",
                                       "DCP/sub/._reel.mxf"};
  // Handed to validation as plain names, so a test can insert a path that it never creates on
  // disk.
  std::set<std::string> included = {"DCP", "DCP/ASSETMAP.xml", "DCP/sub", "DCP/sub/reel.mxf"};
  Json entries;
  Json warnings = Json::array();
  Policy::Options options;
  std::vector<V2SourceShareContract::Root> roots;

  Scenario() {
    source.file("DCP/ASSETMAP.xml", "<AssetMap/>");
    source.file("DCP/sub/reel.mxf", "essence");
    source.file("DCP/.DS_Store", "finder");
    source.file("DCP/sub/._reel.mxf", appleDoubleFile().bytes);
    source.file("DCP/.Trashes/501/old.mxf", "old");
    source.file("DCP/.fseventsd/0000", "events");
    freeze();
  }

  // Writes the ledger entries of the excluded paths as they are now.
  void freeze() {
    // Replaces the whole array: edits made through entry() are lost and references it returned
    // dangle. Hand edits therefore have to follow the last freeze.
    entries = source.entries(excluded);
    roots = source.roots();
  }

  // Adds an excluded path (kept in byte order) and refreezes.
  void exclude(const std::string& path) {
    // The path must exist on disk by now, because the refreeze reads it. "DCP/notes.txt", for
    // example, sorts to index 3, between .fseventsd and sub.
    excluded.push_back(path);
    std::sort(excluded.begin(), excluded.end());
    freeze();
  }

  // The companion now carries a resource fork, and was frozen so.
  void giveTheCompanionAResourceFork() {
    source.file("DCP/sub/._reel.mxf",
                appleDoubleFile(AppleDoubleSpec{.resourceForkBytes = 16}).bytes);
    freeze();
    // Set after freeze(), which would overwrite them. The matching warning in the manifest's list
    // is left to the test, so that its absence can be checked as well.
    entry("DCP/sub/._reel.mxf")["resource_fork_state"] = "PRESENT";
    entry("DCP/sub/._reel.mxf")["warning_required"] = true;
  }

  // Returns a reference into `entries` for editing in place. An unknown path throws, so a misspelt
  // path stops the test and cannot pass for an edit.
  Json& entry(const std::string& path) {
    for (Json& entry : entries) {
      if (entry["path"] == path) return entry;
    }
    throw std::logic_error("no entry " + path);
  }

  Policy::Validation validate() const {
    // Builds the ledger anew on each call, so edits to `entries` count from the next validation
    // on. The entries passed beside it come from that same ledger.
    const Json ledger = ledgerOf(entries);
    return Policy::validateDetailed(ledger, ledger["entries"], warnings, roots, included, options);
  }

  // Turns the outcome into text: "ACCEPTED" when validation passes, otherwise the kind of refusal,
  // such as "policy" or "sourceDrift".
  std::string failure() const {
    return exclusionFailureOf([&] { validate(); });
  }
};

// Seven paths come from the four ledger entries, because a service folder also stands for what
// lies below it: .Trashes brings in 501 and 501/old.mxf, and .fseventsd brings in 0000.
std::set<std::string> frozenExclusions() {
  return {"DCP/.DS_Store",  "DCP/.Trashes",        "DCP/.Trashes/501",  "DCP/.Trashes/501/old.mxf",
          "DCP/.fseventsd", "DCP/.fseventsd/0000", "DCP/sub/._reel.mxf"};
}

TEST(DetailedValidation, AcceptsMacMetadataAndReturnsEveryExcludedPath) {
  Scenario scenario;
  const Policy::Validation validation = scenario.validate();
  EXPECT_EQ(validation.excludedPaths, frozenExclusions());
  EXPECT_TRUE(validation.churnPaths.empty());
  const Json ledger = ledgerOf(scenario.entries);
  // The short form returns just the set of excluded paths, and takes no options.
  EXPECT_EQ(Policy::validate(ledger, ledger["entries"], scenario.warnings, scenario.roots,
                             scenario.included),
            frozenExclusions());
}

// The metadata files are still on disk here, so the empty result shows that validation reports
// what the ledger lists and does not search for unlisted files.
TEST(DetailedValidation, AcceptsAnEmptyLedger) {
  Scenario scenario;
  scenario.entries = Json::array();
  EXPECT_EQ(scenario.validate(), Policy::Validation{});
}

TEST(DetailedValidation, AcceptsUserFilesOnlyInClassifiedManifests) {
  Scenario scenario;
  scenario.source.file("DCP/notes.txt", "mine");
  // Refreezes with the file in the ledger, so the ledger matches the disk and the refusal that
  // follows comes from the missing `classified` option.
  scenario.exclude("DCP/notes.txt");
  EXPECT_EQ(scenario.failure(), "policy");
  scenario.options.classified = true;
  EXPECT_TRUE(scenario.validate().excludedPaths.contains("DCP/notes.txt"));
}

TEST(DetailedValidation, AcceptsAResourceForkOnlyOutsideClassifiedManifestsAndWithItsWarning) {
  Scenario scenario;
  scenario.giveTheCompanionAResourceFork();
  EXPECT_EQ(scenario.failure(), "policy");  // the manifest's warnings lack it
  scenario.warnings = {warning("DCP/sub/._reel.mxf", "APPLEDOUBLE_RESOURCE_FORK_PRESENT")};
  EXPECT_EQ(scenario.failure(), "ACCEPTED");
  scenario.options.classified = true;
  // The warning that was needed a moment ago does not help here: a classified manifest refuses the
  // resource fork even with it.
  EXPECT_EQ(scenario.failure(), "policy");
}

TEST(DetailedValidation, WantsAWarningForDotIncludedPathsOnlyOutsideClassifiedManifests) {
  Scenario scenario;
  scenario.included.insert("DCP/.hidden.xml");
  EXPECT_EQ(scenario.failure(), "policy");
  scenario.warnings = {warning("DCP/.hidden.xml", "UNKNOWN_DOT_INCLUDED_V1")};
  EXPECT_EQ(scenario.failure(), "ACCEPTED");
  scenario.options.classified = true;
  // The warning left over from the other mode is itself a reason to refuse. In a classified
  // manifest the list has to be empty for this path to pass.
  EXPECT_EQ(scenario.failure(), "policy");
  scenario.warnings = Json::array();
  EXPECT_EQ(scenario.failure(), "ACCEPTED");
}

TEST(DetailedValidation, WantsTheWarningsSortedByPathThenRule) {
  Scenario scenario;
  scenario.giveTheCompanionAResourceFork();
  // The first path is a prefix of this one, so it sorts first. The file is not created, since the
  // included set is compared by name.
  scenario.included.insert("DCP/sub/._reel.mxf.keep/.x");
  const Json sorted = {warning("DCP/sub/._reel.mxf", "APPLEDOUBLE_RESOURCE_FORK_PRESENT"),
                       warning("DCP/sub/._reel.mxf.keep/.x", "UNKNOWN_DOT_INCLUDED_V1")};
  scenario.warnings = sorted;
  EXPECT_EQ(scenario.failure(), "ACCEPTED");
  // The same two warnings in the other order are refused, so the list is compared as a sequence
  // and not as a set.
  scenario.warnings = {sorted[1], sorted[0]};
  EXPECT_EQ(scenario.failure(), "policy");
}

TEST(DetailedValidation, ReportsChangedFinderMetadataAsChurnOnlyWhenAllowed) {
  Scenario scenario;
  // Grows the content from 6 to 27 bytes. This counts as churn, unlike the table's replaceFile
  // rows, where a new file under the same name is refused even with churn allowed.
  scenario.source.file("DCP/.DS_Store", "finder, rewritten by Finder");
  EXPECT_EQ(scenario.failure(), "sourceDrift");
  scenario.options.allowExcludedContentChurn = true;
  const Policy::Validation validation = scenario.validate();
  EXPECT_EQ(validation.churnPaths, std::vector<std::string>{"DCP/.DS_Store"});
  EXPECT_EQ(validation.excludedPaths, frozenExclusions());
}

TEST(DetailedValidation, ReportsAGrownServiceFolderFileAsChurnOfTheFolderOnlyWhenAllowed) {
  Scenario scenario;
  scenario.source.file("DCP/.fseventsd/0000", "events and more events");
  EXPECT_EQ(scenario.failure(), "sourceDrift");
  scenario.options.allowExcludedContentChurn = true;
  // The changed file is 0000, but the path reported is that of the ledger entry that accounts for
  // it.
  EXPECT_EQ(scenario.validate().churnPaths, std::vector<std::string>{"DCP/.fseventsd"});
}

TEST(DetailedValidation, ListsEachChurnedPathOnceInByteOrder) {
  Scenario scenario;
  scenario.options.allowExcludedContentChurn = true;
  scenario.source.file("DCP/.fseventsd/0000", "events and more events");
  scenario.source.file("DCP/.fseventsd/0001", "");  // changes the folder itself too
  scenario.source.file("DCP/.DS_Store", "finder, rewritten");
  // The folder ends up with the member names it was frozen with. Leaving 0001 in place would be
  // refused, since churn does not cover new members.
  fs::remove(scenario.source.absolute("DCP/.fseventsd/0001"));
  // .DS_Store was changed last but is listed first, so the order is that of the bytes and not of
  // the edits. The two changes to .fseventsd give one path.
  EXPECT_EQ(scenario.validate().churnPaths,
            (std::vector<std::string>{"DCP/.DS_Store", "DCP/.fseventsd"}));
}

// One refusal: `edit` is applied to a fresh Scenario, and `expected` is what failure() must then
// return. `name` becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct DiskCase {
  std::string name;
  std::function<void(Scenario&)> edit;
  std::string expected;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of DiskCase. Without it
// a failing row would be printed as raw bytes.
void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.name; }

void allowChurn(Scenario& s) { s.options.allowExcludedContentChurn = true; }

// Replaces the file at `relative` by a new one (another inode: the old one
// is kept alive beside it).
void replaceFile(Scenario& s, const std::string& relative, std::string_view bytes) {
  // Deleting the old file would free its inode number, and the filesystem could give it to the new
  // file, hiding the replacement. The fixed name "kept" allows one such move per scenario.
  fs::rename(s.source.absolute(relative), s.source.absolute("DCP/kept"));
  s.source.file(relative, bytes);
}

void setModificationTime(Scenario& s, const std::string& relative) {
  // The access time is left as it is and the modification time is set to a fixed past moment, so
  // the file differs in its times while content and size stay equal.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.source.absolute(relative).c_str(), times, AT_SYMLINK_NOFOLLOW),
            0);
}

// An entry for a folder at `path`, shaped as a volume service folder.
Json serviceShapedEntry(Scenario& s, const std::string& path) {
  // Borrows the rule, category and action of a real service folder, then puts in the path,
  // identity and size of the folder itself. The accounting describes an empty folder, so `path`
  // must exist and have no members.
  Json entry = s.source.entry("DCP/.Trashes");
  const Json own = s.source.entry(path);
  entry["path"] = path;
  entry["path_utf8_hex"] = utf8Hex(path);
  entry["observed_identity"] = own["observed_identity"];
  entry["observed_size_bytes"] = own["observed_size_bytes"];
  entry["subtree_accounting"] = {{"state", "COMPLETE"},
                                 {"entry_count", 0},
                                 {"file_count", 0},
                                 {"total_bytes", 0},
                                 {"children", Json::array()}};
  return entry;
}

// Building the list touches no files, since each edit is a lambda that runs later. A row that
// means to break a rule by changing file content refreezes afterwards, or the refusal could be
// drift instead. SamePathTwice shows that the ascending order is strict: an equal neighbour is
// refused too.
std::vector<DiskCase> diskCases() {
  return {
      {"EntriesInDescendingOrder", [](Scenario& s) { std::swap(s.entries[0], s.entries[1]); },
       "policy"},
      {"SamePathTwice", [](Scenario& s) { s.entries.insert(s.entries.begin() + 1, s.entries[0]); },
       "policy"},
      {"PathOfNoRoot",
       [](Scenario& s) {
         s.entries[0]["path"] = "Other/.DS_Store";
         // Changed along with the path, so that the two forms still agree and their mismatch
         // cannot be the reason for the refusal.
         s.entries[0]["path_utf8_hex"] = utf8Hex("Other/.DS_Store");
       },
       "policy"},
      {"PathThatIsIncluded", [](Scenario& s) { s.included.insert("DCP/.DS_Store"); }, "policy"},
      {"ServiceFolderHoldingAnIncludedPath",
       [](Scenario& s) { s.included.insert("DCP/.Trashes/501"); }, "policy"},
      {"MemberOfTheWrongType",
       [](Scenario& s) { s.entry("DCP/.DS_Store")["observed_size_bytes"] = "6"; }, "policy"},
      {"PolicyVersionTwo", [](Scenario& s) { s.entry("DCP/.DS_Store")["policy_version"] = 2; },
       "policy"},
      {"RootsWithTheSameName", [](Scenario& s) { s.roots.push_back(s.roots[0]); }, "policy"},
      {"ExcludedFileMissing", [](Scenario& s) { fs::remove(s.source.absolute("DCP/.DS_Store")); },
       "sourceDrift"},
      {"ExcludedFileNowAFolder",
       [](Scenario& s) {
         fs::remove(s.source.absolute("DCP/.DS_Store"));
         s.source.folder("DCP/.DS_Store");
       },
       "sourceDrift"},
      {"ExcludedFileNowALink",
       [](Scenario& s) {
         fs::remove(s.source.absolute("DCP/.DS_Store"));
         fs::create_symlink(s.source.absolute("DCP/ASSETMAP.xml"),
                            s.source.absolute("DCP/.DS_Store"));
       },
       "sourceDrift"},
      {"ExcludedFileNowAFifo",
       [](Scenario& s) {
         // Opening a FIFO for reading blocks until a writer appears, so a check that simply opened
         // the path would hang here.
         fs::remove(s.source.absolute("DCP/.DS_Store"));
         testing::makeFifo(s.source.absolute("DCP/.DS_Store"));
       },
       "sourceDrift"},
      {"CompanionNowAFifo",
       [](Scenario& s) {
         fs::remove(s.source.absolute("DCP/sub/._reel.mxf"));
         testing::makeFifo(s.source.absolute("DCP/sub/._reel.mxf"));
       },
       "sourceDrift"},
      {"FolderOnTheWayNowALink",
       [](Scenario& s) {
         // The moved folder keeps its files and inodes, so the path still leads to the frozen
         // companion. What differs is that one component on the way is now a link.
         fs::rename(s.source.absolute("DCP/sub"), s.source.absolute("elsewhere"));
         fs::create_directory_symlink(s.source.absolute("elsewhere"), s.source.absolute("DCP/sub"));
       },
       "sourceDrift"},
      {"RootReplaced",
       [](Scenario& s) {
         // Renaming keeps the old root's inode in use, so the new folder of the same name cannot
         // receive the same number.
         fs::rename(s.source.absolute("DCP"), s.source.absolute("old"));
         fs::create_directories(s.source.absolute("DCP"));
       },
       "sourceDrift"},
      {"IdentityOfAnotherFile",
       [](Scenario& s) {
         // The disk is untouched and the entry is well formed, yet it names another file's
         // identity, so the result is drift and not a policy failure.
         s.entry("DCP/.DS_Store")["observed_identity"] =
             s.source.entry("DCP/ASSETMAP.xml")["observed_identity"];
       },
       "sourceDrift"},
      {"FinderMetadataReplaced", [](Scenario& s) { replaceFile(s, "DCP/.DS_Store", "finder"); },
       "sourceDrift"},
      {"FinderMetadataReplacedWithChurnAllowed",
       [](Scenario& s) {
         allowChurn(s);
         // Writes the same six bytes again: the content is equal, and the new inode alone makes
         // this drift that the churn option does not cover.
         replaceFile(s, "DCP/.DS_Store", "finder");
       },
       "sourceDrift"},
      {"FinderMetadataWithAnotherLinkCountWithChurnAllowed",
       [](Scenario& s) {
         allowChurn(s);
         // Content and inode stay the same, but the link count rises by one.
         fs::create_hard_link(s.source.absolute("DCP/.DS_Store"), s.source.absolute("DCP/kept"));
       },
       "sourceDrift"},
      {"UserFileTouchedWithChurnAllowed",
       [](Scenario& s) {
         s.options = {.allowExcludedContentChurn = true, .classified = true};
         s.source.file("DCP/notes.txt", "mine");
         s.exclude("DCP/notes.txt");
         // Must come after exclude(), whose refreeze would otherwise record the new time. Churn is
         // allowed for Finder metadata and service folders, but not for a user's file.
         setModificationTime(s, "DCP/notes.txt");
       },
       "sourceDrift"},
      {"FinderMetadataUnderTheUserRule",
       [](Scenario& s) {
         // Classified manifests do accept the user rule, and the three members below fit it, so
         // what remains to refuse is using it for a Finder metadata path.
         s.options.classified = true;
         Json& entry = s.entry("DCP/.DS_Store");
         entry["rule_id"] = "USER_ADDITIONAL_FILE_V2";
         entry["category"] = "USER_ADDITIONAL";
         entry["warning_required"] = true;
       },
       "policy"},
      {"FinderMetadataInAnotherCategory",
       [](Scenario& s) { s.entry("DCP/.DS_Store")["category"] = "USER_ADDITIONAL"; }, "policy"},
      {"ServiceFolderWithFileAction",
       [](Scenario& s) { s.entry("DCP/.Trashes")["action"] = "EXCLUDE"; }, "policy"},
      {"CompanionWithAccounting",
       [](Scenario& s) { s.entry("DCP/sub/._reel.mxf")["subtree_accounting"] = Json::object(); },
       "policy"},
      {"CompanionClaimingAResourceFork",
       [](Scenario& s) {
         // State, flag and manifest warning agree with one another here; the file on disk is what
         // contradicts them.
         s.entry("DCP/sub/._reel.mxf")["resource_fork_state"] = "PRESENT";
         s.entry("DCP/sub/._reel.mxf")["warning_required"] = true;
         s.warnings = {warning("DCP/sub/._reel.mxf", "APPLEDOUBLE_RESOURCE_FORK_PRESENT")};
       },
       "policy"},
      {"CompanionWithoutPartner",
       [](Scenario& s) { fs::remove(s.source.absolute("DCP/sub/reel.mxf")); }, "policy"},
      {"CompanionMalformed",
       [](Scenario& s) {
         Bytes bytes = appleDoubleFile().bytes;
         bytes[0] = 0xff;
         s.source.file("DCP/sub/._reel.mxf", bytes);
         // Records the damaged file as it is, so identity and size match and the refusal comes
         // from its content.
         s.freeze();
       },
       "policy"},
      {"CompanionCarryingAPayloadAttribute",
       [](Scenario& s) {
         s.source.file("DCP/sub/._reel.mxf",
                       appleDoubleFile({.attributes = {{"com.apple.ResourceFork", 64}}}).bytes);
         s.freeze();
       },
       "policy"},
      {"NewFileInAServiceFolder",
       [](Scenario& s) { s.source.file("DCP/.Trashes/501/new.mxf", "new"); }, "sourceDrift"},
      {"NewFileInAServiceFolderWithChurnAllowed",
       [](Scenario& s) {
         allowChurn(s);
         // Churn covers changed bytes in known members, not a member the accounting never listed.
         s.source.file("DCP/.Trashes/501/new.mxf", "new");
       },
       "sourceDrift"},
      {"ServiceFolderFileReplacedWithChurnAllowed",
       [](Scenario& s) {
         allowChurn(s);
         // Keeps the old inode in use, as in replaceFile: members of a service folder are also
         // held to their identity, not just to name and content.
         fs::rename(s.source.absolute("DCP/.fseventsd/0000"), s.source.absolute("DCP/kept"));
         s.source.file("DCP/.fseventsd/0000", "events");
       },
       "sourceDrift"},
      {"ServiceFolderHoldingALink",
       [](Scenario& s) {
         // The link's target need not exist, since creating a link does not check it. The result
         // names the unsafe entry, although the folder's content also differs from its accounting.
         fs::create_symlink("/etc/hostname", s.source.absolute("DCP/.Trashes/501/link"));
       },
       "classification:UNSAFE_SOURCE_ENTRY"},
      {"ServiceFolderHoldingAFifo",
       [](Scenario& s) { testing::makeFifo(s.source.absolute("DCP/.Trashes/501/pipe")); },
       "classification:UNSAFE_SOURCE_ENTRY"},
      {"AccountingOfAnotherOrder",
       [](Scenario& s) {
         s.source.file("DCP/.Trashes/501/a.mxf", "a");
         s.freeze();
         Json& children = s.entry("DCP/.Trashes")["subtree_accounting"]["children"];
         // The second file makes room for this swap: the members and totals stay the same and only
         // their order changes, which is enough for drift.
         std::swap(children[1], children[2]);
       },
       "sourceDrift"},
      {"LostAndFoundAsServiceFolder",
       [](Scenario& s) {
         s.source.folder("DCP/lost+found");
         // Index 3 lies between .fseventsd and sub, where 'l' belongs in byte order, so the entry
         // does not break the ordering rule.
         s.entries.insert(s.entries.begin() + 3, serviceShapedEntry(s, "DCP/lost+found"));
       },
       "policy"},
      {"HostTrashAsServiceFolder",
       [](Scenario& s) {
         s.source.folder("DCP/.Trash-1000");
         // '-' (0x2d) sorts before 'e', which puts .Trash-1000 at index 1, ahead of .Trashes.
         s.entries.insert(s.entries.begin() + 1, serviceShapedEntry(s, "DCP/.Trash-1000"));
       },
       "policy"},
      {"LostAndFoundAsUserFile",
       [](Scenario& s) {
         s.options.classified = true;
         s.source.file("DCP/lost+found", "x");
         // An ordinary file, frozen correctly in a classified manifest, is still refused because
         // of its name.
         s.exclude("DCP/lost+found");
       },
       "policy"},
  };
}

class DetailedValidationTable : public ::testing::TestWithParam<DiskCase> {};

// The edit runs before the one validation, so an option set in the edit applies to it.
TEST_P(DetailedValidationTable, RefusesWithTheCaseOfTheBrokenRule) {
  Scenario scenario;
  GetParam().edit(scenario);
  EXPECT_EQ(scenario.failure(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(DetailedValidation, DetailedValidationTable,
                         ::testing::ValuesIn(diskCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morve

/*
 * Tests the comparison of a manifest, with its included entries and its ledger of excluded files,
 * against what the DCP packages on disk really need. addRoot writes a package and returns matching
 * manifest entries, and check runs the comparison over the roots added so far, giving "ACCEPTED"
 * or the refusal with the root or file it names. A test therefore adds its roots first, then bends
 * the entries or the ledger.
 */
#include "core/source/classification_crosscheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/dcp/dcp_fixture.h"

namespace morve {
namespace {

using testing::DcpStandard;
using testing::PackageFiles;
using Root = V2SourceShareContract::Root;

Json fileEntry(const std::string& path) { return {{"type", "regular_file"}, {"path", path}}; }
Json folderEntry(const std::string& path) { return {{"type", "directory"}, {"path", path}}; }

// A null rule leaves out the "rule_id" key altogether instead of storing a null value.
Json ledgerItem(const std::string& path, const char* rule) {
  Json item = {{"path", path}};
  if (rule != nullptr) item["rule_id"] = rule;
  return item;
}

class ClassificationCrossCheckTest : public ::testing::Test {
 protected:
  // Writes `files` as the root `name` and returns the manifest entries that
  // include every file of it but `left`.
  Json addRoot(const std::string& name, const PackageFiles& files,
               const std::set<std::string>& left = {}) {
    testing::writePackage(folder_.path() / name, files);
    // Roots pile up in the order of the calls, and a later check covers them all, so entries from
    // every call must be passed together.
    roots_.push_back({.name = name, .path = (folder_.path() / name).string()});
    Json entries = Json::array({folderEntry(name)});
    for (const auto& [path, bytes] : files) {
      if (!left.contains(path)) entries.push_back(fileEntry(name + "/" + path));
    }
    return entries;
  }

  std::string check(const Json& entries, const Json& excluded = Json::array()) const {
    return testing::refusalOf([&] { validateClassification(roots_, entries, excluded); });
  }

  testing::TemporaryFolder folder_;
  std::vector<Root> roots_;
};

TEST_F(ClassificationCrossCheckTest, AcceptsAManifestThatIncludesExactlyThePackage) {
  const Json entries = addRoot("DCP", testing::dcpPackage(DcpStandard::smpte), {"notes.txt"});
  EXPECT_EQ(check(entries), "ACCEPTED");
  // The notes, excluded as the user's own file or as anything else, are
  // offered to the classification and not needed.
  EXPECT_EQ(check(entries, Json::array({ledgerItem("DCP/notes.txt", "USER_ADDITIONAL_FILE_V2")})),
            "ACCEPTED");
  EXPECT_EQ(check(entries, Json::array({ledgerItem("DCP/notes.txt", "MAC_DS_STORE_V1")})),
            "ACCEPTED");
}

TEST_F(ClassificationCrossCheckTest, RefusesAnIncludedFileThePackageDoesNotNeed) {
  // Nothing is left out, so notes.txt counts as included although the package does not refer to
  // it.
  const Json entries = addRoot("DCP", testing::dcpPackage(DcpStandard::smpte));
  EXPECT_EQ(check(entries), "DCP_CLASSIFICATION_MISMATCH: DCP");
}

TEST_F(ClassificationCrossCheckTest, RefusesANeededFileExcludedAsTheUsersOwn) {
  const Json entries =
      addRoot("DCP", testing::dcpPackage(DcpStandard::interop), {"notes.txt", "sub/font.ttf"});
  EXPECT_EQ(
      check(entries, Json::array({ledgerItem("DCP/sub/font.ttf", "USER_ADDITIONAL_FILE_V2")})),
      "DCP_CLASSIFICATION_MISMATCH: DCP");
}

TEST_F(ClassificationCrossCheckTest, PassesOnTheClassificationsOwnRefusals) {
  const Json entries =
      addRoot("DCP", testing::dcpPackage(DcpStandard::smpte), {"notes.txt", "sound.mxf"});
  // sound.mxf does exist on disk. It counts as missing because neither the entries nor the ledger
  // mention it; once the ledger does, the refusal changes to a conflict.
  EXPECT_EQ(check(entries), "DCP_REFERENCED_FILE_MISSING: sound.mxf");
  EXPECT_EQ(check(entries, Json::array({ledgerItem("DCP/sound.mxf", "MAC_APPLEDOUBLE_V1")})),
            "DCP_METADATA_REFERENCE_CONFLICT: sound.mxf");
  // A ledger entry without a rule is metadata, not the user's own file.
  EXPECT_EQ(check(entries, Json::array({ledgerItem("DCP/sound.mxf", nullptr)})),
            "DCP_METADATA_REFERENCE_CONFLICT: sound.mxf");
}

TEST_F(ClassificationCrossCheckTest, IgnoresFoldersTheRootItselfAndPathsWithoutText) {
  Json entries = addRoot("DCP", testing::dcpPackage(DcpStandard::smpte), {"notes.txt"});
  // The package does not need notes.txt, so if this folder entry or the one without a type counted
  // as an included file, the result would be a mismatch.
  entries.push_back(folderEntry("DCP/notes.txt"));
  entries.push_back(fileEntry("DCP"));
  entries.push_back({{"type", "regular_file"}, {"path", 5}});
  entries.push_back({{"path", "DCP/notes.txt"}});
  EXPECT_EQ(check(entries, Json::array({Json{{"rule_id", "USER_ADDITIONAL_FILE_V2"}}})),
            "ACCEPTED");
}

TEST_F(ClassificationCrossCheckTest, NamesTheFirstRootThatFails) {
  const PackageFiles package = testing::dcpPackage(DcpStandard::smpte);
  Json entries = addRoot("A", package, {"notes.txt"});
  for (const Json& entry : addRoot("B", package)) entries.push_back(entry);
  EXPECT_EQ(check(entries), "DCP_CLASSIFICATION_MISMATCH: B");
  // This entry comes after those of B, yet A is now named: the order of the roots decides, not
  // that of the entries.
  entries.push_back(fileEntry("A/notes.txt"));
  EXPECT_EQ(check(entries), "DCP_CLASSIFICATION_MISMATCH: A");
}

}  // namespace
}  // namespace morve

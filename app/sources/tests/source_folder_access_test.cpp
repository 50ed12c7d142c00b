/*
 * Tests the folder access with counted start and stop functions in place of real folders, then
 * with the real default access, and compares newly chosen folders with the runner's items on
 * temporary folders. Most access tests follow one order: begin a selection, finish it with the
 * owner it returned, then report the selected paths. That order matters because a folder goes back
 * only when no owner holds it, the report leaves it out and releases are allowed. The last test
 * counts this process's open descriptors to show what is really held.
 */
#include "app/sources/source_folder_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/sources/held_folder_access.h"
#include "core/protocol/runner_messages.h"
#include "core/source/filesystem_identity.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

// Access whose starts and stops are counted; `refuse` paths are not granted.
struct CountedAccess {
  // Keyed by the exact text the access passes on, so a folder passed on under two spellings would
  // show up as two entries.
  std::map<std::string, int> starts;
  std::map<std::string, int> stops;
  std::set<std::string> refuse;

  // The functions point back to this object, so it must be declared before the access, whose
  // destructor may still call the stop. The access cannot be copied, so it is returned as a
  // temporary built directly in the caller's variable.
  SourceFolderAccess make() {
    // The call is counted before the refusal is looked up, so refused starts count too.
    return SourceFolderAccess([this](const std::string& p) { ++starts[p]; return !refuse.contains(p); },
                              [this](const std::string& p) { ++stops[p]; });
  }
};

TEST(SourceFolderAccess, StartsEachFolderOnceAndKeepsItWhileAnOwnerOrTheRunnerNeedsIt) {
  CountedAccess counted;
  {
    SourceFolderAccess access = counted.make();
    // The trailing slash is dropped, so these three paths are two folders, and /media/A starts
    // once although it is listed twice.
    const Uuid first = access.beginSelection({"/media/A", "/media/A/", "/media/B"});
    // The second owner shares the access already open: the start count of /media/A stays at 1.
    const Uuid second = access.beginSelection({"/media/A"});
    EXPECT_EQ(counted.starts["/media/A"], 1);
    access.finishSelection(first);
    access.finishSelection(second);
    // No accepted reply yet: nothing is released.
    EXPECT_TRUE(counted.stops.empty());
    // The reported path standardises to /media/A, which keeps that folder; /media/B is neither
    // reported nor held by an owner and is given back.
    access.observeSelectedPaths({"/media/./A"}, true);
    EXPECT_EQ(counted.stops["/media/B"], 1);
    EXPECT_EQ(counted.stops.count("/media/A"), 0u);
    EXPECT_EQ(access.selectedPathsForCleanup(), (std::vector<std::string>{"/media/A"}));
    EXPECT_FALSE(access.referencesReleased());
  }
  EXPECT_EQ(counted.stops["/media/A"], 1);  // given back when the book-keeping ends
}

TEST(SourceFolderAccess, AFailedStartIsRecordedNeverStoppedAndReplacedByALaterGrant) {
  CountedAccess counted;
  counted.refuse = {"/media/A"};
  SourceFolderAccess access = counted.make();
  // The refused folder stays on record as not started, with no owner left to hold it.
  access.finishSelection(access.beginSelection({"/media/A"}));
  counted.refuse.clear();
  // Choosing the folder again asks once more, because the record says the first start was refused.
  // That makes two starts, one refused and one granted.
  const Uuid owner = access.beginSelection({"/media/A"});
  EXPECT_EQ(counted.starts["/media/A"], 2);
  access.finishSelection(owner);
  access.observeSelectedPaths({}, true);
  // Two starts but one stop: the refused start has nothing to give back.
  EXPECT_EQ(counted.stops["/media/A"], 1);
  EXPECT_TRUE(access.referencesReleased());
}

TEST(SourceFolderAccess, UncertainOwnersHoldEverythingUntilTheRunnerClosed) {
  CountedAccess counted;
  SourceFolderAccess access = counted.make();
  const Uuid owner = access.beginSelection({"/media/A", "/media/B"});
  // Must come before the finish and the empty report, which together would otherwise release both
  // folders.
  access.holdForUncertainOwners();
  access.finishSelection(owner);
  access.observeSelectedPaths({}, true);
  EXPECT_TRUE(counted.stops.empty());
  EXPECT_TRUE(access.selectedPathsForCleanup().empty());
  access.ownersDidClose();
  EXPECT_EQ(counted.stops.size(), 2u);
  EXPECT_TRUE(access.referencesReleased());
  EXPECT_THROW(access.beginSelection({}), SourceFolderError);
  // The valid first path must not be opened when a later one is refused; the check below shows
  // that nothing was kept.
  EXPECT_THROW(access.beginSelection({"/media/A", "relative"}), SourceFolderError);
  EXPECT_TRUE(access.referencesReleased());
}

// The folder paths of a reply that carries `items`, or none.
std::optional<std::vector<std::string>> folderPathsOf(const Json* items) {
  // A null pointer gives a reply without the "items" key, which differs from an empty list: the
  // first yields no value, the second an empty list of paths.
  const Json reply = items != nullptr ? Json{{"items", *items}} : Json::object();
  return SourceFolderAccess::selectedFolderPaths(RunnerMessages::SourcesReply::readLenient(reply).items);
}

// Items as the runner's reply carries them, read as the workspace reads them.
std::vector<RunnerMessages::SourceItem> itemsOf(const Json& items) {
  // value() throws when the list cannot be read, so a badly written fixture fails its test instead
  // of passing as no items.
  return RunnerMessages::SourceItem::listLenient(items).value();
}

TEST(SourceFolderAccess, ReadsTheFolderPathsOfAReplyOrNone) {
  // The middle item has a known provider that is not a folder: it is left out of the result
  // without voiding the reply.
  const Json mixed = Json::array({{{"provider", "FolderSource"}, {"sourcePath", "/media/A"}},
                                  {{"provider", "ExtMediaSource"}},
                                  {{"provider", "FolderSource"}, {"sourcePath", "/media/B"}}});
  EXPECT_EQ(folderPathsOf(&mixed), (std::vector<std::string>{"/media/A", "/media/B"}));
  const Json empty = Json::array();
  EXPECT_EQ(folderPathsOf(&empty), std::vector<std::string>{});
  // In order: no provider, a relative folder path, an unknown provider, and an object where a list
  // belongs. Each voids the whole reply.
  for (const Json& bad : {Json::array({{{"sourcePath", "/media/A"}}}),
                          Json::array({{{"provider", "FolderSource"}, {"sourcePath", "media/A"}}}),
                          Json::array({{{"provider", "Other"}}}), Json::object()}) {
    EXPECT_FALSE(folderPathsOf(&bad)) << bad;
  }
  EXPECT_FALSE(folderPathsOf(nullptr));
}

TEST(SourceFolderAccess, TheDefaultAccessHoldsTheFolderOpen) {
  morve::testing::TemporaryFolder folder("morve-folder-access-");
  SourceFolderAccess access;
  const Uuid owner = access.beginSelection({folder.path().string()});
  access.finishSelection(owner);
  access.observeSelectedPaths({folder.path().string()}, true);
  EXPECT_EQ(access.selectedPathsForCleanup(), (std::vector<std::string>{folder.path().string()}));
}

// A workspace given only one of the pair: the start grants without holding
// anything, and nothing is given back without a stop.
TEST(SourceFolderAccess, AMissingFunctionOfThePairGrantsWithoutHoldingOrGivesNothingBack) {
  morve::testing::TemporaryFolder folder("morve-folder-access");
  const std::string chosen = folder.path().string();
  std::set<std::string> stopped;
  {
    SourceFolderAccess onlyStop({}, [&stopped](const std::string& path) { stopped.insert(path); });
    // /media/Missing need not exist: without a start function nothing is opened, yet it counts as
    // granted and so reaches the stop.
    onlyStop.finishSelection(onlyStop.beginSelection({"/media/Missing", chosen}));
    onlyStop.observeSelectedPaths({}, true);
    EXPECT_EQ(stopped, (std::set<std::string>{"/media/Missing", chosen})) << "both were granted";
  }
  int starts = 0;
  // Counts the call and grants it in one expression, since the count is already 1 when compared.
  SourceFolderAccess onlyStart([&starts](const std::string&) { return ++starts > 0; }, {});
  onlyStart.finishSelection(onlyStart.beginSelection({chosen}));
  onlyStart.observeSelectedPaths({}, true);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(onlyStart.referencesReleased());
  // The owner is dropped on purpose, so this selection is never finished; the closing of the
  // owners has to release it all the same.
  onlyStart.beginSelection({chosen});
  onlyStart.ownersDidClose();
  EXPECT_TRUE(onlyStart.referencesReleased());
}

class FolderReselection : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dcp_); }

  // Builds an item whose device and inode are those of dcp_ at the moment of the call, whatever
  // `path` says. It must therefore run while dcp_ exists, and an item built earlier keeps the old
  // inode after the folder is replaced.
  Json located(const fs::path& path, const std::string& sourceClass, const std::string& state = "READY") const {
    struct stat status {};
    EXPECT_EQ(::stat(dcp_.c_str(), &status), 0);
    return {{"provider", "FolderSource"},
            {"sourcePath", path.string()},
            {"sourceLocation",
             {{"state", state},
              {"selection",
               {{"source_class", sourceClass}, {"st_dev", sourceDeviceNumber(status.st_dev)}, {"st_ino", status.st_ino}}}}}};
  }

  // Declared before dcp_, whose initialiser reads this folder's path.
  morve::testing::TemporaryFolder folder_{"morve-reselection-"};
  fs::path dcp_ = folder_.path() / "Feature_FTR";
};

TEST_F(FolderReselection, TellsTheSameFolderFromOneThatOnlyLooksLikeIt) {
  // Read once, before the folder is replaced further down, so the last checks compare against the
  // original inode.
  const auto selected = itemsOf(Json::array({located(dcp_, "LOCAL_APFS")}));
  EXPECT_EQ(folderDisposition(dcp_.string(), selected), FolderDisposition::alreadySelected);
  // The same folder through a link is matched by device and inode.
  fs::create_directory_symlink(dcp_, folder_.path() / "link");
  EXPECT_EQ(folderDisposition((folder_.path() / "link").string(), selected), FolderDisposition::alreadySelected);
  // The numbers match here and in the next check, but a remote source class or a state other than
  // READY does not prove it is the same folder.
  EXPECT_EQ(folderDisposition(dcp_.string(), itemsOf(Json::array({located(dcp_, "REMOTE_SMB")}))),
            FolderDisposition::possibleDuplicate);
  EXPECT_EQ(folderDisposition(dcp_.string(), itemsOf(Json::array({located(dcp_, "LOCAL_APFS", "PENDING")}))),
            FolderDisposition::possibleDuplicate);
  const fs::path other = folder_.path() / "Trailer_TLR";
  fs::create_directories(other);
  EXPECT_EQ(folderDisposition(other.string(), selected), FolderDisposition::add);
  // A selected folder replaced by another one at the same path.
  // (made before the old one goes, so that it cannot get the same inode)
  const fs::path replacement = folder_.path() / "replacement";
  fs::create_directories(replacement);
  // The folder is empty, which fs::remove needs to delete a directory.
  fs::remove(dcp_);
  fs::rename(replacement, dcp_);
  // The path is equal but the inode is not, so the folder is neither shown to be the selected one
  // nor plainly new.
  EXPECT_EQ(folderDisposition(dcp_.string(), selected), FolderDisposition::possibleDuplicate);
  // A folder that does not exist, at a path no item names, counts as new and raises no error.
  EXPECT_EQ(folderDisposition((folder_.path() / "missing").string(), selected), FolderDisposition::add);
}

TEST(FolderChoice, PanelResultAndDuplicateRefusal) {
  // Without confirmation the paths are ignored, even valid ones.
  EXPECT_FALSE(acceptedFolders(false, {"/media/A"}));
  EXPECT_FALSE(acceptedFolders(true, {}));
  // The order of the panel is kept, not sorted.
  EXPECT_EQ(acceptedFolders(true, {"/media/B", "/media/A"}), (std::vector<std::string>{"/media/B", "/media/A"}));
  EXPECT_THROW(acceptedFolders(true, {"/media/A", "smb://host/share"}), SourceFolderError);
  EXPECT_TRUE(isDuplicateRejection("DUPLICATE_SOURCE_PACKAGE", {{"workspaceRequestRejected", true}}));
  EXPECT_FALSE(isDuplicateRejection("DUPLICATE_SOURCE_PACKAGE", {{"workspaceRequestRejected", false}}));
  // The flag must be a JSON boolean; the number 1 does not pass for true.
  EXPECT_FALSE(isDuplicateRejection("DUPLICATE_SOURCE_PACKAGE", {{"workspaceRequestRejected", 1}}));
  EXPECT_FALSE(isDuplicateRejection("DUPLICATE_SOURCE_PACKAGE", Json::object()));
  EXPECT_FALSE(isDuplicateRejection("OTHER", {{"workspaceRequestRejected", true}}));
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

using morve::testing::descriptorsOf;

// Starts are not counted: two starts of a folder share one descriptor, and a single stop closes
// it.
TEST(HeldFolderAccess, HoldsOneDescriptorOfEachChosenFolderUntilItsStop) {
  testing::TemporaryFolder folder("morve-held-access");
  const std::string chosen = (folder.path() / "DCP").string();
  const std::string file = (folder.path() / "notes.txt").string();
  std::filesystem::create_directory(chosen);
  std::ofstream(file) << "x";
  {
    const HeldFolderAccess access = heldFolderAccess();
    EXPECT_TRUE(access.start(chosen));
    EXPECT_TRUE(access.start(chosen));
    EXPECT_EQ(descriptorsOf(chosen), 1);
    EXPECT_FALSE(access.start(file)) << "only a folder is held";
    EXPECT_FALSE(access.start(chosen + "/missing"));
    access.stop(chosen);
    EXPECT_EQ(descriptorsOf(chosen), 0);
    // Left open on purpose, so that the end of the block shows the destructor closing it.
    EXPECT_TRUE(access.start(chosen));
  }
  EXPECT_EQ(descriptorsOf(chosen), 0) << "what is still held closes with the access";
}

}  // namespace
}  // namespace morve::app

// The complete removal's user-data cleanup, run as the console user the way
// Vindle runs itself: folders holding reports stay, and anything in the
// product's trees that is not plainly the user's stops the cleanup before
// anything is deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "management/management_error.h"
#include "management/tests/code_of.h"
#include "management/tests/installed_product_fixture.h"
#include "management/user_data_cleanup.h"

namespace morve::management::testing {
namespace {

// This number serves as the group id too, in chownAll and in the child's identity.
constexpr uid_t kUser = 1500;
const std::string kHome = "/home/console1500";
// These literals repeat the userTrees and preferences domain of UninstallPolicy::current(), so a
// change to the policy has to be made here as well.
const std::string kCache = ".cache/com.brindlemoss.qel-dcp-morve.roro";
const std::string kStorage = ".local/share/com.brindlemoss.qel-dcp-morve.roro/HTTPStorages";
const std::string kState = ".local/state/com.brindlemoss.qel-dcp-morve.roro.savedState";
const std::string kSettings = ".config/com.brindlemoss.qel-dcp-morve.roro.conf";

class UserData : public ManagedProduct {
 protected:
  // A fresh home with the three product trees and the settings, all the user's.
  void seedHome(const std::string& reportSetting) {
    seedConsoleUser(kUser);
    const fs::path home = at(kHome);
    // Each case starts from an empty home, because an earlier case may have left links, a pipe or
    // moved folders behind.
    fs::remove_all(home);
    root().makeFolders(kHome, 0700);
    // The nested file makes the cleanup list and delete below the top level of each tree.
    for (const std::string& tree : {kCache, kStorage, kState}) {
      fs::create_directories(home / tree / "inner");
      TemporarySystemRoot::writeFile(home / tree / "inner/file", "x", 0600);
    }
    fs::create_directories((home / kSettings).parent_path());
    // One key is removable and one is preserved, so a single file shows both outcomes of
    // ProductPreferences::clear.
    TemporarySystemRoot::writeFile(home / kSettings,
                                   "[General]\nroroPlayCompletionSound=true\nroroMorvReportDirectory=" + reportSetting + "\n",
                                   0600);
    // Ownership is handed over last because the lines above create items as the test process, and
    // the cleanup refuses an item whose owner is not the user.
    chownAll(home, kUser);
  }

  // Uses lchown so that a link changes owner itself instead of passing the change to its target.
  // The folder needs its own call, as the iterator yields what lies below it but not the folder.
  static void chownAll(const fs::path& folder, uid_t owner) {
    ::lchown(folder.c_str(), owner, owner);
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      ::lchown(it->path().c_str(), owner, owner);
    }
  }

  // Runs the program in a child whose user id is kUser, since the UserDataCleanup constructor
  // compares both the real and the effective id with the uid it is given.
  CommandResult cleanAsUser() const {
    return command(vindle(), {"--clean-user-data"}, std::chrono::seconds(120), -1,
                   ChildIdentity{kUser, kUser, at(kHome).string()});
  }

  // Looks at the entry itself without following links, so a dangling link still counts as present.
  bool present(const std::string& relative) const { return fs::exists(fs::symlink_status(at(kHome + "/" + relative))); }
};

TEST_F(UserData, FoldersHoldingTheReportFolderStayAndTheRestGo) {
  struct Case {
    const char* name;
    std::string reportSetting;
    std::vector<std::string> retained;
  };
  // The first setting lies inside the cache tree, so that tree stays. The second names the same
  // tree but has no leading slash, so run ignores it and all three trees go. The third contains
  // all three trees, so none is deleted.
  const std::vector<Case> cases{
      {"reports inside the caches", kHome + "/" + kCache + "/reports", {kCache}},
      {"a relative setting is ignored", kCache, {}},
      {"reports in the home folder itself", kHome, {kCache, kStorage, kState}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    seedHome(test.reportSetting);
    const CommandResult result = cleanAsUser();
    // An assertion that ends the test, because the parse below needs a real reply; the child's
    // error output is shown instead.
    ASSERT_EQ(result.status, 0) << result.stderrBytes;
    const Json reply = Json::parse(result.stdoutBytes);
    // The whole document is compared, so an additional member fails too, and the retained trees
    // must come in the policy's order.
    EXPECT_EQ(reply, (Json{{"schema", "morve_user_cleanup_v1"}, {"uid", kUser}, {"status", "cleared"},
                           {"retainedReportRoots", test.retained}}));
    for (const std::string& tree : {kCache, kStorage, kState}) {
      const bool kept = std::find(test.retained.begin(), test.retained.end(), tree) != test.retained.end();
      EXPECT_EQ(present(tree), kept) << tree;
    }
    // The settings are rewritten even when all the trees stay. The sound key is gone and the
    // report line survives unchanged, including the relative value that was ignored when choosing
    // folders.
    std::ifstream settings(at(kHome + "/" + kSettings));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}),
              "[General]\nroroMorvReportDirectory=" + test.reportSetting + "\n");
  }
}

TEST_F(UserData, AnythingNotPlainlyTheUsersStopsTheCleanupBeforeAnyDeletion) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> change;
    const char* code;
  };
  // Every change is a single departure from a freshly seeded home, and the expected code tells
  // which check caught it. The saved state is the last tree in the policy, so that case also shows
  // that the earlier trees were merely listed when the refusal came.
  const std::vector<Case> cases{
      {"the cache tree is a link", [](const fs::path& home) {
         // The real folder moves aside and a link owned by the user takes its name. The parent
         // folder still opens, so the refusal comes from the type check on the tree itself.
         fs::rename(home / kCache, home / ".cache/elsewhere");
         fs::create_directory_symlink(home / ".cache/elsewhere", home / kCache);
         ::lchown((home / kCache).c_str(), kUser, kUser);
       }, "USER_CACHE_TYPE"},
      {"another user's file in saved state", [](const fs::path& home) {
         ::lchown((home / kState / "inner/file").c_str(), 0, 0);
       }, "USER_CACHE_TYPE_OWNER_OR_VOLUME"},
      {"a named pipe in the HTTP storage", [](const fs::path& home) {
         ::mkfifo((home / kStorage / "pipe").c_str(), 0600);
         ::lchown((home / kStorage / "pipe").c_str(), kUser, kUser);
       }, "USER_CACHE_TYPE_OWNER_OR_VOLUME"},
      {"the Library-like parent is a link", [](const fs::path& home) {
         // Opening the linked parent fails with an error other than ENOENT, so it is refused and
         // not mistaken for a missing folder. The cache tree has already passed its checks by then
         // and must still be untouched.
         fs::rename(home / ".local", home / "moved");
         fs::create_directory_symlink(home / "moved", home / ".local");
         ::lchown((home / ".local").c_str(), kUser, kUser);
       }, "USER_DATA_PARENT_OPEN"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // This report folder lies outside the three trees, so none is retained and each one gets
    // examined.
    seedHome(kHome + "/Reports");
    test.change(at(kHome));
    // Taken after the change, so a difference can come from the cleanup alone.
    const auto before = treeSnapshot(at(kHome));
    const CommandResult result = cleanAsUser();
    EXPECT_EQ(result.status, 78);
    EXPECT_EQ(result.stderrBytes, failureLines(test.code));
    EXPECT_EQ(differences(before, treeSnapshot(at(kHome))), "");
  }
}

// USER_DATA_CONTEXT is thrown by the UserDataCleanup constructor, so the refusal falls before run
// opens a folder or reads the settings.
TEST_F(UserData, TheCleanupRunsOnlyAsAnOrdinaryUser) {
  seedHome(kHome + "/Reports");
  const CommandResult asRoot = runVindle({"--clean-user-data"});
  EXPECT_EQ(asRoot.status, 78);
  EXPECT_EQ(asRoot.stderrBytes, failureLines("USER_DATA_CONTEXT"));
}

// The cleanup's reply is a peer's document: only its own form is a reply.
TEST(UserDataReplyForm, OnlyTheCleanupsOwnDocumentIsAReply) {
  // The root here is an absolute path while run itself reports home-relative ones; decode does not
  // check the form of these strings.
  const std::string good =
      R"({"schema":"morve_user_cleanup_v1","uid":1000,"status":"cleared","retainedReportRoots":["/home/u/Reports"]})";
  EXPECT_EQ(UserDataReply::decode(good).uid, 1000u);
  EXPECT_EQ(UserDataReply::decode(R"({"schema":"morve_user_cleanup_v1","uid":7,"status":"unchanged","retainedReportRoots":[]})").status,
            "unchanged");
  // Each text departs from the good form in one way. 4294967296 is one more than a 32-bit uid can
  // hold, and the repeated uid would leave open which of the two values counts. Other exceptions
  // must not escape, as the caller is promised a ManagementError.
  for (const std::string& bad : {
           std::string(R"({"schema":"more_uses_cleanup_v2","uid":1000,"status":"cleared","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":1000,"status":"clearTd","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":-1,"status":"cleared","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":4294967296,"status":"cleared","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":1.5,"status":"cleared","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":1000,"uid":0,"status":"cleared","retainedReportRoots":[]})"),
           std::string(R"({"schema":"morve_user_cleanup_v1","uid":1000,"status":"cleared"})"),
           std::string("[]"),
       }) {
    EXPECT_THROW(UserDataReply::decode(bad), ManagementError) << bad;
  }
}

}  // namespace
}  // namespace morve::management::testing

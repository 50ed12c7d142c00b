// Klevin's removal run over a product installed below a temporary system
// root: the installed uninstaller checks its bundle and Vindle, and the
// administrator run is Vindle's exact command line run as root (or a
// dismissed prompt). Vindle itself removes, or refuses, for real.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "management/failure_words.h"
#include "management/tests/installed_product_fixture.h"
#include "platform/bounded_run.h"
#include "platform/canonical_json.h"
#include "platform/testing/test_limit.h"
#include "uninstaller/uninstaller_model.h"

namespace morve::uninstaller {
namespace {

// A failure's details as the window shows them: the sentence, then the code.
std::string toldInWords(const char* reason, const std::string& code) {
  // English, like the model in removeWith; with another language here the expected details would
  // not match. The reason is given as a key, so a reworded sentence needs no change in these
  // tests.
  const UninstallerCopy copy("en");
  return copy.text(reason) + "\n\n" + copy.text("technicalDetail") + ": " + code;
}

using management::testing::kManagement;
using management::testing::kProduct;
using management::testing::ManagedProduct;
using morve::testing::TemporarySystemRoot;
namespace fs = std::filesystem;

// The path as an installed system has it. The tests pass it through at(), which places it below
// the temporary root.
const std::string kBundle = kProduct + "/Uninstall QEL DCP Morve.app";

// Runs the command line as the test's root itself, as pkexec would once
// the administrator authorized it, and keeps what it was asked.
class RootRun : public AdministratorRun {
 public:
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  AdministratorOutcome run(const std::vector<std::string>& commandLine) override {
    // Kept before `rewrite` is applied, so a test sees what the model asked for and not what was
    // run in its place.
    asked.push_back(commandLine);
    // An empty function counts as false, so without a rewrite the command line runs as it came.
    const std::vector<std::string> line = rewrite ? rewrite(commandLine) : commandLine;
    const BoundedRunResult result = runBounded({.program = line.front(),
                                                .arguments = {line.begin() + 1, line.end()},
                                                .deadline = morve::testing::withinTestLimit(
                                                    std::chrono::milliseconds(std::chrono::minutes(5)))});
    // An end by a signal becomes 128 plus its number, as shells report it: signal 9 gives 137. It
    // can therefore not be mistaken for the exit status 0 of a completed removal.
    return {result.status.kind == ExitStatus::Kind::exited ? result.status.value : 128 + result.status.value,
            result.output, result.errors};
  }
  std::vector<std::vector<std::string>> asked;
  std::function<std::vector<std::string>(const std::vector<std::string>&)> rewrite;
};

// Answers as pkexec does when the prompt is closed and runs nothing. The error text is filled in
// as well, to show that the status alone decides and the text does not reach the window.
class DismissedPrompt : public AdministratorRun {
 public:
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  AdministratorOutcome run(const std::vector<std::string>& commandLine) override {
    asked.push_back(commandLine);
    return {kAuthorizationDismissed, "", "Error executing command as another user: Request dismissed\n"};
  }
  std::vector<std::vector<std::string>> asked;
};

class KlevinRemoval : public ManagedProduct {
 protected:
  // Klevin's dialogue up to a finished run in `mode`.
  UninstallerModel removeWith(AdministratorRun& run, UninstallMode mode, std::uint32_t uid = 1500) {
    // The steps follow the user's path: launch, choose the mode, open the review, confirm, and
    // then the run, which the window would start on scheduleRemoval. All of it happens within this
    // call, so the returned model already shows the result.
    UninstallerModel model(UninstallerCopy("en"), bundleVersion(at(kBundle).string()), uid);
    model.launch([&] { return GUIProductManifest::preload(at(kBundle).string()); }, run);
    // EXPECT, because gtest's ASSERT macros return without a value and this function has to return
    // a model.
    EXPECT_EQ(model.phase(), Phase::selection) << model.view().details;
    model.setCompleteChecked(mode == UninstallMode::complete);
    model.primaryAction();
    EXPECT_EQ(model.primaryAction(), UninstallerModel::Effect::scheduleRemoval);
    model.executeRemoval(run);
    EXPECT_EQ(model.phase(), Phase::result);
    return model;
  }
  std::string vindlePath() const { return at(kManagement + "/Vindle").string(); }
};

TEST_F(KlevinRemoval, TheInstalledUninstallerDescribesItselfAndReadsItsBuild) {
  // Runs the installed program itself, so this covers the checks of the real bundle and not just
  // the model linked into the test.
  const BoundedRunResult result = runBounded({.program = at(kBundle + "/Contents/MacOS/Klevin").string(),
                                              .arguments = {"--describe"}});
  EXPECT_EQ(result.status, ExitStatus::exited(0)) << result.errors;
  EXPECT_EQ(result.output, R"({"components":6,"effects":false,"identifier":"com.brindlemoss.qel-dcp-morve.v2.uninstaller",)"
                           R"("manifestValidated":true})"
                           "\n");
  // Its build number is the product build the installed manifest names.
  EXPECT_EQ(bundleVersion(at(kBundle).string()), MORVE_TEST_PRODUCT_BUILD);
  // pkexec's action is Vindle's at its installed place, and asks for an
  // administrator every time, of an active session only.
  std::ifstream policyFile(at("/usr/share/polkit-1/actions/com.brindlemoss.qel-dcp-morve.v2.remove-product.policy"));
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  const std::string policy((std::istreambuf_iterator<char>(policyFile)), std::istreambuf_iterator<char>());
  // kRemovalTool is used without at(), because the policy names the place on a real system and not
  // the one below the temporary root.
  for (const std::string& line :
       {std::string("<action id=\"com.brindlemoss.qel-dcp-morve.v2.remove-product\">"),
        "<annotate key=\"org.freedesktop.policykit.exec.path\">" + std::string(kRemovalTool) + "</annotate>",
        std::string("<allow_any>no</allow_any>"), std::string("<allow_inactive>no</allow_inactive>"),
        std::string("<allow_active>auth_admin</allow_active>")}) {
    EXPECT_NE(policy.find(line), std::string::npos) << line;
  }
}

TEST_F(KlevinRemoval, ANormalRemovalRunsVindleAndShowsTheSuccess) {
  RootRun run;
  const UninstallerModel model = removeWith(run, UninstallMode::normal);
  // A normal removal touches no user data, so the command line carries no user id.
  EXPECT_EQ(run.asked, (std::vector<std::vector<std::string>>{{vindlePath(), "--uninstall"}}));
  EXPECT_EQ(model.view().title, "Uninstall completed.") << model.view().details;
  EXPECT_EQ(model.view().body, "The installed product components were removed.");
  EXPECT_FALSE(model.view().buildShown);
  EXPECT_EQ(model.view().minimumHeight, 0);
  EXPECT_FALSE(fs::exists(at(kProduct)));
  EXPECT_FALSE(fs::exists(at(kManagement)));
}

TEST_F(KlevinRemoval, ACompleteRemovalForTheConsoleUserCleansTheirDataAndShowsTheSuccess) {
  seedConsoleUser(1500);
  const fs::path home = at("/home/console1500");
  const fs::path cache = home / ".cache/com.brindlemoss.qel-dcp-morve.roro/thumbnails/a.bin";
  const fs::path report = home / "Documents/QEL DCP Morve/Reports/2026_MORV_Report.txt";
  for (const fs::path& file : {cache, report}) {
    fs::create_directories(file.parent_path());
    TemporarySystemRoot::writeFile(file, "mine\n", 0600);
  }
  // The files were made by root, but the cleanup accepts just what belongs to the user, so all
  // below the home folder is handed over. lchown changes a link itself and not what it points to.
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    ::lchown(it->path().c_str(), 1500, 1500);
  }
  RootRun run;
  const UninstallerModel model = removeWith(run, UninstallMode::complete, 1500);
  EXPECT_EQ(run.asked, (std::vector<std::vector<std::string>>{{vindlePath(), "--uninstall-complete", "--user-uid", "1500"}}));
  EXPECT_EQ(model.view().title, "Uninstall completed.") << model.view().details;
  EXPECT_FALSE(model.view().buildShown);
  EXPECT_FALSE(fs::exists(at(kProduct)));
  // Both were written by the same user: the cache belongs to the product and goes, while the
  // report below Documents stays.
  EXPECT_FALSE(fs::exists(home / ".cache/com.brindlemoss.qel-dcp-morve.roro"));
  EXPECT_TRUE(fs::exists(report)) << "reports are kept";
}

TEST_F(KlevinRemoval, WhatVindleKeepsIsShownAsPartialWithItsCount) {
  // The product's manifest does not list this file, so the tool leaves it, and with it the folders
  // that hold it.
  TemporarySystemRoot::writeFile(at(kProduct + "/QEL DCP Morve v2.app/Contents/notes.txt"), "mine\n", 0644);
  RootRun run;
  const UninstallerModel model = removeWith(run, UninstallMode::normal);
  EXPECT_EQ(model.view().title, "Some Items Remain");
  // The two items are the app folder and its Contents, which cannot be removed while notes.txt
  // lies inside. The tool's message stands between the build and the count.
  EXPECT_EQ(model.view().details,
            "Product build: 2026110902r1\nUnlisted or nonempty items retained. Use Installer to repair.\n"
            "Items remaining: 2\nQEL DCP Morve v2.app\nQEL DCP Morve v2.app/Contents");
  EXPECT_TRUE(model.view().adviceShown);
  EXPECT_TRUE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/notes.txt")));
}

TEST_F(KlevinRemoval, ADismissedPromptIsACancelAndTouchesNothing) {
  const auto before = management::testing::treeSnapshot(root().path());
  DismissedPrompt run;
  const UninstallerModel model = removeWith(run, UninstallMode::complete, 1500);
  // The command was asked for, so the dialogue did reach the prompt, and the comparison of the
  // trees below is not empty of meaning.
  EXPECT_EQ(run.asked, (std::vector<std::vector<std::string>>{{vindlePath(), "--uninstall-complete", "--user-uid", "1500"}}));
  EXPECT_EQ(model.view().title, "Removal Cancelled");
  EXPECT_EQ(model.view().body, "Administrator authorization was cancelled.");
  EXPECT_FALSE(model.view().detailsShown);
  EXPECT_FALSE(model.view().adviceShown);
  EXPECT_TRUE(model.view().buildShown);
  EXPECT_EQ(management::testing::differences(before, management::testing::treeSnapshot(root().path())), "");
}

TEST_F(KlevinRemoval, AUserDataCleanupThatFailsStopsTheRemovalAndSaysWhy) {
  seedConsoleUser(1500);
  const fs::path cache = at("/home/console1500/.cache/com.brindlemoss.qel-dcp-morve.roro");
  fs::create_directories(cache);
  TemporarySystemRoot::writeFile(cache / "not-theirs", "root's\n", 0644);
  // Just the two folders go to the user. The file inside still belongs to root, and that makes the
  // cleanup refuse.
  for (const fs::path& folder : {cache.parent_path(), cache}) ::lchown(folder.c_str(), 1500, 1500);
  RootRun run;
  const UninstallerModel model = removeWith(run, UninstallMode::complete, 1500);
  EXPECT_EQ(model.view().title, "Removal Failed");
  EXPECT_EQ(model.view().body, UninstallerCopy("en").text("userDataFailure"));
  EXPECT_EQ(model.view().advice, UninstallerCopy("en").text("userDataAdvice"));
  EXPECT_EQ(model.view().details,
            toldInWords("reasonUserData", "ADMINISTRATOR_RUN_ERROR 78: " +
                                              management::codeSentence(
                                                  "USER_CLEANUP_FAILED_USER_CACHE_TYPE_OWNER_OR_VOLUME") +
                                              "\nUSER_CLEANUP_FAILED_USER_CACHE_TYPE_OWNER_OR_VOLUME"));
  // The user's data is cleaned before the product is removed, so a failure there leaves the
  // program in place and the user can try again.
  EXPECT_TRUE(fs::exists(at(kProduct + "/QEL DCP Morve v2.app/Contents/MacOS/Ambrel")));
}

TEST_F(KlevinRemoval, AReplyForTheOtherModeIsNeverShownAsSuccess) {
  RootRun run;
  // Drops the complete mode from the command line. The tool then runs as a normal removal and
  // truthfully answers "normal", which does not match the selected mode, whatever status it
  // reports.
  run.rewrite = [](const std::vector<std::string>& line) { return std::vector<std::string>{line.front(), "--uninstall"}; };
  const UninstallerModel model = removeWith(run, UninstallMode::complete, 1500);
  EXPECT_EQ(model.view().title, "Removal Failed");
  EXPECT_EQ(model.view().body, UninstallerCopy("en").text("failureBody"));
  EXPECT_EQ(model.view().details, toldInWords("reasonUnconfirmed", "RESULT_MODE_MISMATCH"));
}

TEST_F(KlevinRemoval, ATamperedOrUnprotectedVindleIsNeverRun) {
  // Each case breaks one thing: the tool's content, the mode of its folder, or its link count,
  // which the extra name raises to 2. The functions ask for the paths when they are called, so
  // they reach the product that SetUp has just installed. The expected details name paths without
  // the temporary root.
  const struct {
    const char* what;
    std::function<void()> change;
    const char* details;
  } cases[] = {
      {"tampered tool",
       [&] {
         std::ofstream(vindlePath(), std::ios::app | std::ios::binary) << "tampered";
       },
       "COMMAND_SIGNATURE_REJECTED: codeMismatch"},
      {"group-writable folder", [&] { ::chmod(at(kManagement).c_str(), 0775); },
       "COMMAND_PATH_PROTECTION: /var/lib/QEL DCP Morve v2/Management"},
      {"a second link to the tool",
       [&] { ::link(vindlePath().c_str(), at("/var/lib/QEL DCP Morve v2/Vindle-link").c_str()); },
       "COMMAND_FILE_PROTECTION: /var/lib/QEL DCP Morve v2/Management/Vindle"},
  };
  for (const auto& c : cases) {
    // Installs a fresh product for each case, as the change of the previous one would otherwise
    // still be there. gtest has already called SetUp once before the test body.
    SetUp();
    c.change();
    // Taken after the change, so the comparison shows what the uninstaller did and not what the
    // test did.
    const auto before = management::testing::treeSnapshot(root().path());
    RootRun run;
    // The uninstaller's own bundle is intact, so launch and review succeed. The tool is checked
    // when the removal is executed, before the run is asked for anything.
    const UninstallerModel model = removeWith(run, UninstallMode::normal);
    EXPECT_TRUE(run.asked.empty()) << c.what;
    EXPECT_EQ(model.view().body, UninstallerCopy("en").text("notStarted")) << c.what;
    EXPECT_EQ(model.view().details, toldInWords("reasonComponents", c.details)) << c.what;
    EXPECT_EQ(management::testing::differences(before, management::testing::treeSnapshot(root().path())), "")
        << c.what;
  }
}

TEST_F(KlevinRemoval, AChangedManifestCopyStopsTheUninstallerAtLaunch) {
  // "{}" is valid JSON without the needed fields. The expected code is the one of the signature,
  // which shows that the bundle is checked before the manifest is decoded.
  TemporarySystemRoot::writeFile(at(kBundle + "/Contents/Resources/ProductComponents.json"), "{}\n", 0644);
  RootRun run;
  // Built by hand, because removeWith expects launch to end in the selection, and here it goes
  // directly to the result.
  UninstallerModel model(UninstallerCopy("en"), std::nullopt, 1500);
  model.launch([&] { return GUIProductManifest::preload(at(kBundle).string()); }, run);
  EXPECT_EQ(model.phase(), Phase::result);
  EXPECT_EQ(model.view().details, toldInWords("reasonComponents", "MANIFEST_GUI_SIGNATURE_REJECTED: codeMismatch"));
  EXPECT_EQ(model.view().body, UninstallerCopy("en").text("notStarted"));
}

}  // namespace
}  // namespace morve::uninstaller

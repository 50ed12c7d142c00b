// When the update check runs and what is shown: a scripted check that the
// test finishes itself, so every step happens when the test says so; the
// alerts' texts from the application's tables; the bundle's version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/system/product_update_controller.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app {
namespace {

// Drives the update controller with a check that ends only when the test calls finish(), so launch
// checks, asked checks and a busy workspace can be lined up in any order without threads or
// waiting. Scene supplies the controller's callbacks and records what passes through them:
// requests started, completions still open and results shown. A test sets the stored choice and
// the idle flag, starts checks, finishes them and then looks at what was shown. The last two tests
// use temporary bundles instead, for the alert texts and the version.
const ProductUpdateAvailability kUpdate{.latestVersion = "2.1.0", .productPageURL = "https://example.test/en/", .manifest = {}};

// The controller with a check that waits for the test and a record of what
// was shown.
struct Scene {
  // Three states: empty means the user never chose, and the launch check runs as if switched on;
  // only an explicit false prevents it.
  std::optional<bool> stored;
  bool idle = true;
  int requests = 0;
  std::vector<ProductUpdateController::Done> running;
  std::vector<ProductUpdateCheckResult> shown;
  ProductUpdateController controller{[this](ProductUpdateController::Done done) {
                                       ++requests;
                                       running.push_back(std::move(done));
                                     },
                                     [this](const ProductUpdateCheckResult& result) { shown.push_back(result); },
                                     [this] { return stored; }};

  std::function<bool()> canPresent() {
    // Reads idle when called, not when handed over, so a test can change the flag later and the
    // controller sees the new value.
    return [this] { return idle; };
  }
  void finish(ProductUpdateCheckResult result) {
    ASSERT_FALSE(running.empty()) << "no check runs";
    // The completion is moved out and removed before it is called, because it may start another
    // check, which would add to this vector while the call is under way.
    ProductUpdateController::Done done = std::move(running.front());
    running.erase(running.begin());
    done(std::move(result));
  }
};

TEST(ProductUpdateController, LaunchCheckRunsOnceAndShowsOnlyAnUpdate) {
  struct Case {
    const char* name;
    std::optional<bool> stored;
    std::optional<ProductUpdateCheckResult> outcome;  // nothing: no request expected
    bool shown;
  };
  const Case cases[] = {
      {"never chosen, an update", std::nullopt, kUpdate, true},
      {"switched on, up to date", true, ProductUpdateUpToDate{}, false},
      {"never chosen, failed", std::nullopt, ProductUpdateFailed{}, false},
      {"switched off", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Scene scene;
    scene.stored = c.stored;
    scene.controller.checkAtLaunch(scene.canPresent());
    scene.controller.checkAtLaunch(scene.canPresent());  // the window appearing again
    // The second call finds the first check still running and must not start another. Switched
    // off, neither call makes a request and there is nothing to finish.
    EXPECT_EQ(scene.requests, c.outcome ? 1 : 0) << c.name;
    if (c.outcome) scene.finish(*c.outcome);
    EXPECT_EQ(scene.shown.size(), c.shown ? 1u : 0u) << c.name;
    EXPECT_FALSE(scene.controller.checking()) << c.name;
  }
}

TEST(ProductUpdateController, AskedChecksShowEveryOutcomeOnceAndShareARunningCheck) {
  for (const ProductUpdateCheckResult& outcome :
       {ProductUpdateCheckResult(kUpdate), ProductUpdateCheckResult(ProductUpdateUpToDate{}),
        ProductUpdateCheckResult(ProductUpdateFailed{})}) {
    Scene scene;
    // Switching the launch check off makes the call below start nothing, so the single request
    // counted comes from the first press and the second press joins it. Asking by hand works
    // regardless of the stored choice.
    scene.stored = false;
    scene.controller.checkAtLaunch(scene.canPresent());
    scene.controller.checkNow(scene.canPresent());
    scene.controller.checkNow(scene.canPresent());  // pressed twice quickly
    EXPECT_EQ(scene.requests, 1);
    scene.finish(outcome);
    ASSERT_EQ(scene.shown.size(), 1u);
    EXPECT_EQ(scene.shown.front(), outcome);
  }

  // A request made while the launch check runs is answered by its outcome.
  Scene scene;
  scene.controller.checkAtLaunch(scene.canPresent());
  scene.controller.checkNow(scene.canPresent());
  EXPECT_EQ(scene.requests, 1);
  scene.finish(ProductUpdateUpToDate{});
  // At launch an up-to-date result would stay silent. It is shown here because someone asked while
  // the check ran, and once only, although two calls were waiting for it.
  ASSERT_EQ(scene.shown.size(), 1u);
  EXPECT_EQ(scene.shown.front(), ProductUpdateCheckResult(ProductUpdateUpToDate{}));
  // A later request is a check of its own, and its outcome is shown too.
  scene.controller.checkNow(scene.canPresent());
  // The earlier completion is already used up, so this would fail if checkNow had not started a
  // new check.
  scene.finish(ProductUpdateFailed{});
  EXPECT_EQ(scene.shown.size(), 2u);
}

TEST(ProductUpdateController, AnOutcomeWaitsForTheIdleWorkspaceAndOnlyTheLatestIsShown) {
  Scene scene;
  scene.idle = false;
  scene.controller.checkAtLaunch(scene.canPresent());
  scene.finish(kUpdate);
  EXPECT_TRUE(scene.shown.empty()) << "the workspace is busy";
  scene.controller.checkNow(scene.canPresent());
  // Replaces the update held back since the launch check: one outcome is kept waiting, not a queue
  // of them.
  scene.finish(ProductUpdateFailed{});
  EXPECT_TRUE(scene.shown.empty());
  scene.idle = true;
  scene.controller.presentPendingIfIdle();
  // The second call must show nothing, since showing an outcome also clears it.
  scene.controller.presentPendingIfIdle();
  ASSERT_EQ(scene.shown.size(), 1u);
  EXPECT_EQ(scene.shown.front(), ProductUpdateCheckResult(ProductUpdateFailed{})) << "the latest unshown one";
}

TEST(ProductUpdateController, AlertsTakeTheirTextsFromTheTables) {
  const morve::testing::TemporaryFolder folder;
  const std::filesystem::path bundle = folder.path() / "Ambrel.app";
  // Has to come first, as the copy creates en.lproj itself but not the folders above it.
  std::filesystem::create_directories(bundle / "Contents/Resources");
  std::filesystem::copy(std::filesystem::path(MORVE_APP_RESOURCES) / "en.lproj", bundle / "Contents/Resources/en.lproj");
  const AlphaStrings strings("en", bundle.string());
  ProductUpdateAvailability mandatory = kUpdate;
  mandatory.manifest.mandatory = true;
  // Equal to the version on offer and marked mandatory, yet the expected alert still has its
  // button for later.
  mandatory.manifest.minimumVersion = "2.1.0";
  const ProductUpdateAlert update{.message = "Update Available",
                                  .informative = "Version 2.1.0 is available.",
                                  .buttons = {"Open Product Page", strings.v1("updateLater")},
                                  .pageURL = "https://example.test/en/"};
  EXPECT_EQ(ProductUpdateUI::alert(mandatory, strings), update) << "the manifest's flags change nothing";
  EXPECT_EQ(ProductUpdateUI::feedbackAlert(kUpdate, strings), update);
  EXPECT_EQ(ProductUpdateUI::feedbackAlert(ProductUpdateUpToDate{}, strings),
            (ProductUpdateAlert{strings.t("manualUpdateUpToDate"), "", {"OK"}, ""}));
  EXPECT_EQ(ProductUpdateUI::feedbackAlert(ProductUpdateFailed{}, strings),
            (ProductUpdateAlert{"The update check failed.", "", {"OK"}, ""}));
}

TEST(ProductUpdateController, TheRunningVersionIsTheBundlesShortVersion) {
  const morve::testing::TemporaryFolder folder;
  const std::filesystem::path bundle = folder.path() / "Ambrel.app";
  EXPECT_EQ(bundleShortVersion(bundle.string()), "") << "no Info.plist";
  std::filesystem::create_directories(bundle / "Contents");
  // The build number stands first, so a reader that took the first string in the file would answer
  // 77 instead of 2.0.1.
  std::ofstream(bundle / "Contents/Info.plist")
      << "<plist><dict>\n  <key>CFBundleVersion</key>\n  <string>77</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>2.0.1</string>\n</dict></plist>\n";
  EXPECT_EQ(bundleShortVersion(bundle.string()), "2.0.1");
  // Replaces the whole file. The key is present but its value is not a string, which must give an
  // empty version and not "2".
  std::ofstream(bundle / "Contents/Info.plist") << "<key>CFBundleShortVersionString</key><integer>2</integer>";
  EXPECT_EQ(bundleShortVersion(bundle.string()), "");
}

}  // namespace
}  // namespace morve::app

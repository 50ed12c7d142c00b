// The installed Ambrel started once on an X server (Xvfb), as a desktop
// starts it from its menu entry: the product laid out by `cmake --install`
// below a temporary system root, Ambrel opened on the server's screen, and
// the screen's picture taken from the server once the window has settled,
// kept under the build's screenshot folder for a person to look at.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bounded_run.h"
#include "platform/paths.h"
#include "platform/testing/drawn_share.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_fonts.h"
#include "platform/testing/test_limit.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

// `head`, then `like`, then `tail`: the screenshot's own options before the
// program's environment and command.
std::vector<std::string> withLike(std::vector<std::string> head, const std::vector<std::string>& like,
                                  const std::vector<std::string>& tail) {
  head.insert(head.end(), like.begin(), like.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(AmbrelUnderXvfb, TheInstalledApplicationOpensItsWindowOnTheXServersScreen) {
  // The window it starts draws with the build's own fonts.
  morve::testing::useTheBuildsFonts();
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xvfb-run", X_OK) != 0) {
    MORVE_SKIP_PRIVILEGED() << "Xvfb is not installed (scripts/bootstrap installs the xvfb package)";
  }
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the product is installed below a root-owned system root; needs root";
  morve::testing::TemporaryFolder root("morve-ambrel-xvfb");
  ::chmod(root.path().c_str(), 0755);
  for (const char* folder : {"var/lib", "opt", "run", "etc", "home", "home/user", "runtime"}) {
    fs::create_directories(root.path() / folder);
  }
  ::chmod((root.path() / "runtime").c_str(), 0700);
  {
    const morve::testing::ScopedEnvironmentVariable sysroot("MORVE_SYSROOT", root.path().string());
    const BoundedRunResult install =
        runBounded({.program = MORVE_TEST_CMAKE,
                    .arguments = {"--install", MORVE_TEST_BUILD_FOLDER},
                    .deadline = morve::testing::withinTestLimit<std::chrono::milliseconds>(std::chrono::minutes(5))});
    ASSERT_TRUE(install.status.succeeded()) << install.errors;
  }
  const fs::path ambrel = root.path() / fs::path(kApplicationBundleLocation).relative_path() / "Contents/MacOS/Ambrel";
  ASSERT_TRUE(fs::is_regular_file(ambrel)) << ambrel;
  fs::create_directories(MORVE_TEST_SCREENSHOT_FOLDER);
  // Once in each of the application's languages, as the desktop's locale
  // chooses it.
  const std::pair<const char*, const char*> languages[] = {
      {"en", "en_US.UTF-8"}, {"ja", "ja_JP.UTF-8"}, {"zh-Hans", "zh_CN.UTF-8"}, {"zh-Hant", "zh_TW.UTF-8"}};
  for (std::size_t n = 0; n < std::size(languages); ++n) {
    const auto& [code, locale] = languages[n];
    SCOPED_TRACE(code);
    // The window reaches its picture when the machine lets it, however
    // long a settled-looking moment on the way lasts: the screenshot waits
    // for the reference (English is drawn with another face and has none),
    // within this language's share of the test's time.
    const fs::path reference =
        fs::path(MORVE_TEST_SCREENSHOT_REFERENCES) / ("ambrel-empty-" + std::string(code) + ".png");
    const bool compared = std::string(code) != "en";
    const auto cap = morve::testing::withinTestLimit<std::chrono::seconds>(std::chrono::minutes(5)) /
                     static_cast<int>(std::size(languages) - n);
    std::vector<std::string> like;
    if (compared) like = {"--like", reference.string(), "--within", "0.0002"};
    const fs::path picture =
        fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / (std::string(code) == "en" ? "ambrel-xvfb.png" : "ambrel-xvfb-" + std::string(code) + ".png");
    fs::remove(picture);
    const std::string home = (root.path() / "home/user").string();
    // No sound server and no daemon: the window opens as on a machine whose
    // service is not running yet.
    const BoundedRunResult run = runBounded(
        {.program = "/usr/bin/xvfb-run",
         .arguments = withLike({"-a", "-s", "-screen 0 1280x900x24 -nolisten tcp", MORVE_TEST_X_SCREENSHOT, "--cap",
                       std::to_string(cap.count()), "--out", picture.string()}, like, {"--env", "MORVE_SYSROOT=" + root.path().string(), "--env", "HOME=" + home,
                       "--env", "XDG_CONFIG_HOME=" + home + "/.config", "--env",
                       "XDG_RUNTIME_DIR=" + (root.path() / "runtime").string(), "--env",
                       "PULSE_SERVER=" + home + "/no-sound-server", "--env", "QT_QPA_PLATFORM=xcb", "--env",
                       std::string("LANG=") + locale, "--env", std::string("LANGUAGE=") + code, "--",
                       ambrel.string()}),
         .deadline = cap + std::chrono::minutes(1)});
    ASSERT_TRUE(run.status.succeeded()) << run.output << run.errors;
    EXPECT_NE(run.output.find("SCREENSHOT " + picture.string() + " 1280x900"), std::string::npos) << run.output;
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << picture;
    EXPECT_EQ(image.size(), QSize(1280, 900));
    // The window on the X server draws its text as the offscreen window
    // tests draw their references: Chinese and Japanese at the window's own
    // text size, not heavier (English is drawn there with another face).
    if (compared) {
      const QImage wanted(QString::fromStdString(reference.string()));
      ASSERT_FALSE(wanted.isNull()) << reference;
      EXPECT_LE(morve::testing::differingShare(image, wanted), 0.0002) << picture << " against " << reference;
    }
  }
}

}  // namespace
}  // namespace morve::app

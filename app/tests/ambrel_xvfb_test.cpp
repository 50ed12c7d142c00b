// The installed Ambrel started once on an X server (Xvfb), as a desktop
// starts it from its menu entry: the product laid out by `cmake --install`
// below a temporary system root, Ambrel opened on the server's screen, and
// the screen's picture taken from the server once the window has settled,
// kept under the build's screenshot folder for a person to look at.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/bounded_run.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_fonts.h"
#include "platform/testing/test_limit.h"

namespace morve::app {
namespace {

namespace fs = std::filesystem;

// The share of the reference's pixels that the screen draws otherwise: a
// channel moved by more than 24, as the window tests compare their
// pictures; the reference's masks (magenta: clocks, spinners) are left out.
double differingShare(const QImage& screen, const QImage& reference) {
  const QImage wanted = reference.convertToFormat(QImage::Format_RGB32);
  const QImage shown = screen.copy(0, 0, wanted.width(), wanted.height()).convertToFormat(QImage::Format_RGB32);
  std::int64_t differing = 0;
  for (int y = 0; y < wanted.height(); ++y) {
    for (int x = 0; x < wanted.width(); ++x) {
      const QRgb want = wanted.pixel(x, y);
      const QRgb have = shown.pixel(x, y);
      if (want == qRgb(255, 0, 255)) continue;
      const int moved = std::max({std::abs(qRed(have) - qRed(want)), std::abs(qGreen(have) - qGreen(want)),
                                  std::abs(qBlue(have) - qBlue(want))});
      differing += moved > 24 ? 1 : 0;
    }
  }
  return static_cast<double>(differing) / (static_cast<double>(wanted.width()) * wanted.height());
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
  for (const auto& [code, locale] : {std::pair{"en", "en_US.UTF-8"}, std::pair{"ja", "ja_JP.UTF-8"},
                                     std::pair{"zh-Hans", "zh_CN.UTF-8"}, std::pair{"zh-Hant", "zh_TW.UTF-8"}}) {
    SCOPED_TRACE(code);
    const fs::path picture =
        fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / (std::string(code) == "en" ? "ambrel-xvfb.png" : "ambrel-xvfb-" + std::string(code) + ".png");
    fs::remove(picture);
    const std::string home = (root.path() / "home/user").string();
    // No sound server and no daemon: the window opens as on a machine whose
    // service is not running yet.
    const BoundedRunResult run = runBounded(
        {.program = "/usr/bin/xvfb-run",
         .arguments = {"-a", "-s", "-screen 0 1280x900x24 -nolisten tcp", MORVE_TEST_X_SCREENSHOT, "--out",
                       picture.string(), "--env", "MORVE_SYSROOT=" + root.path().string(), "--env", "HOME=" + home,
                       "--env", "XDG_CONFIG_HOME=" + home + "/.config", "--env",
                       "XDG_RUNTIME_DIR=" + (root.path() / "runtime").string(), "--env",
                       "PULSE_SERVER=" + home + "/no-sound-server", "--env", "QT_QPA_PLATFORM=xcb", "--env",
                       std::string("LANG=") + locale, "--env", std::string("LANGUAGE=") + code, "--",
                       ambrel.string()},
         .deadline = std::chrono::minutes(10)});
    ASSERT_TRUE(run.status.succeeded()) << run.output << run.errors;
    EXPECT_NE(run.output.find("SCREENSHOT " + picture.string() + " 1280x900"), std::string::npos) << run.output;
    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << picture;
    EXPECT_EQ(image.size(), QSize(1280, 900));
    // The window on the X server draws its text as the offscreen window
    // tests draw their references: Chinese and Japanese at the window's own
    // text size, not heavier (English is drawn there with another face).
    if (std::string(code) != "en") {
      const fs::path reference =
          fs::path(MORVE_TEST_SCREENSHOT_REFERENCES) / ("ambrel-empty-" + std::string(code) + ".png");
      const QImage wanted(QString::fromStdString(reference.string()));
      ASSERT_FALSE(wanted.isNull()) << reference;
      EXPECT_LE(differingShare(image, wanted), 0.0002) << picture << " against " << reference;
    }
  }
}

}  // namespace
}  // namespace morve::app

// Tozzle: its command line and its no-display answer as a real process;
// the alert's buttons driven under the offscreen platform; and a
// screenshot of the alert per shipped language, with a detail text from
// that language's string table, under <build>/screenshots/.
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTimer>
#include <filesystem>
#include <gtest/gtest.h>

#include "strings/localization.h"
#include "append-tools/confirmation_dialog.h"
#include "platform/bounded_run.h"
#include "platform/testing/test_fonts.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

BoundedRunResult runTozzle(std::vector<std::string> arguments, std::vector<std::string> environment) {
  return runBounded({.program = MORVE_TEST_TOZZLE,
                     .arguments = std::move(arguments),
                     .deadline = std::chrono::minutes(2),
                     .environment = std::move(environment)});
}

TEST(ConfirmationDialog, AnythingButExactlyOneArgumentIsUsage64) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"one", "two"}, std::vector<std::string>{"", ""}}) {
    const BoundedRunResult result = runTozzle(arguments, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(result.status, ExitStatus::exited(kConfirmationUsage)) << arguments.size();
    EXPECT_EQ(result.output, "");
  }
}

TEST(ConfirmationDialog, AnswersHelpWithItsUsageAndShowsNoAlert) {
  for (const char* asked : {"--help", "-h"}) {
    // No display named: an alert could not even be tried.
    const BoundedRunResult result = runTozzle({asked}, {});
    // Never 0, which its caller reads as the user's "start".
    EXPECT_EQ(result.status, ExitStatus::exited(kConfirmationHelpShown)) << asked;
    EXPECT_EQ(result.output.rfind("usage: Tozzle DETAIL-TEXT\n", 0), 0U) << result.output;
    EXPECT_EQ(result.errors, "") << asked;
  }
  EXPECT_EQ(runTozzle({"--help", "x"}, {"QT_QPA_PLATFORM=offscreen"}).status, ExitStatus::exited(kConfirmationUsage));
}

TEST(ConfirmationDialog, WithoutAReachableDisplayTheAnswerIsNo) {
  const testing::TemporaryFolder runtime("tozzle-runtime");
  const std::string runtimeFolder = "XDG_RUNTIME_DIR=" + runtime.string();
  // No display named at all; an X display nobody serves; a platform Qt
  // does not have. Each must read as "no", never as a crash or "yes".
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{"PATH=/usr/bin:/bin"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=:97", runtimeFolder},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "WAYLAND_DISPLAY=morve-nobody", runtimeFolder},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=no-such-platform"}}) {
    const BoundedRunResult result = runTozzle({"Append to the drive?"}, environment);
    EXPECT_EQ(result.status, ExitStatus::exited(kConfirmationDeclined)) << environment.back() << "\n" << result.errors;
  }
}

// One application for the in-process tests, on the offscreen platform with
// a fixed style, font resolution and scale, so screenshots come out the
// same on every machine.
QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "append_tools_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    morve::testing::useTheBuildsFonts();
    ::setenv("QT_FONT_DPI", "96", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    auto* made = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return made;
  }();
  return *application;
}

TEST(ConfirmationDialog, EachWayOfEndingTheAlertGivesItsStatus) {
  offscreenApplication();
  struct Case {
    const char* how;
    std::function<void(ConfirmationAlert&)> answer;
    int status;
  };
  const Case cases[] = {
      {"start pressed", [](ConfirmationAlert& alert) { alert.startButton()->click(); }, kConfirmationAccepted},
      {"cancel pressed", [](ConfirmationAlert& alert) { alert.cancelButton()->click(); }, kConfirmationDeclined},
      {"window closed", [](ConfirmationAlert& alert) { alert.box().close(); }, kConfirmationDeclined},
      {"dismissed", [](ConfirmationAlert& alert) { alert.box().reject(); }, kConfirmationDeclined},
  };
  for (const Case& c : cases) {
    ConfirmationAlert alert(QString::fromUtf8("Append two DCPs to the drive \"CINEMA\"?"));
    QTimer::singleShot(0, &alert.box(), [&] { c.answer(alert); });
    EXPECT_EQ(alert.ask(), c.status) << c.how;
  }
}

TEST(ConfirmationDialog, TheAlertHoldsTheTitleDetailAndButtonsInOrder) {
  offscreenApplication();
  // The detail is the caller's text as it is, an empty one included.
  for (const QString& detail : {QString(), QString::fromUtf8("<b>not markup</b> %1 -platform xcb")}) {
    ConfirmationAlert alert(detail);
    EXPECT_EQ(alert.box().text(), QString::fromUtf8(kConfirmationTitle));
    EXPECT_EQ(alert.box().informativeText(), detail);
    const QList<QAbstractButton*> buttons = alert.box().buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), QString::fromUtf8(kConfirmationStartLabel));
    EXPECT_EQ(buttons[1]->text(), QString::fromUtf8(kConfirmationCancelLabel));
    EXPECT_EQ(alert.box().escapeButton(), alert.cancelButton());
    EXPECT_EQ(alert.status(), kConfirmationDeclined);
  }
}

// The string tables as a bundle's resources, as the application ships them.
struct ResourceBundle {
  testing::TemporaryFolder folder{"tozzle-resources"};
  fs::path bundle = folder / "Tool.app";
  ResourceBundle() {
    fs::create_directories(bundle / "Contents");
    fs::create_symlink(MORVE_TEST_APP_RESOURCES, bundle / "Contents/Resources");
  }
};

// Without readable string tables (a Tozzle outside its bundle) the alert
// keeps its Japanese words.
TEST(ConfirmationDialog, WithoutTheStringTablesTheAlertSpeaksJapanese) {
  const testing::TemporaryFolder empty("tozzle-no-resources");
  const ConfirmationTexts texts = confirmationTexts(app::AlphaStrings(app::kSimplifiedChinese, empty.string()));
  EXPECT_EQ(texts.title, QString::fromUtf8(kConfirmationTitle));
  EXPECT_EQ(texts.start, QString::fromUtf8(kConfirmationStartLabel));
  EXPECT_EQ(texts.cancel, QString::fromUtf8(kConfirmationCancelLabel));
}

TEST(ConfirmationDialog, WritesAReadableScreenshotInEachShippedLanguage) {
  offscreenApplication();
  const ResourceBundle resources;
  struct Language {
    std::string_view code;
    const char* fontFamily;
  };
  const Language languages[] = {{app::kEnglish, "Noto Sans CJK JP"},
                                {app::kJapanese, "Noto Sans CJK JP"},
                                {app::kSimplifiedChinese, "Noto Sans CJK SC"},
                                {app::kTraditionalChinese, "Noto Sans CJK TC"}};
  fs::create_directories(MORVE_TEST_SCREENSHOT_FOLDER);
  for (const Language& language : languages) {
    const app::AlphaStrings strings(language.code, resources.bundle.string());
    ASSERT_EQ(strings.languageCode(), language.code);
    // A detail as the append runner composes it, in the user's language.
    const std::string detailText = strings.t("appendExistingKeep") + "\n" + strings.t("appendCapacityBeforeStart");
    ASSERT_EQ(detailText.find(app::kUnavailableOther), std::string::npos) << detailText;
    ASSERT_EQ(detailText.find(app::kUnavailableJapanese), std::string::npos) << detailText;
    const QString detail = QString::fromStdString(detailText);
    QFont font(language.fontFamily);
    font.setPixelSize(14);
    ASSERT_EQ(QFontInfo(font).family(), language.fontFamily)
        << "the font is missing (scripts/bootstrap installs fonts-noto-cjk)";
    const QFontMetrics metrics(font);
    // The title and the buttons speak the user's language too; in Japanese
    // they are the alert's own Japanese words.
    const ConfirmationTexts texts = confirmationTexts(strings);
    EXPECT_EQ(texts.title.toStdString(), strings.t("tozzleAlertTitle")) << language.code;
    EXPECT_EQ(texts.start.toStdString(), strings.t("tozzleStart")) << language.code;
    EXPECT_EQ(texts.cancel.toStdString(), strings.v1("cancel")) << language.code;
    if (language.code == app::kJapanese) {
      EXPECT_EQ(texts.title, QString::fromUtf8(kConfirmationTitle));
      EXPECT_EQ(texts.start, QString::fromUtf8(kConfirmationStartLabel));
      EXPECT_EQ(texts.cancel, QString::fromUtf8(kConfirmationCancelLabel));
    } else {
      EXPECT_NE(texts.title, QString::fromUtf8(kConfirmationTitle)) << language.code;
      EXPECT_NE(texts.start, QString::fromUtf8(kConfirmationStartLabel)) << language.code;
    }
    const QString shown = detail + texts.title + texts.start + texts.cancel;
    for (const char32_t character : shown.toUcs4()) {
      if (character == U'\n') continue;
      EXPECT_TRUE(metrics.inFontUcs4(character))
          << language.code << " U+" << std::hex << static_cast<std::uint32_t>(character);
    }

    ConfirmationAlert alert(detail, texts);
    EXPECT_EQ(alert.box().text(), texts.title);
    EXPECT_EQ(alert.startButton()->text(), texts.start);
    alert.box().setFont(font);
    alert.box().show();
    QApplication::processEvents();
    const QImage image = alert.box().grab().toImage();
    alert.box().hide();
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 200);
    const fs::path file = fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("tozzle-" + std::string(language.code) + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_GT(fs::file_size(file), 1000u) << file;
  }
}

}  // namespace
}  // namespace morve

// Klevin as a program (its command line, refused as root) and its window on
// the offscreen platform: the buttons step through the phases, closing is
// refused while a removal runs, and each phase is written as a screenshot
// in each shipped language under <build>/screenshots/.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QMenuBar>
#include <QStyleFactory>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/bounded_run.h"
#include "platform/canonical_json.h"
#include "platform/testing/test_fonts.h"
#include "uninstaller/klevin_entry.h"
#include "uninstaller/uninstaller_window.h"

namespace morve::uninstaller {
namespace {

namespace fs = std::filesystem;

BoundedRunResult runKlevin(std::vector<std::string> arguments) {
  return runBounded({.program = MORVE_TEST_KLEVIN,
                     .arguments = std::move(arguments),
                     .deadline = std::chrono::minutes(2),
                     .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"}});
}

TEST(KlevinProgram, ItsCommandLineIsFixed) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--describe", "--verbose"},
                                                    std::vector<std::string>{"--uninstall"},
                                                    std::vector<std::string>{""}}) {
    const BoundedRunResult result = runKlevin(arguments);
    EXPECT_EQ(result.status, ExitStatus::exited(kUsageStatus)) << arguments.front();
    EXPECT_EQ(result.errors, "UNSUPPORTED_ARGUMENTS\n");
    EXPECT_EQ(result.output, "");
  }
  // Outside its signed bundle the self-check fails on the bundle's signature.
  const BoundedRunResult describe = runKlevin({"--describe"});
  EXPECT_EQ(describe.status, ExitStatus::exited(kSelfCheckFailedStatus));
  EXPECT_TRUE(describe.errors.starts_with("MANIFEST_GUI_")) << describe.errors;
  EXPECT_EQ(describe.output, "");
}

TEST(KlevinProgram, TheWindowNeverRunsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const BoundedRunResult result = runKlevin({});
  EXPECT_EQ(result.status, ExitStatus::exited(kRootRefusedStatus));
  EXPECT_EQ(result.errors, "GUI_REQUIRES_USER_CONTEXT\n");
  EXPECT_EQ(result.output, "");
}

// One application for the in-process tests, on the offscreen platform with
// a fixed style, font resolution and scale.
QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "uninstaller_tests";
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

// A run that answers as a dismissed prompt and counts its calls.
class DismissedPrompt : public AdministratorRun {
 public:
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  AdministratorOutcome run(const std::vector<std::string>&) override {
    ++runs;
    return {kAuthorizationDismissed, "", ""};
  }
  int runs = 0;
};

GUIProductManifest noManifest() { throw UninstallerFailure("MANIFEST_GUI_SIGNATURE_REJECTED", "codeMismatch"); }

// An English window over a launched model, shown, counting its terminations
// and the prompts it asks for.
struct ShownWindow {
  static UninstallerModel& launched(UninstallerModel& model, const AdministratorRun& run) {
    model.launch([] { return GUIProductManifest{}; }, run);
    return model;
  }
  ShownWindow() { window.show(); }

  DismissedPrompt run;
  UninstallerModel model{UninstallerCopy("en"), "5", 1500};
  int terminations = 0;
  UninstallerWindow window{launched(model, run), run, [this] { ++terminations; }};
};

TEST(KlevinWindow, TheButtonsStepThroughThePhasesAndARunningRemovalCannotBeClosed) {
  offscreenApplication();
  ShownWindow shown;
  DismissedPrompt& run = shown.run;
  UninstallerModel& model = shown.model;
  int& terminations = shown.terminations;
  UninstallerWindow& window = shown.window;
  EXPECT_EQ(window.width(), kWindowWidth);
  EXPECT_GE(window.height(), kMinimumHeight);
  window.completeOption()->click();
  window.actionButton()->click();
  EXPECT_EQ(model.phase(), Phase::review);
  EXPECT_EQ(window.titleLabel()->text(), "Confirm Removal");
  EXPECT_FALSE(window.completeOption()->isEnabled());
  window.cancelButton()->click();
  EXPECT_EQ(model.phase(), Phase::selection);
  EXPECT_TRUE(window.completeOption()->isChecked());
  window.actionButton()->click();
  window.actionButton()->click();
  EXPECT_EQ(model.phase(), Phase::running);
  EXPECT_FALSE(window.actionButton()->isEnabled());
  EXPECT_FALSE(window.close());
  EXPECT_EQ(terminations, 0);
  // The scheduled run: the default manifest is no valid one, so the tool is
  // never asked for.
  QApplication::processEvents();
  EXPECT_EQ(model.phase(), Phase::result);
  EXPECT_EQ(run.runs, 0);
  EXPECT_EQ(window.detailsText()->toPlainText().toStdString(),
            UninstallerCopy("en").text("reasonComponents") + "\n\nTechnical detail: MANIFEST_CONTRACT_INVALID");
  EXPECT_EQ(window.actionButton()->text(), "Done");
  EXPECT_FALSE(window.cancelButton()->isVisible());
  window.actionButton()->click();
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(window.close());
  EXPECT_EQ(terminations, 2);
}

TEST(KlevinWindow, ClosingTheWindowOutsideARemovalQuits) {
  offscreenApplication();
  for (const int steps : {0, 1}) {
    ShownWindow shown;
    for (int step = 0; step < steps; ++step) shown.window.actionButton()->click();
    EXPECT_EQ(shown.model.phase(), steps == 0 ? Phase::selection : Phase::review);
    EXPECT_TRUE(shown.window.close());
    EXPECT_EQ(shown.terminations, 1) << name(shown.model.phase());
  }
}

TEST(KlevinWindow, ReturnIsThePrimaryButtonEscapeTheCancelButtonAndTheMenusKeysWork) {
  offscreenApplication();
  ShownWindow shown;
  UninstallerWindow& window = shown.window;
  // Shortcuts are the active window's.
  QApplication::setActiveWindow(&window);
  QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), &window);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(window.windowHandle(), key);
    EXPECT_EQ(shown.model.phase(), Phase::review) << key;
    QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(shown.model.phase(), Phase::selection) << key;
  }
  EXPECT_EQ(shown.terminations, 0);
  QTest::keyClick(window.windowHandle(), Qt::Key_Escape);
  EXPECT_EQ(shown.terminations, 1) << "Cancel in selection quits";
  QTest::keyClick(window.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(shown.terminations, 2) << "Quit";
  // Select All and Copy take the details of a result.
  shown.model.showResult(failureOutcome(UninstallerFailure("COMMAND_PATH_PROTECTION", "/var/lib")));
  window.refresh();
  QTest::keyClick(window.windowHandle(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(window.windowHandle(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            UninstallerCopy("en").text("reasonComponents") + "\n\nTechnical detail: COMMAND_PATH_PROTECTION: /var/lib");
  QTest::keyClick(window.windowHandle(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(shown.terminations, 3) << "Close";
}

TEST(KlevinWindow, AManifestRefusedAtLaunchOpensOnTheFailure) {
  offscreenApplication();
  DismissedPrompt run;
  UninstallerModel model(UninstallerCopy("en"), std::nullopt, 1500);
  model.launch(noManifest, run);
  UninstallerWindow window(model, run, [] {});
  EXPECT_EQ(window.titleLabel()->text(), "Removal Failed");
  EXPECT_EQ(window.detailsText()->toPlainText().toStdString(), UninstallerCopy("en").text("reasonComponents") +
                                                                "\n\nTechnical detail: MANIFEST_GUI_SIGNATURE_REJECTED: codeMismatch");
  EXPECT_EQ(window.actionButton()->text(), "Done");
}

// Every character the window shows, for the font check.
QString shownText(const UninstallerWindow& window) {
  QString text = window.windowTitle();
  for (const QLabel* label : window.findChildren<QLabel*>()) text += label->text();
  for (const QAbstractButton* button : window.findChildren<QAbstractButton*>()) text += button->text();
  text += window.detailsText()->toPlainText();
  return text;
}

// A left click in the middle of `widget`, as the user's.
void clickOn(QWidget* widget) {
  const QPointF middle(widget->width() / 2.0, widget->height() / 2.0);
  const QPointF global = widget->mapToGlobal(middle);
  for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, middle, global, Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
  }
}

// The shown widgets whose text does not fit: a menu past the menu bar's
// end, one reaching past the window's edges, a button narrower than its
// text, a wrapping label shorter than its wrapped lines.
std::string cutWidgets(const UninstallerWindow& window) {
  std::string cut;
  const QMenuBar* menus = window.menuBar();
  for (QAction* menu : menus->actions()) {
    if (!menus->rect().contains(menus->actionGeometry(menu))) cut += "menu outside the bar: " + menu->text().toStdString() + "\n";
  }
  for (QWidget* widget : window.centralWidget()->findChildren<QWidget*>()) {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    const auto* label = qobject_cast<const QLabel*>(widget);
    if ((button == nullptr && label == nullptr) || !widget->isVisibleTo(&window)) continue;
    const QString text = button != nullptr ? button->text() : label->text();
    const QRect placed(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    if (!QRect(QPoint(0, 0), window.size()).contains(placed)) cut += "outside the window: " + text.toStdString() + "\n";
    if (button != nullptr && button->sizeHint().width() > button->width()) cut += "narrow: " + text.toStdString() + "\n";
    if (label != nullptr && label->wordWrap() && label->heightForWidth(label->width()) > label->height()) {
      cut += "short: " + text.toStdString() + "\n";
    }
  }
  return cut;
}

TEST(KlevinWindow, WritesAReadableScreenshotOfEachPhaseInEachShippedLanguage) {
  offscreenApplication();
  struct Language {
    std::string code;
    const char* fontFamily;
  };
  const Language languages[] = {
      {"en", "Noto Sans CJK JP"}, {"ja", "Noto Sans CJK JP"}, {"zh-Hans", "Noto Sans CJK SC"}, {"zh-Hant", "Noto Sans CJK TC"}};
  // The desktop's usual body size, and a large one: nothing may be cut at either.
  const struct {
    int pixels;
    const char* suffix;
  } sizes[] = {{13, ""}, {18, "-large"}};
  fs::create_directories(MORVE_TEST_SCREENSHOT_FOLDER);
  for (const auto& size : sizes) {
    for (const Language& language : languages) {
      QFont font(language.fontFamily);
      font.setPixelSize(size.pixels);
      ASSERT_EQ(QFontInfo(font).family(), language.fontFamily)
          << "the font is missing (scripts/bootstrap installs fonts-noto-cjk)";
      QApplication::setFont(font);
      const QFontMetrics metrics(font);
      DismissedPrompt run;
      UninstallerModel model{UninstallerCopy(language.code), "1", 1500};
      model.launch([] { return GUIProductManifest{}; }, run);
      UninstallerWindow window(model, run, [] {});
      window.show();
      // `settle`: let the event loop run first (not while a removal waits
      // for it, which would run it).
      const auto snap = [&](const std::string& phase, bool settle = true) {
        if (settle) QApplication::processEvents();
        const std::string shot = phase + "-" + language.code + size.suffix;
        for (const char32_t character : shownText(window).toUcs4()) {
          if (character == U'\n') continue;
          EXPECT_TRUE(metrics.inFontUcs4(character)) << shot << " U+" << std::hex << static_cast<std::uint32_t>(character);
        }
        EXPECT_EQ(cutWidgets(window), "") << shot;
        const QImage image = window.grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), kWindowWidth);
        // Written whole under a name of this run's, then put in place: a
        // second run of the suite at the same time never sees half a file.
        const fs::path file = fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("klevin-" + shot + ".png");
        const fs::path written = file.string() + "." + std::to_string(::getpid());
        EXPECT_TRUE(image.save(QString::fromStdString(written.string()), "PNG")) << file;
        EXPECT_GT(fs::file_size(written), 2000u) << file;
        fs::rename(written, file);
      };
      snap("selection");
      // The checkbox's title is a label of its own, which clicks the box.
      clickOn(window.completeTitle());
      EXPECT_TRUE(window.completeOption()->isChecked()) << language.code;
      window.actionButton()->click();
      snap("review");
      window.actionButton()->click();
      EXPECT_EQ(model.phase(), Phase::running);
      EXPECT_FALSE(window.quitAction()->isEnabled());
      snap("running", false);
      QApplication::processEvents();
      // A partial removal as Vindle reports it.
      const Json reply{{"build", "2026110902r1"},
                       {"message", "Unlisted or nonempty items retained. Use Installer to repair."},
                       {"remaining", {"QEL DCP Morve v2.app", "QEL DCP Morve v2.app/Contents"}},
                       {"removalMode", "complete"},
                       {"status", "partial"}};
      model.showResult(removalOutcome(UninstallMode::complete, {0, reply.dump() + "\n", ""}, model.copy()));
      window.refresh();
      snap("result");
      EXPECT_EQ(window.titleLabel()->text().toStdString(), UninstallerCopy(language.code).text("partial"));
      const int partialHeight = window.height();
      // The longest texts: the user data that could not be cleaned, with its own advice.
      model.showResult(removalOutcome(UninstallMode::complete,
                                      {78, "", "USER_CLEANUP_FAILED_USER_CACHE_TYPE_OWNER_OR_VOLUME\n"}, model.copy()));
      window.refresh();
      snap("result-user-data");
      // The success shrinks the window to its content.
      const Json removed{{"build", "2026110902r1"}, {"remaining", Json::array()}, {"removalMode", "complete"},
                         {"status", "removed"}};
      model.showResult(removalOutcome(UninstallMode::complete, {0, removed.dump() + "\n", ""}, model.copy()));
      window.refresh();
      snap("result-removed");
      EXPECT_LT(window.height(), partialHeight) << language.code << size.suffix;
    }
  }
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::uninstaller

// The preparation window on the offscreen platform, driven against the
// workspace model over the scripted runner (a real pipe): from the empty
// window through the folder panel, the drives, the confirmation sheet and
// the per-target progress to the completion sheet, and to a failure. Every
// run writes the main states as screenshots in each shipped language under
// <build>/screenshots/; nothing waits a fixed time, each step waits for the
// model's state.
#include <unistd.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <future>
#include <mutex>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/alert_text_width.h"
#include "app/window/installed_services.h"
#include "app/window/preparation_window.h"
#include "app/window/tests/window_fixture.h"
#include "core/model/append_phase.h"
#include "core/source/filesystem_identity.h"
#include "platform/bounded_run.h"
#include "platform/log.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"
#include "app/model/testing/published_state.h"

namespace morve::app::window {
namespace {

using morve::app::testing::publishedState;

namespace fs = std::filesystem;

// Whether `named` is a revision of the source as the build names it
// (install/bundle_info.cmake): in a git checkout a commit of its history
// (with "-modified" when the checkout was changed), else the first line of
// its REVISION file. Nothing is expected of a source that names none.
enum class SourceRevision { named, notNamed, noneKnown };
// With a .git folder and an executable /usr/bin/git, the part of the name before the first '-'
// must be 40 lowercase hex digits that git knows as a commit, and the rest must be nothing or
// "-modified". So forty digits followed by "-dirty" yield notNamed. An absent name is notNamed
// too, since a checkout can tell its commit. Without git or a checkout the REVISION file decides,
// and noneKnown is reached only when neither side names anything.
SourceRevision revisionOfTheSource(const std::optional<std::string>& named) {
  const fs::path source = MORVE_TEST_SOURCE_FOLDER;
  if (fs::exists(source / ".git") && ::access("/usr/bin/git", X_OK) == 0) {
    if (!named) return SourceRevision::notNamed;
    // find returns npos when there is no '-', and substr then takes the whole name, so a plain
    // commit and one with a suffix go through the same checks.
    const std::string commit = named->substr(0, named->find('-'));
    const bool hex = commit.size() == 40 && commit.find_first_not_of("0123456789abcdef") == std::string::npos;
    // cat-file -e prints no content and tells by its exit status whether the object exists; the
    // ^{commit} makes a tree or blob of that name fail as well. The checkout is passed as
    // safe.directory because git checks who owns a repository, and a test may run as another user
    // than the one who checked it out. The deadline keeps a stuck git from hanging the test.
    const BoundedRunResult known = runBounded(
        {.program = "/usr/bin/git",
         .arguments = {"-c", "safe.directory=" + source.string(), "-C", source.string(), "cat-file", "-e", commit + "^{commit}"},
         .deadline = std::chrono::minutes(1)});
    // Equal lengths mean that no '-' was found. Otherwise everything from the '-' on must be
    // exactly "-modified", so a second suffix after it is refused as well.
    const bool suffixed = commit.size() == named->size() || named->substr(commit.size()) == "-modified";
    return hex && suffixed && known.status.succeeded() ? SourceRevision::named : SourceRevision::notNamed;
  }
  std::ifstream file(source / "REVISION");
  std::string line;
  // Comparing the optional with the line is false when nothing is named, so a REVISION file with a
  // first line and a build that names none give notNamed. A missing file, an empty file or an
  // empty first line falls through to the last return.
  if (std::getline(file, line) && !line.empty()) return named == line ? SourceRevision::named : SourceRevision::notNamed;
  return named ? SourceRevision::notNamed : SourceRevision::noneKnown;
}

using app::testing::confirmationBinding;
using app::testing::confirmationRequest;
using app::testing::kTargetA;
using app::testing::kTargetB;
using app::testing::operationScope;
using app::testing::ScriptedRunner;
using app::testing::targetRow;
using testing::dcpItem;
using testing::offscreenApplication;
using testing::drive;
using testing::stringsIn;
using testing::turnUntil;

// The scripted replies have to carry the identity of the selection made in the window. Callers
// work it out with selectionIdentity from the same DCP ids and drive serials, in the same order,
// that the test later chooses; the parallel test compares the window's own identity with it. A
// script that lists the drives in another order than they are chosen would describe another job.
Json scopeFor(const std::vector<std::string>& targets, const std::string& execution, const std::string& identity) {
  Json scope = operationScope(targets, execution);
  scope["selectionIdentity"] = identity;
  return scope;
}

// The code picks the string table and ends the picture's file name; the family is what useFont
// demands of the font system. English shares the Japanese face, so a run needs three faces for
// four languages.
struct Language {
  std::string code;
  const char* fontFamily;
};

// Each shipped language, drawn with the Noto CJK face of its own Han forms.
const Language kLanguages[] = {
    {"en", "Noto Sans CJK JP"}, {"ja", "Noto Sans CJK JP"}, {"zh-Hans", "Noto Sans CJK SC"}, {"zh-Hant", "Noto Sans CJK TC"}};

// The main states a person compares with the references in
// app/window/tests/references/ (made again with
// MORVE_UPDATE_SCREENSHOT_REFERENCES=1 in the test's environment).
const std::set<std::string> kReferenceStates = {"empty",   "dcp-chosen", "targets-chosen", "confirmation",
                                                "writing", "verifying",  "completed",      "failed"};

// A pixel differs when a channel moves by more than this; a picture differs
// when more than one pixel in 200 does (text drawn a little otherwise by
// another build of the same fonts stays within that).
constexpr int kChannelTolerance = 24;
// The share is taken over the whole picture, masked areas included, and the comparison is strict:
// of 1,000,000 pixels 200 may differ and the picture still passes, while 201 fail it. A larger
// window therefore tolerates more differing pixels than a small one.
constexpr double kDifferingShare = 0.0002;

// Writes the window (with an open sheet laid over its middle) as
// ambrel-<state>-<language>.png, after checking that the font shows every
// character on screen; a main state is compared with its reference, the
// clocks and the spinners masked.
class Screenshots {
 public:
  // The folder is made here, before any picture is saved, because QImage::save creates no parent
  // folders. An existing folder is left as it is, so pictures of other languages and tests stay
  // beside the new ones.
  explicit Screenshots(std::string language) : language_(std::move(language)) {
    fs::create_directories(MORVE_TEST_SCREENSHOT_FOLDER);
  }

  // Settles the window, checks its texts, then grabs it and lays the visible dialogs over the
  // picture, saves that, and compares it if the state has a reference. It returns nothing so that
  // ASSERT can leave it; such a failure ends this call alone, and the calling test goes on. The
  // saved file is the plain picture: masks are painted later, on the copy that compare receives.
  void take(PreparationWindow& window, const std::string& state) {
    // The glow is drawn at the start of its swing.
    if (QAbstractAnimation* glow = window.startGlow()->animation()) glow->setCurrentTime(0);
    // Every pending layout is done, and what follows from it, before the picture.
    for (int pass = 0; pass < 3; ++pass) {
      // Handling a layout request can resize a widget and post further requests to its parents,
      // and wrapped labels may need another round once their width is known. A single pass could
      // leave the picture half laid out, hence a few passes, each delivering the layout requests
      // first and then whatever they caused.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QApplication::processEvents();
    }
    // The metrics are those of the application font that useFont set, so the glyph check below
    // holds for the language being drawn. A test that takes a picture without calling useFont
    // first checks against whatever font is set at that time.
    const QFontMetrics metrics(QApplication::font());
    // Every text is found in the bundle's tables, as in the application.
    for (const std::string_view unavailable : {kUnavailableOther, kUnavailableJapanese}) {
      // These are the texts shown in place of a string that was not found. Finding neither in the
      // window shows that the lookups behind the visible state had an entry, which a comparison of
      // the picture would not explain.
      EXPECT_FALSE(window.shownText().contains(QString::fromUtf8(unavailable.data(), unavailable.size())))
          << language_ << " " << state;
    }
    // The text is walked as UTF-32 so that a character outside the basic plane is checked as one
    // code point and not as two surrogates, which no font contains. The line feed is skipped
    // because it is a break and has no glyph.
    for (const char32_t character : window.shownText().toUcs4()) {
      if (character == U'\n') continue;
      EXPECT_TRUE(metrics.inFontUcs4(character))
          << language_ << " " << state << " U+" << std::hex << static_cast<std::uint32_t>(character);
    }
    // RGB32 gives one 32-bit QRgb per pixel, which is what compare reads from the scan lines. The
    // format also drops the alpha channel, so two pictures cannot differ in transparency alone.
    QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    std::vector<QRect> masks = clocks(window, &window, QPoint());
    // A dialog is a window of its own and is not part of the main window's grab, so each visible
    // one is grabbed separately and painted in, centred and 80 pixels from the top. Over a 1000
    // pixel wide window a 440 pixel sheet starts at x = 280. The position is fixed here instead of
    // read from the screen, so that it does not depend on where the platform placed the sheet.
    for (QDialog* sheet : window.findChildren<QDialog*>()) {
      if (!sheet->isVisible()) continue;
      const QImage over = sheet->grab().toImage();
      const QPoint at((image.width() - over.width()) / 2, 80);
      QPainter painter(&image);
      painter.drawImage(at, over);
      // The sheet's spinners are measured inside the sheet and moved by the place it was painted
      // at, so the mask covers them in the composed picture and not at their position in the
      // sheet.
      for (const QRect& mask : clocks(window, sheet, at)) masks.push_back(mask);
    }
    const fs::path file = fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / name(state);
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_GT(fs::file_size(file), 4000u) << file;
    // States outside kReferenceStates are only written for a person to look at. Adding a name to
    // that set makes a reference picture necessary in every language, since compare fails when it
    // cannot load one.
    if (kReferenceStates.contains(state)) compare(image, masks, state);
  }

 private:
  std::string name(const std::string& state) const { return "ambrel-" + state + "-" + language_ + ".png"; }

  // What changes with the time of the run: the oven panel's status line and
  // every spinner, where `root` is drawn at `at` in the picture.
  static std::vector<QRect> clocks(const PreparationWindow& window, const QWidget* root, QPoint at) {
    std::vector<QRect> masks;
    // mapTo needs root to be an ancestor of the widget, which holds because the widgets come from
    // root's own children. A hidden widget is not in the picture and gets no mask; masking it
    // would hide pixels that ought to be compared.
    const auto add = [&](const QWidget* widget) {
      if (widget->isVisible()) masks.emplace_back(widget->mapTo(root, QPoint()) + at, widget->size());
    };
    // The whole parent of the status text is covered, since the text's width changes with the time
    // shown. It belongs to the main window, so it is added only when that is the root; for a sheet
    // mapTo would have no common path.
    if (root == &window) add(window.ovenStatusText()->parentWidget());
    for (const QProgressBar* bar : root->findChildren<QProgressBar*>()) {
      // A range of 0 to 0 is how Qt marks a progress bar as busy without a known end, and it is
      // drawn moving. Bars with a real range stay unmasked, so a wrong progress value still shows
      // up as a difference.
      if (bar->minimum() == 0 && bar->maximum() == 0) add(bar);
    }
    return masks;
  }

  // The image is taken by value because the masks are painted into it. A reference is stored with
  // its masks already on it, so both pictures are plain magenta there and the clocks add nothing
  // to the count. If a mask changes its size or place, the references have to be made again.
  void compare(QImage image, const std::vector<QRect>& masks, const std::string& state) const {
    {
      // The painter lives in its own block so that it has finished with the image before the image
      // is saved or its lines are read below.
      QPainter painter(&image);
      for (const QRect& mask : masks) painter.fillRect(mask, Qt::magenta);
    }
    const fs::path reference = fs::path(MORVE_TEST_SCREENSHOT_REFERENCES) / name(state);
    // Any value of the variable switches this on, an empty one too, since only its presence is
    // asked. The picture then becomes the reference and nothing is compared, so such a run proves
    // nothing about the look of the window. Quality 0 asks Qt's PNG writer for the smallest file
    // and loses no pixels.
    if (std::getenv("MORVE_UPDATE_SCREENSHOT_REFERENCES") != nullptr) {
      fs::create_directories(reference.parent_path());
      EXPECT_TRUE(image.save(QString::fromStdString(reference.string()), "PNG", 0)) << reference;
      return;
    }
    QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << "no reference " << reference;
    expected = expected.convertToFormat(QImage::Format_RGB32);
    // The loops below walk both pictures with the width and height of the shown one. Equal sizes
    // are therefore a precondition for reading the reference's lines, and the assertion leaves the
    // function before any line is read otherwise.
    ASSERT_EQ(expected.size(), image.size()) << reference;
    // The differing pixels in red over a faint copy, for a person to look at.
    QImage difference(image.size(), QImage::Format_RGB32);
    std::int64_t differing = 0;
    for (int y = 0; y < image.height(); ++y) {
      const auto* shown = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      const auto* wanted = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
      auto* marked = reinterpret_cast<QRgb*>(difference.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        // The largest move of the three channels counts, not their sum. A pixel going from (100,
        // 100, 100) to (124, 110, 100) moved by 24 and still passes; at 125 in red it has moved by
        // 25 and differs.
        const int moved = std::max({std::abs(qRed(shown[x]) - qRed(wanted[x])), std::abs(qGreen(shown[x]) - qGreen(wanted[x])),
                                    std::abs(qBlue(shown[x]) - qBlue(wanted[x]))});
        const bool differs = moved > kChannelTolerance;
        differing += differs ? 1 : 0;
        // An equal pixel is drawn as a third of its grey, so white becomes 85 and the red marks
        // stand out on a dark copy of the reference.
        marked[x] = differs ? qRgb(255, 0, 0) : qRgb(qGray(wanted[x]) / 3, qGray(wanted[x]) / 3, qGray(wanted[x]) / 3);
      }
    }
    const double share = static_cast<double>(differing) / (static_cast<double>(image.width()) * image.height());
    // The difference picture is written only for a failing comparison. One from an earlier run is
    // not removed when the picture passes again, so the reported failure, and not the presence of
    // the file, tells the current state.
    if (share > kDifferingShare) {
      const fs::path marked = fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("ambrel-" + state + "-" + language_ + "-difference.png");
      difference.save(QString::fromStdString(marked.string()), "PNG");
      ADD_FAILURE() << name(state) << " differs from its reference in " << differing << " pixels; see " << marked;
    }
  }

  std::string language_;
};

// The brightest red, green or blue of any pixel: the window's light text
// reaches above 200 unless a shade lies over it.
int brightestChannel(const QImage& picture) {
  // Gives 0 for a black or an empty picture and 255 as soon as one channel of one pixel is full.
  // Because a single pixel decides, an upper bound on the result speaks for the whole picture,
  // while a lower bound only says that something bright is in it.
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  int brightest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) brightest = std::max({brightest, qRed(line[x]), qGreen(line[x]), qBlue(line[x])});
  }
  return brightest;
}

// Qt replaces a family it does not have without saying so, and QFontInfo names the family that was
// really found. The check stops a run from drawing its pictures in a substitute face, whose glyphs
// and widths would differ from the references. The size is given in pixels so that the screen's
// resolution does not change it. On a failed check the application's font stays unchanged.
void useFont(const Language& language) {
  QFont font(language.fontFamily);
  font.setPixelSize(13);
  ASSERT_EQ(QFontInfo(font).family(), language.fontFamily)
      << "the font is missing (scripts/bootstrap installs fonts-noto-cjk)";
  QApplication::setFont(font);
}

CanonicalWorkspace::Options workspaceOptions(const ScriptedRunner& runner) { return testing::startingWorkspace(runner); }
PreparationWindow::Options windowOptions() { return testing::quietWindow(); }
using testing::snapshotOf;

// No request in flight and no chosen folder still on its way.
bool idle(const CanonicalWorkspace& workspace) {
  return !workspace.requesting() && workspace.sources().pendingFolderSelections() == 0;
}

// The oven panel's lamps as drawn: the tones of both, whether the start
// button's is lit, and whether it shows the running look.
struct Lamps {
  RoroOvenLampTone prep;
  RoroOvenLampTone morv;
  bool morvLit;
  bool running;
  bool operator==(const Lamps&) const = default;
};

// The preparation lamp must be lit exactly when its tone is not off, which is checked on every
// reading, so it needs no field of its own. The start button's lit state is kept beside its tone
// because the tests look at the two separately, and the defaulted comparison lets one EXPECT_EQ
// cover all four values.
Lamps lamps(const PreparationWindow& window) {
  EXPECT_EQ(window.prepLamp()->lit(), window.prepLamp()->tone() != RoroOvenLampTone::off);
  return {window.prepLamp()->tone(), window.morvLamp()->tone(), window.morvLamp()->lit(), window.morvLamp()->running()};
}

constexpr auto kOff = RoroOvenLampTone::off;
constexpr auto kOrange = RoroOvenLampTone::orange;
constexpr auto kGreen = RoroOvenLampTone::green;
constexpr auto kRed = RoroOvenLampTone::red;

// Chooses `folder` in the window's folder panel as a user would.
void chooseInPanel(PreparationWindow& window, const fs::path& folder) {
  // Goes the whole way through the button and the panel, so the wiring between them is tested and
  // not just the handling of a path. An ASSERT here returns to the caller without stopping it;
  // callers notice through their next wait, which looks for the new DCP.
  window.folderButton()->click();
  ASSERT_TRUE(turnUntil([&] { return window.folderPanel() != nullptr && window.folderPanel()->isVisible(); }));
  QFileDialog* panel = window.folderPanel();
  EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
  // The user opens the DCP folder in the panel and chooses it.
  panel->setDirectory(QString::fromStdString(folder.string()));
  // accept is protected in QFileDialog but public in QDialog, so the call goes through the base
  // class. It is virtual, so the file dialog's own accept still runs and picks the directory set
  // above.
  static_cast<QDialog*>(panel)->accept();
}

// Script and request indexes run in step: 0 the drive search, 1 the folder, 2 to 4 the target
// sheet's readings, 5 prepare, 6 start, 7 the status that brings the question, 8 the confirmation,
// 9 to 11 the statuses Copying, Verifying and Complete. One request more or less shifts every
// later reply, so a change in what the window sends has to be carried into both the script and the
// indexes.
TEST(PreparationWindow, DrivesAParallelMorvFromTheEmptyWindowToTheCompletionSheet) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    // The id "dcp-1" is the one the scripted folder reply gives the DCP, and the serials stand in
    // the order in which the sheet's boxes are ticked. The window must arrive at the same identity
    // from its own state, which is checked after the drives are added.
    const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA, kTargetB});
    const Json scope = scopeFor({kTargetA, kTargetB}, "Parallel", identity);
    const Json binding = confirmationBinding({kTargetA, kTargetB});
    const std::string report = (fs::path(runner.storage()) / "report.txt").string();
    Json copyingA = targetRow(kTargetA, 0, 2, "Copying", "ACTIVE");
    // merge_patch adds the byte counts to the finished row and leaves its other fields alone. With
    // a total of 1000 the counts can be read straight off the bars below: 600 gives a bar value of
    // 600 and the label "60%".
    copyingA.merge_patch({{"completedBytes", 600}, {"totalBytes", 1000}});
    Json copyingB = targetRow(kTargetB, 1, 2, "Copying", "ACTIVE");
    copyingB.merge_patch({{"completedBytes", 300}, {"totalBytes", 1000}});
    Json verifyingA = targetRow(kTargetA, 0, 3, "Verifying", "ACTIVE");
    verifyingA.merge_patch({{"completedBytes", 250}, {"totalBytes", 1000}});
    Json doneA = targetRow(kTargetA, 0, 4, "Complete", "COMPLETE", true);
    // The report path is named for the first drive alone, and this test writes no file there. The
    // checks on the report buttons therefore ask the workspace whether a report exists instead of
    // expecting a fixed answer.
    doneA["reportPath"] = report;
    runner.write(Json::array({
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
        {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
        // The target sheet's search, the added drives read again, and the
        // search after the addition.
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
        {{"reply", {{"accepted", true}}}},
        {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live",
            {{"phase", "Formatting"},
             {"targets", {targetRow(kTargetA, 0, 1, "Formatting", "ACTIVE"), targetRow(kTargetB, 1, 1, "Formatting", "ACTIVE")}}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Copying"}, {"completedBytes", 450}, {"totalBytes", 1000}, {"targets", {copyingA, copyingB}}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Verifying"}, {"completedBytes", 250}, {"totalBytes", 1000}, {"targets", {verifyingA, copyingB}}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Complete"}, {"targets", {doneA, targetRow(kTargetB, 1, 4, "Complete", "COMPLETE", true)}}}},
           {"result", {{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
    }));
    // The workspace is declared after the runner and before the window, and the clock and strings
    // before the window too. Locals are destroyed in reverse order, so the window goes first,
    // while everything it refers to still exists.
    CanonicalWorkspace workspace(workspaceOptions(runner));
    const AlphaStrings strings = stringsIn(language.code);
    double clock = 5000;
    PreparationWindow::Options options = windowOptions();
    // The window's time is the test's variable, captured by reference, and it moves only where the
    // test adds to it. Time-dependent texts can thus be checked to the second without waiting.
    options.wallClock = [&clock] { return clock; };
    PreparationWindow window(workspace, strings, options);
    window.show();
    ASSERT_TRUE(turnUntil([&] { return window.isVisible(); }));
    EXPECT_GE(window.width(), 720);
    EXPECT_FALSE(window.startButton()->isEnabled());
    EXPECT_EQ(window.capacityLabel()->text().toStdString(), strings.t("awaitingCheck"));
    EXPECT_EQ(lamps(window), (Lamps{kOrange, kOff, false, false})) << "only the preparation lamp is on";
    screenshots.take(window, "empty");

    window.refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 2; }));
    chooseInPanel(window, dcp);
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1; }));
    EXPECT_EQ(runner.requests().at(1)["action"], "folder");
    EXPECT_EQ(runner.requests().at(1)["path"], dcp.string());
    EXPECT_FALSE(window.ready()) << "no drive yet";
    screenshots.take(window, "dcp-chosen");

    // Opening the sheet starts a search of its own, which is the third request. Waiting for the
    // count as well as for idle matters, because the workspace is also idle in the moment before
    // that request goes out.
    window.findChild<QPushButton*>("targetButton")->click();
    ASSERT_TRUE(turnUntil([&] {
      return window.targetSheet() != nullptr && window.targetSheet()->isVisible() && idle(workspace) &&
             runner.requests().size() == 3;
    }));
    TargetMediaSheet* sheet = window.targetSheet();
    EXPECT_FALSE(sheet->addButton()->isEnabled()) << "nothing ticked";
    // The boxes are named after the drives' serials, so the test does not depend on the order of
    // the rows. The Add button has to be off before the first tick and on after it.
    for (const std::string& serial : {kTargetA, kTargetB}) {
      auto* tick = sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + serial));
      ASSERT_NE(tick, nullptr);
      EXPECT_EQ(tick->text().toStdString(), strings.t("select"));
      tick->click();
    }
    ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
    screenshots.take(window, "target-sheet");
    sheet->addButton()->click();
    // Adding costs two requests: the ticked drives are read again before they become targets, and
    // the drive list is searched once more afterwards. Both must be answered before the next step,
    // or the prepare below would receive a drive list as its reply.
    ASSERT_TRUE(turnUntil([&] { return window.targetSheet() == nullptr && idle(workspace) && runner.requests().size() == 5; }));
    EXPECT_EQ(runner.requests().at(3)["action"], "media") << "the ticked drives are read again";
    // The mode is chosen after the drives because the choice is shown only for two drives or more.
    // It is made before the tick that sends the prepare, so nothing about the selection changes
    // afterwards.
    window.findChild<QPushButton*>("executionParallel")->click();
    EXPECT_EQ(workspace.execution(), JobExecution::parallel);
    EXPECT_EQ(window.targetSerials(), (std::vector<std::string>{kTargetA, kTargetB}));
    EXPECT_EQ(window.currentSelectionIdentity(), identity);
    // The prepare goes out at a tick and not at the moment of the selection. With two drives the
    // window becomes ready only after its answer, so a test that leaves the tick out would wait in
    // vain for ready().
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 6; }));
    EXPECT_EQ(runner.requests().at(5)["action"], "prepare");
    ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
    EXPECT_TRUE(window.startButton()->isEnabled());
    EXPECT_EQ(window.capacityLabel()->text(), "OK");
    // Green for the finished preparation and orange, lit but not running, for a start that is
    // possible. Once the run goes the tones stay the same and only the last value turns true, so
    // the tones alone cannot tell a run from a ready window.
    EXPECT_EQ(lamps(window), (Lamps{kGreen, kOrange, true, false}));
    // Each row: the model, its description and a remove button named for it.
    QWidget* rowA = window.findChild<QWidget*>(QString::fromStdString("target-" + kTargetA));
    ASSERT_NE(rowA, nullptr);
    EXPECT_EQ(rowA->findChild<QLabel*>("targetDescription")->toolTip().toStdString(),
              "\u2022  USB  \u2022  FAT32  \u2022  sdb  \u2022  " + driveTag(MediaItem{.serialSHA256 = kTargetA}));
    QPushButton* removeA = rowA->findChild<QPushButton*>(QString::fromStdString("remove-" + kTargetA));
    EXPECT_EQ(removeA->accessibleName().toStdString(), strings.format("removeMediaAccessibility", {std::string("Stick A")}));
    EXPECT_EQ(removeA->toolTip().toStdString(), strings.t("removeMediaHelp"));
    EXPECT_TRUE(removeA->isEnabled());
    EXPECT_EQ(window.findChild<QLabel*>("executionHint")->text().toStdString(), strings.t("parallelTwoTargetLimit"));
    // One divider for two rows shows that it stands between them; a line after each row would give
    // two.
    EXPECT_EQ(window.findChildren<QFrame*>("targetDivider").size(), 1) << "between the two rows only";
    screenshots.take(window, "targets-chosen");

    window.startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Preparing"; }));
    EXPECT_EQ(runner.requests().at(6)["action"], "start");
    // The start sends the drives by serial alone, in the order in which they were added. The disk
    // names sdb and sdc are not part of it, as these can change when a drive is plugged in again.
    EXPECT_EQ(runner.requests().at(6)["spec"]["targets"],
              Json::array({{{"serialSHA256", kTargetA}}, {{"serialSHA256", kTargetB}}}));
    // The question is not pushed by the runner: the tick asks for the status, and the answer
    // brings the confirmation that opens the sheet.
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
    EXPECT_EQ(window.confirmationSheet()->windowModality(), Qt::WindowModal);
    screenshots.take(window, "confirmation");

    window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Formatting"; }));
    EXPECT_EQ(runner.requests().at(8)["action"], "confirmation");
    EXPECT_EQ(runner.requests().at(8)["reply"]["decision"], "CONFIRM");
    // The binding has to come back exactly as the runner sent it, since it says what the user
    // agreed to erase. The test compares the whole object, so a dropped or added field fails too.
    EXPECT_EQ(runner.requests().at(8)["reply"]["binding"], binding);

    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Copying"; }));
    // The phase changes in the model first and the rows are redrawn afterwards, so the bar gets a
    // wait of its own. The other values of the row are read without waiting once the first has
    // arrived.
    ASSERT_TRUE(turnUntil([&] {
      QWidget* row = window.progressRow(kTargetA);
      return row != nullptr && row->findChild<QProgressBar*>("bar")->value() == 600;
    }));
    EXPECT_EQ(window.progressRow(kTargetB)->findChild<QProgressBar*>("bar")->value(), 300);
    EXPECT_EQ(window.progressRow(kTargetA)->findChild<QLabel*>("state")->text().toStdString(), strings.t("copyTitle"));
    EXPECT_EQ(window.progressRow(kTargetA)->findChild<QLabel*>("percent")->text(), "60%");
    // One target's cancel asks first; "continue" sends nothing.
    QPushButton* cancelB = window.progressRow(kTargetB)->findChild<QPushButton*>("cancelTarget");
    ASSERT_TRUE(cancelB->isVisible() && cancelB->isEnabled());
    cancelB->click();
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(turnUntil([&] {
      ask = window.findChild<QMessageBox*>("targetCancelAlert");
      return ask != nullptr && ask->isVisible();
    }));
    EXPECT_EQ(ask->text().toStdString(), strings.format("parallelCancelTarget", {std::string("Stick B")}));
    // The button is found by its text because the order of a message box's buttons depends on the
    // platform's style. Comparing with the string table also checks that the button is translated.
    for (QAbstractButton* button : ask->buttons()) {
      if (button->text().toStdString() == strings.t("continue")) button->click();
    }
    // The alert must be gone before the requests are counted. Ten is the number reached with the
    // Copying status, so the count shows that declining sent no cancel.
    ASSERT_TRUE(turnUntil([&] { return window.findChild<QMessageBox*>("targetCancelAlert") == nullptr; }));
    EXPECT_EQ(runner.requests().size(), 10u);
    EXPECT_EQ(lamps(window), (Lamps{kGreen, kOrange, true, true})) << "the start button shows the run";
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("parallelMorvTitle"));
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("multipleMorvDetail"));
    screenshots.take(window, "writing");
    // The runner gives no estimate of its own: a row tells the time left
    // only from the bytes it has seen its copy move, so 60% and 30% already
    // done when the window first saw them, and nothing moved in the 30 s
    // since, promise no time yet.
    const auto detail = [&](const std::string& serial) {
      // The row is looked up at each call instead of being kept, so the text is read from the
      // widget that is shown now, even if the rows were built again in between.
      return window.progressRow(serial)->findChild<QLabel*>("detail")->text().toStdString();
    };
    EXPECT_EQ(detail(kTargetA), strings.t("calculatingTime"));
    // The clock alone moves, by 30 seconds, and the tick that redraws the times is called by hand.
    // If the estimate counted the bytes already done at the first sight, a remaining time would
    // appear here: 600 bytes in 30 seconds would promise 20 seconds for the other 400.
    clock += 30;
    window.tickOvenStatus();
    EXPECT_EQ(detail(kTargetA), strings.t("calculatingTime")) << "60% before the window saw it";
    EXPECT_EQ(detail(kTargetB), strings.t("calculatingTime")) << "30% before the window saw it";

    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Verifying"; }));
    ASSERT_TRUE(turnUntil([&] {
      return window.progressRow(kTargetA)->findChild<QLabel*>("state")->text().toStdString() == strings.t("verifyTitle");
    }));
    screenshots.take(window, "verifying");

    // A batch over several targets ends in its summary notice, with one
    // block per target, not in the single completion sheet.
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() != nullptr && window.resultNoticeSheet()->isVisible(); }));
    EXPECT_FALSE(workspace.busy());
    // A batch of several drives must not open the single drive's sheet as well, or its end would
    // be told twice and need two acknowledgements.
    EXPECT_EQ(window.completionSheet(), nullptr);
    ResultNoticeSheet* summary = window.resultNoticeSheet();
    EXPECT_EQ(summary->windowModality(), Qt::WindowModal);
    EXPECT_EQ(summary->findChild<QLabel*>("noticeTitle")->text().toStdString(),
              strings.countedFormat("intermediateMorvComplete", 2, {std::int64_t{2}, std::int64_t{2}}));
    EXPECT_EQ(summary->findChild<QLabel*>("noticeDetail")->text().toStdString(),
              strings.format("batchResultCounts", {std::int64_t{2}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}}));
    for (const auto& [serial, name] : {std::pair{kTargetA, "Stick A (sdb)"}, std::pair{kTargetB, "Stick B (sdc)"}}) {
      QWidget* block = summary->findChild<QWidget*>(QString::fromStdString("result-" + serial));
      ASSERT_NE(block, nullptr) << name;
      EXPECT_EQ(block->findChild<QLabel*>("name")->text(), name);
      EXPECT_EQ(block->findChild<QLabel*>("result")->text().toStdString(), strings.t("parallelTargetComplete"));
      // The block in the summary and the row in the window are checked against the same source,
      // the workspace, so the two buttons cannot disagree about whether there is a report to show.
      EXPECT_EQ(block->findChild<QPushButton*>("showReport")->isEnabled(), workspace.existingTargetReport(serial).has_value());
      // The drive's row offers the same report.
      EXPECT_EQ(window.progressRow(serial)->findChild<QPushButton*>("showReport")->isEnabled(),
                workspace.existingTargetReport(serial).has_value());
    }
    EXPECT_EQ(window.progressRow(kTargetB)->findChild<QLabel*>("state")->text().toStdString(),
              strings.t("parallelTargetComplete"));
    EXPECT_EQ(lamps(window), (Lamps{kGreen, kGreen, true, false}));
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("batchResultTitle"));
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("multipleCompleteDetail"));
    screenshots.take(window, "completed");

    // Escape does not dismiss it; its Close button acknowledges the batch.
    summary->reject();
    EXPECT_TRUE(summary->isVisible());
    EXPECT_EQ(summary->findChild<QPushButton*>("closeNotice")->text().toStdString(), strings.v1("close"));
    summary->findChild<QPushButton*>("closeNotice")->click();
    // The acknowledgement is followed from both ends: the published state drops its summary and
    // the sheet disappears. Waiting for the sheet alone would miss a summary that is still kept
    // and would be shown again.
    ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["batchSummary"].is_null(); }));
    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() == nullptr; }));
    // The next job takes the default mode unless one is chosen for it, and
    // the picker shows it so: the default is the mode the person last chose.
    ASSERT_TRUE(workspace.nextJobExecutionDefaultPending());
    EXPECT_EQ(workspace.defaultMultipleTargetMode(), JobExecution::parallel);
    ASSERT_TRUE(turnUntil([&] { return window.findChild<QPushButton*>("executionParallel")->isChecked(); }));
    EXPECT_FALSE(window.findChild<QPushButton*>("executionSerial")->isChecked());
  }
  // The application font outlives the test, so it is set back to the default one; otherwise tests
  // that choose no font of their own would depend on which test ran before them.
  QApplication::setFont(QFont());
}

// The requests here are 0 the drive search, 1 the folder, 2 the start, 3 the status with the
// question, 4 the confirmation, answered by Copying, and 5 the status with the failure. A single
// drive needs no prepare, so the script has no reply for one, unlike the script for two drives.
TEST(PreparationWindow, ShowsAFailedRunWithItsDiagnosticInTheErrorReportSheet) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA});
    const Json scope = scopeFor({kTargetA}, "Serial", identity);
    const Json binding = confirmationBinding({kTargetA});
    runner.write(Json::array({
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}},
        {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
        {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
        {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Copying"}, {"completedBytes", 100}, {"totalBytes", 1000}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "PREP"}}},
           {"result",
            {{"result", "FAILED"}, {"diagnostic", "COPY"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
    }));
    // The report carries the version facts of the installed bundle, read as
    // the application reads them.
    morve::testing::TemporaryFolder bundle("morve-window-bundle");
    fs::create_directories(bundle.path() / "Contents");
    fs::copy_file(MORVE_TEST_INFO_PLIST, bundle.path() / "Contents/Info.plist");
    CanonicalWorkspace::Options given = workspaceOptions(runner);
    // Only the version facts are taken from the installed options; storage, runner and everything
    // else stay those of the test. The bundle is a temporary folder that holds just the Info.plist
    // of the build, which is all this reading needs.
    given.bundleVersion = installedWorkspaceOptions(bundle.path().string(), runner.storage()).bundleVersion;
    ASSERT_TRUE(given.bundleVersion.version && given.bundleVersion.build) << MORVE_TEST_INFO_PLIST;
    const BundleVersion installed = given.bundleVersion;
    // The revision the bundle was built from, as git itself names it (in a
    // checkout; a source archive names it in its REVISION file).
    EXPECT_NE(revisionOfTheSource(installed.revision), SourceRevision::notNamed)
        << MORVE_TEST_INFO_PLIST << " names " << installed.revision.value_or("no revision");
    CanonicalWorkspace workspace(std::move(given));
    const AlphaStrings strings = stringsIn(language.code);
    double clock = 8000;
    PreparationWindow::Options options = windowOptions();
    options.wallClock = [&clock] { return clock; };
    PreparationWindow window(workspace, strings, options);
    window.show();
    window.refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 1; }));
    // A folder dropped on the DCP area as a list of file URIs.
    QMimeData dropped;
    // The events below carry a pointer to this object and no copy, so it has to live until both
    // have been delivered.
    dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(dcp.string()))});
    QWidget* area = window.dcpDropArea();
    const QPoint middle(area->width() / 2, area->height() / 2);
    // Qt delivers a drop only to a widget that accepted the drag first, so the enter event comes
    // before the drop. sendEvent returns after the widget has handled the event, which is why
    // isAccepted can be read on the next line without waiting.
    QDragEnterEvent enter(middle, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(area->width() / 2, area->height() / 2), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1; }));
    EXPECT_EQ(runner.requests().at(1)["path"], dcp.string());
    window.setTargetChosen(kTargetA, true);
    ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
    window.startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Preparing"; }));
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
    window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Copying"; }));
    // The window's bar is waited for, since it is redrawn after the model has changed. With 100 of
    // 1000 bytes it stands at 100 and the text below begins with "10%".
    ASSERT_TRUE(turnUntil([&] { return window.ovenProgressBar()->value() == 100; }));
    EXPECT_EQ(window.progressRow(kTargetA), nullptr) << "one drive's progress is the oven panel's alone";
    // The oven panel's bar: a tenth copied. The time left is timed only
    // from bytes seen moving: the tenth had moved before the window first
    // saw it, so with nothing moved since, 30 s on, no time is promised.
    EXPECT_EQ(window.ovenProgressBar()->value(), 100);
    EXPECT_TRUE(window.ovenProgressBar()->isVisible());
    EXPECT_EQ(window.ovenStatusText()->text().toStdString(), "10%  " + strings.t("calculatingTime"));
    clock += 30;
    window.tickOvenStatus();
    EXPECT_EQ(window.ovenStatusText()->text().toStdString(), "10%  " + strings.t("calculatingTime"));
    // Closing the window during the run is refused: the user is asked
    // whether to stop it and quit, and "continue" changes nothing.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(turnUntil([&] {
      for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
        if (box->isVisible()) ask = box;
      }
      return ask != nullptr;
    }));
    EXPECT_EQ(ask->text().toStdString(), strings.t("quitDuringRunTitle"));
    for (QAbstractButton* button : ask->buttons()) {
      if (button->text().toStdString() == strings.t("continue")) button->click();
    }
    ASSERT_TRUE(turnUntil([&] { return !ask->isVisible(); }));
    // Both are checked because a declined question could still have marked the run as being
    // stopped: the job has to be going on and no cancel may have been noted.
    EXPECT_TRUE(workspace.busy());
    EXPECT_FALSE(publishedState(workspace)["cancelRequested"].get<bool>());
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.errorReportSheet() != nullptr && window.errorReportSheet()->isVisible(); }));
    ErrorReportSheet* sheet = window.errorReportSheet();
    EXPECT_EQ(sheet->title()->text().toStdString(), strings.t("operationMorvFailureTitle"));
    EXPECT_TRUE(window.shownText().contains(
        QString::fromStdString(strings.format("operationFailureTechnicalFormat", {std::string("COPY")}))));
    EXPECT_EQ(sheet->targetReportButton(), nullptr) << "an operation's failure has no target report";
    EXPECT_EQ(window.completionSheet(), nullptr) << "the failure is told once, in its report";
    EXPECT_EQ(window.progressRow(kTargetA), nullptr);
    // Both lamps are red, and the start button is lit without its running look, which tells a
    // failed end from a run that is still going.
    EXPECT_EQ(lamps(window), (Lamps{kRed, kRed, true, false}));
    screenshots.take(window, "failed");

    // Saved through its panel: a second press opens no second panel, a
    // cancelled panel leaves no message, and a chosen file is written.
    sheet->saveButton()->click();
    // The second press comes before the event loop runs again, so it meets the first panel while
    // that is still opening. Two panels could write the report twice or leave the saving state set
    // after one of them is closed.
    sheet->saveButton()->click();
    ASSERT_NE(sheet->savePanel(), nullptr);
    EXPECT_EQ(sheet->findChildren<QFileDialog*>().size(), 1);
    EXPECT_TRUE(workspace.errorReportSaving());
    EXPECT_FALSE(sheet->okButton()->isEnabled());
    // While the panel is open the sheet must stay, because the panel and the saving belong to it.
    // OK is off for the same reason, and reject covers the Escape key.
    sheet->reject();
    EXPECT_TRUE(sheet->isVisible()) << "no dismissal while saving";
    EXPECT_TRUE(sheet->savePanel()->selectedFiles().value(0).endsWith(".txt"));
    static_cast<QDialog*>(sheet->savePanel())->reject();
    // A cancelled panel has to end the saving state and bring both buttons back. If it did not,
    // the sheet could no longer be closed, since OK stays off while a save is under way.
    ASSERT_TRUE(turnUntil([&] { return !workspace.errorReportSaving(); }));
    EXPECT_FALSE(sheet->saveMessage()->isVisible());
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->okButton()->isEnabled());
    // Onto a USB stick the desktop mounted below /run/media/<user>/, where
    // that can be made; into the runner's folder otherwise.
    const fs::path mediaUser = "/run/media/morve-window-test-" + std::to_string(::getpid());
    // Making a folder below /run/media needs root, so the real place of a mounted stick is used
    // only then. The process id in the name keeps two test runs at the same time apart. The
    // folder's name has a space in it, so the root case also covers such a path.
    const fs::path stick = ::geteuid() == 0 ? mediaUser / "MORVE STICK" : fs::path(runner.storage());
    fs::create_directories(stick);
    const fs::path saved = stick / "failure.txt";
    sheet->saveButton()->click();
    ASSERT_TRUE(turnUntil([&] { return sheet->savePanel() != nullptr && sheet->savePanel()->isVisible(); }));
    // The user types the file's name into the panel, in the stick's folder.
    sheet->savePanel()->setDirectory(QString::fromStdString(stick.string()));
    // "fileNameEdit" is the name Qt gives the input line of its own file dialog. It is there
    // because the panel does not use the platform's dialog, which chooseInPanel checks for the
    // folder panel.
    sheet->savePanel()->findChild<QLineEdit*>("fileNameEdit")->setText("failure.txt");
    static_cast<QDialog*>(sheet->savePanel())->accept();
    ASSERT_TRUE(turnUntil([&] { return !workspace.errorReportSaving() && sheet->saveMessage()->isVisible(); }));
    EXPECT_EQ(sheet->saveMessage()->text().toStdString(), strings.t("errorReportSaved"));
    EXPECT_TRUE(fs::is_regular_file(saved));
    // The mask with perms::all leaves the permission bits alone, and they must be exactly read and
    // write for the owner, 0600. The report names the user's drives and files, so no access for
    // group or others is expected, whatever the process's umask is.
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = morve::testing::fileText(saved);
    // Each fact is looked for as a whole line with its translated heading and the line feed at its
    // end, so a version that is only the beginning of the printed one does not pass. A build
    // without a revision has to print UNVERIFIED instead of leaving the line out.
    EXPECT_NE(text.find(strings.t("reportVersion") + ": " + *installed.version + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(strings.t("reportBuild") + ": " + *installed.build + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(strings.t("reportRevision") + ": " + installed.revision.value_or("UNVERIFIED") + "\n"),
              std::string::npos)
        << text;
    // Kept beside the screenshots for a person to read.
    fs::copy_file(saved, fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("error-report-" + language.code + ".txt"),
                  fs::copy_options::overwrite_existing);
    // Only the root case made this folder outside the temporary storage, so only there is it
    // removed. The runner's own storage is not touched here.
    if (::geteuid() == 0) fs::remove_all(mediaUser);
    sheet->okButton()->click();
    ASSERT_TRUE(turnUntil([&] { return window.errorReportSheet() == nullptr; }));
    // OK has to clear the model as well as close the sheet. A report or notice left behind would
    // open again the next time the window is drawn from the model.
    EXPECT_FALSE(workspace.operationFailureReport().has_value()) << "acknowledged";
    EXPECT_FALSE(workspace.terminalNotice().has_value());
  }
  QApplication::setFont(QFont());
}

// The sheet asks for consent to leave excluded files out before it lets
// the drive be erased, and a declined sheet answers "CANCEL" once closed.
TEST(PreparationWindow, TheConfirmationSheetNeedsConsentForExcludedFilesAndMayDecline) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  fs::create_directories(dcp);
  const Json scope = scopeFor({kTargetA}, "Serial", selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA}));
  Json binding = confirmationBinding({kTargetA});
  // The excluded file travels in the binding, so the user's consent covers exactly the files the
  // runner named. The count is given beside the list and is the number the consent box shows.
  binding["sourceExcludedFiles"] = {"FEATURE_FTR/._picture.mxf"};
  binding["sourceExcludedCount"] = 1;
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}},
      {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
      {{"reply",
        {{"accepted", true},
         {"operationScope", scope},
         {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
      {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Cancelling"}}}}}},
  }));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, windowOptions());
  window.show();
  window.refreshMedia();
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1 && window.candidates().size() == 1; }));
  window.setTargetChosen(kTargetA, true);
  ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
  // A label over 16 bytes is told at the press, and nothing is sent.
  auto* label = window.findChild<QLineEdit*>("volumeLabel");
  // The name has 9 + 1 + 7 = 17 characters, all of one byte, and so is one byte over the limit. A
  // label of exactly 16 bytes would not reach this alert.
  label->setText("SEVENTEEN_LETTERS");
  const std::size_t sentBefore = runner.requests().size();
  // The window stays ready with a label that is too long, and the button stays on. The user learns
  // the reason from the alert at the press, which a disabled button could not give. The checks
  // that follow make sure that the press did not get as far as reading the drives again or
  // admitting a job.
  ASSERT_TRUE(window.ready());
  ASSERT_TRUE(window.startButton()->isEnabled());
  window.startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.t("volumeLabelTooLong"));
  EXPECT_FALSE(workspace.service().admissionInProgress());
  EXPECT_FALSE(workspace.targetSnapshotInProgress());
  EXPECT_EQ(runner.requests().size(), sentBefore);
  window.messageAlert()->accept();
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() == nullptr; }));
  label->setText("CINEMA");
  ASSERT_TRUE(turnUntil([&] { return window.startButton()->isEnabled(); }));
  window.startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Preparing"; }));
  // The label is sent as the hex digits of its bytes: C is 43, I 49, N 4e, E 45, M 4d and A 41.
  // Six letters make twelve digits, and any byte can be sent this way without quoting.
  EXPECT_EQ(runner.requests().at(2)["spec"]["volumeLabelHex"], "43494e454d41") << "CINEMA";
  // While the job holds the workspace a drop is refused and nothing is sent.
  QMimeData dropped;
  dropped.setUrls({QUrl::fromLocalFile(QString::fromStdString(dcp.string()))});
  QWidget* area = window.dcpDropArea();
  // The drop is sent without the drag that would come before it, so the refusal has to come from
  // the drop handler itself and not merely from a drag that was not accepted.
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(area, &drop);
  EXPECT_FALSE(drop.isAccepted());
  EXPECT_FALSE(window.folderButton()->isEnabled());
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
  // Four requests have gone out: the drives, the folder, the start and the status that brought the
  // question. The refused drop is not among them.
  EXPECT_EQ(runner.requests().size(), 4u);
  QDialog* sheet = window.confirmationSheet();
  auto* erase = sheet->findChild<QPushButton*>("erase");
  auto* consent = sheet->findChild<QCheckBox*>("exclusionConsent");
  ASSERT_NE(consent, nullptr);
  EXPECT_EQ(consent->text().toStdString(), "Write without the 1 excluded file");
  // The erase button depends on the consent box alone here: off before the click and on right
  // after it, with no request in between.
  EXPECT_FALSE(erase->isEnabled());
  consent->click();
  EXPECT_TRUE(erase->isEnabled());
  EXPECT_GE(sheet->width(), 440);
  Screenshots("en").take(window, "confirmation-excluded");
  sheet->findChild<QPushButton*>("cancel")->click();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Cancelling"; }));
  const auto sent = runner.requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4]["action"], "confirmation");
  // Declining is an answer of its own. The runner is waiting for a decision, so closing the sheet
  // has to send one, and it is the fifth and last request.
  EXPECT_EQ(sent[4]["reply"]["decision"], "CANCEL");
  QApplication::setFont(QFont());
}

// Each choice of the Settings form is stored at once under its key, the
// window follows it, and a new form (as after a restart) shows it again.
TEST(PreparationWindow, TheSettingsFormStoresEachChoiceAtOnce) {
  offscreenApplication();
  // The preferences are kept in the user's settings and outlive a test, so the defaults are
  // written first and again at the end. Without that the expected values below would depend on the
  // tests that ran before.
  PreparationPreferences{}.save();
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(workspaceOptions(runner));
  PreparationWindow::Options options = windowOptions();
  options.preferences = PreparationPreferences::load();
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.openSettings();
  SettingsForm* form = window.settingsForm();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->soundToggle()->isChecked());
  EXPECT_TRUE(form->updateToggle()->isChecked());
  EXPECT_EQ(form->filesystemPicker()->currentText(), "EXT3");
  EXPECT_TRUE(form->reportFolder()->text().startsWith("~/"));
  EXPECT_TRUE(form->filesystemPicker()->isEnabled());

  form->soundToggle()->click();
  EXPECT_FALSE(QSettings().value(PreparationPreferences::soundKey).toBool());
  form->filesystemPicker()->setCurrentIndex(0);
  // setCurrentIndex changes the picker without the activated signal, which Qt keeps for a choice
  // made by the user. The test therefore emits it by hand; the form stores its value on that
  // signal, so setting the index alone would store nothing.
  emit form->filesystemPicker()->activated(0);
  form->modePicker()->setCurrentIndex(1);
  emit form->modePicker()->activated(1);
  EXPECT_EQ(QSettings().value(PreparationPreferences::filesystemKey).toString(), "EXT2");
  EXPECT_EQ(QSettings().value(PreparationPreferences::defaultModeKey).toString(), "Parallel");
  EXPECT_EQ(workspace.defaultMultipleTargetMode(), JobExecution::parallel) << "the workspace keeps the default for later jobs";
  EXPECT_EQ(window.preferences().filesystem, "EXT2");
  // The file system also has to arrive in the workspace, and its published state is updated a
  // little later than the window's own preferences, hence the wait.
  ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["filesystem"] == "EXT2"; }));
  // The form says how to put it away.
  QPointer<SettingsForm> shown(form);
  auto* close = form->findChild<QPushButton*>("closeSettings");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text().toStdString(), strings.v1("close"));
  EXPECT_TRUE(close->isVisible());
  close->click();
  ASSERT_TRUE(turnUntil([&] { return shown.isNull() || !shown->isVisible(); }));

  // A second form built from the stored settings stands for the application's next start. Its
  // first callback says whether the workspace is locked, which turns the file system picker off
  // while the stored value still shows.
  SettingsForm again(strings, [] { return true; }, [] { return JobOperation::morv; }, [] { return std::string(); },
                     {}, nullptr);
  EXPECT_FALSE(again.soundToggle()->isChecked());
  EXPECT_EQ(again.filesystemPicker()->currentText(), "EXT2");
  EXPECT_EQ(again.modePicker()->currentIndex(), 1);
  EXPECT_FALSE(again.filesystemPicker()->isEnabled()) << "locked while a job holds the workspace";
  // During an append the drive's existing file system counts and not the preference. So the picker
  // is hidden and the callback's "EXT3" stands there as text, although EXT2 is what is stored at
  // this point.
  SettingsForm appending(strings, [] { return false; }, [] { return JobOperation::append; },
                         [] { return std::string("EXT3"); }, {}, nullptr);
  appending.show();
  EXPECT_FALSE(appending.filesystemPicker()->isVisible());
  EXPECT_EQ(appending.filesystemText()->text(), "EXT3");
  PreparationPreferences{}.save();
}

TEST(WindowRecords, PreferencesAreKeptInTheUsersConfigurationAcrossRestarts) {
  // Saves values that differ from the defaults, loads them into a second object and then reads the
  // file itself. The last step matters because a round trip alone would also pass if both sides
  // used the same wrong key.
  offscreenApplication();
  const PreparationPreferences chosen{.filesystem = "EXT2", .playCompletionSound = false, .reportDirectory = "/srv/reports"};
  chosen.save();
  const PreparationPreferences again = PreparationPreferences::load();
  EXPECT_EQ(again.filesystem, "EXT2");
  EXPECT_FALSE(again.playCompletionSound);
  EXPECT_EQ(again.reportDirectory, "/srv/reports");
  // On Linux QSettings keeps its file at organisation/application.conf below XDG_CONFIG_HOME. The
  // variable must be set for this test, which also keeps it away from the settings of the person
  // running it.
  const fs::path file = fs::path(std::getenv("XDG_CONFIG_HOME")) / "QEL" / "QEL DCP Morve v2 tests.conf";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream stored(file);
  const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("roroSingleMediaFilesystem=EXT2"), std::string::npos) << text;
  // An unknown stored file system reads as the default.
  QSettings().setValue(PreparationPreferences::filesystemKey, "NTFS");
  // The stored text is checked when it is loaded, not just when it is chosen. A file edited by
  // hand or written by another program can therefore not bring an unknown file system into a job.
  EXPECT_EQ(PreparationPreferences::load().filesystem, "EXT3");
  PreparationPreferences{}.save();
}

// A single-target run through the window to Copying: the media, the
// folder, the start and the confirmation; `after` are the runner's replies
// from there on.
// Marnock's reason for a target whose drive went away while it was written.
const std::string kPulledReason = "the drive went away while it was written (TARGET_VANISHED)";

// Holds what one run over a single drive needs and writes its script: five fixed replies up to
// Copying, then those made by `after`. That function receives the finished object, so it can use
// scoped and the runner's gates. Of the extra options only recoverIdle is taken over; any other
// field set there has no effect.
struct SingleRun {
  explicit SingleRun(const std::function<Json(const SingleRun&)>& after, CanonicalWorkspace::Options extra = {}) {
    fs::create_directories(dcp);
    Json script = Json::array({
        {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}},
        {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
        {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
        scoped({{"live", {{"phase", "Copying"}, {"completedBytes", 100}, {"totalBytes", 1000}}}}),
    });
    for (const Json& step : after(*this)) script.push_back(step);
    runner.write(script);
    CanonicalWorkspace::Options options = workspaceOptions(runner);
    options.recoverIdle = std::move(extra.recoverIdle);
    // The workspace is built last, when the script has been written, which is why it is an
    // optional that starts out empty. Everything the script needs is already there, since members
    // are initialised before this body runs.
    workspace.emplace(std::move(options));
  }

  // Wraps the given fields in an accepted reply of this run's operation. merge_patch treats a null
  // as an order to remove the key, so a null cannot be sent this way; an empty object gives a
  // reply with the scope alone.
  Json scoped(const Json& reply) const {
    Json made{{"accepted", true}, {"operationScope", scope}};
    made.merge_patch(reply);
    return {{"reply", made}};
  }

  // Uses up the first five replies: drives, folder, start, status and confirmation. Its ASSERTs
  // leave only this function, so each caller has to ask HasFatalFailure afterwards and return;
  // otherwise it would go on with a window in an unknown state and follow null pointers.
  void driveToCopying(PreparationWindow& window) {
    window.show();
    window.refreshMedia();
    window.addFolders({dcp.string()});
    ASSERT_TRUE(turnUntil([&] { return idle(*workspace) && window.dcps().size() == 1 && window.candidates().size() == 1; }));
    window.setTargetChosen(kTargetA, true);
    ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
    window.startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(*workspace) && runner_phase::text(workspace->phase()) == "Preparing"; }))
        << publishedState(*workspace);
    workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
    window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    ASSERT_TRUE(turnUntil([&] { return idle(*workspace) && runner_phase::text(workspace->phase()) == "Copying"; }));
  }

  // The order of these members matters: they are initialised from top to bottom, and the folder's
  // path is made from the runner's storage. The workspace comes last and is therefore destroyed
  // first, while the runner it talks to is still there.
  const ScriptedRunner runner;
  const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
  const Json scope = scopeFor({kTargetA}, "Serial", selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA}));
  const Json binding = confirmationBinding({kTargetA});
  std::optional<CanonicalWorkspace> workspace;
};

// A bundle whose Sounds folder holds the chime the build made.
struct BuiltChimeBundle {
  // The folder member is initialised before this body, so the path exists here, and it goes away
  // with the object. The player looks for the sound inside a bundle, so the file has to lie in the
  // same place as in an installed one.
  BuiltChimeBundle() {
    fs::create_directories(folder.path() / "Contents" / "Resources" / "Sounds");
    fs::copy_file(MORVE_TEST_COMPLETION_CHIME,
                  folder.path() / "Contents" / "Resources" / "Sounds" / "QELDCPMorveCompletionChime.aiff");
  }
  morve::testing::TemporaryFolder folder{"morve-window-chime"};
};

// The end of a run started in the window plays its sound once: the chime
// for a success (which, with no audio output here, is the rejected-playback
// log line and nothing on screen), the alert sound for a failure, nothing
// for a cancellation or when the user switched sounds off.
TEST(PreparationWindow, TheEndOfARunPlaysItsSoundOnce) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const std::string rejected = "QEL DCP Morve completion sound unavailable: completion_chime_playback_rejected";
  struct Case {
    const char* name;
    Json result;
    bool soundOn;
    std::vector<std::string> logged;
    int beeps;
    // How the end is told: "completion", "report" or "notice".
    std::string told;
  };
  const Json recovered{{"resourceRecoveryComplete", true}, {"recoveryPending", false}};
  // Every result says that the resources were recovered, so none of the cases turns into a
  // recovery that still has to be done. The diagnostic is added for a failure alone.
  const auto ended = [&](const char* word) {
    Json result = recovered;
    result["result"] = word;
    if (std::string(word) == "FAILED") result["diagnostic"] = "COPY";
    return result;
  };
  const Case cases[] = {
      {"complete", ended("COMPLETE"), true, {rejected}, 0, "completion"},
      {"complete, sounds off", ended("COMPLETE"), false, {}, 0, "completion"},
      {"failed", ended("FAILED"), true, {}, 1, "report"},
      {"failed, sounds off", ended("FAILED"), false, {}, 0, "report"},
      {"cancelled", ended("CANCELLED"), true, {}, 0, "notice"},
  };
  const BuiltChimeBundle bundle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleRun run([&](const SingleRun& self) {
      return Json::array({self.scoped({{"live", {{"phase", "PREP"}}}, {"result", c.result}})});
    });
    int beeps = 0;
    // The alert sound is replaced by a counter, so the number of beeps can be checked exactly and
    // the test stays silent.
    ProcessingCompletionSoundPlayer player(bundle.folder.path().string(), [&] { ++beeps; });
    PreparationWindow::Options options = windowOptions();
    options.preferences.playCompletionSound = c.soundOn;
    options.soundPlayer = &player;
    PreparationWindow window(*run.workspace, stringsIn("en"), options);
    run.driveToCopying(window);
    if (HasFatalFailure()) return;
    // The capture starts after the run has reached Copying and just before the tick that ends it.
    // The lines it holds therefore come from the end of the run and from the closing of its sheet.
    const LogCapture log;
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && !run.workspace->busy(); }));
    // Closing the result redraws the same ended run: nothing more plays.
    const auto shown = [&]() -> QDialog* {
      if (c.told == "completion") return window.completionSheet();
      if (c.told == "report") return window.errorReportSheet();
      return window.cancellationNotice();
    };
    ASSERT_TRUE(turnUntil([&] { return shown() != nullptr && shown()->isVisible(); }));
    if (c.told == "completion") {
      EXPECT_TRUE(run.workspace->singleSuccessOperationID().has_value());
      window.completionSheet()->findChild<QPushButton*>("done")->click();
      EXPECT_FALSE(run.workspace->singleSuccessOperationID().has_value()) << "done acknowledges the success";
    } else if (c.told == "report") {
      window.errorReportSheet()->okButton()->click();
    } else {
      EXPECT_EQ(window.cancellationNotice()->text().toStdString(), run.workspace->terminalNotice()->title(stringsIn("en")));
      window.cancellationNotice()->buttons().front()->click();
    }
    ASSERT_TRUE(turnUntil([&] { return shown() == nullptr; }));
    EXPECT_EQ(window.completionSheet() != nullptr || window.errorReportSheet() != nullptr ||
                  window.cancellationNotice() != nullptr,
              false)
        << "one sheet tells the end";
    EXPECT_FALSE(run.workspace->terminalNotice().has_value()) << "the close acknowledged it";
    std::vector<std::string> soundLines;
    for (const LogRecord& record : log.records()) {
      if (record.category == "CompletionSound") soundLines.push_back(record.message);
    }
    // The whole list is compared, so a second chime after the sheet was closed would fail the test
    // just as a missing one would. The beeps are counted to the same end.
    EXPECT_EQ(soundLines, c.logged);
    EXPECT_EQ(beeps, c.beeps);
    EXPECT_FALSE(window.shownText().contains("completion_chime"));
  }
  QApplication::setFont(QFont());
}

// A reopened result's job record, defined with the saved results' tests.
Json savedJob(const std::string& operationId, const std::string& target);

// A one-drive MORV that wrote ext3: once its sheet is closed, the drive is
// described by what the run wrote (its row, the append it now allows, the
// file system the erase sheet would name), though the drives read again
// still list what it held before the run; a listing that describes the
// drive otherwise is believed. The label is the one typed, or the default
// the runner writes for an empty field.
TEST(PreparationWindow, ADriveAOneDriveMorvWroteIsDescribedByWhatItNowHolds) {
  // The run's report says what the drive now holds, while the next listing still repeats the old
  // description. The first refresh returns the unchanged entry, which must not undo the report;
  // the second returns an entry that differs, exfat with the label LATER, which must win. For the
  // label, an empty text and no label at all both end in DCP.
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const AlphaStrings strings = stringsIn("en");
  struct Case {
    const char* name;
    Json label;  // the report's volume label; null when it names none
    std::string shown;
  };
  const Case cases[] = {{"typed label", "FEATURE", "FEATURE"}, {"empty field", "", "DCP"}, {"no label recorded", nullptr, "DCP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json written = savedJob("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Stick A");
    // A JSON null stands for "the report has no such field", so the field is left out, which is
    // not the same as the empty text of the second case.
    if (!c.label.is_null()) written["volumeLabel"] = c.label;
    const Json presented{{"schema", "morve_presented_morv_result_v1"},
                         {"batchId", "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9"},
                         {"operation", "MORV"},
                         {"result", "SUCCESS"},
                         {"reports", Json::array({written})}};
    const Json result{{"result", "COMPLETE"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false},
                      {"morvReport", presented}};
    Json later = drive("sdb", "Stick A", kTargetA);
    later["currentFormat"] = "exfat";
    later["volume"] = "LATER";
    SingleRun run([&](const SingleRun& self) {
      return Json::array({self.scoped({{"live", {{"phase", "PREP"}}}, {"result", result}}),
                          // Read again after the run, the drive is still listed as before it.
                          {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA)}}}}},
                          {{"reply", {{"accepted", true}, {"media", {later}}}}}});
    });
    PreparationWindow window(*run.workspace, strings, windowOptions());
    run.driveToCopying(window);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(window.appendButton()->isEnabled()) << "a FAT32 drive offers no append";
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return window.completionSheet() != nullptr && window.completionSheet()->isVisible(); }));
    window.completionSheet()->findChild<QPushButton*>("done")->click();
    // The unlock is waited for as well as the sheet's end, because the refresh below can start
    // only when the workspace is free.
    ASSERT_TRUE(turnUntil([&] { return window.completionSheet() == nullptr && !run.workspace->locked(); }));
    // Returns an empty text while the drive has no row, so it can be asked at any moment of a
    // redraw. The tooltip is read because it holds the whole description even where the label has
    // no room for it.
    const auto description = [&] {
      QWidget* row = window.findChild<QWidget*>(QString::fromStdString("target-" + kTargetA));
      return row == nullptr ? std::string() : row->findChild<QLabel*>("targetDescription")->toolTip().toStdString();
    };
    const std::string tag = driveTag(MediaItem{.serialSHA256 = kTargetA});
    const std::string held = "\u2022  " + c.shown + "  \u2022  ext3  \u2022  sdb  \u2022  " + tag;
    window.refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && run.runner.requests().back()["action"] == "media"; }));
    QApplication::processEvents();
    // No change is expected here, and a change that does not come cannot be waited for. So the
    // events are run once after the reply has arrived, and then the text is compared.
    EXPECT_EQ(description(), held);
    EXPECT_TRUE(window.appendButton()->isEnabled()) << "the drive now holds ext3";
    // The file system the erase sheet names for a drive the runner cannot tell.
    EXPECT_EQ(run.workspace->existingFilesystem(), "EXT3");
    EXPECT_EQ(window.findChild<QLineEdit*>("volumeLabel")->placeholderText().toStdString(), "DCP")
        << "an empty field names the label the drive gets";
    // A listing that describes the drive otherwise than before is its description.
    const std::size_t before = run.runner.requests().size();
    window.refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && run.runner.requests().size() > before; }));
    ASSERT_TRUE(turnUntil([&] { return description().find("LATER") != std::string::npos; }))
        << description() << " " << Json(run.runner.requests()).dump();
    EXPECT_EQ(description(), "\u2022  LATER  \u2022  exfat  \u2022  sdb  \u2022  " + tag);
    // The append follows the new description at once: the drive is now listed as exfat, so the
    // offer that ext3 had opened is withdrawn.
    EXPECT_FALSE(window.appendButton()->isEnabled());
  }
  QApplication::setFont(QFont());
}

// A quit during a run waits for the workspace: it stops the job, waits for
// its end and closes the runner; a second quit meanwhile starts nothing.
// Granted, the application ends once; refused, the window comes back and
// the next quit prepares anew.
TEST(PreparationWindow, AQuitDuringARunIsAnsweredOnlyOnceTheWorkspaceHasPreparedForIt) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  for (const bool brokerAgrees : {true, false}) {
    SCOPED_TRACE(brokerAgrees ? "granted" : "refused");
    CanonicalWorkspace::Options extra;
    // The two cases differ in this callback alone. With it the quit is granted; without it the
    // workspace cannot finish its preparation and the quit is refused.
    if (brokerAgrees) extra.recoverIdle = [](double) { return Json::object(); };
    const Json cancelled{{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
    SingleRun run(
        [&](const SingleRun& self) {
          // The first entry is no reply: it makes the runner wait at a gate before it takes the
          // next request. That keeps the cancel in flight for as long as the test needs. After it
          // come the answers to the cancel, to the status that ends the job, and to the close.
          return Json::array({{{"holdUntil", self.runner.gate("cancel")}},
                              self.scoped(Json::object()),
                              self.scoped({{"result", cancelled}}),
                              {{"reply", {{"accepted", true}}}}});
        },
        std::move(extra));
    int terminations = 0;
    PreparationWindow::Options options = windowOptions();
    options.terminate = [&] { ++terminations; };
    PreparationWindow window(*run.workspace, stringsIn("en"), options);
    run.driveToCopying(window);
    if (HasFatalFailure()) return;

    // "Later" means that the caller must not end yet; the real answer comes through the terminate
    // callback or through the window's return.
    EXPECT_EQ(window.requestQuit(), QuitDelegate::TerminateReply::later);
    EXPECT_TRUE(window.quitDelegate().waiting());
    // The runner holds the cancel before it reads it.
    ASSERT_TRUE(turnUntil([&] { return run.runner.requests().size() == 5 && run.workspace->requesting(); }));
    EXPECT_TRUE(run.workspace->quitting());
    // Held at the cancel: a second quit is answered later too and prepares
    // nothing more; the application has not ended. It is not left silent:
    // the window says that the run is being stopped and the application
    // quits when it ends.
    EXPECT_EQ(window.messageAlert(), nullptr);
    EXPECT_EQ(window.requestQuit(), QuitDelegate::TerminateReply::later);
    ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
    EXPECT_EQ(window.messageAlert()->text().toStdString(), stringsIn("en").t("quitUnderWay"));
    window.messageAlert()->accept();
    ASSERT_TRUE(turnUntil([&] { return window.messageAlert() == nullptr; }));
    // The window is hidden by hand so that the check below has something to show: after a refusal
    // it must be visible again, and after a granted quit it stays hidden.
    window.hide();
    run.runner.release("cancel");
    ASSERT_TRUE(turnUntil([&] { return !window.quitDelegate().waiting(); }));
    std::vector<std::string> actions;
    for (const Json& request : run.runner.requests()) actions.push_back(request["action"]);
    // The first two requests, the drives and the folder, are skipped. The rest must match exactly,
    // so a second cancel or a second close caused by the repeated quit would fail here.
    EXPECT_EQ(std::vector<std::string>(actions.begin() + 2, actions.end()),
              (std::vector<std::string>{"start", "status", "confirmation", "cancel", "status", "close"}));
    EXPECT_EQ(terminations, brokerAgrees ? 1 : 0);
    EXPECT_EQ(window.isVisible(), !brokerAgrees) << "a refused quit brings the window back";
    // After a refusal the next quit has to begin again from the start. If the old attempt were
    // still marked as waiting, this one would be taken for a repetition and nothing would be
    // prepared.
    if (!brokerAgrees) {
      EXPECT_EQ(window.requestQuit(), QuitDelegate::TerminateReply::later);
      ASSERT_TRUE(turnUntil([&] { return !window.quitDelegate().waiting(); }));
      EXPECT_EQ(terminations, 0);
    }
  }
  QApplication::setFont(QFont());
}

// The command of the window's menus titled `title`, or none.
QAction* menuCommand(PreparationWindow& window, const std::string& title) {
  // Looks through the top menus in order and gives the first command with this text; submenus are
  // not entered. An action of the menu bar without a menu counts as an empty one. Texts are
  // compared in full, so the title must come from the same string table as the window's.
  for (QAction* menu : window.menuBar()->actions()) {
    for (QAction* item : menu->menu() != nullptr ? menu->menu()->actions() : QList<QAction*>{}) {
      if (item->text().toStdString() == title) return item;
    }
  }
  return nullptr;
}

// The user's Quit during a run asks first, as Stop does: Continue leaves
// the run alone; Stop and Quit stops it and the application ends once the
// run has ended, without a second Quit.
TEST(PreparationWindow, AQuitDuringARunAsksAndEndsTheApplicationOnceTheStoppedRunHasEnded) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    const AlphaStrings strings = stringsIn(language.code);
    CanonicalWorkspace::Options extra;
    extra.recoverIdle = [](double) { return Json::object(); };
    const Json cancelled{{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
    SingleRun run(
        [&](const SingleRun& self) {
          // The first reply answers the tick after "continue" and shows the run moving on to 200
          // of 1000 bytes. The gate behind it holds the cancel, so that the test can see that the
          // application does not end before the run does.
          return Json::array({self.scoped({{"live", {{"phase", "Copying"}, {"completedBytes", 200}, {"totalBytes", 1000}}}}),
                              {{"holdUntil", self.runner.gate("cancel")}},
                              self.scoped(Json::object()),
                              self.scoped({{"result", cancelled}}),
                              {{"reply", {{"accepted", true}}}}});
        },
        std::move(extra));
    int terminations = 0;
    PreparationWindow::Options options = windowOptions();
    options.terminate = [&] { ++terminations; };
    PreparationWindow window(*run.workspace, strings, options);
    run.driveToCopying(window);
    if (HasFatalFailure()) return;
    QAction* quit = menuCommand(window, strings.t("menuQuit"));
    ASSERT_NE(quit, nullptr);
    // The question is looked up by name at each call, because it is opened twice in this test and
    // the first box is gone by then. press must be called only while a question is open.
    const auto question = [&] { return window.findChild<QMessageBox*>("quitStopQuestion"); };
    const auto press = [&](const std::string& text) {
      for (QAbstractButton* button : question()->buttons()) {
        if (button->text().toStdString() == text) button->click();
      }
    };
    const std::size_t requestsBefore = run.runner.requests().size();
    quit->trigger();
    ASSERT_TRUE(turnUntil([&] { return question() != nullptr && question()->isVisible(); }));
    EXPECT_EQ(question()->text().toStdString(), strings.t("quitDuringRunTitle"));
    EXPECT_FALSE(run.workspace->quitting()) << "nothing is stopped before the user answers";
    press(strings.t("continue"));
    ASSERT_TRUE(turnUntil([&] { return question() == nullptr; }));
    // This tick proves that the run is really alive after "continue": the next status is fetched
    // and its progress reaches the bar.
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && window.ovenProgressBar()->value() == 200; }));
    EXPECT_TRUE(run.workspace->busy()) << "Continue left the run going";
    const auto requests = run.runner.requests();
    // The requests from before the question are left out and those after it are checked one by
    // one, so a cancel would be found even if it had not changed the run's state yet.
    for (std::size_t n = requestsBefore; n < requests.size(); ++n) EXPECT_NE(requests[n]["action"], "cancel") << requests[n];
    // Asked again, the user stops the run to quit: the cancel goes out and
    // the application waits for the run's end, then ends by itself.
    quit->trigger();
    ASSERT_TRUE(turnUntil([&] { return question() != nullptr && question()->isVisible(); }));
    press(strings.t("stopAndQuit"));
    ASSERT_TRUE(turnUntil([&] { return run.workspace->requesting(); }));
    EXPECT_EQ(terminations, 0) << "the run has not ended yet";
    run.runner.release("cancel");
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace); }));
    // The answer to the cancel does not carry the end of the job. The next status does, and from
    // there on the application has to finish by itself.
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return terminations == 1; })) << publishedState(*run.workspace);
    EXPECT_FALSE(run.workspace->busy());
    std::vector<std::string> actions;
    for (const Json& request : run.runner.requests()) actions.push_back(request["action"]);
    EXPECT_NE(std::find(actions.begin(), actions.end(), "cancel"), actions.end());
    // The runner is closed as the last step. Any request after the close would go to a runner that
    // is no longer listening.
    EXPECT_EQ(actions.back(), "close");
  }
  QApplication::setFont(QFont());
}

// A drive pulled out while it is copied: the drives read again (the user's
// Refresh Media) no longer list it, yet the run's description stands (no
// binding failure, its replies still apply), the drive keeps its row with
// its failure and cause, the stop the user asks for completes with the
// failure told in its sheet, and File > Quit ends the application.
TEST(PreparationWindow, ADrivePulledMidCopyKeepsItsRowWithItsCauseTheStopCompletesAndQuitEnds) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const AlphaStrings strings = stringsIn(language.code);
    CanonicalWorkspace::Options extra;
    extra.recoverIdle = [](double) { return Json::object(); };
    // The same row is used in the live part and in the result of the last reply, so the drive is
    // described alike while the run ends and after it has ended.
    Json failed = targetRow(kTargetA, 0, 4, "Copying", "FAILED", true);
    failed["diagnostic"] = kPulledReason;
    SingleRun run(
        [&](const SingleRun& self) {
          return Json::array(
              {{{"reply", {{"accepted", true}, {"media", Json::array()}}}},
               self.scoped({{"live",
                             {{"phase", "Copying"}, {"completedBytes", 300}, {"totalBytes", 1000},
                              {"targets", {targetRow(kTargetA, 0, 2, "Copying", "ACTIVE")}}}}}),
               self.scoped({{"live", {{"phase", "Cancelling"}, {"targets", {targetRow(kTargetA, 0, 3, "Cancelling", "ACTIVE")}}}}}),
               self.scoped({{"live", {{"phase", "Copying"}, {"targets", {failed}}}},
                            {"result",
                             {{"operation", "MORV"}, {"result", "FAILED"}, {"diagnostic", "MORV_TARGET_FAILED"},
                              {"resourceRecoveryComplete", true}, {"recoveryPending", false}, {"targets", {failed}},
                              {"errorDiagnostics", {{"code", "MORV_TARGET_FAILED"}, {"phase", "MORV"}, {"message", kPulledReason}}}}}}),
               {{"reply", {{"accepted", true}}}}});
        },
        std::move(extra));
    int terminations = 0;
    PreparationWindow::Options options = windowOptions();
    options.terminate = [&] { ++terminations; };
    PreparationWindow window(*run.workspace, strings, options);
    run.driveToCopying(window);
    if (HasFatalFailure()) return;
    // The user reads the drives again: the pulled one is gone from the list.
    window.refreshMedia();
    // The refresh takes the first of the added replies, the one with an empty list. It comes
    // before the tick because the script is read in order; the other way round the status would
    // receive the drive list.
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && window.candidates().empty(); }));
    run.workspace->tick();
    // The run's next reply still applies: three tenths copied.
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && window.ovenProgressBar()->value() == 300; }))
        << publishedState(*run.workspace);
    // An empty diagnostic and an unblocked recovery together show that the missing drive was not
    // taken for a mismatch between the run and its selection, which would have kept the later
    // replies from being used.
    EXPECT_EQ(publishedState(*run.workspace)["diagnostic"], nullptr) << "no binding failure";
    EXPECT_FALSE(publishedState(*run.workspace)["recoveryBlocked"].get<bool>());
    EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA}) << "the run's drive keeps its row";
    const QWidget* row = window.findChild<QWidget*>(QString::fromStdString("target-" + kTargetA));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel*>("targetModel")->text().toStdString(), "Stick A");
    ASSERT_NE(row->findChild<QLabel*>("targetFailure"), nullptr);
    // At this point the runner has not reported a failure yet; the drive is still ACTIVE in its
    // reply. The row's text comes from the drive's absence in the list.
    EXPECT_EQ(row->findChild<QLabel*>("targetFailure")->text().toStdString(), strings.t("targetRemovedFailure"));
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("copyTitle"));
    screenshots.take(window, "pulled");
    // The user stops the run, and the stop completes.
    window.startButton()->click();
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(turnUntil([&] {
      for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
        if (box->isVisible() && box->text().toStdString() == strings.t("stopMorvTitle")) ask = box;
      }
      return ask != nullptr;
    }));
    for (QAbstractButton* button : ask->buttons()) {
      if (button->text().toStdString() == strings.t("stop")) button->click();
    }
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && publishedState(*run.workspace)["cancelRequested"] == true; }));
    // Two steps are needed for the stop: the confirmed question sends the cancel, whose reply says
    // Cancelling, and this tick fetches the result. The end is a failure and not a cancellation,
    // because the drive had failed before the stop.
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return window.errorReportSheet() != nullptr && window.errorReportSheet()->isVisible(); }));
    EXPECT_FALSE(run.workspace->busy()) << "the stop completed";
    EXPECT_EQ(publishedState(*run.workspace)["diagnostic"], nullptr);
    EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA}) << "the failed drive stays while its result shows";
    EXPECT_NE(window.findChild<QLabel*>("targetFailure"), nullptr);
    EXPECT_TRUE(window.shownText().contains(QString::fromStdString(strings.t("targetRemovedFailure"))));
    screenshots.take(window, "pulled-failed");
    // File > Quit ends the application, the failure sheet still open; in
    // the first language its shortcut pressed over the sheet does.
    QAction* quit = menuCommand(window, strings.t("menuQuit"));
    ASSERT_NE(quit, nullptr);
    // The key is sent to the widget that has the focus in the sheet, or to the sheet if none has
    // it, as a keyboard would do. A sheet that blocks its window could swallow the shortcut of the
    // window's menu, which triggering the action directly would not show. One language is enough
    // for this.
    if (&language == &kLanguages[0]) {
      QWidget* sheet = window.errorReportSheet();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, "q");
      QApplication::sendEvent(sheet->focusWidget() != nullptr ? sheet->focusWidget() : sheet, &press);
    } else {
      quit->trigger();
    }
    ASSERT_TRUE(turnUntil([&] { return terminations == 1; }));
    EXPECT_EQ(run.runner.requests().back()["action"], "close");
  }
  QApplication::setFont(QFont());
}

// One byte of the source changed while the run read it: the runner's row
// for the drive says so in the coordinator's words. The panel's detail, the
// drive's row, the error sheet and the report it saves all say the same
// cause in the window's language, and name the drive and its operation; the
// panel never says the drive's release was unconfirmed beside a sheet that
// says every resource was released.
TEST(PreparationWindow, AChangedSourceIsToldTheSameInThePanelTheRowTheSheetAndTheSavedReport) {
  offscreenApplication();
  const std::string operation = "3b5f0c2e-7a41-4d8e-9c3b-2f6e1a7d9b04";
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const AlphaStrings strings = stringsIn(language.code);
    Json failed = targetRow(kTargetA, 0, 4, "Verifying", "FAILED", true);
    failed["operationId"] = operation;
    failed["diagnostic"] = "SOURCE_DRIFT FEATURE_FTR/picture.mxf changed while it was read";
    // The runner's closing event goes into the diagnostics as text, with JSON inside a JSON
    // string. The window has to find the cause in it, and the raw text must not take the place of
    // the translated sentence.
    const Json finished{{"event", "finished"}, {"passed", false},
                        {"targets", {{{"slot", 0}, {"name", "sdb"}, {"result", "failed"}, {"reason", failed["diagnostic"]},
                                      {"verifier", "verified before it failed"}}}}};
    SingleRun run([&](const SingleRun& self) {
      return Json::array({self.scoped({{"live", {{"phase", "Verifying"}, {"targets", {failed}}}},
                                       {"result",
                                        {{"operation", "MORV"}, {"result", "FAILED"}, {"diagnostic", "MORV_TARGET_FAILED"},
                                         {"resourceRecoveryComplete", true}, {"recoveryPending", false},
                                         {"targets", {failed}},
                                         {"errorDiagnostics",
                                          {{"code", "MORV_TARGET_FAILED"}, {"phase", "MORV"}, {"message", finished.dump()}}}}}})});
    });
    PreparationWindow window(*run.workspace, strings, windowOptions());
    run.driveToCopying(window);
    if (HasFatalFailure()) return;
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return window.errorReportSheet() != nullptr && window.errorReportSheet()->isVisible(); }));
    const std::string cause = strings.t("error_SOURCE_CHANGED");
    // The detail is exactly two lines, the translated cause and then the drive with its disk. The
    // runner's own words, with the file's path, are not part of it.
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), cause + "\n" + "Stick A (sdb)");
    EXPECT_EQ(window.ovenDetail()->text().toStdString().find(strings.t("operationFailureUnknownAction")), std::string::npos);
    const auto* rowFailure = window.findChild<QLabel*>("targetFailure");
    ASSERT_NE(rowFailure, nullptr);
    EXPECT_EQ(rowFailure->text().toStdString(), cause);
    QString sheetText;
    // The labels are joined with line feeds so that each text can be looked for anywhere in the
    // sheet, whichever label holds it, and two neighbouring labels cannot form a match together.
    for (const QLabel* label : window.errorReportSheet()->findChildren<QLabel*>()) sheetText += label->text() + "\n";
    EXPECT_TRUE(sheetText.contains(QString::fromStdString(cause))) << sheetText.toStdString();
    EXPECT_TRUE(sheetText.contains(QString::fromStdString(strings.t("operationFailureRetryAction"))));
    EXPECT_TRUE(sheetText.contains(QString::fromStdString(operation))) << sheetText.toStdString();
    // This is a copy and is taken while the sheet is open, because OK acknowledges the failure and
    // the workspace then has no report any more.
    const std::optional<RoroErrorDiagnosticReport> report = run.workspace->operationFailureReport();
    ASSERT_TRUE(report.has_value());
    const std::string saved = report->text(true, false, language.code);
    // The lines are looked for with their headings, so the cause must stand under the error
    // message and the operation under its own heading. The service state READY is the saved
    // report's way of saying that the resources were released.
    for (const std::string& line : {strings.t("reportErrorMessage") + ": " + cause,
                                    strings.t("reportOperationID") + ": " + operation,
                                    strings.t("reportServiceState") + ": " + strings.outcome("READY")}) {
      EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
    EXPECT_NE(saved.find(kTargetA), std::string::npos) << "the drive is named: " << saved;
    screenshots.take(window, "source-changed");
    std::ofstream(fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("source-changed-error-report-" + language.code + ".txt")) << saved;
    // Once the sheet is closed the panel still tells the cause.
    window.errorReportSheet()->okButton()->click();
    ASSERT_TRUE(turnUntil([&] { return window.errorReportSheet() == nullptr; }));
    // The acknowledgement closes the sheet but does not take the cause away from the panel: it
    // reads the same as before the OK.
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), cause + "\n" + "Stick A (sdb)");
    screenshots.take(window, "source-changed-closed");
  }
  QApplication::setFont(QFont());
}

// The main screen's stable layout, in both languages: the title panel with
// the start button at its right, then the DCP block, the target block and
// the summary, top to bottom, all inside the window.
TEST(PreparationWindow, TheBlocksKeepTheirOrderAndStayInsideTheWindow) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    const ScriptedRunner runner;
    CanonicalWorkspace workspace(workspaceOptions(runner));
    PreparationWindow window(workspace, stringsIn(language.code), windowOptions());
    window.show();
    ASSERT_TRUE(turnUntil([&] { return window.isVisible(); }));
    // Widgets lie in different parents, so their positions are brought into the window's
    // coordinates first. Without that two blocks could not be compared with each other.
    const auto frame = [&](const QWidget* widget) {
      return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    };
    const QRect title = frame(window.ovenTitle());
    const QRect start = frame(window.startButton());
    const QRect drop = frame(window.dcpDropArea());
    // The mode choice shows only for two drives or more: the target block
    // stands where it will be.
    EXPECT_FALSE(window.findChild<QWidget*>("executionChoice")->isVisible());
    const QRect mode = frame(window.targetDropArea());
    const QRect capacity = frame(window.capacityLabel());
    const QRect label = frame(window.findChild<QLineEdit*>("volumeLabel"));
    // right and bottom are the last pixels inside a rectangle, so the strict comparisons mean that
    // the blocks share no column or row. Touching blocks pass, overlapping ones do not.
    EXPECT_LT(title.right(), start.left());
    EXPECT_GE(start.width(), 120);
    EXPECT_GE(start.height(), 56);
    EXPECT_LT(start.bottom(), drop.top());
    EXPECT_LT(drop.bottom(), mode.top());
    EXPECT_LT(mode.bottom(), capacity.top());
    EXPECT_LT(capacity.left(), label.left()) << "the capacity column is left of the volume label's";
    EXPECT_EQ(label.width(), 125);
    // contains is true only for a rectangle that lies wholly inside. A block that sticks out by a
    // single pixel fails, and its position and size are printed.
    for (const QRect& shown : {title, start, drop, mode, capacity, label}) {
      EXPECT_TRUE(window.rect().contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x"
                                                 << shown.height();
    }
  }
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// The runner's replies up to a two-drive serial run's confirmation: the
// drive list, the DCP, the selection, the start and the question.
Json twoDriveSerialStart(const fs::path& dcp, const Json& scope, const Json& binding) {
  // The list ends with the question. The reply to the confirmation is left to the caller, whose
  // first added entry must therefore carry the phase Copying, or startTwoDriveSerialRun would wait
  // in vain. The third entry, without any data, answers the prepare that a selection of two drives
  // sends.
  return Json::array({
    {{"reply", {{"accepted", true}, {"media", {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)}}}}},
    {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
    {{"reply", {{"accepted", true}}}},
    {{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", {{"phase", "Preparing"}}}}}},
    {{"reply",
      {{"accepted", true},
       {"operationScope", scope},
       {"live", {{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}}}}},
  });
}

// A serial run over two drives, from the window's start to its copy: the
// drive list, the DCP, both drives, the start and the confirmation.
void startTwoDriveSerialRun(PreparationWindow& window, CanonicalWorkspace& workspace, const fs::path& dcp) {
  // Matches the replies of twoDriveSerialStart step by step. The tick after the two choices sends
  // the prepare; without it the window would not become ready. Failures in here leave this
  // function alone, so callers check HasFatalFailure before they go on.
  window.show();
  window.refreshMedia();
  window.addFolders({dcp.string()});
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1 && window.candidates().size() == 2; }));
  window.setTargetChosen(kTargetA, true);
  window.setTargetChosen(kTargetB, true);
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.ready(); }));
  window.startButton()->click();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Preparing"; }));
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
  window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Copying"; }));
}

// A serial batch over two drives: the first drive's end is its own notice
// while the second still runs; once both have ended the summary takes its
// place, a failed drive showing its diagnostic and a complete one none.
TEST(ResultNotices, ASerialBatchShowsEachTargetsNoticeThenTheSummary) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA, kTargetB});
    const Json scope = scopeFor({kTargetA, kTargetB}, "Serial", identity);
    const Json binding = confirmationBinding({kTargetA, kTargetB});
    Json failedB = targetRow(kTargetB, 1, 3, "Failed", "FAILED", true);
    failedB["diagnostic"] = "COPY";
    Json script = twoDriveSerialStart(dcp, scope, binding);
    // The first entry answers the confirmation, so the first drive's end is already known when the
    // start helper returns and its notice opens without another tick. The second entry answers the
    // next tick and ends the batch.
    for (const Json& step : Json::array({
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live",
            {{"phase", "Copying"},
             {"targets", {targetRow(kTargetA, 0, 2, "Complete", "COMPLETE", true), targetRow(kTargetB, 1, 2, "Copying", "ACTIVE")}}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Failed"}, {"targets", {targetRow(kTargetA, 0, 2, "Complete", "COMPLETE", true), failedB}}}},
           {"result", {{"result", "FAILED"}, {"diagnostic", "COPY"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
    })) {
      script.push_back(step);
    }
    runner.write(script);
    CanonicalWorkspace workspace(workspaceOptions(runner));
    const AlphaStrings strings = stringsIn(language.code);
    PreparationWindow window(workspace, strings, windowOptions());
    startTwoDriveSerialRun(window, workspace, dcp);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() != nullptr && window.resultNoticeSheet()->isVisible(); }));
    ResultNoticeSheet* notice = window.resultNoticeSheet();
    EXPECT_TRUE(workspace.busy());
    // One of two drives has ended, which is told as a count while the job is still busy.
    EXPECT_EQ(window.ovenStatusText()->text().toStdString(),
              strings.countedFormat("parallelClosedCount", 2, {std::int64_t{1}, std::int64_t{2}}));
    EXPECT_EQ(notice->findChild<QLabel*>("noticeName")->text(), "Stick A (sdb)");
    EXPECT_EQ(notice->findChild<QLabel*>("noticeTitle")->text().toStdString(),
              strings.countedFormat("intermediateMorvComplete", 2, {std::int64_t{1}, std::int64_t{2}}));
    EXPECT_EQ(notice->findChild<QLabel*>("noticeDetail")->text().toStdString(), strings.t("intermediateMorvCompleteDetail"));
    EXPECT_FALSE(notice->findChild<QPushButton*>("showReport")->isEnabled()) << "no report was written";
    QPushButton* ok = notice->findChild<QPushButton*>("closeNotice");
    EXPECT_EQ(ok->text().toStdString(), strings.v1("ok"));
    screenshots.take(window, "target-notice");
    ok->click();
    // The notice has to be closed before the next tick, so that the test sees the summary as a
    // sheet of its own and not the first drive's notice still standing.
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.resultNoticeSheet() == nullptr; }));
    EXPECT_TRUE(workspace.targetNotices().empty()) << "the notice is acknowledged once its sheet has gone";

    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() != nullptr && window.resultNoticeSheet()->isVisible(); }));
    ResultNoticeSheet* summary = window.resultNoticeSheet();
    EXPECT_FALSE(workspace.busy());
    EXPECT_EQ(window.completionSheet(), nullptr);
    EXPECT_EQ(summary->findChild<QLabel*>("noticeTitle")->text().toStdString(),
              strings.countedFormat("batchFinishedCounted", 2, {std::int64_t{1}, std::int64_t{2}}));
    // The first count is the complete drives and the third the failed ones: one each here, with
    // two zeros for the outcomes that did not occur.
    EXPECT_EQ(summary->findChild<QLabel*>("noticeDetail")->text().toStdString(),
              strings.format("batchResultCounts", {std::int64_t{1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{0}}));
    QWidget* blockA = summary->findChild<QWidget*>(QString::fromStdString("result-" + kTargetA));
    QWidget* blockB = summary->findChild<QWidget*>(QString::fromStdString("result-" + kTargetB));
    ASSERT_NE(blockA, nullptr);
    ASSERT_NE(blockB, nullptr);
    EXPECT_EQ(blockA->findChild<QLabel*>("diagnostic"), nullptr) << "a complete target shows no diagnostic";
    EXPECT_EQ(blockB->findChild<QLabel*>("result")->text().toStdString(), strings.t("parallelTargetFailed"));
    ASSERT_NE(blockB->findChild<QLabel*>("diagnostic"), nullptr);
    EXPECT_EQ(blockB->findChild<QLabel*>("diagnostic")->text().toStdString(), strings.displayDiagnostic("COPY"));
    // Both positions are taken relative to the summary. The blocks have to follow the order of the
    // drives, so the second drive's block starts further down.
    EXPECT_GT(blockB->mapTo(summary, QPoint()).y(), blockA->mapTo(summary, QPoint()).y());
    screenshots.take(window, "batch-summary");
    summary->findChild<QPushButton*>("closeNotice")->click();
    ASSERT_TRUE(turnUntil([&] { return workspace.batchSummary() == std::nullopt && window.resultNoticeSheet() == nullptr; }));
  }
  QApplication::setFont(QFont());
}

// A drive that failed while the next still runs is told by its failure's
// error report, titled with the drive's name; its OK closes the notice and
// the batch goes on to its summary.
TEST(ResultNotices, AFailedDrivesNoticeIsItsErrorReport) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA, kTargetB});
    const Json scope = scopeFor({kTargetA, kTargetB}, "Serial", identity);
    const Json binding = confirmationBinding({kTargetA, kTargetB});
    // The first drive fails while the second goes on, so the batch is not over. The final result
    // is still FAILED although the last drive is complete, because one failure decides for the
    // whole batch.
    Json failedA = targetRow(kTargetA, 0, 2, "Failed", "FAILED", true);
    failedA["diagnostic"] = "COPY";
    Json script = twoDriveSerialStart(dcp, scope, binding);
    for (const Json& step : Json::array({
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Copying"}, {"targets", {failedA, targetRow(kTargetB, 1, 2, "Copying", "ACTIVE")}}}}}}},
        {{"reply",
          {{"accepted", true},
           {"operationScope", scope},
           {"live", {{"phase", "Complete"}, {"targets", {failedA, targetRow(kTargetB, 1, 4, "Complete", "COMPLETE", true)}}}},
           {"result", {{"result", "FAILED"}, {"diagnostic", "COPY"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}}}}}},
    })) {
      script.push_back(step);
    }
    runner.write(script);
    CanonicalWorkspace workspace(workspaceOptions(runner));
    const AlphaStrings strings = stringsIn(language.code);
    PreparationWindow window(workspace, strings, windowOptions());
    startTwoDriveSerialRun(window, workspace, dcp);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(turnUntil([&] { return window.noticeReportSheet() != nullptr && window.noticeReportSheet()->isVisible(); }));
    ErrorReportSheet* sheet = window.noticeReportSheet();
    EXPECT_TRUE(workspace.busy());
    // Three sheets could tell this failure: the plain notice, the operation's error report and the
    // notice's error report. Only the last may be open, or the user would have to acknowledge the
    // same failure more than once.
    EXPECT_EQ(window.resultNoticeSheet(), nullptr) << "the report stands in the notice's place";
    EXPECT_EQ(window.errorReportSheet(), nullptr) << "and is not shown twice";
    EXPECT_EQ(sheet->title()->text().toStdString(), strings.format("parallelTargetFailedNotice", {std::string("Stick A (sdb)")}));
    ASSERT_NE(sheet->targetReportButton(), nullptr);
    EXPECT_FALSE(sheet->targetReportButton()->isEnabled()) << "the batch wrote no report for the drive";
    Screenshots(language.code).take(window, "target-failed-notice");
    sheet->okButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.noticeReportSheet() == nullptr; }));
    EXPECT_TRUE(workspace.targetNotices().empty()) << "the notice is acknowledged once its sheet has gone";

    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() != nullptr && window.resultNoticeSheet()->isVisible(); }));
    // The failed drive was acknowledged earlier but is still counted: one complete, one failed.
    // This time the summary opens without an error report beside it.
    EXPECT_EQ(window.resultNoticeSheet()->findChild<QLabel*>("noticeDetail")->text().toStdString(),
              strings.format("batchResultCounts", {std::int64_t{1}, std::int64_t{0}, std::int64_t{1}, std::int64_t{0}}));
    EXPECT_EQ(window.noticeReportSheet(), nullptr);
    window.resultNoticeSheet()->findChild<QPushButton*>("closeNotice")->click();
    ASSERT_TRUE(turnUntil([&] { return window.resultNoticeSheet() == nullptr; }));
  }
  QApplication::setFont(QFont());
}

// The texts of a target notice by its outcome, with a drive the window
// does not know, and any result code outside the four.
TEST(ResultNotices, ATargetNoticeSaysItsOutcomeAndFallsBackForUnknownNames) {
  offscreenApplication();
  const ScriptedRunner runner;
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  // The second drive is left out on purpose, so that its notice has to fall back to the general
  // title for a target instead of showing its serial.
  const std::map<std::string, std::string> names = {{kTargetA, "Stick A (sdb)"}};
  struct Case {
    std::string outcome;
    std::string diagnostic;
    std::string title;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"CANCELLED", "", strings.t("parallelTargetCancelled"), strings.t("userCancelledTargetDetail")},
      {"SKIPPED", "", strings.t("parallelTargetSkipped"), strings.t("targetNotStartedDetail")},
      {"FAILED", "COPY", strings.t("parallelTargetFailed"), strings.displayDiagnostic("COPY")},
      {"RECOVERYREQUIRED", "COPY", strings.t("parallelTargetRecoveryBlocked"), strings.displayDiagnostic("COPY")},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.outcome);
    // Every outcome is tried with a known and an unknown drive. The name must not influence the
    // other texts, and the report is asked for by serial, so an unknown name still leads to the
    // right drive.
    for (const auto& [serial, name] : {std::pair{kTargetA, std::string("Stick A (sdb)")},
                                       std::pair{kTargetB, strings.v1("targetMediaTitle")}}) {
      // The empty second part makes this the notice of one drive and not a batch summary, which
      // the summary flag below confirms.
      const CanonicalMultipleResultNotice notice{CanonicalTargetNotice{"n-" + serial, serial, each.outcome, each.diagnostic},
                                                 std::nullopt};
      const ResultNoticeTexts texts = resultNoticeTexts(notice, workspace, names, strings);
      EXPECT_FALSE(texts.summary);
      EXPECT_EQ(texts.name, name);
      EXPECT_EQ(texts.outcome, each.title);
      EXPECT_EQ(texts.detail, each.detail);
      EXPECT_EQ(texts.button, strings.v1("ok"));
      EXPECT_EQ(texts.reportSerial, serial);
      EXPECT_FALSE(texts.reportAvailable);
    }
  }
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// The update check's outcomes as the window shows them: an update found at
// launch is an alert with the product page and "later"; "up to date" and
// "failed" are shown only to a user who asked, with one OK button.
TEST(UpdateAlerts, TheWindowShowsAnOutcomeOnlyWhenItIsForTheUser) {
  offscreenApplication();
  const AlphaStrings strings = stringsIn("en");
  ProductUpdateAvailability found;
  found.latestVersion = "2.4.0";
  found.productPageURL = "https://example.invalid/product";
  struct Case {
    const char* name;
    bool manual;
    ProductUpdateCheckResult result;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
  };
  const std::vector<Case> cases = {
      {"found at launch", false, found, strings.v1("updateAvailableTitle"),
       strings.v1Format("updateAvailableVersionFormat", {std::string("2.4.0")}),
       {strings.v1("openProductPage"), strings.v1("updateLater")}},
      {"up to date at launch", false, ProductUpdateUpToDate{}, "", "", {}},
      {"failed at launch", false, ProductUpdateFailed{}, "", "", {}},
      {"up to date when asked", true, ProductUpdateUpToDate{}, strings.t("manualUpdateUpToDate"), "", {strings.v1("ok")}},
      {"failed when asked", true, ProductUpdateFailed{}, strings.t("manualUpdateCheckFailed"), "", {strings.v1("ok")}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const ScriptedRunner runner;
    CanonicalWorkspace workspace(workspaceOptions(runner));
    int checks = 0;
    // The controller has to exist before the window, because the window's options point to it,
    // while its callback needs the window. The pointer closes this circle: it is set right after
    // the window is made, before the event loop could deliver any outcome.
    PreparationWindow* shown = nullptr;
    ProductUpdateController updates(
        [&](ProductUpdateController::Done done) {
          ++checks;
          // The result comes back from the event loop and not within the call, as a network answer
          // would. The controller is therefore still checking when the second request is made, and
          // the single check can be proved. The result is captured by value, so it does not depend
          // on the table entry.
          QTimer::singleShot(0, [done, result = each.result] { done(result); });
        },
        [&](const ProductUpdateCheckResult& result) { shown->showUpdateAlert(result); },
        [&] { return std::optional<bool>(!each.manual); });
    PreparationWindow::Options options = windowOptions();
    options.updates = &updates;
    PreparationWindow window(workspace, strings, options);
    shown = &window;
    window.show();
    if (each.manual) {
      // Asked for twice in a row while the first check is still open. In the cases at launch
      // nothing is called here, and the one check they expect comes from the window itself.
      window.checkForUpdates();
      window.checkForUpdates();
    }
    ASSERT_TRUE(turnUntil([&] { return !updates.checking(); }));
    EXPECT_EQ(checks, 1) << "one check, however often it was asked for";
    if (each.buttons.empty()) {
      EXPECT_EQ(window.updateAlert(), nullptr);
      continue;
    }
    QMessageBox* alert = window.updateAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->text().toStdString(), each.message);
    EXPECT_EQ(alert->informativeText().toStdString(), each.informative);
    std::vector<std::string> titles;
    for (QAbstractButton* button : alert->buttons()) titles.push_back(button->text().toStdString());
    // Equal numbers and each expected title found mean the same set of buttons. Their order is
    // left open, since a message box arranges its buttons by the platform's style.
    EXPECT_EQ(titles.size(), each.buttons.size());
    for (const std::string& title : each.buttons) EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
    if (!each.manual) {
      Screenshots("en").take(window, "update-available");
    }
    alert->close();
  }
}

// The menu's update check waits while the workspace is locked.
TEST(UpdateAlerts, TheMenuCommandIsOffWhileTheWorkspaceIsLocked) {
  offscreenApplication();
  const AlphaStrings strings = stringsIn("en");
  const ScriptedRunner runner;
  // The search is held at the gate and not answered, which keeps the workspace locked until the
  // test lets it go. Otherwise the lock could be over before the menu was looked at.
  runner.write(Json::array({{{"holdUntil", runner.gate("media")}}, {{"reply", {{"accepted", true}, {"media", Json::array()}}}}}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  ProductUpdateController updates([](ProductUpdateController::Done) {}, [](const ProductUpdateCheckResult&) {},
                                  [] { return std::optional<bool>(false); });
  PreparationWindow::Options options = windowOptions();
  options.updates = &updates;
  PreparationWindow window(workspace, strings, options);
  window.show();
  QAction* command = nullptr;
  for (QAction* action : window.menuBar()->actions().back()->menu()->actions()) {
    if (action->text().toStdString() == strings.v1("menuCheckForUpdates")) command = action;
  }
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->isEnabled());
  window.refreshMedia();
  // The command is switched off by a redraw after the lock, so both are waited for together. The
  // same holds for its return after the release.
  ASSERT_TRUE(turnUntil([&] { return workspace.locked() && !command->isEnabled(); }));
  EXPECT_FALSE(window.openSavedResultAction()->isEnabled()) << "no saved result opens over a locked workspace";
  runner.release("media");
  ASSERT_TRUE(turnUntil([&] { return !workspace.locked() && command->isEnabled(); }));
  EXPECT_TRUE(window.openSavedResultAction()->isEnabled());
}

// A saved two-target result chosen in the open panel comes back as a
// recorded result: the result's own text and one report button per
// target; a file that is no saved result is told, and nothing is shown.
Json savedJob(const std::string& operationId, const std::string& target) {
  // Builds one finished job as it is stored in a saved result. The three durations add up to the
  // total: 5 s, 4 min 7 s and 1 min make 5 min 12 s. The drive's name becomes the title of its
  // report button, so two jobs in one document need different names.
  return {{"operationId", operationId},
          {"dcpNames", {"Feature_FTR"}},
          {"target", target},
          {"capacity", 4000000000ULL},
          {"filesystem", "EXT3"},
          {"result", "SUCCESS"},
          {"formatResult", "PASS"},
          {"copyResult", "PASS"},
          {"verifyResult", "PASS"},
          {"copiedBytes", 1000},
          {"verifiedBytes", 1000},
          {"timings", {{"format", "00:00:05"}, {"copy", "00:04:07"}, {"verify", "00:01:00"}, {"total", "00:05:12"}}},
          {"timingBasis", "MONOTONIC"},
          {"startedAt", "2025-03-14T09:26:53Z"},
          {"completedAt", "2025-03-14T09:31:53Z"}};
}

// The file counterpart of the folder choice: the directory is set first and then only the file's
// name is typed, as a user would do. The open panel must already exist, as no check for a null
// pointer is made here.
void chooseInPanel(QFileDialog* panel, const fs::path& file) {
  panel->setDirectory(QString::fromStdString(file.parent_path().string()));
  panel->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(file.filename().string()));
  static_cast<QDialog*>(panel)->accept();
}

TEST(SavedResults, AReopenedResultIsARecordedResultWithAReportButtonPerTarget) {
  offscreenApplication();
  const AlphaStrings strings = stringsIn("en");
  const ScriptedRunner runner;
  const fs::path saved = fs::path(runner.storage()) / "batch.morvereport";
  const fs::path wrong = fs::path(runner.storage()) / "notes.morvereport";
  const Json document{{"schema", "morve_presented_morv_result_v1"},
                      {"batchId", "7c1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                      {"operation", "MORV"},
                      {"result", "SUCCESS"},
                      {"reports",
                       {savedJob("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Stick A"),
                        savedJob("1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "Stick B")}}};
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file, so it is complete before the panel opens it.
  std::ofstream(saved) << document.dump();
  std::ofstream(wrong) << "not a saved result";
  CanonicalWorkspace::Options settings = workspaceOptions(runner);
  settings.savedReportDirectory = [&runner] { return runner.storage() + "/reports"; };
  CanonicalWorkspace workspace(settings);
  PreparationWindow window(workspace, strings, windowOptions());
  window.show();

  window.openSavedResultAction()->trigger();
  ASSERT_TRUE(turnUntil([&] { return window.savedResultPanel() != nullptr && window.savedResultPanel()->isVisible(); }));
  // The wrong file has the right ending, so the panel accepts it and the refusal has to come from
  // reading its content.
  chooseInPanel(window.savedResultPanel(), wrong);
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.t("reportUnavailable"));
  EXPECT_EQ(window.completionSheet(), nullptr);
  window.messageAlert()->accept();

  window.openSavedResultAction()->trigger();
  ASSERT_TRUE(turnUntil([&] { return window.savedResultPanel() != nullptr && window.savedResultPanel()->isVisible(); }));
  chooseInPanel(window.savedResultPanel(), saved);
  ASSERT_TRUE(turnUntil([&] { return window.completionSheet() != nullptr && window.completionSheet()->isVisible(); }));
  EXPECT_TRUE(workspace.archivedReport());
  EXPECT_EQ(window.completionTitle()->text().toStdString(), strings.t("recordedMorvResult"));
  const std::optional<std::string> popup = workspace.completionPopupText(strings.selection());
  ASSERT_TRUE(popup.has_value());
  // The text in the sheet is compared with the workspace's own text and not with a copy written
  // into the test, so both have to come from the same source.
  EXPECT_EQ(window.completionSheet()->findChild<QLabel*>("completionText")->text().toStdString(), *popup);
  std::vector<std::string> titles;
  for (const QPushButton* button : window.completionReportButtons()) titles.push_back(button->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{strings.format("showTargetReport", {std::string("Stick A")}),
                                              strings.format("showTargetReport", {std::string("Stick B")})}));
  Screenshots("en").take(window, "recorded-result");
  // Escape and close are two different ways out of a dialog, and both are tried. The sheet is
  // looked up again afterwards, because it could have been replaced or deleted by then.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(window.completionSheet(), &escape);
  window.completionSheet()->close();
  QApplication::processEvents();
  ASSERT_NE(window.completionSheet(), nullptr) << "only its buttons close the result";
  EXPECT_TRUE(window.completionSheet()->isVisible());
  window.completionSheet()->findChild<QPushButton*>("done")->click();
  ASSERT_TRUE(turnUntil([&] { return window.completionSheet() == nullptr; }));
}


// A drive that holds ext3 can take further DCPs: the Append button asks
// first, then fixes the drive list; the append runs through its own
// confirmation and progress to its result. Back returns to MORV at once.
Json extDrive(const std::string& disk, const std::string& serial, const std::string& format) {
  // A drive with a file system of the caller's choice. The registry number 77 is the same as in
  // the read-only inspection's answer further down, so that answer belongs to this drive. The
  // model is "Stick A" for every serial, so rows made with it are told apart by their serials.
  Json item = drive(disk, "Stick A", serial);
  item["currentFormat"] = format;
  item["physicalID"]["mediaRegistryID"] = 77;
  return item;
}

// The system and the work storage lie on disk 1, the sticks elsewhere.
CanonicalWorkspace::Options appendWorkspaceOptions(const ScriptedRunner& runner) { return workspaceOptions(runner); }

// Finds the button by its object name, which does not change with the language. The alert must be
// open and must have such a button.
void clickIn(QMessageBox* alert, const char* name) { alert->findChild<QPushButton*>(name)->click(); }

// The runner's words for the drive's return after an append, as it tells them.
const std::string kHostReturnWait =
    "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)";

TEST(PreparationWindow, AppendsOntoADriveHoldingExt3AfterTheUserAgrees) {
  offscreenApplication();
  // The phase's text is taken from the shared table of append phases, so the script follows the
  // table when a wording is changed there.
  const std::string finalRead(runner_phase::text(append_phase::kPhases[append_phase::kFinalRead].shown));
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp);
    const std::string identity = selectionIdentity({DCPRow{.id = "dcp-1"}}, {kTargetA});
    Json scope = scopeFor({kTargetA}, "Serial", identity);
    scope["operation"] = "APPEND";
    const Json binding = app::testing::appendConfirmationBinding();
    // The folder as the runner observed it when it was chosen.
    Json item = dcpItem(dcp.string());
    // The digest is worked out from the real folder, which therefore has to be created before this
    // line. It stands for what was seen when the folder was chosen; the append takes the folder
    // only as long as it is still the same one.
    item["sourceLocation"] = {{"state", "READY"}, {"digest", V2SourceFilesystemIdentity::observe(dcp.string()).selectionDigest()}};
    // Holds the scope by reference, so every reply made with it carries the operation APPEND that
    // was set above.
    const auto job = [&scope](const Json& live) {
      return Json{{"reply", {{"accepted", true}, {"operationScope", scope}, {"live", live}}}};
    };
    Json done = job({{"phase", "Complete"}});
    done["reply"]["result"] = {{"result", "COMPLETE"},
                               {"resourceRecoveryComplete", true},
                               {"recoveryPending", false},
                               {"morvReport", app::testing::appendPresentedResult()}};
    runner.write(Json::array({
        {{"reply", {{"accepted", true}, {"media", {extDrive("sdb", kTargetA, "ext3")}}}}},
        {{"reply", {{"accepted", true}, {"items", {item}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
        job({{"phase", "Append READ Inspection"}}),
        job({{"phase", "WAITING_DESTRUCTIVE_CONFIRMATION"}, {"confirmation", confirmationRequest(binding)}}),
        job({{"phase", "Copying"}, {"completedBytes", 400}, {"totalBytes", 1000}}),
        job({{"phase", finalRead},
             {"waiting", kHostReturnWait},
             {"wait", {{"kind", "HOST_RETURN"}, {"waitedSeconds", 20}, {"limitSeconds", 180}}}}),
        job({{"phase", finalRead}}),
        done,
    }));
    CanonicalWorkspace workspace(appendWorkspaceOptions(runner));
    const AlphaStrings strings = stringsIn(language.code);
    PreparationWindow window(workspace, strings, windowOptions());
    window.show();
    window.refreshMedia();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 1; }));
    chooseInPanel(window, dcp);
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1; }));
    EXPECT_FALSE(window.appendButton()->isEnabled()) << "no drive chosen";
    window.setTargetChosen(kTargetA, true);
    ASSERT_TRUE(turnUntil([&] { return window.appendButton()->isEnabled(); }));
    EXPECT_EQ(publishedState(workspace)["operation"], "MORV");

    window.appendButton()->click();
    ASSERT_TRUE(turnUntil([&] { return window.appendAlert() != nullptr && window.appendAlert()->isVisible(); }));
    EXPECT_EQ(window.appendAlert()->text().toStdString(), strings.t("ui_appendTitle"));
    EXPECT_EQ(window.appendAlert()->informativeText().toStdString(), strings.t("ui_appendMessage"));
    // A sentence without spaces is laid out at a readable width, not folded
    // into a column of a few characters.
    for (const char* part : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
      // These are the names Qt itself gives the two text labels of a message box. A language
      // without spaces offers few places to break a line, so a narrow label would still be valid
      // but unreadable, which only a check of the width can notice.
      const QLabel* label = window.appendAlert()->findChild<QLabel*>(part);
      ASSERT_NE(label, nullptr) << part;
      EXPECT_GE(label->width(), kAlertTextMinimumWidth) << part;
    }
    screenshots.take(window, "append-alert");
    clickIn(window.appendAlert(), "appendAgree");
    ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["operation"] == "APPEND"; }));
    ASSERT_TRUE(turnUntil([&] { return window.appendButton()->text().toStdString() == strings.t("ui_back"); }));
    EXPECT_FALSE(window.findChild<QPushButton*>("targetButton")->isEnabled())
        << "the drive list is fixed during an append";
    EXPECT_FALSE(window.findChild<QPushButton*>(QString::fromStdString("remove-" + kTargetA))->isEnabled());
    // The buttons are off, but this call goes past them straight to the window. The drive must
    // stay chosen, so the list is fixed by the rule and not just by its disabled controls.
    window.setTargetChosen(kTargetA, false);
    EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA});
    EXPECT_FALSE(window.targetMessage()->isVisible()) << "one DCP: no single-package message";
    ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
    EXPECT_EQ(window.capacityLabel()->text().toStdString(), strings.t("appendCapacityReadCheck")) << "no reading yet";
    EXPECT_EQ(window.capacityLabel()->toolTip(), window.capacityLabel()->text());
    EXPECT_TRUE(window.shownText().contains(QString::fromStdString(strings.t("ui_appendSummary"))));
    EXPECT_FALSE(window.shownText().contains(QString::fromStdString(strings.t("morvSummary"))));
    EXPECT_FALSE(window.findChild<QLineEdit*>("volumeLabel")->isEnabled()) << "an append keeps the drive's label";
    // The idle append's panel and summary agree: ready, and the free space
    // is read once the append starts (nothing reads it now); the run button
    // carries the fixed word its detail names, whole.
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("appendReadyTitle"));
    // The detail names the append, and the button it is started by.
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("appendReadyDetail"));
    EXPECT_EQ(window.startButton()->text().toStdString(), "MORV");
    EXPECT_NE(strings.t("appendReadyDetail").find("MORV"), std::string::npos);
    QFont lampFont = window.startButton()->font();
    lampFont.setBold(true);
    lampFont.setPixelSize(15);
    // The text is measured in bold at 15 pixels and has to fit into 60 pixels. A longer word on
    // the button would be cut off while text() still returned it whole.
    EXPECT_LE(QFontMetrics(lampFont).horizontalAdvance(window.startButton()->text()), 60) << "not cut off";
    EXPECT_EQ(window.capacityLabel()->text().toStdString().find(strings.t("checking")), std::string::npos);
    screenshots.take(window, "append-chosen");

    window.startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Append READ Inspection"; }));
    const Json start = runner.requests().at(2);
    EXPECT_EQ(start["action"], "start");
    EXPECT_EQ(start["spec"]["operation"], "APPEND");
    EXPECT_EQ(start["spec"]["filesystem"], "EXT3") << "the drive's own file system, not the preference";
    EXPECT_FALSE(window.appendButton()->isEnabled()) << "no switch while the append runs";
    EXPECT_EQ(window.capacityLabel()->text().toStdString(), strings.t("checking")) << "the run reads the drive";
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
    // The label changes in three steps: a fixed hint before the start, "checking" while the run
    // reads the drive, and now the amount that came with the confirmation.
    EXPECT_EQ(window.capacityLabel()->text().toStdString(),
              byteCountText(app::testing::kAvailable, strings) + " \u00B7 " + strings.t("appendCapacityBeforeStart"))
        << "the runner's reading of the drive";
    screenshots.take(window, "append-confirmation");
    window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == "Copying"; }));
    EXPECT_EQ(runner.requests().at(4)["reply"]["decision"], "CONFIRM");
    EXPECT_FALSE(window.appendButton()->isEnabled());
    screenshots.take(window, "append-writing");
    // A wait of the runner is the panel's detail while it lasts, in the
    // user's language, under the final read's own title, and gives way to
    // the phase's detail after.
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner_phase::text(workspace.phase()) == finalRead; }));
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("appendFinalVerifyTitle"));
    // The sentence is built from the kind and the numbers of the reply's wait object, 20 seconds
    // so far of at most 180. The English text that comes with it is not shown, which the next
    // check looks for through one of its words.
    EXPECT_EQ(window.ovenDetail()->text().toStdString(),
              strings.format("appendWaitHostReturn", {std::uint64_t{20}, std::uint64_t{180}}));
    if (std::string_view(language.code) != "en") {
      EXPECT_EQ(window.ovenDetail()->text().toStdString().find("computer"), std::string::npos)
          << "not the runner's English";
    }
    screenshots.take(window, "append-waiting");
    workspace.tick();
    // The next reply has the same phase but no wait. The phase alone cannot show that it has
    // arrived, so the test waits for the empty waiting text.
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && workspace.snapshot().waiting.empty(); }));
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("appendFinalVerifyTitle"));
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("appendFinalVerifyDetail"));
    workspace.tick();
    ASSERT_TRUE(turnUntil([&] { return window.completionSheet() != nullptr && window.completionSheet()->isVisible(); }));
    ASSERT_TRUE(workspace.presentedReport());
    EXPECT_EQ(workspace.presentedReport()->operation(), "APPEND");
    EXPECT_EQ(window.completionTitle()->text().toStdString(), strings.t("appendCompleteTitle"));
    EXPECT_EQ(window.completionSheet()->findChild<QLabel*>("completionText")->text().toStdString(),
              workspace.completionPopupText(strings.selection()).value_or("(none)"))
        << "the result's own text";
    EXPECT_TRUE(window.shownText().contains(QString::fromStdString(strings.t("appendCompleteDetail"))));
    EXPECT_EQ(window.capacityLabel()->text().toStdString(), strings.t("appendCapacityReadCheck"))
        << "an earlier run's reading does not outlive it";
    screenshots.take(window, "append-completed");
    // The window under the panel is shaded, rows and all, so the panel
    // stands out from what it covers; closing it lifts the shade.
    EXPECT_TRUE(window.sheetBackdrop()->shading());
    // The completion panel is a window of its own and is not in this grab, so what is measured is
    // the shaded window alone. Its light text reaches above 200 without the shade, and 150 leaves
    // room between the two states. One bright row left out of the shade would be enough to fail.
    EXPECT_LE(brightestChannel(window.grab().toImage()), 150) << "a pixel of the window outside the shade";
    window.completionSheet()->findChild<QPushButton*>("done")->click();
    ASSERT_TRUE(turnUntil([&] { return !window.sheetBackdrop()->shading(); }));
    EXPECT_GT(brightestChannel(window.grab().toImage()), 200) << "the window is still shaded";
  }
  QApplication::setFont(QFont());
}

struct AppendOffer {
  const char* name;
  std::vector<std::string> formats;  // one drive each, all chosen
  bool offered;
};

class AppendButton : public ::testing::TestWithParam<AppendOffer> {};

// The drives are chosen through the window, and the button and the action behind it are then
// checked separately. Only two serials are ready, so a row of the table can have at most two
// formats.
TEST_P(AppendButton, IsOfferedOnlyForOneDriveHoldingExt2OrExt3) {
  offscreenApplication();
  const ScriptedRunner runner;
  Json media = Json::array();
  const std::vector<std::string> serials{kTargetA, kTargetB};
  for (std::size_t index = 0; index < GetParam().formats.size(); ++index) {
    media.push_back(extDrive(index == 0 ? "sdb" : "sdc", serials[index], GetParam().formats[index]));
  }
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"media", media}}}}}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, windowOptions());
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == GetParam().formats.size(); }));
  for (std::size_t index = 0; index < GetParam().formats.size(); ++index) window.setTargetChosen(serials[index], true);
  // The choice reaches the published state a little later; the button's state is read only when
  // all drives have arrived there, or it would still describe an earlier selection.
  ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["orderedTargets"].size() == GetParam().formats.size(); }));
  QApplication::processEvents();
  EXPECT_EQ(window.appendButton()->isEnabled(), GetParam().offered);
  // Called directly, as a menu or a shortcut could do it, past the disabled button. For a drive
  // that does not qualify no question may open.
  window.toggleAppend();
  QApplication::processEvents();
  EXPECT_EQ(window.appendAlert() != nullptr, GetParam().offered) << "the rule is checked again on use";
  if (!GetParam().offered) return;
  // Cancel keeps MORV; agreeing enters APPEND; Back leaves it without asking.
  clickIn(window.appendAlert(), "appendCancel");
  ASSERT_TRUE(turnUntil([&] { return window.appendAlert() == nullptr; }));
  EXPECT_EQ(publishedState(workspace)["operation"], "MORV");
  window.toggleAppend();
  ASSERT_TRUE(turnUntil([&] { return window.appendAlert() != nullptr; }));
  clickIn(window.appendAlert(), "appendAgree");
  ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["operation"] == "APPEND"; }));
  // Leaving the append erases nothing and needs no answer from the runner, so the operation has
  // changed when the click returns, and no wait stands between them.
  window.appendButton()->click();
  EXPECT_EQ(publishedState(workspace)["operation"], "MORV");
  EXPECT_EQ(window.appendAlert(), nullptr);
}

TEST(AppendButton, EnteringAnAppendWithTwoDCPsSaysOnlyOnePackageGoesOn) {
  offscreenApplication();
  const ScriptedRunner runner;
  // Both DCPs come from a single folder choice. The paths do not exist, which is fine because the
  // runner's reply alone describes them and no append is started.
  Json second = dcpItem("/nonexistent/SECOND_FTR");
  second["id"] = "dcp-2";
  second["name"] = "SECOND_FTR";
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"media", {extDrive("sdb", kTargetA, "ext3")}}}}},
                            {{"reply", {{"accepted", true}, {"items", {dcpItem("/nonexistent/FEATURE_FTR"), second}}}}}}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, windowOptions());
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 1; }));
  window.addFolders({"/nonexistent/FEATURE_FTR"});
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 2; }));
  window.setTargetChosen(kTargetA, true);
  window.toggleAppend();
  ASSERT_TRUE(turnUntil([&] { return window.appendAlert() != nullptr; }));
  EXPECT_FALSE(window.targetMessage()->isVisible());
  clickIn(window.appendAlert(), "appendAgree");
  // The message is no error and blocks nothing; it says that one package can be appended at a
  // time. It must not appear while the question is still open, and it goes when the append is
  // left.
  ASSERT_TRUE(turnUntil([&] { return window.targetMessage()->isVisible(); }));
  EXPECT_EQ(window.targetMessage()->text().toStdString(), strings.t("ui_singlePackage"));
  window.toggleAppend();
  ASSERT_TRUE(turnUntil([&] { return !window.targetMessage()->isVisible(); })) << "gone with the append";
}

// Holds the read-only inspection until the test lets it answer; let go at
// the latest when the test ends, so that the window can join it.
class InspectionGate {
 public:
  // Opening twice is allowed, because the test opens the gate itself and OpenAtExit does so again
  // at the end. A promise throws when its value is set a second time, hence the flag, and the
  // mutex keeps flag and promise in step.
  void open() {
    const std::lock_guard lock(mutex_);
    if (!opened_) opened_ = true, promise_.set_value();
  }
  // The future is a shared one, so any number of inspections can wait on it, one after the other
  // or at once. Once opened the gate stays open, and later calls return immediately.
  void wait() const { future_.wait(); }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<void> promise_;
  // Made from the promise, so it has to be declared after it; members are initialised in the order
  // of their declaration.
  std::shared_future<void> future_ = promise_.get_future().share();
};

struct OpenAtExit {
  std::shared_ptr<InspectionGate> gate;
  ~OpenAtExit() { gate->open(); }
};

// A drive listed as an unknown Linux disk is read by the window's own
// read-only inspection: "checking" while it runs (and no start), then the
// file system it found, which offers the append, and the free space it read
// as the append's "observed" line until that reading is 300 seconds old.
// A drive unchosen meanwhile keeps nothing of its answer.
void showsTheObservedFreeSpace(const std::string& language, Screenshots& screenshots) {
  // The inspection waits for the gate, so it has to run beside the event loop, and what it shares
  // with the test is handled accordingly: the gate, the list and the mutex are shared pointers
  // copied into the callback, and the time is a plain value. Nothing in it refers to this
  // function's locals.
  const ScriptedRunner runner;
  runner.write(Json::array({{{"reply", {{"accepted", true}, {"media", {extDrive("sdb", kTargetA, "Linux (形式不明)")}}}}}}));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn(language);
  double now = 1'000'000;
  const auto gate = std::make_shared<InspectionGate>();
  const auto inspected = std::make_shared<std::vector<MediaItem>>();
  const auto mutex = std::make_shared<std::mutex>();
  PreparationWindow::Options options = windowOptions();
  options.wallClock = [&now] { return now; };
  const double observedAt = now;
  options.readOnlyInspection = [gate, inspected, mutex, observedAt](const MediaItem& item) {
    // Held here before anything is noted, so the list stays empty until the gate opens and the
    // "checking" state can be looked at for as long as needed.
    gate->wait();
    const std::lock_guard lock(*mutex);
    inspected->push_back(item);
    // The identity repeats the drive's registry number, size, model and serial, so the reading
    // belongs to the drive in the list. The free and the available bytes differ on purpose, 1.9
    // and 1.0 billion: the capacity line has to show the second.
    RoroProductProbeMetadata probe{.identity = {.mediaRegistryID = 77, .exactBytes = 4000000000ULL, .model = "Stick A",
                                                .serialSHA256 = kTargetA, .logicalSectorBytes = 512},
                                   .observedAt = observedAt,
                                   .filesystem = "EXT3",
                                   .totalBytes = 3900000000ULL,
                                   .usedBytes = 2000000000ULL,
                                   .freeBytes = 1900000000ULL,
                                   .availableBytes = 1000000000ULL};
    return ReadOnlyInspection{MediaFormat::fileSystem("EXT3"), probe};
  };
  PreparationWindow window(workspace, strings, options);
  // Declared after the window and so destroyed before it. If an assertion leaves this function
  // early, the gate is opened first, and the window can then wait for its inspection to end
  // instead of hanging in its destructor.
  const OpenAtExit openAtExit{gate};
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 1; }));

  window.setTargetChosen(kTargetA, true);
  EXPECT_TRUE(window.inspectingTarget(kTargetA));
  EXPECT_EQ(window.shownFormat(kTargetA), std::nullopt) << "checking";
  ASSERT_TRUE(turnUntil([&] { return window.ovenTitle()->text().toStdString() == strings.t("appendTargetInspectTitle"); }));
  EXPECT_FALSE(window.appendButton()->isEnabled());
  EXPECT_EQ(workspace.pendingInspections(), 1);
  screenshots.take(window, "append-probe-checking");
  // The drive is unchosen while its inspection is still held. The row must return to the listed
  // format at once and not wait for an answer that nobody needs any more.
  window.setTargetChosen(kTargetA, false);
  EXPECT_EQ(window.shownFormat(kTargetA), ShownFormat(MediaFormat{FormatKind::linuxUnknown, {}})) << "the checking format goes with the drive";
  gate->open();
  ASSERT_TRUE(turnUntil([&] { return !window.inspectingTarget(kTargetA); }));
  EXPECT_EQ(workspace.pendingInspections(), 0);
  EXPECT_EQ(window.shownFormat(kTargetA), ShownFormat(MediaFormat{FormatKind::linuxUnknown, {}}))
      << "the answer of a drive no longer chosen is dropped";
  {
    const std::lock_guard lock(*mutex);
    // The first inspection did run and noted its drive. The list is emptied under the lock, so
    // that the count below belongs to the second choice alone.
    inspected->clear();
  }

  window.setTargetChosen(kTargetA, true);
  ASSERT_TRUE(turnUntil([&] { return !window.inspectingTarget(kTargetA) && window.appendButton()->isEnabled(); }));
  EXPECT_EQ(window.shownFormat(kTargetA), ShownFormat(MediaFormat::fileSystem("EXT3")));
  ASSERT_TRUE(turnUntil([&] {
    const auto* row = window.findChild<QLabel*>("targetDescription");
    return row != nullptr && row->toolTip().contains("EXT3");
  })) << "the drive's row shows the file system the inspection found";
  {
    const std::lock_guard lock(*mutex);
    // One entry means that choosing the drive again started exactly one new inspection. The first
    // answer was not kept for later use.
    ASSERT_EQ(inspected->size(), 1U);
    EXPECT_EQ(inspected->back().wholeDisk, "sdb");
    EXPECT_EQ(inspected->back().currentFormat.kind, FormatKind::linuxUnknown);
  }
  window.toggleAppend();
  ASSERT_TRUE(turnUntil([&] { return window.appendAlert() != nullptr; }));
  clickIn(window.appendAlert(), "appendAgree");
  ASSERT_TRUE(turnUntil([&] { return publishedState(workspace)["operation"] == "APPEND"; }));
  // 1,000,000,000 are the available bytes of the reading. The free bytes would give another
  // amount, so a mix-up of the two would show.
  const std::string observed = byteCountText(1000000000ULL, strings) + " \u00B7 " + strings.t("appendCapacityObserved");
  ASSERT_TRUE(turnUntil([&] { return window.capacityLabel()->text().toStdString() == observed; }))
      << window.capacityLabel()->text().toStdString();
  screenshots.take(window, "append-probe-observed");

  // The limit is checked from both sides: an age of 300 seconds still counts and 301 does not. The
  // tick makes the workspace look at the clock again. Since nothing is to change in the first
  // case, the events are run once instead of waiting.
  now = observedAt + 300;
  workspace.tick();
  QApplication::processEvents();
  EXPECT_EQ(window.capacityLabel()->text().toStdString(), observed) << "300 seconds old still counts";
  now = observedAt + 301;
  workspace.tick();
  ASSERT_TRUE(turnUntil([&] { return window.capacityLabel()->text().toStdString() == strings.t("appendCapacityReadCheck"); }))
      << "a reading older than 300 seconds is not shown";
}

TEST(AppendCapacity, TheWindowsReadOnlyInspectionShowsTheFreeSpaceItObserved) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    Screenshots screenshots(language.code);
    showsTheObservedFreeSpace(language.code, screenshots);
  }
  QApplication::setFont(QFont());
}

// Each entry gives its name to its test, so a failure names the case. GoogleTest allows only
// letters, digits and underscores there, which the entries' names have to respect.
INSTANTIATE_TEST_SUITE_P(Table, AppendButton,
                         ::testing::Values(AppendOffer{"Ext3", {"ext3"}, true}, AppendOffer{"Ext2", {"ext2"}, true},
                                           AppendOffer{"Ext4", {"ext4"}, false}, AppendOffer{"Fat", {"FAT32"}, false},
                                           AppendOffer{"TwoExt3Drives", {"ext3", "ext3"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// A cleanup session the test holds at its baseline and at its close, and
// that records what the folder panel told it.
class HeldCleanupSession : public SourceCleanupPanelSession {
 public:
  // The callback is kept and not called, which holds the workspace at this step until the test
  // calls it. The same is done in close, so the test can look at the moments before and after each
  // step.
  void prepare(std::function<void()> done) override { prepared = std::move(done); }
  void browse(const QUrl& url) override { browsed.push_back(url.toLocalFile().toStdString()); }
  void close(std::function<bool()> canCleanup, std::function<void()> done) override {
    // The question whether cleanup is allowed is asked at the time of the close and its answer
    // kept, while the end of the close is still held back.
    cleanupAllowed = canCleanup();
    closed = std::move(done);
  }
  void cancel() override { ++cancels; }

  std::function<void()> prepared;
  std::function<void()> closed;
  std::vector<std::string> browsed;
  std::optional<bool> cleanupAllowed;
  int cancels = 0;
};

// The panel opens only after the baseline, tells the session the folders it
// shows, and its choice reaches the workspace only after the session closed;
// a cancelled panel closes the session too and adds nothing.
TEST(PreparationWindow, TheFolderPanelRunsInsideTheWorkspacesCleanupSession) {
  offscreenApplication();
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "chosen" : "cancelled");
    const ScriptedRunner runner;
    const fs::path dcp = fs::path(runner.storage()) / "FEATURE_FTR";
    fs::create_directories(dcp / "PICTURE");
    runner.write(Json::array({
        {{"reply", {{"accepted", true}, {"items", {dcpItem(dcp.string())}}, {"rows", {{{"id", "dcp-1"}, {"name", "FEATURE_FTR"}}}}}}},
    }));
    // The callback below hands out this same object each time, so the test sees everything the
    // workspace tells its session, and the session lives on in the test whatever the workspace
    // does with it.
    const auto session = std::make_shared<HeldCleanupSession>();
    CanonicalWorkspace::Options options = workspaceOptions(runner);
    options.sourceCleanupSession = [session] { return session; };
    CanonicalWorkspace workspace(options);
    const AlphaStrings strings = stringsIn("en");
    PreparationWindow window(workspace, strings, windowOptions());
    window.show();

    window.folderButton()->click();
    QApplication::processEvents();
    ASSERT_TRUE(session->prepared) << "the baseline is asked for first";
    EXPECT_EQ(window.folderPanel(), nullptr) << "no panel before the baseline";
    EXPECT_TRUE(workspace.locked());
    // A second choice during the wait must neither cancel the first session nor ask for another
    // baseline. The cancel count shows the first part, and the panel that opens below belongs to
    // the first choice.
    window.chooseDCP();
    EXPECT_EQ(session->cancels, 0) << "a second choice while the first waits starts nothing";

    // The callback is taken out of the member before it is called. It may lead to further calls on
    // the session, and those must not overwrite or destroy the function that is still running.
    std::exchange(session->prepared, nullptr)();
    ASSERT_TRUE(turnUntil([&] { return window.folderPanel() != nullptr && window.folderPanel()->isVisible(); }));
    QFileDialog* panel = window.folderPanel();
    EXPECT_EQ(panel->labelText(QFileDialog::Accept).toStdString(), strings.t("add"));
    EXPECT_FALSE(session->browsed.empty()) << "the panel's first directory is told at once";
    // The user opens the DCP folder, looks into one of its folders and
    // comes back to choose the DCP.
    panel->setDirectory(QString::fromStdString((dcp / "PICTURE").string()));
    emit panel->directoryEntered(QString::fromStdString((dcp / "PICTURE").string()));
    panel->setDirectory(QString::fromStdString(dcp.string()));
    emit panel->directoryEntered(QString::fromStdString(dcp.string()));
    if (confirmed) {
      static_cast<QDialog*>(panel)->accept();
    } else {
      static_cast<QDialog*>(panel)->reject();
    }
    // Counted after the panel has finished. It still exists for a while and could send signals,
    // which must not reach a session that is about to close.
    const std::size_t told = session->browsed.size();
    // The closed panel is deleted later; until then it tells nothing more.
    emit panel->directoryEntered(QString::fromStdString(runner.storage()));
    EXPECT_EQ(session->browsed.size(), told) << "a finished panel tells the session nothing more";
    ASSERT_TRUE(turnUntil([&] { return static_cast<bool>(session->closed); }));
    EXPECT_EQ(session->cleanupAllowed, true);
    EXPECT_TRUE(std::find(session->browsed.begin(), session->browsed.end(), (dcp / "PICTURE").string()) !=
                session->browsed.end());
    EXPECT_EQ(session->browsed.back(), dcp.string());
    QApplication::processEvents();
    // The choice is made but held back, and the workspace stays locked: the runner may read the
    // folder only after the session's cleanup is done with it.
    EXPECT_TRUE(runner.requests().empty()) << "nothing is handed over before the session closed";
    EXPECT_TRUE(workspace.locked());

    // Lets the session close. Only now does a confirmed choice go to the runner; after a cancelled
    // one the lock is released and nothing else happens, so the scripted reply stays unused.
    std::exchange(session->closed, nullptr)();
    EXPECT_FALSE(workspace.sourcePanelCleanupInProgress());
    if (confirmed) {
      ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.dcps().size() == 1; }));
      ASSERT_EQ(runner.requests().size(), 1u);
      EXPECT_EQ(runner.requests().at(0)["path"], dcp.string());
    } else {
      QApplication::processEvents();
      EXPECT_TRUE(runner.requests().empty());
      EXPECT_TRUE(window.dcps().empty());
    }
    EXPECT_FALSE(workspace.locked());
    EXPECT_EQ(session->cancels, 0);
  }
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// While a run may start the start button glows, swinging between its faint
// and full shadow, unless the desktop asks for less motion; a started run
// puts the glow out at once. The chime's toggle is the lasting choice, and
// a stop the user asked for is what the panel tells until the run ends.
TEST(PreparationWindow, TheOvenPanelGlowsTogglesTheChimeAndTellsAStop) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  for (const bool lessMotion : {false, true}) {
    SCOPED_TRACE(lessMotion ? "less motion" : "motion");
    PreparationPreferences{}.save();
    const Json cancelled{{"result", "CANCELLED"}, {"resourceRecoveryComplete", true}, {"recoveryPending", false}};
    SingleRun run([&](const SingleRun& self) {
      return Json::array({{{"holdUntil", self.runner.gate("cancel")}},
                          self.scoped({{"live", {{"phase", "Host Returning"}}}}),
                          self.scoped({{"result", cancelled}})});
    });
    PreparationWindow::Options options = windowOptions();
    options.reduceMotion = [lessMotion] { return lessMotion; };
    const AlphaStrings strings = stringsIn("en");
    PreparationWindow window(*run.workspace, strings, options);
    // The steps are written out here instead of using driveToCopying, because the glow has to be
    // looked at between them: before the selection, when the window is ready, and right after the
    // start.
    window.show();
    EXPECT_FALSE(window.startGlow()->pulsing()) << "nothing to start yet";

    QToolButton* sound = window.soundToggle();
    EXPECT_EQ(sound->accessibleName().toStdString(), strings.v1("notificationSoundToggleAccessibility"));
    EXPECT_EQ(sound->accessibleDescription().toStdString(), strings.v1("soundOn"));
    sound->click();
    EXPECT_FALSE(window.preferences().playCompletionSound);
    // The toggle is checked in the window, in the stored settings and in the text for a screen
    // reader. Switching it back and loading again shows that both directions are stored.
    EXPECT_FALSE(QSettings().value(PreparationPreferences::soundKey).toBool());
    EXPECT_EQ(sound->accessibleDescription().toStdString(), strings.v1("soundOff"));
    sound->click();
    EXPECT_TRUE(PreparationPreferences::load().playCompletionSound);

    window.refreshMedia();
    window.addFolders({run.dcp.string()});
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && window.dcps().size() == 1 && window.candidates().size() == 1; }));
    window.setTargetChosen(kTargetA, true);
    ASSERT_TRUE(turnUntil([&] { return window.ready(); }));
    const OvenGlow* glow = window.startGlow();
    // With less motion asked for there is no swing, though a run may start just the same.
    EXPECT_EQ(glow->pulsing(), !lessMotion);
    if (!lessMotion) {
      EXPECT_EQ(glow->animation()->state(), QAbstractAnimation::Running);
      // The swing, stepped by hand: faint, full, and half way back.
      glow->animation()->setCurrentTime(0);
      EXPECT_DOUBLE_EQ(glow->shadowRadius(), 7);
      EXPECT_DOUBLE_EQ(glow->shadowOpacity(), 0.2);
      glow->animation()->setCurrentTime(1250);
      EXPECT_DOUBLE_EQ(glow->shadowRadius(), 14);
      EXPECT_DOUBLE_EQ(glow->shadowOpacity(), 0.48);
      glow->animation()->setCurrentTime(1875);
      EXPECT_NEAR(glow->shadowRadius(), 10.5, 1e-9);
      glow->animation()->setCurrentTime(2500 * 3 + 1250);
      EXPECT_DOUBLE_EQ(glow->shadowRadius(), 14) << "it swings for ever";
    } else {
      EXPECT_EQ(glow->animation()->state(), QAbstractAnimation::Stopped);
    }

    window.startButton()->click();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && runner_phase::text(run.workspace->phase()) == "Preparing"; }));
    EXPECT_FALSE(glow->pulsing());
    EXPECT_EQ(glow->animation()->state(), QAbstractAnimation::Stopped);
    // The shadow has to be gone and not just stand still: an animation that only stopped would
    // leave the radius at wherever the swing was.
    EXPECT_EQ(glow->shadowRadius(), 0);
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return window.confirmationSheet() != nullptr && window.confirmationSheet()->isVisible(); }));
    window.confirmationSheet()->findChild<QPushButton*>("erase")->click();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && runner_phase::text(run.workspace->phase()) == "Copying"; }));

    // The user stops the run; the runner holds the cancel.
    window.startMorv();
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(turnUntil([&] {
      for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
        if (box->isVisible()) ask = box;
      }
      return ask != nullptr;
    }));
    for (QAbstractButton* button : ask->buttons()) {
      if (button->text().toStdString() == strings.t("stop")) button->click();
    }
    ASSERT_TRUE(turnUntil([&] { return run.workspace->requesting(); }));
    ASSERT_TRUE(turnUntil([&] { return window.ovenTitle()->text().toStdString() == strings.t("cancelTitle"); }));
    EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("cancelDetail"));
    run.runner.release("cancel");
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && runner_phase::text(run.workspace->phase()) == "Host Returning"; }));
    ASSERT_TRUE(turnUntil([&] { return window.ovenDetail()->text().toStdString() == strings.t("hostReturnDetail"); }));
    // The title keeps telling the stop while the detail follows the phase, here the drive's
    // return. After the result the title has to change, as the stop is over.
    EXPECT_EQ(window.ovenTitle()->text().toStdString(), strings.t("cancelTitle"));
    run.workspace->tick();
    ASSERT_TRUE(turnUntil([&] { return idle(*run.workspace) && !run.workspace->busy(); }));
    EXPECT_NE(window.ovenTitle()->text().toStdString(), strings.t("cancelTitle")) << "the stop is through";
    if (!lessMotion) Screenshots("en").take(window, "stopped");
  }
  PreparationPreferences{}.save();
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// A ticked drive unplugged before the add makes the whole addition fail:
// no drive is added, the sheet stays with its warning and its ticks, and
// its close drops the ticks.
TEST(PreparationWindow, TheTargetSheetAddsNothingWhenATickedDriveWentAway) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const ScriptedRunner runner;
  // Four answers are written: the sheet's search finds both drives, the reading at the add finds
  // only the first, and so do the search after the refused addition and the one when the sheet is
  // opened again.
  const Json both = {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)};
  const Json onlyA = {drive("sdb", "Stick A", kTargetA)};
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", both}}}},
      {{"reply", {{"accepted", true}, {"media", onlyA}}}},
      {{"reply", {{"accepted", true}, {"media", onlyA}}}},
      {{"reply", {{"accepted", true}, {"media", onlyA}}}},
  }));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, windowOptions());
  window.show();
  window.openTargetSheet();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 2; }));
  TargetMediaSheet* sheet = window.targetSheet();
  ASSERT_NE(sheet, nullptr);
  for (const std::string& serial : {kTargetA, kTargetB}) {
    sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + serial))->click();
  }
  ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
  sheet->addButton()->click();
  // The refused addition costs two requests just like a successful one, the reading and the search
  // after it. Both have to be through before the warning is looked for.
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 3; }));
  ASSERT_TRUE(turnUntil([&] { return sheet->warningLine()->isVisible(); }));
  EXPECT_EQ(sheet->warningLine()->text().toStdString(), strings.t("mediaRefreshFailed"));
  EXPECT_TRUE(window.targetSerials().empty()) << "neither drive is added";
  EXPECT_TRUE(sheet->isVisible());
  // The remaining drive keeps its tick, so the user can press Add again without choosing anew.
  // Only closing the sheet gives the choice up, which the second opening confirms.
  EXPECT_TRUE(sheet->findChild<QCheckBox*>(QString::fromStdString("tick-" + kTargetA))->isChecked());
  Screenshots("en").take(window, "target-sheet-warning");
  sheet->closeButton()->click();
  ASSERT_TRUE(turnUntil([&] { return window.targetSheet() == nullptr; }));
  window.openTargetSheet();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 4 && window.targetSheet() != nullptr; }));
  EXPECT_FALSE(window.targetSheet()->findChild<QCheckBox*>(QString::fromStdString("tick-" + kTargetA))->isChecked())
      << "the close dropped the ticks";
  EXPECT_FALSE(window.targetSheet()->warningLine()->isVisible());
  QApplication::setFont(QFont());
}

// Drops `locations` on `target` as a list of file URIs; whether it was taken.
bool dropOn(QWidget* target, const QList<QUrl>& locations) {
  // Sends the whole gesture, the enter and then the drop, to the middle of the widget. The result
  // says whether the drop was taken, not whether a drive was added: that is decided later, when
  // the drives have been read again. The enter's own answer is not looked at, so a refusal has to
  // come from the drop.
  QMimeData dropped;
  dropped.setUrls(locations);
  const QPoint middle(target->width() / 2, target->height() / 2);
  QDragEnterEvent enter(middle, Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(middle), Qt::CopyAction, &dropped, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

QList<QUrl> files(const std::vector<fs::path>& paths) {
  QList<QUrl> urls;
  for (const fs::path& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path.string())));
  return urls;
}

// A drive dropped on the target block is the drive whose mount root it is,
// read again with the drive list and added by the sheet's rules; anything
// else leaves the targets as they were and says why in the block.
TEST(PreparationWindow, ADriveDroppedOnTheTargetBlockIsAddedOnlyWhenItIsAListedDrivesMountRoot) {
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const ScriptedRunner runner;
  // Supplies the mounts the window looks at, so the test needs no real drive: a place in memory,
  // the mount of the first stick and that of the second drive.
  const testing::KernelFixture kernel;
  const Json both = {drive("sdb", "Stick A", kTargetA), drive("sdc", "Stick B", kTargetB)};
  const Json onlyA = {drive("sdb", "Stick A", kTargetA)};
  runner.write(Json::array({
      {{"reply", {{"accepted", true}, {"media", both}}}},
      // A folder in memory, read again and refreshed.
      {{"reply", {{"accepted", true}, {"media", both}}}},
      {{"reply", {{"accepted", true}, {"media", both}}}},
      // The stick, held while it is read again; then the refresh.
      {{"holdUntil", runner.gate("stick")}},
      {{"reply", {{"accepted", true}, {"media", both}}}},
      {{"reply", {{"accepted", true}, {"media", both}}}},
      // The stick again: already a target.
      {{"reply", {{"accepted", true}, {"media", both}}}},
      {{"reply", {{"accepted", true}, {"media", both}}}},
      // Drive B's whole mount, gone from the list when read again.
      {{"reply", {{"accepted", true}, {"media", onlyA}}}},
      {{"reply", {{"accepted", true}, {"media", onlyA}}}},
  }));
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = windowOptions();
  options.kernelFacts = kernel.facts();
  PreparationWindow window(workspace, strings, options);
  window.show();
  window.refreshMedia();
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && window.candidates().size() == 2; }));
  QWidget* block = window.targetDropArea();

  EXPECT_FALSE(dropOn(block, {QUrl("https://example.com/STICK")})) << "no file location";
  EXPECT_FALSE(dropOn(block, {})) << "an empty drop";
  // Neither of the two refused drops led to a request. The count of 1 is the search from the
  // beginning.
  EXPECT_EQ(runner.requests().size(), 1u);

  // The drop is accepted because it names a local folder. That no drive is mounted there turns out
  // only with the new reading, and the warning then says so. Every accepted drop uses two replies,
  // so the counts below go up in twos: 3, 5, 7 and 9.
  EXPECT_TRUE(dropOn(block, files({kernel.memory()})));
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 3; }));
  EXPECT_EQ(runner.requests().at(1)["action"], "media") << "the drives are read again";
  ASSERT_TRUE(turnUntil([&] { return window.targetWarning()->isVisible(); }));
  EXPECT_EQ(window.targetWarning()->text().toStdString(), strings.t("mediaRefreshFailed"));
  EXPECT_TRUE(window.targetSerials().empty());

  EXPECT_TRUE(dropOn(block, files({kernel.stick()})));
  ASSERT_TRUE(turnUntil([&] { return workspace.requesting() && window.findChild<QWidget*>("targetObserving")->isVisible(); }));
  // The first stick is still being read at the gate. A second drop meanwhile is refused outright
  // and not put in a queue, and the window cannot be started either, since its targets are about
  // to change.
  EXPECT_FALSE(dropOn(block, files({kernel.whole()}))) << "one addition at a time";
  EXPECT_FALSE(window.ready());
  runner.release("stick");
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 5; }));
  ASSERT_TRUE(turnUntil([&] { return window.targetSerials() == std::vector<std::string>{kTargetA}; }));
  EXPECT_FALSE(window.targetWarning()->isVisible()) << "a successful addition clears the warning";
  EXPECT_FALSE(window.findChild<QWidget*>("targetObserving")->isVisible());
  EXPECT_FALSE(workspace.preparationObservationInProgress());

  // The same drive again is read like a new one and then refused with a message of its own. The
  // list must hold it once.
  EXPECT_TRUE(dropOn(block, files({kernel.stick()})));
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 7; }));
  ASSERT_TRUE(turnUntil([&] { return window.targetWarning()->isVisible(); }));
  EXPECT_EQ(window.targetWarning()->text().toStdString(), strings.t("sourceOnMedia"));
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA});

  EXPECT_TRUE(dropOn(block, files({kernel.whole()})));
  ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 9; }));
  // A warning from the previous drop is still visible, so its visibility says nothing here. The
  // test waits for the text to change instead.
  ASSERT_TRUE(turnUntil([&] { return window.targetWarning()->text().toStdString() == strings.t("mediaRefreshFailed"); }));
  EXPECT_EQ(window.targetSerials(), std::vector<std::string>{kTargetA}) << "a drive gone from the list is not added";
  Screenshots("en").take(window, "target-drop-warning");
  EXPECT_FALSE(window.findChild<QScrollArea*>()->horizontalScrollBar()->isVisible())
      << "the capacity's long explanation wraps inside the screen";
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// A disk as the runner lists it.
RunnerMessages::MediaEntry sourceDrive(const std::string& disk, const std::string& serial, const std::string& format,
                                       std::uint64_t usb) {
  // The registry numbers are made from the usb argument, 42 giving 7042 for the media, so two
  // disks made with different numbers cannot be mistaken for each other. The physical identity is
  // left empty, and a caller that needs one sets it.
  return {.wholeDisk = disk,
          .model = "Ext Stick",
          .vendor = "",
          .serialTail = "",
          .bytes = 4000000000ULL,
          .volume = "USB",
          .currentFormat = format,
          .needsExtProbe = true,
          .identity = {.serialSHA256 = serial,
                       .mediaRegistryID = 7000 + usb,
                       .usbRegistryID = usb,
                       .exactBytes = 4000000000ULL,
                       .logicalSectorBytes = 512},
          .identityModel = "Ext Stick",
          .physicalID = std::nullopt};
}

// The source sheet lists only disks whose format may hold a Linux source;
// its add reads the ticked disk again and, when the runner's record of it
// names the same registry entries, asks the runner to load exactly that
// record, while the oven panel says the source is being read. A disk the
// runner's record does not match is refused with the warning, its tick kept.
TEST(PreparationWindow, TheSourceSheetLoadsTheTickedDiskOnlyWhenTheRunnersRecordMatches) {
  // The script differs with the case. A matching record leads to four requests: two drive
  // readings, the load of the source and a new search. A stale one has no load and ends after
  // three, so the reply of the search stands one place earlier.
  offscreenApplication();
  useFont({"en", "Noto Sans CJK JP"});
  const std::string kSourceSerial(64, 'c');
  for (const bool recordMatches : {true, false}) {
    SCOPED_TRACE(recordMatches ? "matching record" : "stale record");
    const ScriptedRunner runner;
    // The format comes with a space before it and a line feed after it, as a command's output
    // might. The sheet has to recognise the disk all the same and send the record back unchanged.
    const Json source = sourceDrive("sdd", kSourceSerial, " EXT3\n", 42).toJson();
    // A stale record: the disk is shown as it was read, the record names
    // another registry entry.
    RunnerMessages::MediaEntry stale = sourceDrive("sdd", kSourceSerial, " EXT3\n", 42);
    // The order of these two lines matters. The physical identity is copied while the record still
    // has the number 42, and only then is the record's own changed to 43, so the two disagree by
    // that one field.
    stale.physicalID = stale.identity;
    stale.identity.usbRegistryID = 43;
    const Json reread = recordMatches ? source : stale.toJson();
    Json apfs = drive("sde", "Mac Disk", std::string(64, 'd'));
    apfs["currentFormat"] = "APFS";
    Json script = Json::array({
        {{"reply", {{"accepted", true}, {"media", {source, apfs, drive("sdb", "Stick A", kTargetA)}}}}},
        {{"reply", {{"accepted", true}, {"media", {reread, apfs}}}}},
    });
    if (recordMatches) {
      script.push_back({{"holdUntil", runner.gate("ext")}});
      script.push_back({{"reply", {{"accepted", true}}}});
    }
    script.push_back({{"reply", {{"accepted", true}, {"media", {source}}}}});
    runner.write(script);
    // The model and the window read one clock, which the test moves.
    double clock = 5000;
    CanonicalWorkspace::Options modelOptions = workspaceOptions(runner);
    // The start of the loading is noted by the workspace and the seconds are counted by the
    // window. With two different clocks the difference would mean nothing, so both read the test's
    // variable.
    modelOptions.wallClock = [&clock] { return clock; };
    CanonicalWorkspace workspace(modelOptions);
    const AlphaStrings strings = stringsIn("en");
    PreparationWindow::Options options = windowOptions();
    options.wallClock = [&clock] { return clock; };
    PreparationWindow window(workspace, strings, options);
    window.show();
    window.findChild<QPushButton*>("sourceMediaButton")->click();
    ASSERT_NE(window.sourceSheet(), nullptr);
    SourceMediaSheet* sheet = window.sourceSheet();
    EXPECT_EQ(sheet->statusLine()->text().toStdString(), strings.t("searchingMedia"));
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    ASSERT_TRUE(turnUntil([&] { return idle(workspace) && !sheet->statusLine()->isVisible(); }));
    // Three drives are listed but only one gets a box: neither the APFS disk nor the FAT32 stick
    // can hold a Linux source.
    EXPECT_EQ(sheet->findChildren<QCheckBox*>().size(), 1) << "only the disk with a Linux format";
    auto* tick = sheet->findChild<QCheckBox*>(QString::fromStdString("source-" + kSourceSerial));
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->text().toStdString(), strings.t("select"));
    tick->click();
    ASSERT_TRUE(turnUntil([&] { return sheet->addButton()->isEnabled(); }));
    Screenshots("en").take(window, "source-sheet");
    sheet->addButton()->click();
    if (recordMatches) {
      // The runner holds the load before it reads it.
      ASSERT_TRUE(turnUntil([&] { return workspace.requesting() && window.sourceSheet() == nullptr; }));
      ASSERT_TRUE(turnUntil([&] { return window.ovenTitle()->text().toStdString() == strings.t("extSourceLoading"); }));
      EXPECT_EQ(window.ovenDetail()->text().toStdString(), strings.t("extSourceLoadingDetail"));
      // The status line counts the load's whole seconds at each tick of its timer.
      const auto elapsed = [&](std::int64_t seconds) { return strings.format("extSourceLoadingElapsed", {seconds}); };
      EXPECT_EQ(window.ovenStatusText()->text().toStdString(), elapsed(0));
      EXPECT_TRUE(window.ovenStatusTimer()->isActive());
      EXPECT_TRUE(window.findChild<QProgressBar*>("ovenSpinner")->isVisible());
      // 7.9 seconds are shown as 7: full seconds count, and nothing is rounded up. The display
      // changes at the tick, which the test calls itself.
      clock += 7.9;
      window.tickOvenStatus();
      EXPECT_EQ(window.ovenStatusText()->text().toStdString(), elapsed(7));
      runner.release("ext");
      ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 4; }));
      const Json ext = runner.requests().at(2);
      EXPECT_EQ(ext["action"], "ext");
      // The whole record goes back as the runner gave it, including the padded format. It is the
      // runner's own description by which it finds the disk again.
      EXPECT_EQ(ext["observation"], source) << "the runner's own record";
      EXPECT_EQ(ext["targetSerials"], Json::array());
      EXPECT_EQ(runner.requests().at(3)["action"], "media") << "the target search runs again";
      ASSERT_TRUE(turnUntil([&] { return !workspace.sourceLoadingStartedAt(); }));
      // The tick after the end stops the timer and hides the line. The timer would otherwise go on
      // and redraw a time that no longer runs.
      window.tickOvenStatus();
      EXPECT_FALSE(window.ovenStatusTimer()->isActive()) << "nothing is counted any more";
      EXPECT_FALSE(window.ovenStatusText()->isVisible());
    } else {
      ASSERT_TRUE(turnUntil([&] { return idle(workspace) && runner.requests().size() == 3; }));
      ASSERT_TRUE(turnUntil([&] { return sheet->warningLine()->isVisible(); }));
      EXPECT_EQ(sheet->warningLine()->text().toStdString(), strings.t("mediaRefreshFailed"));
      EXPECT_TRUE(sheet->findChild<QCheckBox*>(QString::fromStdString("source-" + kSourceSerial))->isChecked());
      // The load must not have been asked for at any point, so all requests are looked through and
      // not just the last one.
      for (const Json& request : runner.requests()) EXPECT_NE(request["action"], "ext");
    }
  }
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// The Help menu's documents: a missing one says so in its own words.
TEST(PreparationWindow, AMissingDocumentOfTheHelpMenuIsToldInItsAlert) {
  offscreenApplication();
  const ScriptedRunner runner;
  const morve::testing::TemporaryFolder folder("morve-window-docs");
  CanonicalWorkspace workspace(workspaceOptions(runner));
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow::Options options = windowOptions();
  // The path leads to a bundle that does not exist in an empty temporary folder, so each document
  // is certain to be missing, whatever is installed on the machine.
  options.bundlePath = (folder.path() / "QEL DCP Morve v2.app").string();
  PreparationWindow window(workspace, strings, options);
  window.show();
  QStringList commands;
  for (QAction* action : window.menuBar()->actions().back()->menu()->actions()) commands << action->text();
  EXPECT_TRUE(commands.contains(QString::fromStdString(strings.v1("menuUserGuide"))));
  EXPECT_TRUE(commands.contains(QString::fromStdString(strings.v1("menuQuickStart"))));
  EXPECT_TRUE(commands.contains(QString::fromStdString(strings.t("menuThirdPartyLicenses"))));
  struct Case {
    std::function<void()> open;
    std::string title;
    std::string message;
  };
  const Case cases[] = {
      {[&] { window.openDocument(InstalledDocument::userGuide); }, strings.v1("userGuideUnavailableTitle"),
       strings.v1("userGuideUnavailableMessage")},
      {[&] { window.openDocument(InstalledDocument::quickStart); }, strings.v1("quickStartUnavailableTitle"),
       strings.v1("quickStartUnavailableMessage")},
      {[&] { window.openThirdPartyLicenses(); }, strings.t("thirdPartyLicensesMissingTitle"),
       strings.t("thirdPartyLicensesMissingMessage")},
  };
  for (const Case& c : cases) {
    // The alerts are opened one after the other and each is closed before the next, because they
    // share one place in the window. Title and message are compared for each document, so a mix-up
    // between the guide and the quick start would show.
    c.open();
    ASSERT_TRUE(turnUntil([&] { return window.documentAlert() != nullptr && window.documentAlert()->isVisible(); }));
    EXPECT_EQ(window.documentAlert()->text().toStdString(), c.title);
    EXPECT_EQ(window.documentAlert()->informativeText().toStdString(), c.message);
    window.documentAlert()->buttons().front()->click();
    ASSERT_TRUE(turnUntil([&] { return window.documentAlert() == nullptr; }));
  }
  // A report that is not there is the screen's message, in one alert that
  // does not hold the event loop.
  window.openTargetReport(kTargetA);
  // The second call comes while the first alert is still open. It must end in the same single
  // alert and not in a second one on top. That the call returns at all shows that the alert does
  // not wait inside it.
  window.openTargetReport(kTargetB);
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() != nullptr && window.messageAlert()->isVisible(); }));
  EXPECT_EQ(window.messageAlert()->text().toStdString(), strings.t("reportUnavailable"));
  EXPECT_EQ(window.messageAlert()->windowModality(), Qt::WindowModal);
  EXPECT_EQ(window.findChildren<QMessageBox*>("messageAlert").size(), 1);
  window.messageAlert()->buttons().front()->click();
  ASSERT_TRUE(turnUntil([&] { return window.messageAlert() == nullptr; }));
  // The About panel's credits link leads to the notices, missing here too.
  window.showAbout();
  ASSERT_TRUE(turnUntil([&] { return window.aboutPanel() != nullptr && window.aboutPanel()->isVisible(); }));
  EXPECT_TRUE(window.aboutPanel()->text().startsWith("QEL DCP Morve v2"));
  QLabel* credits = nullptr;
  for (QLabel* label : window.aboutPanel()->findChildren<QLabel*>()) {
    // The credits are found by the link they carry, since the message box gives its labels no name
    // that says so. The link is then followed by emitting its signal, as a click on it would.
    if (label->text().contains("morve-third-party-licenses")) credits = label;
  }
  ASSERT_NE(credits, nullptr);
  EXPECT_TRUE(credits->text().contains(QString::fromStdString(strings.t("menuThirdPartyLicenses"))));
  emit credits->linkActivated("morve-third-party-licenses");
  ASSERT_TRUE(turnUntil([&] { return window.documentAlert() != nullptr && window.documentAlert()->isVisible(); }));
  EXPECT_EQ(window.documentAlert()->text().toStdString(), strings.t("thirdPartyLicensesMissingTitle"));
  window.documentAlert()->buttons().front()->click();
  window.aboutPanel()->buttons().front()->click();
  ASSERT_TRUE(turnUntil([&] { return window.aboutPanel() == nullptr; }));
  // Opening documents, reports and the About panel is the window's own affair. No script was
  // written for this runner, so a request would have had no reply either.
  EXPECT_EQ(runner.requests().size(), 0u) << "the workspace is not asked";
}

// The work folder is offered in the File menu, under the chooser's own
// title, while nothing is selected or under way.
TEST(PreparationWindow, OffersTheWorkFolderChoiceInTheFileMenu) {
  offscreenApplication();
  const ScriptedRunner runner;
  const morve::testing::TemporaryFolder chosen("morve-window-work-folder");
  std::vector<std::string> titles;
  CanonicalWorkspace::Options settings = workspaceOptions(runner);
  // Takes the place of the folder dialog: it notes the title it was given and answers with the
  // prepared folder at once. The list also shows how often it was asked.
  settings.chooseDirectory = [&](const std::string& title) -> std::optional<std::string> {
    titles.push_back(title);
    return chosen.path().string();
  };
  CanonicalWorkspace workspace(settings);
  const AlphaStrings strings = stringsIn("en");
  PreparationWindow window(workspace, strings, testing::quietWindow());
  QMenu* file = window.menuBar()->actions().front()->menu();
  ASSERT_NE(file, nullptr);
  QAction* choice = nullptr;
  for (QAction* action : file->actions()) {
    // The command is found by its object name, so the check of its text below is a real one and
    // not already part of the search.
    if (action->objectName() == "chooseWorkStorage") choice = action;
  }
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->text().toStdString(), strings.t("chooseWorkStorage") + "\u2026");
  choice->trigger();
  // One entry with the plain title: the chooser was opened once, and the three dots belong to the
  // menu's text and not to the dialog.
  EXPECT_EQ(titles, std::vector<std::string>{strings.t("chooseWorkStorage")});
  EXPECT_EQ(workspace.storage(), chosen.path().string());
}

}  // namespace
}  // namespace morve::app::window

namespace morve::app::window {
namespace {

// The File menu as it opens, in each language: its separator is a line of
// its own between the work folder's choice and Quit, crossing no item.
TEST(PreparationWindow, TheFileMenusSeparatorLiesBetweenItsItems) {
  offscreenApplication();
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    useFont(language);
    const ScriptedRunner runner;
    CanonicalWorkspace workspace(workspaceOptions(runner));
    const AlphaStrings strings = stringsIn(language.code);
    PreparationWindow window(workspace, strings, testing::quietWindow());
    window.show();
    QMenu* file = window.menuBar()->actions().front()->menu();
    ASSERT_NE(file, nullptr);
    // popup returns at once, whereas exec would wait inside the call until the menu is closed and
    // the test could not go on.
    file->popup(window.mapToGlobal(QPoint(0, window.menuBar()->height())));
    ASSERT_TRUE(turnUntil([&] { return file->isVisible(); }));
    QApplication::processEvents();
    const QImage image = file->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const fs::path picture = fs::path(MORVE_TEST_SCREENSHOT_FOLDER) / ("ambrel-file-menu-" + language.code + ".png");
    fs::create_directories(picture.parent_path());
    EXPECT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG")) << picture;
    const QList<QAction*> actions = file->actions();
    const auto separator = std::find_if(actions.begin(), actions.end(), [](QAction* a) { return a->isSeparator(); });
    // The separator must have a neighbour on both sides. These checks come before the iterator is
    // moved, as the item before the first and the one after the last do not exist.
    ASSERT_NE(separator, actions.end());
    ASSERT_NE(separator, actions.begin());
    ASSERT_NE(separator + 1, actions.end());
    EXPECT_EQ((*(separator - 1))->objectName(), "chooseWorkStorage");
    const QRect line = file->actionGeometry(*separator);
    EXPECT_GT(line.height(), 0);
    for (QAction* action : actions) {
      if (action == *separator) continue;
      const QRect item = file->actionGeometry(action);
      EXPECT_FALSE(item.intersects(line)) << action->text().toStdString();
      // No row of the item is drawn as a line across it: such a row is one
      // colour over most of the item's width, unlike the menu behind it,
      // and the separator's own line is the only one in the menu.
      // The rows at the item's edges may be the menu's frame.
      const QRgb behind = image.pixel(item.left() + 2, item.top() + 2);
      for (int y = item.top() + 1; y < item.bottom(); ++y) {
        int across = 0;
        for (int x = item.left(); x <= item.right(); ++x) across += image.pixel(x, y) != behind ? 1 : 0;
        // Letters cover only part of a row, a line nearly all of it. In an item 200 pixels wide
        // 149 differing pixels in a row pass and 150 fail.
        EXPECT_LT(across, item.width() * 3 / 4) << action->text().toStdString() << " is crossed at row " << y;
      }
    }
    // The work folder's choice is off while nothing is chosen; its text is
    // drawn in the disabled grey alone, with no light copy beside it, which
    // on the dark menu reads as a line run through it.
    QAction* storage = *(separator - 1);
    ASSERT_FALSE(storage->isEnabled());
    // One row is left out at the top and at the bottom, so that a frame or the separator's edge
    // does not count as part of the text.
    const QRect item = file->actionGeometry(storage).adjusted(0, 1, 0, -1);
    const int disabledGrey = qRed(QApplication::palette().color(QPalette::Disabled, QPalette::Text).rgb());
    // The disabled text's own colour is the brightest thing allowed, with 10 levels of room for
    // smoothing. The red channel is enough to describe it, since a grey has three equal channels.
    EXPECT_LE(brightestChannel(image.copy(item)), disabledGrey + 10) << "the disabled item is drawn with a light shadow";
    // The menu is closed before the window goes away, so that no open popup is left to catch the
    // input of the next language's window.
    file->hide();
  }
  QApplication::setFont(QFont());
}

}  // namespace
}  // namespace morve::app::window

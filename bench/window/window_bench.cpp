// morve_window_bench: how long the installed Ambrel takes, from its start,
// to draw its window and to show its first listing, against a minimal Qt
// Widgets program started the same way on the same display in the same run.
// By hand, as root, after a build (the product tree):
//
//   build/bench/window/morve_window_bench [RUNS, default 5]
//
// It installs the product below a temporary system root and starts its own X
// server (Xvfb, through xvfb-run). Each run starts the minimal program, then
// Ambrel (no daemon: as on a machine whose service is not running yet), and
// watches the X server's own picture of the screen: the window counts as
// drawn when it covers a tenth of the screen, and its first listing as shown
// when the picture then stops changing; the time of that is when the last
// picture first appeared. The figures are the medians of the runs; the load
// at the start and the end is printed beside them.
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_support.h"
#include "bench/common/command_line.h"
#include "e2e/morv_road.h"
#include "platform/testing/drawn_share.h"

namespace {

namespace fs = std::filesystem;
using namespace morve;
using bench::Clock;
using bench::secondsSince;

constexpr const char* kUnderXvfb = "MORVE_WINDOW_BENCH_UNDER_XVFB";
// A picture unchanged this long after the window was drawn: its listing is in.
constexpr auto kSettledFor = std::chrono::milliseconds(1500);
// Only turns a window that never comes into a missing figure.
constexpr auto kGiveUp = std::chrono::seconds(120);


struct WindowTimes {
  double drawn = -1;    // seconds from the start to the window on the screen
  double listing = -1;  // seconds from the start to the picture it settled on
};

// Starts `command` with `environment` and watches the screen until its
// window has settled; the program is ended afterwards either way.
WindowTimes timeWindow(const QString& program, const QProcessEnvironment& environment) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage empty = screen->grabWindow(0).toImage();
  QProcess process;
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  WindowTimes times;
  const auto start = Clock::now();
  process.start(program, {});
  if (!process.waitForStarted()) {
    std::fprintf(stderr, "  %s did not start: %s\n", program.toStdString().c_str(),
                 process.errorString().toStdString().c_str());
    return times;
  }
  QImage last = empty;
  double lastChange = 0;
  while (secondsSince(start) < std::chrono::duration<double>(kGiveUp).count()) {
    if (process.state() == QProcess::NotRunning) {
      std::fprintf(stderr, "  %s ended first (status %d)\n", program.toStdString().c_str(), process.exitCode());
      return {};
    }
    QCoreApplication::processEvents();
    const QImage now = screen->grabWindow(0).toImage();
    const double at = secondsSince(start);
    if (now != last) {
      lastChange = at;
      last = now;
    }
    if (times.drawn < 0 && morve::testing::drawnPerMille(now, 4) > 100) times.drawn = at;
    if (times.drawn >= 0 && at - lastChange >= std::chrono::duration<double>(kSettledFor).count()) {
      times.listing = lastChange;
      break;
    }
    QThread::msleep(10);
  }
  process.terminate();
  if (!process.waitForFinished(30000)) {
    process.kill();
    process.waitForFinished();
  }
  // The next program starts on an empty screen.
  while (screen->grabWindow(0).toImage() != empty && secondsSince(start) < 300) {
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  return times;
}

double median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QProcessEnvironment environmentOf(const std::vector<std::string>& settings, const fs::path& home) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const std::string& setting : settings) {
    const std::size_t equals = setting.find('=');
    environment.insert(QString::fromStdString(setting.substr(0, equals)),
                       QString::fromStdString(setting.substr(equals + 1)));
  }
  environment.insert("HOME", QString::fromStdString(home.string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
  environment.insert("PULSE_SERVER", QString::fromStdString((home / "no-sound-server").string()));
  environment.insert("QT_QPA_PLATFORM", "xcb");
  environment.remove(kUnderXvfb);
  return environment;
}

int run(int argc, char** argv, int runs) {
  if (const auto why = e2e::roadUnavailable(MORVE_BENCH_BUILD_FOLDER)) {
    std::fprintf(stderr, "morve_window_bench: %s\n", why->c_str());
    return 2;
  }
  const e2e::InstalledRoot root(MORVE_BENCH_BUILD_FOLDER, MORVE_BENCH_CMAKE);
  const fs::path ambrel = root.app() / "Contents/MacOS/Ambrel";
  const fs::path home = root.sharedFolder("home");
  const fs::path runtime = root.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  QProcessEnvironment environment = environmentOf(root.environment(), home);
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));

  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  QGuiApplication application(argc, argv);
  std::printf("%d runs each on Xvfb 1280x900; %ld processors; load at the start: %s\n", runs,
              ::sysconf(_SC_NPROCESSORS_ONLN), bench::loadAverage().c_str());
  std::fflush(stdout);
  std::vector<double> minimalDrawn, minimalListing, ambrelDrawn, ambrelListing;
  for (int n = 0; n < runs; ++n) {
    const WindowTimes minimal = timeWindow(MORVE_BENCH_MINIMAL_WINDOW, environment);
    const WindowTimes app = timeWindow(QString::fromStdString(ambrel.string()), environment);
    std::printf("  run %d: minimal drawn %.2f s, listing %.2f s; Ambrel drawn %.2f s, listing %.2f s\n", n + 1,
                minimal.drawn, minimal.listing, app.drawn, app.listing);
    std::fflush(stdout);
    minimalDrawn.push_back(minimal.drawn);
    minimalListing.push_back(minimal.listing);
    ambrelDrawn.push_back(app.drawn);
    ambrelListing.push_back(app.listing);
  }
  std::printf("\nmedians\n");
  bench::figure("minimal Qt Widgets window drawn", median(minimalDrawn), 40);
  bench::figure("minimal Qt Widgets window settled", median(minimalListing), 40);
  bench::figure("Ambrel's window drawn", median(ambrelDrawn), 40);
  bench::figure("Ambrel's first listing shown", median(ambrelListing), 40);
  std::printf("\nratios and goals (load at the end: %s)\n", bench::loadAverage().c_str());
  bench::ratio("Ambrel's window drawn, seconds", median(ambrelDrawn), 1.0, "(goal <= 1 s)");
  bench::ratio("Ambrel drawn / minimal drawn", median(ambrelDrawn), median(minimalDrawn), "");
  bench::ratio("Ambrel's listing / minimal settled", median(ambrelListing), median(minimalListing), "");
  return median(ambrelDrawn) > 0 && median(minimalDrawn) > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const morve::bench::CommandLine line{
      "usage: morve_window_bench [RUNS]",
      "Times the installed Ambrel's window, from its start until it is drawn and\n"
      "its first listing shown, against a minimal Qt Widgets program on the same\n"
      "X server (Xvfb), RUNS times each (default 5). Needs root and Xvfb.\n"};
  if (const std::optional<int> help = morve::bench::answeredHelp(argc, argv, line)) return *help;
  if (argc > 2) return morve::bench::usageError(line, "one argument at most");
  const std::string argument = argc > 1 ? argv[1] : "5";
  if (argument.empty() || argument.size() > 3 || argument.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(argument.c_str()) == 0) {
    return morve::bench::usageError(line, "not a number of runs from 1 to 999: " + argument);
  }
  if (std::getenv(kUnderXvfb) == nullptr) {
    // Our own X server, gone with the benchmark.
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) {
      std::fprintf(stderr, "morve_window_bench: xvfb-run is not installed (the xvfb package)\n");
      return 2;
    }
    ::setenv(kUnderXvfb, "1", 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> command{const_cast<char*>("/usr/bin/xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x900x24 -nolisten tcp"),
                               const_cast<char*>(self.c_str()), argv[1 < argc ? 1 : 0], nullptr};
    if (argc < 2) command[5] = nullptr;
    ::execv(command[0], command.data());
    std::perror("morve_window_bench: xvfb-run");
    return 2;
  }
  return run(argc, argv, std::atoi(argument.c_str()));
}

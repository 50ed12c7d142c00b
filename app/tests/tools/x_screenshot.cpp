// Starts a program on the X display in DISPLAY, waits until its window is
// drawn on the screen and has settled, takes the screen's picture from the
// X server, and ends the program. The picture is the server's own, so it
// shows what a person at that display would see.
//
//   morve-x-screenshot --out FILE [--env NAME=VALUE]... -- PROGRAM [ARGUMENT]...
//
// Says "SCREENSHOT <file> <width>x<height> <drawn per mille>" and ends 0 once
// saved; 1, saying why, when the program ended first or the window never
// settled within the cap (which only turns a hang into a failure).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QThread>

#include <chrono>
#include <iostream>
#include <string>

#include "platform/testing/drawn_share.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  QString out;
  QStringList command;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QStringList arguments = application.arguments();
  for (int n = 1; n < arguments.size(); ++n) {
    if (arguments[n] == "--out" && n + 1 < arguments.size()) {
      out = arguments[++n];
    } else if (arguments[n] == "--env" && n + 1 < arguments.size()) {
      const QString setting = arguments[++n];
      environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    } else if (arguments[n] == "--") {
      command = arguments.mid(n + 1);
      break;
    }
  }
  if (out.isEmpty() || command.isEmpty()) {
    std::cerr << "usage: morve-x-screenshot --out FILE [--env NAME=VALUE]... -- PROGRAM [ARGUMENT]...\n";
    return 64;
  }
  QProcess program;
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(command.front(), command.mid(1));
  if (!program.waitForStarted()) {
    std::cout << "SCREENSHOT_FAIL the program did not start: " << program.errorString().toStdString() << std::endl;
    return 1;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  QImage previous;
  QImage settled;
  // Drawn over a tenth of the screen and the same in two pictures a
  // moment apart: the window is up and has finished painting.
  while (settled.isNull()) {
    if (program.state() == QProcess::NotRunning) {
      std::cout << "SCREENSHOT_FAIL the program ended first with status " << program.exitCode() << std::endl;
      return 1;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      std::cout << "SCREENSHOT_FAIL no settled window; drawn " << morve::testing::drawnPerMille(previous, 2) << " per mille" << std::endl;
      program.kill();
      program.waitForFinished();
      return 1;
    }
    QCoreApplication::processEvents();
    const QImage now = screen->grabWindow(0).toImage();
    if (morve::testing::drawnPerMille(now, 2) > 100 && now == previous) settled = now;
    previous = now;
    QThread::msleep(300);
  }
  const bool saved = settled.save(out, "PNG");
  std::cout << "SCREENSHOT " << out.toStdString() << ' ' << settled.width() << 'x' << settled.height() << ' '
            << morve::testing::drawnPerMille(settled, 2) << std::endl;
  program.terminate();
  if (!program.waitForFinished(60000)) {
    program.kill();
    program.waitForFinished();
  }
  return saved ? 0 : 1;
}

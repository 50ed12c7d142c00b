// Starts a program on the X display in DISPLAY, waits until its window is
// drawn on the screen and has settled, takes the screen's picture from the
// X server, and ends the program. The picture is the server's own, so it
// shows what a person at that display would see.
//
//   morve-x-screenshot [--cap SECONDS] [--like REFERENCE --within SHARE] --out FILE
//                      [--env NAME=VALUE]... -- PROGRAM [ARGUMENT]...
//
// Settled means the same in two pictures a moment apart or, given a
// reference, within SHARE of it: on a busy machine a window can rest a
// while in a state on its way (before the service's answer, before the
// last layout), so a test that knows the picture it wants waits for it.
// Says "SCREENSHOT <file> <width>x<height> <drawn per mille>" and ends 0 once
// saved; at the cap (300 s unless given, which only turns a hang into a
// failure) a reference never reached saves the last settled picture for the
// test to compare and show; 1, saying why, when the program ended first or
// no picture ever settled.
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
  QImage like;
  double within = 0;
  int capSeconds = 300;
  QStringList command;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const QStringList arguments = application.arguments();
  for (int n = 1; n < arguments.size(); ++n) {
    if (arguments[n] == "--out" && n + 1 < arguments.size()) {
      out = arguments[++n];
    } else if (arguments[n] == "--like" && n + 1 < arguments.size()) {
      like = QImage(arguments[++n]);
    } else if (arguments[n] == "--within" && n + 1 < arguments.size()) {
      within = arguments[++n].toDouble();
    } else if (arguments[n] == "--cap" && n + 1 < arguments.size()) {
      capSeconds = arguments[++n].toInt();
    } else if (arguments[n] == "--env" && n + 1 < arguments.size()) {
      const QString setting = arguments[++n];
      environment.insert(setting.section('=', 0, 0), setting.section('=', 1));
    } else if (arguments[n] == "--") {
      command = arguments.mid(n + 1);
      break;
    }
  }
  if (out.isEmpty() || command.isEmpty() || capSeconds <= 0) {
    std::cerr << "usage: morve-x-screenshot [--cap SECONDS] [--like REFERENCE --within SHARE] --out FILE "
                 "[--env NAME=VALUE]... -- PROGRAM [ARGUMENT]...\n";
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
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(capSeconds);
  QImage previous;
  QImage resting;  // the last picture the same as the one before it
  QImage settled;
  // Drawn over a tenth of the screen and the same in two pictures a
  // moment apart (or like the reference): the window is up and has
  // finished painting.
  while (settled.isNull()) {
    if (program.state() == QProcess::NotRunning) {
      std::cout << "SCREENSHOT_FAIL the program ended first with status " << program.exitCode() << std::endl;
      return 1;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      if (!like.isNull() && !resting.isNull()) {
        std::cout << "SCREENSHOT_UNLIKE the window never matched its reference" << std::endl;
        settled = resting;
        break;
      }
      std::cout << "SCREENSHOT_FAIL no settled window; drawn " << morve::testing::drawnPerMille(previous, 2) << " per mille" << std::endl;
      program.kill();
      program.waitForFinished();
      return 1;
    }
    QCoreApplication::processEvents();
    const QImage now = screen->grabWindow(0).toImage();
    if (morve::testing::drawnPerMille(now, 2) > 100 && now == previous) {
      resting = now;
      if (like.isNull() || morve::testing::differingShare(now, like) <= within) settled = now;
    }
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

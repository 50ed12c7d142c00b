// The reopen through a local socket: a second start reaches the running
// application and brings its window forward; a socket left by an ended
// application is replaced; a peer that says anything else is refused.
#include <QApplication>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/model/tests/workspace/workspace_fixture.h"
#include "app/window/preparation_window.h"
#include "app/window/reopen_channel.h"
#include "app/window/tests/window_fixture.h"
#include "platform/clock.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Asks on a thread of its own (the listener answers on this one) and turns
// the event loop until the answer came; the cap only turns a hang into a
// failure.
bool askFromAnotherStart(const QString& path) {
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = ReopenChannel::askRunning(path) ? 1 : 0; });
  const double giveUp = uptimeSeconds() + 120;
  while (answer < 0 && uptimeSeconds() < giveUp) QApplication::processEvents(QEventLoop::AllEvents, 10);
  asker.join();
  QApplication::processEvents();
  return answer == 1;
}

TEST(ReopenChannel, ASecondStartBringsTheRunningWindowForward) {
  testing::offscreenApplication();
  const morve::testing::TemporaryFolder folder("morve-reopen");
  const QString path = QString::fromStdString((folder.path() / "reopen").string());
  EXPECT_FALSE(ReopenChannel::askRunning(path)) << "nobody listens yet";

  const app::testing::ScriptedRunner runner;
  runner.write(Json::array());
  CanonicalWorkspace::Options options;
  options.storage = runner.storage();
  options.runner = runner.command();
  options.pipeTimeouts = app::testing::quickTimeouts();
  CanonicalWorkspace workspace(std::move(options));
  PreparationWindow::Options shown = testing::quietWindow();
  PreparationWindow window(workspace, testing::stringsIn("en"), shown);
  int reopened = 0;
  const ReopenChannel channel(path, [&] {
    ++reopened;
    window.handleReopen();
  });
  ASSERT_TRUE(channel.listening());
  EXPECT_EQ(fs::status(path.toStdString()).permissions() & fs::perms::others_all, fs::perms::none);

  window.hide();
  EXPECT_TRUE(askFromAnotherStart(path));
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(window.isVisible()) << "a hidden window is shown again";
  EXPECT_TRUE(askFromAnotherStart(path)) << "and a visible one still answers";
  EXPECT_EQ(reopened, 2);

  // A second listener at the same path leaves the running one in place.
  const ReopenChannel second(path, [] {});
  EXPECT_FALSE(second.listening());
  EXPECT_TRUE(askFromAnotherStart(path));
  EXPECT_EQ(reopened, 3);
}

TEST(ReopenChannel, ASocketLeftByAnEndedApplicationIsReplaced) {
  testing::offscreenApplication();
  const morve::testing::TemporaryFolder folder("morve-reopen");
  const fs::path left = folder.path() / "reopen";
  // Bound and closed without removing: what a crashed application leaves.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", left.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_TRUE(fs::is_socket(left));
  const QString path = QString::fromStdString(left.string());
  EXPECT_FALSE(ReopenChannel::askRunning(path, 500));

  int reopened = 0;
  const ReopenChannel channel(path, [&] { ++reopened; });
  ASSERT_TRUE(channel.listening());
  EXPECT_TRUE(askFromAnotherStart(path));
  EXPECT_EQ(reopened, 1);
}

TEST(ReopenChannel, APeerThatSaysAnythingElseIsRefused) {
  testing::offscreenApplication();
  const morve::testing::TemporaryFolder folder("morve-reopen");
  const QString path = QString::fromStdString((folder.path() / "reopen").string());
  int reopened = 0;
  const ReopenChannel channel(path, [&] { ++reopened; });
  ASSERT_TRUE(channel.listening());
  for (const QByteArray& said : {QByteArray("open everything\n"), QByteArray(200, 'x')}) {
    QLocalSocket socket;
    socket.connectToServer(path);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(said);
    socket.flush();
    const int before = channel.refused();
    const double giveUp = uptimeSeconds() + 120;
    while (channel.refused() == before && uptimeSeconds() < giveUp) QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(channel.refused(), before + 1) << said.left(20).toStdString();
  }
  EXPECT_EQ(reopened, 0);

  // The peer check itself: a socket of our own user passes, a descriptor
  // that is no socket does not.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(peerIsSameUser(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(peerIsSameUser(file));
  ::close(file);
}

}  // namespace
}  // namespace morve::app::window

// A second start of the application asks the running one to bring its
// main window forward, through a local socket in the user's runtime folder
// (owned by the user, mode 0700). Each side checks that the other runs as
// the same user; a connection from anyone else is closed unread. A socket
// left behind by an application that ended is replaced.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace morve::app::window {

class ReopenChannel : public QObject {
  Q_OBJECT

 public:
  // "<runtime folder>/qel-dcp-morve-v2.reopen"; empty when the runtime
  // folder cannot be had.
  static QString defaultPath();

  // Asks the application listening at `path` to come forward; true once it
  // answered. `waitMilliseconds` bounds each step of the exchange with a
  // peer that does not answer.
  static bool askRunning(const QString& path, int waitMilliseconds = 3000);

  // Listens at `path`; every reopen request of the same user runs
  // `reopen`. False when another running application holds `path` or the
  // socket cannot be made.
  ReopenChannel(QString path, std::function<void()> reopen, QObject* parent = nullptr);
  ~ReopenChannel() override;

  bool listening() const;
  const QString& path() const { return path_; }
  // Requests refused because the peer was another user, or said nothing
  // we know.
  int refused() const { return refused_; }

 private:
  void accept();
  void read(QLocalSocket* socket);

  QString path_;
  std::function<void()> reopen_;
  QLocalServer* server_ = nullptr;
  int refused_ = 0;
};

// True when the peer of the connected local socket `descriptor` runs as
// this process's user.
bool peerIsSameUser(qintptr descriptor);

}  // namespace morve::app::window

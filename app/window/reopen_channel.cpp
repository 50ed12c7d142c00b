#include "app/window/reopen_channel.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_identity.h"

namespace morve::app::window {

namespace {

constexpr char kRequest[] = "reopen\n";
constexpr char kAnswer[] = "ok\n";
// A request is one short line; a peer that sends more is not ours.
constexpr qint64 kLongestRequest = 64;

// Only a socket of our own user is replaced; anything else at the path is
// left alone and makes listening fail.
bool ownSocket(const QString& path) {
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return false;
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

}  // namespace

bool peerIsSameUser(qintptr descriptor) {
  try {
    return socketPeerCredentials(static_cast<int>(descriptor)).uid == ::geteuid();
  } catch (const ProcessIdentityError&) {
    return false;
  }
}

QString ReopenChannel::defaultPath() {
  // Qt makes sure the runtime folder is the user's own, with mode 0700.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return folder.isEmpty() ? QString() : QDir(folder).filePath("qel-dcp-morve-v2.reopen");
}

bool ReopenChannel::askRunning(const QString& path, int waitMilliseconds) {
  if (path.isEmpty() || !ownSocket(path)) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(waitMilliseconds)) return false;
  // The listener must be our own user's application, not a stranger's
  // socket put in our place.
  if (!peerIsSameUser(socket.socketDescriptor())) return false;
  socket.write(kRequest);
  if (!socket.waitForBytesWritten(waitMilliseconds)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(waitMilliseconds)) return false;
  }
  return socket.readLine(kLongestRequest) == kAnswer;
}

ReopenChannel::ReopenChannel(QString path, std::function<void()> reopen, QObject* parent)
    : QObject(parent), path_(std::move(path)), reopen_(std::move(reopen)) {
  if (path_.isEmpty()) return;
  // Qt puts a new socket in place of whatever is at the path, so a running
  // application's socket is tested first; one that answers nobody was left
  // by an application that ended.
  if (ownSocket(path_)) {
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (probe.waitForConnected(500)) return;
    QLocalServer::removeServer(path_);
  }
  if (QFile::exists(path_)) return;
  auto* server = new QLocalServer(this);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(path_)) return;
  server_ = server;
  connect(server_, &QLocalServer::newConnection, this, &ReopenChannel::accept);
}

ReopenChannel::~ReopenChannel() {
  if (server_ != nullptr) server_->close();
}

bool ReopenChannel::listening() const { return server_ != nullptr && server_->isListening(); }

void ReopenChannel::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsSameUser(socket->socketDescriptor())) {
      ++refused_;
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    if (socket->bytesAvailable() > 0) read(socket);
  }
}

void ReopenChannel::read(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() > kLongestRequest) {
      ++refused_;
      socket->abort();
    }
    return;
  }
  if (socket->readLine(kLongestRequest) != kRequest) {
    ++refused_;
    socket->abort();
    return;
  }
  socket->write(kAnswer);
  socket->flush();
  socket->disconnectFromServer();
  if (reopen_) reopen_();
}

}  // namespace morve::app::window

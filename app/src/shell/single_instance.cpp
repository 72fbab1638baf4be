// SingleInstance: a lock file decides, a local socket carries the hand-over.
#include "app/src/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "common/path_text.h"
#include "common/paths.h"

namespace tavo {

QString instance_key() {
  // Per user (the home folder) and per settings folder, with Qt's portable calls only.
  const QByteArray owner = QByteArray::fromStdString(path_text(settings_dir().lexically_normal())) + '\n' +
                           QDir::homePath().toUtf8();
  const QByteArray hash = QCryptographicHash::hash(owner, QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("varnel-tavo-%1").arg(QString::fromLatin1(hash));
}

SingleInstance::SingleInstance(const QString& key) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
  lock_path_ = dir + QStringLiteral("/") + key + QStringLiteral(".lock");
  socket_path_ = dir + QStringLiteral("/") + key + QStringLiteral(".sock");
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire() {
  lock_ = std::make_unique<QLockFile>(lock_path_);
  // A lock left by a process that no longer runs is taken over.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return true;
  lock_.reset();
  return false;
}

bool SingleInstance::send(const QByteArray& message, int timeout_ms) const {
  // The first instance may still be starting: its socket appears shortly after its lock.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeout_ms) {
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (socket.waitForConnected(500)) {
      socket.write(message + '\n');
      const bool written = socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      return written;
    }
    QThread::msleep(100);
  }
  return false;
}

bool SingleInstance::listen(std::function<void(const QByteArray&)> on_message) {
  QLocalServer::removeServer(socket_path_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path_)) return false;
  connect(server_, &QLocalServer::newConnection, this, [this, on_message] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, socket, [socket, on_message] {
        while (socket->canReadLine()) on_message(socket->readLine().trimmed());
      });
    }
  });
  return true;
}

void SingleInstance::release() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

}  // namespace tavo

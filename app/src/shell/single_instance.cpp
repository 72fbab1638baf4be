// SingleInstance: a lock file decides, a local socket carries the hand-over.
#include "app/src/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>

#include "common/logs.h"
#include "common/path_text.h"
#include "common/paths.h"

namespace tavo {
namespace fs = std::filesystem;

QString instance_key() {
  // Per user (the home folder) and per settings folder, with Qt's portable calls only.
  const QByteArray owner = QByteArray::fromStdString(path_text(settings_dir().lexically_normal())) + '\n' +
                           QDir::homePath().toUtf8();
  const QByteArray hash = QCryptographicHash::hash(owner, QCryptographicHash::Sha256).toHex().left(16);
  return QStringLiteral("varnel-tavo-%1").arg(QString::fromLatin1(hash));
}

namespace {

#ifndef _WIN32
// `path` as a folder only this user can reach: created 0700 when missing, and used only when it is
// a folder (no link), belongs to this user and no one else may enter it.
std::expected<QString, std::string> private_folder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  const std::string text = path.toStdString();
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(text + ": " + std::strerror(errno));
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(err == ENOTDIR || err == ELOOP ? "não é uma pasta: " + text
                                                          : text + ": " + std::strerror(err));
  }
  struct stat st{};
  const bool read = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!read) return std::unexpected(text + ": " + std::strerror(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected("pasta de outro usuário: " + text);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return std::unexpected("pasta acessível a outros usuários: " + text);
  return path;
}
#endif

// The folder of the lock and the socket. The user's runtime folder when there is one. Else, since
// any local user can create a name in the temporary folder first, a folder of this user's own
// there, refused unless this user alone can reach it; and after that one in the user's local data.
std::expected<QString, std::string> instance_folder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
#ifdef _WIN32
  return QDir::tempPath();  // the user's own %TEMP%
#else
  const QString temp = QDir::tempPath() + QStringLiteral("/varnel-tavo-%1").arg(::geteuid());
  auto in_temp = private_folder(temp);
  if (in_temp) return in_temp;
  const fs::path local = log_dir().parent_path() / "run";
  std::error_code ec;
  fs::create_directories(local.parent_path(), ec);
  auto in_local = private_folder(QString::fromStdString(path_text(local)));
  if (!in_local) return std::unexpected(in_temp.error() + "; " + in_local.error());
  log_line("pasta temporária da instância recusada (" + in_temp.error() + "), usando " + path_text(local));
  return in_local;
#endif
}

}  // namespace

SingleInstance::SingleInstance(const QString& key) {
  auto dir = instance_folder();
  if (!dir) {
    error_ = "nenhuma pasta segura para a trava da instância: " + dir.error();
    return;
  }
  lock_path_ = *dir + QStringLiteral("/") + key + QStringLiteral(".lock");
  socket_path_ = *dir + QStringLiteral("/") + key + QStringLiteral(".sock");
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::acquire() {
  if (!error_.empty()) return false;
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

// One client per user: a second start hands over to the first and ends.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace tavo {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key` names this user's instance (a folder in the user's runtime directory holds the lock
  // and the socket; without one, a folder that only this user can reach). Works before the
  // application object exists.
  explicit SingleInstance(const QString& key);
  ~SingleInstance() override;

  // True when this process is now the only instance; false also when there is no safe folder for
  // the lock (error() says why).
  [[nodiscard]] bool acquire();
  // Why no folder could hold the lock and the socket; empty when one does.
  [[nodiscard]] const std::string& error() const { return error_; }
  // For the second process: asks the running one to run `message` ("show"); true when delivered.
  [[nodiscard]] bool send(const QByteArray& message, int timeout_ms) const;
  // For the first process, once the application object exists: lines received are passed on.
  [[nodiscard]] bool listen(std::function<void(const QByteArray&)> on_message);
  // Frees the lock and the socket before this process starts its successor.
  void release();

 private:
  QString lock_path_;
  QString socket_path_;
  std::string error_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};

// The instance key of this user: derived from the folder of the user's settings.
[[nodiscard]] QString instance_key();

}  // namespace tavo

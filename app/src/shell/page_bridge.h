// The object each page reaches through window.tavo: calls go to the dispatcher, events come back.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class QWebEnginePage;

namespace tavo {

class Dispatcher;

class PageBridge : public QObject {
  Q_OBJECT
 public:
  // `label` is the window's label; the caller's address is read from `page` at each call.
  // `post_to_ui` runs a function on the UI thread later; it must stay callable from any thread
  // for as long as the run time runs.
  using PostToUi = std::function<void(std::function<void()>)>;
  PageBridge(QString label, QWebEnginePage* page, const Dispatcher& dispatcher, PostToUi post_to_ui,
             QObject* parent = nullptr);

  // Delivers an event when this page subscribed to it and may listen. UI thread.
  void deliver(const QString& event, const QString& payload_json);
  [[nodiscard]] const QString& label() const { return label_; }

 public slots:
  // From the page: run command `name` with the JSON object `args`; the answer is `replied(id, ...)`.
  void call(int id, const QString& name, const QString& args);
  // From the page: listen to `event`; refused like a command for windows that may not listen.
  void subscribe(int id, const QString& event);

 signals:
  void replied(int id, bool ok, const QString& payload_json);
  void event(const QString& name, const QString& payload_json);

 private:
  [[nodiscard]] QString caller_url() const;
  QString label_;
  QPointer<QWebEnginePage> page_;
  const Dispatcher& dispatcher_;
  PostToUi post_to_ui_;
  QSet<QString> subscriptions_;
};

}  // namespace tavo

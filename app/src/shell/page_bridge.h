// The object each page's bridge script reaches over the web channel: calls go to the dispatcher,
// answers and events come back, each bound to the document that asked.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "app/src/page/permissions.h"

namespace tavo {

class Dispatcher;

// One per labelled window. The window's documents come and go; the bridge knows the current one
// by the id its bridge script registered (from the client's own script world, which the page's
// scripts cannot reach) and the address that script read there. A call is attributed to the
// document that sent it, never to the address the window is asked to load next.
class PageBridge : public QObject {
  Q_OBJECT
 public:
  // `label` is the window's label. `post_to_ui` runs a function on the UI thread later; it must
  // stay callable from any thread for as long as the run time runs.
  using PostToUi = std::function<void(std::function<void()>)>;
  PageBridge(QString label, const Dispatcher& dispatcher, PostToUi post_to_ui, QObject* parent = nullptr);

  // Delivers an event to the current document when it subscribed to it and may listen. UI thread.
  void deliver(const QString& event, const QString& payload_json);
  // The client is about to navigate the window itself (a new address, a reload): the running
  // document is leaving, and its calls are refused until the next document registers.
  void document_leaving();
  // A navigation the client started has ended, and `document` is the one in the window now (read in
  // the client's script world). When it is the leaving document and the client has started no
  // navigation since `generation`, the navigation never replaced it (a 204, a download, a stop): it
  // is answered again, with its subscriptions.
  void document_stayed(const QString& document, quint64 generation);
  // Counts the client's navigations: the value to hand back to document_stayed.
  [[nodiscard]] quint64 navigation_generation() const { return navigations_; }
  [[nodiscard]] bool current_leaving() const { return current_ && current_->leaving; }
  // The current document registered from one of the company's addresses and is not leaving: the
  // only document that toast actions and update progress may be run in.
  [[nodiscard]] bool company_document_current() const {
    return current_ && !current_->leaving && current_->kind == PageKind::Company;
  }
  [[nodiscard]] const QString& label() const { return label_; }
  // The signal `event` is named as bridge.js listens to it; QObject's event handler stays reachable.
  using QObject::event;

 public slots:
  // From the bridge script, once per document, before any call of that document.
  void register_document(const QString& document, const QString& url);
  // Run command `name` with the JSON object `args`; the answer is `replied(document, id, ...)`.
  void call(const QString& document, int id, const QString& name, const QString& args);
  // A call whose arguments the bridge script found larger than ARGS_MAX_BYTES and did not send:
  // answered like `call` with such arguments, by the name and grant first.
  void call_oversized(const QString& document, int id, const QString& name);
  // Listen to `event`; refused like a command for windows that may not listen.
  void subscribe(const QString& document, int id, const QString& event);
  // A listen whose event name the bridge script found larger than ARGS_MAX_BYTES: refused.
  void subscribe_oversized(const QString& document, int id);

 signals:
  void replied(const QString& document, int id, bool ok, const QString& payload_json);
  void event(const QString& document, const QString& name, const QString& payload_json);

 private:
  struct Document {
    QString id;
    std::string url;
    PageKind kind = PageKind::Foreign;
    bool leaving = false;
    QSet<QString> subscriptions;
  };
  // The current document when `document` is it and it is not leaving; else none.
  [[nodiscard]] Document* accepting(const QString& document);
  // Answers `id` of `document` if that document is still the current one.
  void answer(const QString& document, int id, bool ok, const std::string& payload_json);

  QString label_;
  const Dispatcher& dispatcher_;
  PostToUi post_to_ui_;
  std::optional<Document> current_;
  quint64 navigations_ = 0;
};

}  // namespace tavo

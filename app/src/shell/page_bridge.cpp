// PageBridge: the caller's identity is the window's label and the page's current address.
#include "app/src/shell/page_bridge.h"

#include <QMetaObject>
#include <QWebEnginePage>

#include "app/src/page/page_commands.h"
#include "app/src/page/permissions.h"
#include "common/json.h"

namespace tavo {

PageBridge::PageBridge(QString label, QWebEnginePage* page, const Dispatcher& dispatcher, PostToUi post_to_ui,
                       QObject* parent)
    : QObject(parent),
      label_(std::move(label)),
      page_(page),
      dispatcher_(dispatcher),
      post_to_ui_(std::move(post_to_ui)) {
  // A new document starts without subscriptions.
  connect(page, &QWebEnginePage::loadStarted, this, [this] { subscriptions_.clear(); });
}

QString PageBridge::caller_url() const { return page_ ? page_->url().toString(QUrl::FullyEncoded) : QString(); }

void PageBridge::call(int id, const QString& name, const QString& args) {
  const std::string url = caller_url().toStdString();
  Caller caller{label_.toStdString(), url, classify_page(url)};
  json::Value parsed;
  if (!args.isEmpty()) {
    auto doc = json::parse_strict(args.toStdString());
    if (!doc) {
      Q_EMIT replied(id, false, QString::fromStdString(json::write_compact("argumentos ilegíveis: " + doc.error())));
      return;
    }
    parsed = std::move(*doc);
  }
  // Task replies arrive on a run-time thread: every reply goes back through the UI thread's
  // queue, where the bridge may be found gone (its window closed) and the reply dropped.
  QPointer<PageBridge> self(this);
  dispatcher_.dispatch(std::move(caller), name.toStdString(), std::move(parsed),
                       [self, id, post = post_to_ui_](CommandResult r) {
                         const bool ok = r.has_value();
                         std::string payload = json::write_compact(ok ? *r : json::Value(r.error()));
                         post([self, id, ok, payload = std::move(payload)] {
                           if (self) Q_EMIT self->replied(id, ok, QString::fromStdString(payload));
                         });
                       });
}

void PageBridge::subscribe(int id, const QString& event) {
  const std::string url = caller_url().toStdString();
  if (!may_listen(label_.toStdString(), classify_page(url))) {
    Q_EMIT replied(id, false, QString::fromStdString(json::write_compact(refused_error("listen"))));
    return;
  }
  subscriptions_.insert(event);
  Q_EMIT replied(id, true, QStringLiteral("null"));
}

void PageBridge::deliver(const QString& name, const QString& payload_json) {
  if (!subscriptions_.contains(name)) return;
  // Checked again at delivery: the window may have moved to an address that may not listen.
  if (!may_listen(label_.toStdString(), classify_page(caller_url().toStdString()))) return;
  Q_EMIT event(name, payload_json);
}

}  // namespace tavo

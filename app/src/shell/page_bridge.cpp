// PageBridge: the caller's identity is the window's label and the registered document's address.
#include "app/src/shell/page_bridge.h"

#include "app/src/page/page_commands.h"
#include "common/json.h"

namespace tavo {
namespace {

// A document id is 32 hexadecimal digits from the bridge script; anything else is not ours.
bool plausible_document_id(const QString& id) {
  if (id.size() != 32) return false;
  for (QChar c : id)
    if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f'))) return false;
  return true;
}

}  // namespace

PageBridge::PageBridge(QString label, const Dispatcher& dispatcher, PostToUi post_to_ui, QObject* parent)
    : QObject(parent),
      label_(std::move(label)),
      dispatcher_(dispatcher),
      post_to_ui_(std::move(post_to_ui)) {}

void PageBridge::register_document(const QString& document, const QString& url) {
  if (!plausible_document_id(document)) return;
  // A new document replaces the previous one, whose pending answers and subscriptions end here.
  Document next;
  next.id = document;
  next.url = url.toStdString();
  next.kind = classify_page(next.url);
  current_ = std::move(next);
}

void PageBridge::document_leaving() {
  ++navigations_;
  if (current_) current_->leaving = true;
}

void PageBridge::document_stayed(const QString& document, quint64 generation) {
  if (generation != navigations_ || !current_ || current_->id != document) return;
  current_->leaving = false;
}

PageBridge::Document* PageBridge::accepting(const QString& document) {
  if (!current_ || current_->id != document || current_->leaving) return nullptr;
  return &*current_;
}

void PageBridge::answer(const QString& document, int id, bool ok, const std::string& payload_json) {
  if (!current_ || current_->id != document) return;  // that document is gone: nobody to answer
  Q_EMIT replied(document, id, ok, QString::fromStdString(payload_json));
}

void PageBridge::call(const QString& document, int id, const QString& name, const QString& args) {
  Document* doc = accepting(document);
  if (!doc) {
    // A leaving document is told no; a document that is gone (or never was) gets no answer.
    answer(document, id, false, json::write_compact(refused_error(name.toStdString())));
    return;
  }
  Caller caller{label_.toStdString(), doc->url, doc->kind};
  json::Value parsed;
  if (!args.isEmpty()) {
    auto parsed_args = json::parse_strict(args.toStdString());
    if (!parsed_args) {
      answer(document, id, false, json::write_compact("argumentos ilegíveis"));
      return;
    }
    parsed = std::move(*parsed_args);
  }
  // Task replies arrive on a run-time thread: every reply goes back through the UI thread's
  // queue, where the bridge may be found gone (its window closed) or the document replaced.
  QPointer<PageBridge> self(this);
  dispatcher_.dispatch(std::move(caller), name.toStdString(), std::move(parsed),
                       [self, document, id, post = post_to_ui_](CommandResult r) {
                         const bool ok = r.has_value();
                         std::string payload = json::write_compact(ok ? *r : json::Value(r.error()));
                         post([self, document, id, ok, payload = std::move(payload)] {
                           if (self) self->answer(document, id, ok, payload);
                         });
                       });
}

void PageBridge::subscribe(const QString& document, int id, const QString& event) {
  Document* doc = accepting(document);
  if (!doc || !may_listen(label_.toStdString(), doc->kind)) {
    answer(document, id, false, json::write_compact(refused_error("listen")));
    return;
  }
  doc->subscriptions.insert(event);
  answer(document, id, true, "null");
}

void PageBridge::deliver(const QString& name, const QString& payload_json) {
  if (!current_ || current_->leaving || !current_->subscriptions.contains(name)) return;
  if (!may_listen(label_.toStdString(), current_->kind)) return;
  Q_EMIT event(current_->id, name, payload_json);
}

}  // namespace tavo

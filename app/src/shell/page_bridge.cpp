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

// A name longer than any command is not converted: it is no command.
std::string name_text(const QString& name) {
  return static_cast<std::size_t>(name.size()) > COMMAND_NAME_MAX ? std::string() : name.toStdString();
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
    answer(document, id, false, json::write_compact(refused_error(name_text(name))));
    return;
  }
  Caller caller{label_.toStdString(), doc->url, doc->kind};
  const std::string command = name_text(name);
  // The name and the grant are judged before the arguments are even converted: a page that may not
  // call, or sends too much, costs the UI thread nothing more. A UTF-16 text is never longer in
  // units than its UTF-8 form in bytes.
  const bool over = static_cast<std::size_t>(args.size()) > ARGS_MAX_BYTES;
  if (auto admitted = admit_call(caller, command, over ? ARGS_MAX_BYTES + 1 : 0); !admitted) {
    answer(document, id, false, json::write_compact(admitted.error()));
    return;
  }
  const std::string text = args.toStdString();
  if (auto admitted = admit_call(caller, command, text.size()); !admitted) {
    answer(document, id, false, json::write_compact(admitted.error()));
    return;
  }
  json::Value parsed;
  if (!text.empty()) {
    auto parsed_args = json::parse_strict(text);
    if (!parsed_args) {
      answer(document, id, false, json::write_compact("argumentos ilegíveis"));
      return;
    }
    parsed = std::move(*parsed_args);
  }
  // Task replies arrive on a run-time thread: every reply goes back through the UI thread's
  // queue, where the bridge may be found gone (its window closed) or the document replaced.
  QPointer<PageBridge> self(this);
  dispatcher_.dispatch(std::move(caller), command, std::move(parsed),
                       [self, document, id, post = post_to_ui_](CommandResult r) {
                         const bool ok = r.has_value();
                         std::string payload = json::write_compact(ok ? *r : json::Value(r.error()));
                         post([self, document, id, ok, payload = std::move(payload)] {
                           if (self) self->answer(document, id, ok, payload);
                         });
                       });
}

void PageBridge::call_oversized(const QString& document, int id, const QString& name) {
  Document* doc = accepting(document);
  const std::string command = name_text(name);
  if (!doc) {
    answer(document, id, false, json::write_compact(refused_error(command)));
    return;
  }
  Caller caller{label_.toStdString(), doc->url, doc->kind};
  auto admitted = admit_call(caller, command, ARGS_MAX_BYTES + 1);
  answer(document, id, false,
         json::write_compact(admitted ? std::string(TOO_LARGE_ERROR) : admitted.error()));
}

void PageBridge::subscribe(const QString& document, int id, const QString& event) {
  Document* doc = accepting(document);
  if (!doc || !may_listen(label_.toStdString(), doc->kind)) {
    answer(document, id, false, json::write_compact(refused_error("listen")));
    return;
  }
  if (static_cast<std::size_t>(event.size()) > ARGS_MAX_BYTES ||
      static_cast<std::size_t>(event.toUtf8().size()) > ARGS_MAX_BYTES) {
    answer(document, id, false, json::write_compact(std::string(TOO_LARGE_ERROR)));
    return;
  }
  doc->subscriptions.insert(event);
  answer(document, id, true, "null");
}

void PageBridge::subscribe_oversized(const QString& document, int id) {
  Document* doc = accepting(document);
  const bool may = doc && may_listen(label_.toStdString(), doc->kind);
  answer(document, id, false,
         json::write_compact(may ? std::string(TOO_LARGE_ERROR) : refused_error("listen")));
}

void PageBridge::deliver(const QString& name, const QString& payload_json) {
  if (!current_ || current_->leaving || !current_->subscriptions.contains(name)) return;
  if (!may_listen(label_.toStdString(), current_->kind)) return;
  Q_EMIT event(current_->id, name, payload_json);
}

}  // namespace tavo

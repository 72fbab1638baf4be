// WebWindow: the view, its page and the page bridge over a web channel of its own.
#include "app/src/shell/web_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/src/shell/client_page.h"

namespace tavo {

WebWindow::WebWindow(const QString& label, QWebEngineProfile* profile, const Dispatcher& dispatcher,
                     PageBridge::PostToUi post_to_ui, const QString& bridge_script)
    : label_(label) {
  setObjectName(label);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  auto* page = new ClientPage(profile, view_);
  view_->setPage(page);
  layout->addWidget(view_);

  bridge_ = new PageBridge(label, page, dispatcher, std::move(post_to_ui), this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("tavoBridge"), bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  // The transport exists in the main frame only, and so does window.tavo: a frame inside the
  // page cannot reach the bridge with the page's grant.
  QWebEngineScript script;
  script.setName(QStringLiteral("tavo-bridge"));
  script.setSourceCode(bridge_script);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

WebWindow::~WebWindow() {
  // The page goes before the profile it belongs to, which outlives every window.
  delete view_;
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_request && on_close_request(*this)) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tavo

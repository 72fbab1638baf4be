// WebWindow: the view, its page and the page bridge over a web channel of its own.
#include "app/src/shell/web_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHideEvent>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWindow>

#include "app/src/shell/client_page.h"

namespace tavo {
namespace {

QString read_page_api() {
  QFile f(QStringLiteral(":/shell/page_api.js"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

WebWindow::WebWindow(const QString& label, QWebEngineProfile* profile, const Dispatcher& dispatcher,
                     PageBridge::PostToUi post_to_ui, const QString& bridge_script)
    : label_(label) {
  setObjectName(label);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  auto* page = new ClientPage(profile, view_);
  page_ = page;
  view_->setPage(page);
  layout->addWidget(view_);

  bridge_ = new PageBridge(label, dispatcher, std::move(post_to_ui), this);
  channel_ = new QWebChannel(this);
  channel_->registerObject(QStringLiteral("tavoBridge"), bridge_);
  // The transport lives in the client's own script world: the page's scripts cannot reach it,
  // so they cannot pose as another document or read the answers meant for one.
  page->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);

  // Both halves run in the main frame only, before the page's own scripts: a frame inside the
  // page gets no window.tavo and cannot use the page's grant.
  QWebEngineScript client_half;
  client_half.setName(QStringLiteral("tavo-bridge"));
  client_half.setSourceCode(bridge_script);
  client_half.setInjectionPoint(QWebEngineScript::DocumentCreation);
  client_half.setWorldId(QWebEngineScript::ApplicationWorld);
  client_half.setRunsOnSubFrames(false);
  page->scripts().insert(client_half);
  QWebEngineScript api;
  api.setName(QStringLiteral("tavo-page-api"));
  api.setSourceCode(read_page_api());
  api.setInjectionPoint(QWebEngineScript::DocumentCreation);
  api.setWorldId(QWebEngineScript::MainWorld);
  api.setRunsOnSubFrames(false);
  page->scripts().insert(api);

  hidden_again_.setSingleShot(true);
  connect(&hidden_again_, &QTimer::timeout, this, [this] { tell_hidden_again(); });
  connect(page, &QWebEnginePage::loadStarted, this, [this] { loading_ = true; });
  // A navigation the client started may end without replacing the document (answered 204, a
  // download, stopped): the document still in the window is asked, in the client's own world, who
  // it is; if it is the one that was leaving and nothing is loading, it is answered again.
  connect(page, &QWebEnginePage::loadFinished, this, [this, page](bool) {
    loading_ = false;
    last_load_.start();
    if (!isVisible() && windowHandle() != nullptr) hidden_again_.start(TELL_HIDDEN_AFTER);
    if (!bridge_->current_leaving() || page->isLoading()) return;
    const quint64 generation = bridge_->navigation_generation();
    QPointer<PageBridge> bridge(bridge_);
    QPointer<QWebEnginePage> guard(page);
    page->runJavaScript(QStringLiteral("typeof tavoDocumentId === 'string' ? tavoDocumentId : ''"),
                        QWebEngineScript::ApplicationWorld, [bridge, guard, generation](const QVariant& id) {
                          if (bridge && guard && !guard->isLoading())
                            bridge->document_stayed(id.toString(), generation);
                        });
  });
}

void WebWindow::navigate(const QUrl& url) {
  bridge_->document_leaving();
  view_->setUrl(url);
}

WebWindow::~WebWindow() {
  // The page goes before the profile it belongs to, which outlives every window.
  delete view_;
}

void WebWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (loading_ || (last_load_.isValid() && last_load_.elapsed() < RECENT_LOAD.count()))
    hidden_again_.start(TELL_HIDDEN_AFTER);
}

// The engine's view of a page that loads while its window hides (or just before) may keep its
// compositor "visible": it then draws 60 frames a second behind the hidden window, 0.4 to 0.6 % of
// a core, until the window is shown again. Once the load is over, the view's widget is told it was
// shown and hidden, which sets it right (the page itself was seen to get no visibility change).
void WebWindow::tell_hidden_again() {
  if (isVisible() || loading_) return;
  for (QWidget* w : view_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    QShowEvent shown;
    QCoreApplication::sendEvent(w, &shown);
    QHideEvent hidden;
    QCoreApplication::sendEvent(w, &hidden);
  }
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (on_close_request && on_close_request(*this)) {
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace tavo

// Shell as the toast manager's port: the two toast windows, and the main window's state, focus and
// scripts, each request posted to the UI thread and awaited.
#include "app/src/shell/shell.h"

#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cmath>

#include "app/src/notifications/notifications.h"
#include "common/logs.h"

namespace tavo {
namespace {

// A toast window hidden this long gives back its renderer and the page's share of the main process
// (about 11 MiB of pages); the next toast makes a new window, on screen in about a tenth of a second
// instead of a few milliseconds. The time counts from the hiding, and again from each use of the
// window while hidden (the next toast being drawn in it), so a toast on its way is never cut off.
constexpr int kHiddenToastKeptMs = 20000;

QTimer* discard_timer(const WebWindow* w) {
  return w->findChild<QTimer*>(QStringLiteral("discard"), Qt::FindDirectChildrenOnly);
}

// A use of a hidden window (its next toast being drawn or placed) moves its discard back.
void touch(const WebWindow* w) {
  if (QTimer* t = discard_timer(w); t && t->isActive()) t->start();
}

}  // namespace

// The requests below build the closure and the fallback as named locals before the co_await: GCC 12
// destroys temporaries of a co_await expression twice.
asio::awaitable<MainWindowState> Shell::main_window_state() {
  auto query = [this] {
    MainWindowState state;
    if (!main_) return state;
    state.exists = true;
    state.focused = main_->isActiveWindow();
    state.visible = main_->isVisible();
    state.minimized = main_->isMinimized();
    return state;
  };
  MainWindowState fallback;
  co_return co_await on_ui<MainWindowState>(std::move(query), std::move(fallback));
}

asio::awaitable<void> Shell::bring_main_window_to_front() {
  auto bring = [this] {
    show_main_window();
    return true;
  };
  (void)co_await on_ui<bool>(std::move(bring), false);
}

namespace {
WindowResult ending() { return std::unexpected("o programa está encerrando"); }
}  // namespace

asio::awaitable<WindowResult> Shell::run_in_main_window(std::string script) {
  auto run = [this, script = std::move(script)]() -> WindowResult {
    if (!main_) return std::unexpected("janela principal inexistente");
    // The script hands the reply and the peer to the page and clicks its buttons: only the
    // company's page may get them, never a site the user followed a link to.
    WebWindow* w = main_with_company_page();
    if (!w) return std::unexpected(std::string(NO_COMPANY_PAGE_TEXT));
    w->view()->page()->runJavaScript(QString::fromStdString(script));
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(run), std::move(fallback));
}

WebWindow* Shell::toast(const std::string& label) const {
  auto it = toasts_.find(label);
  return it == toasts_.end() ? nullptr : it->second.data();
}

asio::awaitable<bool> Shell::window_exists(std::string label) {
  auto exists = [this, label = std::move(label)] { return toast(label) != nullptr; };
  co_return co_await on_ui<bool>(std::move(exists), false);
}

std::expected<void, std::string> Shell::create_toast_window_now(const std::string& label) {
  if (toast(label)) return {};
  const QString script = bridge_script();
  if (script.isEmpty()) return std::unexpected("ponte da página ausente dos recursos do programa");
  if (!QFile::exists(QStringLiteral(":/ui/toast.html")))
    return std::unexpected("página de aviso ausente dos recursos do programa");
  auto* window = new WebWindow(
      QString::fromStdString(label), profile_, dispatcher_,
      [this](std::function<void()> fn) { post(std::move(fn)); }, script);
  // A small panel above every window that never takes the keyboard when it appears (the user may
  // be typing elsewhere) and has no taskbar entry; a click still focuses it, so a reply can be typed.
  window->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_ShowWithoutActivating);
  window->setWindowTitle(QStringLiteral("Varnel Tavo"));
  window->setFixedSize(TOAST_WIDTH, TOAST_HEIGHT);
  const QColor background = QColor::fromRgba(TOAST_BACKGROUND);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, background);
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  window->view()->page()->setBackgroundColor(background);
  window->on_close_request = [this](WebWindow& w) {
    if (on_toast_close_request) on_toast_close_request(w.label().toStdString());
    return true;
  };
  window->view()->setUrl(
      QUrl(QString::fromUtf8(TOAST_PAGE_URL.data(), static_cast<qsizetype>(TOAST_PAGE_URL.size()))));
  auto* discard = new QTimer(window);
  discard->setObjectName(QStringLiteral("discard"));
  discard->setSingleShot(true);
  discard->setInterval(kHiddenToastKeptMs);
  connect(discard, &QTimer::timeout, this, [this, label] { discard_hidden_toast(label); });
  toasts_[label] = window;
  return {};
}

void Shell::discard_hidden_toast(const std::string& label) {
  auto it = toasts_.find(label);
  if (it == toasts_.end() || !it->second || it->second->isVisible()) return;
  WebWindow* w = it->second.data();
  toasts_.erase(it);
  w->deleteLater();  // its own timer called here
  log_line("aviso " + label + ": janela oculta liberada");
}

asio::awaitable<WindowResult> Shell::create_toast_window(std::string label) {
  auto create = [this, label = std::move(label)] { return create_toast_window_now(label); };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(create), std::move(fallback));
}

asio::awaitable<std::optional<WindowResult>> Shell::run_in_window(std::string label, std::string script) {
  auto run = [this, label = std::move(label), script = std::move(script)]() -> std::optional<WindowResult> {
    WebWindow* w = toast(label);
    if (!w) return std::nullopt;
    touch(w);
    w->view()->page()->runJavaScript(QString::fromStdString(script));
    return WindowResult{};
  };
  std::optional<WindowResult> fallback;
  co_return co_await on_ui<std::optional<WindowResult>>(std::move(run), std::move(fallback));
}

asio::awaitable<WindowResult> Shell::show_window_inactive(std::string label) {
  auto show = [this, label = std::move(label)]() -> WindowResult {
    WebWindow* w = toast(label);
    if (!w) return std::unexpected("janela de aviso inexistente");
    if (QTimer* t = discard_timer(w)) t->stop();
    w->show();  // without activation (WA_ShowWithoutActivating)
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(show), std::move(fallback));
}

asio::awaitable<WindowResult> Shell::focus_toast_window(std::string label) {
  auto focus = [this, label = std::move(label)]() -> WindowResult {
    WebWindow* w = toast(label);
    if (!w || !w->isVisible()) return std::unexpected("nenhum aviso na tela");
    // Asked for by the user (tray or shortcut): here the toast may take the keyboard.
    w->raise();
    w->activateWindow();
    w->view()->setFocus();
    w->view()->page()->runJavaScript(QStringLiteral("window.focusToast && window.focusToast()"));
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(focus), std::move(fallback));
}

asio::awaitable<WindowResult> Shell::hide_window(std::string label) {
  auto hide = [this, label = std::move(label)]() -> WindowResult {
    if (WebWindow* w = toast(label)) {
      w->hide();
      if (QTimer* t = discard_timer(w)) t->start();
    }
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(hide), std::move(fallback));
}

namespace {

// Qt places windows in device-independent pixels: each screen keeps its physical origin and scales
// what lies beyond it by its pixel ratio.
QScreen* screen_at_physical(QPoint p) {
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    const double r = s->devicePixelRatio();
    const QRect physical(g.topLeft(), QSize(static_cast<int>(std::lround(g.width() * r)),
                                            static_cast<int>(std::lround(g.height() * r))));
    if (physical.contains(p)) return s;
  }
  return QGuiApplication::primaryScreen();
}

}  // namespace

asio::awaitable<WindowResult> Shell::move_window(std::string label, std::int32_t x, std::int32_t y) {
  auto move = [this, label = std::move(label), x, y]() -> WindowResult {
    WebWindow* w = toast(label);
    if (!w) return {};  // only windows that exist are placed
    touch(w);
    QScreen* screen = screen_at_physical(QPoint(x, y));
    if (!screen) return std::unexpected("monitor indisponível");
    const QPoint origin = screen->geometry().topLeft();
    const double r = screen->devicePixelRatio();
    w->move(origin + QPoint(static_cast<int>(std::lround((x - origin.x()) / r)),
                            static_cast<int>(std::lround((y - origin.y()) / r))));
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(move), std::move(fallback));
}

asio::awaitable<std::optional<WorkArea>> Shell::toast_work_area() {
  auto query = [this]() -> std::optional<WorkArea> {
    QScreen* screen = main_ ? main_->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const QRect g = screen->geometry();
    const QRect a = screen->availableGeometry();
    const double r = screen->devicePixelRatio();
    WorkArea area;
    area.x = g.x() + std::llround((a.x() - g.x()) * r);
    area.y = g.y() + std::llround((a.y() - g.y()) * r);
    area.width = std::llround(a.width() * r);
    area.height = std::llround(a.height() * r);
    area.scale = r;
    return area;
  };
  std::optional<WorkArea> fallback;
  co_return co_await on_ui<std::optional<WorkArea>>(std::move(query), std::move(fallback));
}

}  // namespace tavo

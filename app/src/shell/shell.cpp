// Shell: windows, tray and events on the UI thread; tasks reach it by posting and awaiting.
#include "app/src/shell/shell.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <asio/this_coro.hpp>

#include <cmath>
#include <fstream>
#include <system_error>

#include "app/src/core/state.h"
#include "app/src/notifications/notifications.h"
#include "app/src/page/permissions.h"
#include "common/runtime/oneshot.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kClearMarker = "clear-on-start";

QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

void prepare_webview_storage(const fs::path& webview_dir) {
  std::error_code ec;
  if (fs::exists(webview_dir / kClearMarker, ec)) {
    fs::remove_all(webview_dir / "main", ec);
    fs::remove_all(webview_dir / "cache", ec);
    fs::remove(webview_dir / kClearMarker, ec);
  }
  fs::create_directories(webview_dir, ec);
}

Shell::Shell(SharedState& shared, const Dispatcher& dispatcher, fs::path webview_dir)
    : shared_(shared), dispatcher_(dispatcher), webview_dir_(std::move(webview_dir)) {
  prepare_webview_storage(webview_dir_);
  profile_ = new QWebEngineProfile(QStringLiteral("main"), this);
  profile_->setPersistentStoragePath(QString::fromStdString((webview_dir_ / "main").string()));
  profile_->setCachePath(QString::fromStdString((webview_dir_ / "cache").string()));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  profile_->setHttpUserAgent(
      profile_->httpUserAgent() + QStringLiteral(" VarnelTavo/") +
      QString::fromUtf8(CLIENT_VERSION.data(), static_cast<qsizetype>(CLIENT_VERSION.size())));
}

Shell::~Shell() {
  delete tray_;
  delete menu_;
  for (auto& w : other_windows_) delete w.data();
  for (auto& [label, w] : toasts_) delete w.data();
  delete main_.data();  // pages before their profile
}

QString Shell::bridge_script() const {
  const QString channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  const QString bridge = read_resource(QStringLiteral(":/shell/bridge.js"));
  // window.tavo itself (page_api.js) is read by each window; without it there is no bridge either.
  if (channel.isEmpty() || bridge.isEmpty() || !QFile::exists(QStringLiteral(":/shell/page_api.js")))
    return {};
  return QStringLiteral("(function () {\n") + channel + QStringLiteral("\n") + bridge +
         QStringLiteral("\n})();");
}

void Shell::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

std::expected<void, std::string> Shell::create_main_window(bool visible) {
  const QString script = bridge_script();
  if (script.isEmpty()) return std::unexpected("ponte da página ausente dos recursos do programa");
  if (!QFile::exists(QStringLiteral(":/ui/index.html")))
    return std::unexpected("página de status ausente dos recursos do programa");

  auto* window = new WebWindow(
      QString::fromUtf8(MAIN_LABEL.data(), static_cast<qsizetype>(MAIN_LABEL.size())), profile_, dispatcher_,
      [this](std::function<void()> fn) { post(std::move(fn)); }, script);
  window->setWindowTitle(QStringLiteral("Varnel Tavo"));
  window->resize(1360, 860);
  window->setMinimumSize(960, 620);
  // Closing the main window only hides it; the tray brings it back.
  window->on_close_request = [](WebWindow& w) {
    w.hide();
    return true;
  };
  window->view()->setUrl(QUrl(QStringLiteral("qrc:/ui/index.html")));
  main_ = window;
  if (visible) window->show();
  return {};
}

std::optional<std::string> Shell::main_window_url_now() const {
  if (!main_) return std::nullopt;
  const QUrl url = main_->view()->url();
  if (url.isEmpty()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::expected<void, std::string> Shell::create_tray() {
  menu_ = new QMenu();
  struct Item {
    const char* id;
    QString text;
  } items[] = {
      {"open", QStringLiteral("Abrir Varnel Tavo")},
      {"retry", QStringLiteral("Verificar a conexão agora")},
      {"dismiss", QStringLiteral("Fechar notificações")},
      {"quit", QStringLiteral("Sair")},
  };
  for (const auto& item : items) {
    QAction* action = menu_->addAction(item.text);
    action->setObjectName(QString::fromLatin1(item.id));
    const QString id = QString::fromLatin1(item.id);
    connect(action, &QAction::triggered, this, [this, id] { tray_menu(id); });
  }
  tray_ = new QSystemTrayIcon(QApplication::windowIcon());
  tray_->setObjectName(QString::fromUtf8(TRAY_ID.data(), static_cast<qsizetype>(TRAY_ID.size())));
  tray_->setToolTip(QStringLiteral("Varnel Tavo"));
  tray_->setContextMenu(menu_);
  // A left click (on release) shows the main window; the right button opens the menu.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window();
  });
  tray_->show();  // without a tray host the icon simply does not appear
  return {};
}

void Shell::show_main_window() {
  if (!main_) return;
  main_->show();
  if (main_->isMinimized()) main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  main_->raise();
  main_->activateWindow();
}

void Shell::tray_menu(const QString& id) {
  if (id == QLatin1String("open")) {
    show_main_window();
  } else if (id == QLatin1String("retry")) {
    shared_.wake.notify();
  } else if (id == QLatin1String("dismiss")) {
    if (on_dismiss_notifications) on_dismiss_notifications();
  } else if (id == QLatin1String("quit")) {
    QApplication::exit(0);
  }
}

template <typename T, typename F>
asio::awaitable<T> Shell::on_ui(F fn, T fallback) {
  auto [sender, receiver] = rt::make_oneshot<T>(co_await asio::this_coro::executor);
  auto shared_sender = std::make_shared<rt::OneShotSender<T>>(std::move(sender));
  post([shared_sender, fn = std::move(fn)]() mutable { shared_sender->send(fn()); });
  auto value = co_await receiver.receive();
  co_return value ? std::move(*value) : std::move(fallback);
}

asio::awaitable<std::optional<std::string>> Shell::main_window_url() {
  auto read = [this] { return main_window_url_now(); };
  std::optional<std::string> none;
  co_return co_await on_ui<std::optional<std::string>>(std::move(read), std::move(none));
}

asio::awaitable<bool> Shell::navigate_main_window(std::string url) {
  // The lambda is named first: written inside the co_await, GCC 12 destroys it (and the URL it
  // owns) twice.
  auto load = [this, url = std::move(url)] { return load_in_main_window(url); };
  co_return co_await on_ui<bool>(std::move(load), false);
}

bool Shell::load_in_main_window(const std::string& url) {
  if (!main_) return false;
  main_->navigate(QUrl(QString::fromStdString(url)));
  return true;
}

void Shell::open_window_for_test(const QString& label, const QUrl& url) {
  auto* window = new WebWindow(
      label, profile_, dispatcher_, [this](std::function<void()> fn) { post(std::move(fn)); },
      bridge_script());
  window->setWindowTitle(QStringLiteral("Varnel Tavo"));
  window->resize(380, 224);
  window->view()->setUrl(url);
  window->show();
  other_windows_.emplace_back(window);
}

void Shell::close_window_for_test(const QString& label) {
  if (main_ && main_->label() == label) main_->close();
  for (auto& w : other_windows_)
    if (w && w->label() == label) w->close();
}

void Shell::set_tray_tooltip(std::string text) {
  post([this, text = std::move(text)] {
    if (tray_) tray_->setToolTip(QString::fromStdString(text));
  });
}

void Shell::emit(std::string event, json::Value payload) {
  post([this, event = QString::fromStdString(event),
        payload = QString::fromStdString(json::write_compact(payload))] {
    // Each bridge delivers only to a page that subscribed and may listen.
    if (main_) main_->bridge()->deliver(event, payload);
    for (auto& w : other_windows_)
      if (w) w->bridge()->deliver(event, payload);
  });
}

asio::awaitable<std::expected<void, std::string>> Shell::clear_browsing_data() {
  using Result = std::expected<void, std::string>;
  auto clear = [this]() -> Result {
    if (!main_) return std::unexpected("janela principal inexistente");
    profile_->clearHttpCache();
    profile_->clearAllVisitedLinks();
    profile_->cookieStore()->deleteAllCookies();
    // Local storage, IndexedDB and the rest go with the profile's folder at the next start.
    std::ofstream marker(webview_dir_ / kClearMarker, std::ios::trunc);
    if (!marker) return std::unexpected("não foi possível marcar os dados do navegador para limpeza");
    return {};
  };
  Result closing = std::unexpected("o programa está encerrando");
  co_return co_await on_ui<Result>(std::move(clear), std::move(closing));
}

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
    main_->view()->page()->runJavaScript(QString::fromStdString(script));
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
  toasts_[label] = window;
  return {};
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
    w->show();  // without activation (WA_ShowWithoutActivating)
    return {};
  };
  WindowResult fallback = ending();
  co_return co_await on_ui<WindowResult>(std::move(show), std::move(fallback));
}

asio::awaitable<WindowResult> Shell::hide_window(std::string label) {
  auto hide = [this, label = std::move(label)]() -> WindowResult {
    if (WebWindow* w = toast(label)) w->hide();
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

void Shell::post_to_main_window(std::string script) {
  post([this, script = QString::fromStdString(script)] {
    if (main_) main_->view()->page()->runJavaScript(script);
  });
}

void Shell::restart() {
  post([this] {
    restart_requested_ = true;
    QApplication::exit(0);
  });
}

}  // namespace tavo

// Shell: the main window, tray and events on the UI thread; tasks reach it by posting and awaiting.
// The toast windows are in toast_windows.cpp.
#include "app/src/shell/shell.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMetaObject>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <fstream>
#include <system_error>

#include "app/src/core/state.h"
#include "app/src/core/url.h"
#include "app/src/page/downloads.h"
#include "app/src/page/page_commands.h"
#include "app/src/page/permissions.h"
#include "app/src/shell/client_page.h"
#include "app/src/shell/tray_overlay.h"
#include "app/src/shell/window_keeper.h"
#include "common/logs.h"
#include "common/path_text.h"

namespace tavo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kClearMarker = "clear-on-start";
constexpr const char* kErrorPage = "qrc:/ui/error.html";

QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// Errors go into `ec` and are not reported, so a first run without a folder, or a missing
// subfolder, does not stop the start.
void prepare_webview_storage(const fs::path& webview_dir) {
  std::error_code ec;
  if (fs::exists(webview_dir / kClearMarker, ec)) {
    fs::remove_all(webview_dir / "main", ec);
    fs::remove_all(webview_dir / "cache", ec);
    // The marker goes last: if the program dies while deleting, it is still there and the next
    // start repeats the clear.
    fs::remove(webview_dir / kClearMarker, ec);
  }
  fs::create_directories(webview_dir, ec);
}

Shell::Shell(SharedState& shared, const Dispatcher& dispatcher, fs::path webview_dir)
    : shared_(shared), dispatcher_(dispatcher), webview_dir_(std::move(webview_dir)) {
  prepare_webview_storage(webview_dir_);
  profile_ = new QWebEngineProfile(QStringLiteral("main"), this);
  profile_->setPersistentStoragePath(QString::fromStdString(path_text(webview_dir_ / "main")));
  profile_->setCachePath(QString::fromStdString(path_text(webview_dir_ / "cache")));
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  profile_->setHttpUserAgent(
      profile_->httpUserAgent() + QStringLiteral(" VarnelTavo/") +
      QString::fromUtf8(CLIENT_VERSION.data(), static_cast<qsizetype>(CLIENT_VERSION.size())));
  connect(profile_, &QWebEngineProfile::downloadRequested, this,
          [this](QWebEngineDownloadRequest* download) { start_download(download); });
}

WebWindow* Shell::window_of(const QWebEnginePage* page) const {
  if (page == nullptr) return nullptr;
  if (main_ && main_->view()->page() == page) return main_.data();
  for (const auto& w : other_windows_)
    if (w && w->view()->page() == page) return w.data();
  for (const auto& [label, w] : toasts_)
    if (w && w->view()->page() == page) return w.data();
  return nullptr;
}

void Shell::start_download(QWebEngineDownloadRequest* download) {
  // Only the company's document in a client window may save files: its registered document and the
  // address the window shows now must both be the company's.
  QWebEnginePage* page = download->page();
  WebWindow* window = window_of(page);
  const std::string page_url = page ? page->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
  if (!window || !window->bridge()->company_document_current() ||
      classify_page(page_url) != PageKind::Company) {
    const auto scheme_end = page_url.find(':');
    const std::string where = scheme_end == std::string::npos
                                  ? std::string("sem endereço")
                                  : page_url.substr(0, scheme_end) + "://" + url_host(page_url).value_or("");
    log_line("download recusado: a página não é da empresa (" + where + ")");
    download->cancel();
    return;
  }
  const std::string name = download_file_name(download->suggestedFileName().toStdString());
  const QString folder_text = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  auto reserved =
      folder_text.isEmpty()
          ? std::expected<fs::path, std::string>(std::unexpected("pasta de downloads desconhecida"))
          : reserve_download(fs::path(folder_text.toStdU16String()), name);
  if (!reserved) {
    log_line("download falhou: " + name + ": " + reserved.error());
    download->cancel();
    if (on_download_notice)
      on_download_notice("Falha no download: " + name,
                         "Não foi possível criar o arquivo na pasta de downloads.", std::nullopt);
    return;
  }
  const fs::path path = *reserved;
  download->setDownloadDirectory(QString::fromStdU16String(path.parent_path().u16string()));
  download->setDownloadFileName(QString::fromStdU16String(path.filename().u16string()));
  connect(download, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, download, path] {
    if (!download->isFinished()) return;
    const std::string file = path_text(path.filename());
    if (download->state() == QWebEngineDownloadRequest::DownloadCompleted) {
      log_line("download concluído: " + path_text(path));
      if (on_download_notice)
        on_download_notice(
            "Download concluído: " + file,
            "Salvo em " + path_text(path.parent_path().filename()) + ". Clique para abrir a pasta.",
            path.parent_path());
      return;
    }
    log_line("download falhou: " + file + ": " + download->interruptReasonString().toStdString());
    // The name was held by an empty file of ours: it goes unless something was written into it.
    std::error_code ec;
    if (fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
    if (on_download_notice)
      on_download_notice("Falha no download: " + file, "O arquivo não foi salvo. Tente baixá-lo de novo.",
                         std::nullopt);
  });
  download->accept();
}

Shell::~Shell() {
  // The tray icon does not own its context menu, so both are deleted here, the icon first while
  // the menu it points to still exists. The window lists hold QPointers: a window already
  // destroyed reads as null, and deleting null does nothing.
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
  // The bridge script refuses oversized requests itself, by the client's own limits.
  const QString limits = QStringLiteral("var argsMaxBytes = %1;\nvar commandNameMax = %2;\n")
                             .arg(ARGS_MAX_BYTES)
                             .arg(COMMAND_NAME_MAX);
  return QStringLiteral("(function () {\n") + limits + channel + QStringLiteral("\n") + bridge +
         QStringLiteral("\n})();");
}

void Shell::post(std::function<void()> fn) {
  // The queued connection defers `fn` even when the caller is already on the UI thread, so it
  // never runs inside the call to post. Calls still queued when the shell is destroyed are
  // dropped.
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
  open_pop_ups_of(*window);
  // A failed load shows the client's own page, in Portuguese, rather than the engine's.
  QWebEnginePage* page = window->view()->page();
  page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  connect(page, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { show_error_page(info); });
  window->view()->setUrl(QUrl(QStringLiteral("qrc:/ui/index.html")));
  // Where the user left it, at the zoom they chose.
  (new WindowKeeper(window, settings_file()))->restore();
  main_ = window;
  if (visible) window->show();
  return {};
}

void Shell::open_pop_ups_of(WebWindow& window) {
  window.client_page()->open_client_window = [this](QWebEngineNewWindowRequest& request) {
    // A window of its own, never the main one. Its label has no grant: whatever document it shows
    // gets no command and no event.
    auto* popup = new WebWindow(
        QStringLiteral("popup-%1").arg(++pop_ups_), profile_, dispatcher_,
        [this](std::function<void()> fn) { post(std::move(fn)); }, bridge_script());
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(QStringLiteral("Varnel Tavo"));
    const QRect asked = request.requestedGeometry();
    popup->resize(asked.width() >= 200 && asked.height() >= 150 ? asked.size() : QSize(1024, 720));
    QWebEnginePage* page = popup->view()->page();
    connect(page, &QWebEnginePage::titleChanged, popup, [popup](const QString& title) {
      popup->setWindowTitle(title.isEmpty() ? QStringLiteral("Varnel Tavo") : title);
    });
    connect(page, &QWebEnginePage::windowCloseRequested, popup, &QWidget::close);
    open_pop_ups_of(*popup);
    request.openIn(page);
    popup->show();
    std::erase_if(other_windows_, [](const QPointer<WebWindow>& w) { return w.isNull(); });
    other_windows_.emplace_back(popup);
  };
}

std::optional<std::string> Shell::main_window_url_now() const {
  if (!main_) return std::nullopt;
  const QUrl url = main_->view()->url();
  if (url.isEmpty()) return std::nullopt;
  std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  // The error page stands for the address that failed: the supervisor still moves a window whose
  // internal server failed to the cloud, or back to the status page.
  if (!error_for_.empty() && text.starts_with(std::string(kErrorPage) + "?")) return error_for_;
  return text;
}

void Shell::show_error_page(const QWebEngineLoadingInfo& info) {
  if (!main_ || info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
  // An aborted load (answered 204, turned into a download, stopped, or replaced by the next one)
  // leaves nothing to explain; an HTTP error status shows the server's own page.
  constexpr int kAborted = -3;
  const auto domain = info.errorDomain();
  if (info.errorCode() == kAborted || domain == QWebEngineLoadingInfo::NoErrorDomain ||
      domain == QWebEngineLoadingInfo::HttpStatusCodeDomain)
    return;
  const QString scheme = info.url().scheme();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return;
  const std::string failed = info.url().toString(QUrl::FullyEncoded).toStdString();
  log_line("a página não carregou (" + scheme.toStdString() + "://" + url_host(failed).value_or("") +
           "): " + info.errorString().toStdString() + " (" + std::to_string(info.errorCode()) + ")");
  QByteArray target = QByteArray(kErrorPage) +
                      "?u=" + QUrl::toPercentEncoding(QString::fromStdString(failed)) +
                      "&c=" + QByteArray::number(info.errorCode());
  if (domain == QWebEngineLoadingInfo::CertificateErrorDomain) target += "&d=certificado";
  error_for_ = failed;
  main_->navigate(QUrl::fromEncoded(target));
}

std::expected<void, std::string> Shell::create_tray() {
  menu_ = new QMenu();
  struct Item {
    const char* id;
    QString text;
  } items[] = {
      {"open", QStringLiteral("Abrir Varnel Tavo")},
      {"retry", QStringLiteral("Verificar a conexão agora")},
      {"toast", QStringLiteral("Ir para o aviso")},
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
  // Only the minimized bit is cleared, so a window that was maximized before being minimized comes
  // back maximized.
  if (main_->isMinimized()) main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  main_->raise();
  main_->activateWindow();
}

void Shell::tray_menu(const QString& id) {
  if (id == QLatin1String("open")) {
    show_main_window();
  } else if (id == QLatin1String("retry")) {
    shared_.wake.notify();
  } else if (id == QLatin1String("toast")) {
    if (on_focus_toast) on_focus_toast();
  } else if (id == QLatin1String("dismiss")) {
    if (on_dismiss_notifications) on_dismiss_notifications();
  } else if (id == QLatin1String("quit")) {
    QApplication::exit(0);
  }
}

asio::awaitable<std::optional<std::string>> Shell::main_window_url() {
  auto read = [this] { return main_window_url_now(); };
  std::optional<std::string> none;
  // Two optionals nest here: the outer one, inside on_ui, says whether the UI thread answered, the
  // inner one whether there is an address. The caller sees none in both cases.
  co_return co_await on_ui<std::optional<std::string>>(std::move(read), std::move(none));
}

asio::awaitable<bool> Shell::navigate_main_window(std::string url) {
  // The lambda is named first: written inside the co_await, GCC 12 destroys it (and the URL it
  // owns) twice.
  auto load = [this, url = std::move(url)] { return load_in_main_window(url); };
  co_return co_await on_ui<bool>(std::move(load), false);
}

// Must run on the UI thread: UI commands call it directly, tasks through navigate_main_window.
// True means the navigation was handed to the window, not that the page has loaded.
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
  // close() goes through the window's close request, so the main window is hidden here, not
  // destroyed.
  if (main_ && main_->label() == label) main_->close();
  for (auto& w : other_windows_)
    if (w && w->label() == label) w->close();
}

void Shell::set_tray_tooltip(std::string text) {
  post([this, text = std::move(text)] {
    if (tray_) tray_->setToolTip(QString::fromStdString(text));
  });
}

void Shell::set_tray_state(std::string state) {
  post([this, state = std::move(state)] {
    const QString overlay = tray_overlay_name(state);
    if (!tray_ || overlay == tray_overlay_) return;
    tray_overlay_ = overlay;
    auto made = tray_icons_.find(overlay);
    if (made == tray_icons_.end())
      made = tray_icons_.emplace(overlay, tray_icon_with_overlay(QApplication::windowIcon(), overlay)).first;
    const QIcon& icon = made->second;
    tray_->setIcon(icon);
    if (tray_record_for_test.empty()) return;
    (void)icon.pixmap(64).save(QString::fromStdString(path_text(tray_record_for_test / "tray-icon.png")));
    std::ofstream name(tray_record_for_test / "tray-icon.txt", std::ios::trunc);
    name << overlay.toStdString();
  });
}

void Shell::notice(std::string title, std::string body) {
  post([this, title = std::move(title), body = std::move(body)]() mutable {
    if (on_notice) on_notice(std::move(title), std::move(body));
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
    // The marker stays empty, since only its existence is tested at the next start. If it cannot
    // be created the call fails, although the cache, visited links and cookies have already been
    // told to clear.
    if (!marker) return std::unexpected("não foi possível marcar os dados do navegador para limpeza");
    return {};
  };
  Result closing = std::unexpected("o programa está encerrando");
  co_return co_await on_ui<Result>(std::move(clear), std::move(closing));
}

WebWindow* Shell::main_with_company_page() const {
  if (!main_ || !main_->bridge()->company_document_current()) return nullptr;
  // The document that registered may already have been replaced by one that has not registered
  // yet; once replaced, the window reports the new document's address.
  const std::string url = main_->view()->url().toString(QUrl::FullyEncoded).toStdString();
  return classify_page(url) == PageKind::Company ? main_.data() : nullptr;
}

void Shell::post_to_main_window(std::string script) {
  post([this, script = QString::fromStdString(script)] {
    // What the script carries (an update's error text) is for the company's page only.
    if (WebWindow* w = main_with_company_page()) w->view()->page()->runJavaScript(script);
  });
}

void Shell::restart() {
  post([this] {
    // Set before leaving the event loop, so that whoever regains control after it can read
    // restart_requested().
    restart_requested_ = true;
    QApplication::exit(0);
  });
}

}  // namespace tavo

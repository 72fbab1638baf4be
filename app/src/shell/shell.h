// The windowed shell: main window, tray icon, page bridge events, and the ports for tasks (the shell
// port, the toast windows' port).
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "app/src/core/shell_port.h"
#include "app/src/notifications/toast_port.h"
#include "app/src/page/client_commands.h"
#include "app/src/shell/web_window.h"
#include "common/runtime/oneshot.h"

class QMenu;
class QSystemTrayIcon;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineProfile;

namespace tavo {

struct SharedState;

class Shell final : public QObject, public ShellPort, public ToastPort, public UiWindows {
  Q_OBJECT
 public:
  // `webview_dir` holds the main profile's storage; `shared` and `dispatcher` outlive the shell.
  Shell(SharedState& shared, const Dispatcher& dispatcher, std::filesystem::path webview_dir);
  ~Shell() override;

  // Setup steps: the main window with the status page, and the tray icon with its menu.
  [[nodiscard]] std::expected<void, std::string> create_main_window(bool visible);
  [[nodiscard]] std::expected<void, std::string> create_tray();
  // The main window's address right now (UI thread); none without a main window.
  [[nodiscard]] std::optional<std::string> main_window_url_now() const;

  // Shows, restores and focuses the main window; nothing when it does not exist.
  void show_main_window();
  // Runs a tray menu item by its identifier; unknown identifiers are ignored.
  void tray_menu(const QString& id);
  // Runs `fn` on the UI thread later. Callable from any thread.
  void post(std::function<void()> fn);

  [[nodiscard]] bool restart_requested() const { return restart_requested_; }

  // Test seams, reached only through the instance socket of a client started for tests.
  void open_window_for_test(const QString& label, const QUrl& url);
  void close_window_for_test(const QString& label);

  // ShellPort, for tasks on the run time.
  asio::awaitable<std::optional<std::string>> main_window_url() override;
  asio::awaitable<bool> navigate_main_window(std::string url) override;
  void set_tray_tooltip(std::string text) override;
  void set_tray_state(std::string state) override;
  void notice(std::string title, std::string body) override;
  void emit(std::string event, json::Value payload) override;
  asio::awaitable<std::expected<void, std::string>> clear_browsing_data() override;
  void restart() override;
  void post_to_main_window(std::string script) override;

  // ToastPort, for the toast manager's tasks (toast_windows.cpp).
  asio::awaitable<MainWindowState> main_window_state() override;
  asio::awaitable<void> bring_main_window_to_front() override;
  asio::awaitable<WindowResult> run_in_main_window(std::string script) override;
  asio::awaitable<bool> window_exists(std::string label) override;
  asio::awaitable<WindowResult> create_toast_window(std::string label) override;
  asio::awaitable<std::optional<WindowResult>> run_in_window(std::string label, std::string script) override;
  asio::awaitable<WindowResult> show_window_inactive(std::string label) override;
  asio::awaitable<WindowResult> hide_window(std::string label) override;
  asio::awaitable<WindowResult> move_window(std::string label, std::int32_t x, std::int32_t y) override;
  asio::awaitable<std::optional<WorkArea>> toast_work_area() override;
  // Activates a shown toast window and puts the keyboard on its first control (the page's
  // focusToast); an error when it is not shown.
  asio::awaitable<WindowResult> focus_toast_window(std::string label);

  // UiWindows, for UI commands.
  bool load_in_main_window(const std::string& url) override;

  // A notice toast; set once the toast manager exists.
  std::function<void(std::string title, std::string body)> on_notice;
  // Test runs: the tray icon is also written there as tray-icon.png, its overlay name in
  // tray-icon.txt, since a bare X server has no tray host to look at.
  std::filesystem::path tray_record_for_test;
  // "dismiss" of the tray menu; set once the toast manager exists.
  std::function<void()> on_dismiss_notifications;
  // "toast" of the tray menu ("Ir para o aviso"); set once the toast manager exists.
  std::function<void()> on_focus_toast;
  // A close request (Alt+F4) on a toast window, which stays open until the toast manager hides it.
  std::function<void(std::string label)> on_toast_close_request;
  // A download ended: the notice's title and text, and the folder a click on it opens (none after a
  // failure). Set once the toast manager exists.
  std::function<void(std::string title, std::string body, std::optional<std::filesystem::path> folder)>
      on_download_notice;

 private:
  // Runs `fn` on the UI thread and awaits its value; `fallback` when the closure is dropped unrun
  // (the program is ending).
  template <typename T, typename F>
  asio::awaitable<T> on_ui(F fn, T fallback);
  [[nodiscard]] QString bridge_script() const;
  // The main window while it shows a registered company document (UI thread); else null.
  [[nodiscard]] WebWindow* main_with_company_page() const;
  [[nodiscard]] WebWindow* toast(const std::string& label) const;
  [[nodiscard]] std::expected<void, std::string> create_toast_window_now(const std::string& label);
  // Lets go of a toast window that stayed hidden since its timer started (toast_windows.cpp).
  void discard_hidden_toast(const std::string& label);
  // A download a page started: saved in the download folder when a company page of a client window
  // asked for it, else refused.
  void start_download(QWebEngineDownloadRequest* download);
  [[nodiscard]] WebWindow* window_of(const QWebEnginePage* page) const;
  // A load of the main window that failed: the client's own error page instead of the engine's.
  void show_error_page(const QWebEngineLoadingInfo& info);
  // The company's pop-ups of `window`'s pages open in client windows of their own.
  void open_pop_ups_of(WebWindow& window);

  SharedState& shared_;
  const Dispatcher& dispatcher_;
  std::filesystem::path webview_dir_;
  QWebEngineProfile* profile_ = nullptr;
  QPointer<WebWindow> main_;
  std::vector<QPointer<WebWindow>> other_windows_;
  int pop_ups_ = 0;  // numbers the pop-up windows' labels
  // The address whose failed load the error page stands for, reported as the main window's address
  // while it shows that page.
  std::string error_for_;
  // Created on first use; one left hidden for a while goes, and the next toast makes it again.
  std::map<std::string, QPointer<WebWindow>> toasts_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QString tray_overlay_;
  // One icon made per overlay, kept: the state can change every few seconds for hours, and each
  // new icon's pixmaps stayed behind in the process (about 17 KiB a change).
  std::map<QString, QIcon> tray_icons_;
  bool restart_requested_ = false;
};

template <typename T, typename F>
asio::awaitable<T> Shell::on_ui(F fn, T fallback) {
  auto [sender, receiver] = rt::make_oneshot<T>(co_await asio::this_coro::executor);
  auto shared_sender = std::make_shared<rt::OneShotSender<T>>(std::move(sender));
  post([shared_sender, fn = std::move(fn)]() mutable { shared_sender->send(fn()); });
  auto value = co_await receiver.receive();
  co_return value ? std::move(*value) : std::move(fallback);
}

// Storage of the main profile below `webview_dir`. A clear requested by the previous run (the
// profile's files cannot go while the browser holds them) happens here, before the profile opens.
void prepare_webview_storage(const std::filesystem::path& webview_dir);

}  // namespace tavo

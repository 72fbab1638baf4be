// VarnelTavo: process entry, single instance, setup in its fixed order, then the event loop.
#include <QApplication>
#include <QIcon>
#include <QProcess>
#include <QUrl>

#include <QtGlobal>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/connection/supervisor.h"
#include "app/src/connection/system_deps.h"
#include "app/src/connection/watchdog.h"
#include "app/src/core/command_line.h"
#include "app/src/core/policy.h"
#include "app/src/core/state.h"
#include "app/src/device/vault.h"
#include "app/src/diagnostics/diagnostics.h"
#include "app/src/diagnostics/mic_consent.h"
#include "app/src/helper_link/helper_client.h"
#include "app/src/notifications/notifications.h"
#include "app/src/page/browser_args.h"
#include "app/src/page/client_commands.h"
#include "app/src/page/external_link.h"
#include "app/src/page/page_commands.h"
#include "app/src/shell/shell.h"
#include "app/src/shell/single_instance.h"
#include "app/src/update/update_commands.h"
#include "common/logs.h"
#include "common/paths.h"
#include "common/runtime/task_mutex.h"

namespace tavo {
namespace {

// The async run time: an io_context on a couple of threads. At the end its threads stop first;
// the io_context itself goes last, after the shell and the shared state were released by their
// other owners, destroying the suspended tasks that still hold them (and the channels inside
// them) while its services still exist.
class RunTime {
 public:
  explicit RunTime(unsigned threads) : blocking_(4), work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunTime() { stop_threads(); }
  void stop_threads() {
    // The blocking pool first: a call still in libcurl or libsecret finishes (each has its own
    // time-out) and its result is dropped.
    blocking_.stop();
    blocking_.join();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // For calls that block: libcurl transfers, the credential store, name lookups.
  asio::any_io_executor blocking() { return blocking_.get_executor(); }

 private:
  // Destroyed in reverse: the pool's abandoned calls go while the io_context they resume on exists.
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

bool has_minimized_flag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == AUTOSTART_ARGUMENT) return true;
  return false;
}

// Qt's own argument list: the program, then, after the marker Qt WebEngine looks for, the browser
// switches and any extra Chromium flags a developer put in QTWEBENGINE_CHROMIUM_FLAGS (with that
// variable set Qt would drop the arguments, ours included).
std::vector<std::string> qt_arguments(const char* program, const std::string& args) {
  std::vector<std::string> out = {program, "--webEngineArgs"};
  for (auto& s : split_browser_args(args)) out.push_back(std::move(s));
  if (const char* extra = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
    for (auto& s : split_browser_args(extra)) out.push_back(std::move(s));
  }
  return out;
}

// The updater's world. Tests and the demo send its connections to the stand-in server, whose
// certificate comes from the internal CA; packages must still carry the build key's signature.
UpdateDeps update_deps(SharedState& shared, Shell& shell, HelperLink& helper,
                       asio::any_io_executor blocking) {
  UpdaterConfig config = UpdaterConfig::product();
  if (auto e = env_text("TAVO_UPDATE_CONNECT_TO_FOR_TEST")) {
    config.target.plain_connect_to_for_test = *e;
    config.target.plain_extra_root_for_test = std::string(build::INTERNAL_CA_PEM);
  }
  return UpdateDeps{
      .shared = shared,
      .shell = shell,
      .helper = helper,
      .blocking = std::move(blocking),
      .make_updater = [config] { return build_updater(config); },
      .log = [](std::string_view line) { log_line(line); },
      // The installer runs on its own: the client leaves with status 0 so it can be replaced.
      .end_process =
          [&shell] {
            shell.post([] { QApplication::exit(0); });
            return true;
          },
  };
}

struct Outcome {
  int status = 0;
  bool restart = false;
  QString program;
};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// "--check-helper": one ping over the helper's endpoint, as the running client sends it.
int check_helper() {
  std::string endpoint(PIPE_NAME);
  if (auto e = env_text("TAVO_HELPER_ENDPOINT_FOR_TEST")) endpoint = *e;
  asio::io_context io;
  const std::shared_ptr<HelperLink> link = make_helper_link(endpoint);
  std::expected<Response, std::string> reply = std::unexpected(std::string("sem resposta"));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reply = co_await link->call(Request::ping()); }, asio::detached);
  io.run();
  if (reply && reply->ok) {
    std::fputs((reply->message + "\n").c_str(), stdout);
    return 0;
  }
  const std::string why = reply ? reply->message : reply.error();
  // A refused caller gets no reply at all, which the link reports as a reply that ended at once.
  std::fputs(
      ("O serviço auxiliar não atendeu este cliente (ele só atende o cliente instalado na sua pasta): " +
       why + "\n")
          .c_str(),
      stderr);
  return 1;
}

// While the application object opens the screen, Qt's complaints about its platform plugin become
// the one line of display_failed_text: a fatal one ends the process with status 1, not an abort.
QtMessageHandler previous_handler = nullptr;
void opening_display_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    log_line("erro fatal: " + message.toStdString());
    std::fputs(display_failed_text(env_value).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  if (context.category != nullptr && std::string_view(context.category).starts_with("qt.qpa")) return;
  if (previous_handler != nullptr) previous_handler(type, context, message);
}

// Setup and the event loop; the application object lives only inside.
Outcome run_client(SingleInstance& instance, int argc, char** argv) {
  const bool minimized = has_minimized_flag(argc, argv);

  // Setup 1-2: the policy and the browser switches, which Chromium reads from the arguments.
  const Policy policy = load_policy();
  const std::string webview_args = browser_args(policy);
  std::vector<std::string> qt_args = qt_arguments(argv[0], webview_args);
  // Taken into the arguments above; a restart puts it back for the next run.
  const std::optional<std::string> developer_flags = env_text("QTWEBENGINE_CHROMIUM_FLAGS");
  qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  struct RestoreFlags {
    const std::optional<std::string>& flags;
    ~RestoreFlags() {
      if (flags) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(*flags));
    }
  } restore_flags{developer_flags};
  std::vector<char*> qt_argv;
  for (auto& a : qt_args) qt_argv.push_back(a.data());
  qt_argv.push_back(nullptr);
  int qt_argc = static_cast<int>(qt_args.size());

  choose_scene_graph(qt_args);
  previous_handler = qInstallMessageHandler(opening_display_handler);
  QApplication app(qt_argc, qt_argv.data());
  qInstallMessageHandler(previous_handler);
  QApplication::setApplicationName(QStringLiteral("Varnel Tavo"));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/varnel-tavo.png")));

  RunTime runtime(2);
  auto autostart = make_system_autostart(QCoreApplication::applicationFilePath().toStdString());
  // Setup 4: the shared state (the toast manager of setup 3 joins with its own module).
  auto shared = std::make_shared<SharedState>(policy, runtime.executor());
  Dispatcher dispatcher(runtime.executor());
  auto shell = std::make_shared<Shell>(*shared, dispatcher, log_dir().parent_path() / "webview");
  // The helper's endpoint; tests and side-by-side runs name their own.
  std::string helper_endpoint(PIPE_NAME);
  if (auto e = env_text("TAVO_HELPER_ENDPOINT_FOR_TEST")) helper_endpoint = *e;
  std::shared_ptr<HelperLink> helper = make_helper_link(helper_endpoint);
  std::shared_ptr<Vault> vault = make_platform_vault();
  // The supervisor's and the watchdog's world: network, helper, vault, server, clock, and the
  // enrollment lock that the enrollment commands share with the supervisor.
  auto world = std::make_shared<SystemSupervisorDeps>(policy, helper, vault, runtime.blocking());
  register_client_commands(
      dispatcher, ClientCommandDeps{*shared, *autostart, *shell, *shell, *helper, *vault, runtime.blocking(),
                                    world->enrollment_lock(), *world});
  // Setup 3: the toast manager. Its windows share the process's browser switches and the main profile.
  auto notifications = std::make_shared<Notifications>(runtime.executor(), shell, make_system_toast_clock(),
                                                       [](std::string_view m) { log_line(m); });
  register_notification_commands(dispatcher, notifications);
  // The shell keeps only weak references: the manager holds the shell.
  std::weak_ptr<Notifications> weak_notifications = notifications;
  shell->on_dismiss_notifications = [weak_notifications, executor = runtime.executor()] {
    if (auto n = weak_notifications.lock())
      asio::co_spawn(
          asio::make_strand(executor), [n]() -> asio::awaitable<void> { co_await n->dismiss_all(); },
          asio::detached);
  };
  // "Ir para o aviso": the newest toast on screen gets the keyboard.
  shell->on_focus_toast = [weak_notifications, executor = runtime.executor(), port = shell.get()] {
    if (auto n = weak_notifications.lock())
      asio::co_spawn(
          asio::make_strand(executor),
          [n, port]() -> asio::awaitable<void> {
            if (auto label = n->newest_shown()) (void)co_await port->focus_toast_window(std::move(*label));
          },
          asio::detached);
  };
  shell->on_notice = [weak_notifications, executor = runtime.executor()](std::string title,
                                                                         std::string body) {
    if (auto n = weak_notifications.lock())
      asio::co_spawn(
          asio::make_strand(executor),
          [n, title = std::move(title), body = std::move(body)]() mutable -> asio::awaitable<void> {
            (void)co_await n->notify(std::move(title), std::move(body), std::nullopt, std::nullopt);
          },
          asio::detached);
  };
  shell->on_toast_close_request = [weak_notifications, executor = runtime.executor()](std::string label) {
    if (auto n = weak_notifications.lock())
      asio::co_spawn(
          asio::make_strand(executor),
          [n, label = std::move(label)]() -> asio::awaitable<void> { (void)co_await n->end_toast(label); },
          asio::detached);
  };
  shell->on_download_notice = [weak_notifications, executor = runtime.executor()](
                                  std::string title, std::string body,
                                  std::optional<std::filesystem::path> folder) {
    auto n = weak_notifications.lock();
    if (!n) return;
    std::function<void()> open;
    if (folder)
      open = [folder = *folder] {
        if (auto opened = open_folder(folder); !opened)
          log_line("pasta de downloads não aberta: " + opened.error());
      };
    asio::co_spawn(
        asio::make_strand(executor),
        [n, title = std::move(title), body = std::move(body),
         open = std::move(open)]() -> asio::awaitable<void> {
          std::string t = title;
          std::string b = body;
          std::function<void()> o = open;
          (void)co_await n->client_notice(std::move(t), std::move(b), std::move(o));
        },
        asio::detached);
  };
  register_update_commands(dispatcher, update_deps(*shared, *shell, *helper, runtime.blocking()));
  register_diagnostics_commands(
      dispatcher, DiagnosticsDeps{.world = *world,
                                  .enable_tunnel = policy.enable_tunnel,
                                  .env = [](const char* name) -> std::optional<std::string> {
                                    const char* v = std::getenv(name);
                                    return v ? std::optional<std::string>(v) : std::nullopt;
                                  },
                                  .log_dir = log_dir(),
                                  .microphone_consent = [] { return microphone_consent_value(); }});

  // Tests drive the tray menu and window closing through the instance socket; a bare X server
  // has no tray host or window manager to click on.
  const bool control_for_test = qEnvironmentVariableIsSet("TAVO_CONTROL_FOR_TEST");
  if (control_for_test) shell->tray_record_for_test = log_dir();
  (void)instance.listen([&shell, control_for_test](const QByteArray& message) {
    if (message == "show") {
      shell->show_main_window();
    } else if (message == "toast") {
      shell->tray_menu(QStringLiteral("toast"));
    } else if (control_for_test && message.startsWith("menu ")) {
      shell->tray_menu(QString::fromUtf8(message.mid(5)));
    } else if (control_for_test && message.startsWith("close ")) {
      shell->close_window_for_test(QString::fromUtf8(message.mid(6)));
    } else if (control_for_test && message.startsWith("navigate ")) {
      // As the supervisor and the watchdog do: the client itself navigates its main window.
      (void)shell->load_in_main_window(message.mid(9).toStdString());
    } else if (control_for_test && message.startsWith("window ")) {
      const QList<QByteArray> parts = message.split(' ');
      if (parts.size() == 3)
        shell->open_window_for_test(QString::fromUtf8(parts[1]), QUrl(QString::fromUtf8(parts[2])));
    }
  });

  // Setup 6-8: main window, its address, tray.
  if (auto created = shell->create_main_window(!minimized); !created) {
    log_line("erro fatal: " + created.error());
    return {};
  }
  shared->home_url.set(shell->main_window_url_now());
  if (auto tray = shell->create_tray(); !tray) {
    log_line("erro fatal: " + tray.error());
    return {};
  }
  // Setup 9: the toast expiry task.
  start_expiry_task(runtime.executor(), notifications);
  // Setup 10-11.
  apply_autostart(policy, *autostart);
  log_line(std::string("programa iniciado (versão ") + std::string(CLIENT_VERSION) +
           ", minimizado: " + (minimized ? "true" : "false") + ")");
  // Setup 12: the page watchdog, then the connection supervisor.
  start_page_watchdog(runtime.executor(), shell, shared, world);
  start_supervisor(runtime.executor(), shell, shared, world);

  Outcome outcome;
  outcome.status = QApplication::exec();
  outcome.program = QCoreApplication::applicationFilePath();

  // Tasks stop before the windows and state they use go away.
  runtime.stop_threads();
  outcome.restart = shell->restart_requested();
  shell.reset();
  shared.reset();
  return outcome;
}

int run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  switch (client_command(arguments)) {
    case ClientCommand::Version:
      std::fputs(client_version_text().c_str(), stdout);
      return 0;
    case ClientCommand::Help:
      std::fputs(client_help_text().c_str(), stdout);
      return 0;
    case ClientCommand::CheckHelper:
      return check_helper();
    case ClientCommand::Run:
      break;
  }
  if (auto missing = missing_display(env_value)) {
    std::fputs(missing->c_str(), stderr);
    return 1;
  }
  // 1. Single instance: a second start brings the first one's main window back and ends.
  SingleInstance instance(instance_key());
  if (!instance.error().empty()) {
    // Not taken for a running instance: no hand-over, the start fails and says why.
    log_line("erro fatal: " + instance.error());
    std::fputs(("Varnel Tavo: " + instance.error() + "\n").c_str(), stderr);
    return 1;
  }
  if (!instance.acquire()) {
    QCoreApplication app(argc, argv);
    (void)instance.send(wants_toast_focus(arguments) ? "toast" : "show", 5000);
    return 0;
  }
  const Outcome outcome = run_client(instance, argc, argv);
  // A restart starts the successor once this instance let go of everything it holds (the
  // instance lock and socket, the browser profile, the DevTools port).
  if (outcome.restart) {
    instance.release();
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QProcess::startDetached(outcome.program, args);
  }
  return outcome.status;
}

}  // namespace
}  // namespace tavo

// An exception out of run is a fault: std::terminate reports it, as it should.
int main(int argc, char** argv) { return tavo::run(argc, argv); }  // NOLINT(bugprone-exception-escape)

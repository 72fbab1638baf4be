// Small page commands: state, retry, opening the system or an outside link, log, autostart, watchdog.
#include "app/src/page/client_commands.h"

#include "app/src/connection/watchdog.h"
#include "app/src/core/url.h"
#include "app/src/device/enrollment.h"
#include "app/src/page/external_link.h"
#include "app/src/page/forget_device.h"
#include "common/logs.h"
#include "common/runtime/blocking.h"
#include "common/text.h"

namespace tavo {

void open_system(SharedState& shared, UiWindows& windows) {
  const ConnState state = shared.status.get().state;
  const std::string target = system_url(shared.policy, state);
  if (!parse_absolute_url(target)) return;
  if (windows.load_in_main_window(target)) page_opened(shared);
}

void register_client_commands(Dispatcher& d, ClientCommandDeps deps) {
  SharedState& shared = deps.shared;
  Autostart& autostart = deps.autostart;
  UiWindows& windows = deps.windows;
  ShellPort& shell = deps.shell;
  HelperLink& helper = deps.helper;
  Vault& vault = deps.vault;
  asio::any_io_executor blocking = deps.blocking;
  rt::TaskMutex& enrollment_lock = deps.enrollment_lock;

  d.set_ui_body("get_state", [&shared](const Caller&, const json::Value&) -> CommandResult {
    return shared.status.get().to_json();
  });
  d.set_ui_body("retry_now", [&shared](const Caller&, const json::Value&) -> CommandResult {
    shared.wake.notify();
    return nullptr;
  });
  d.set_ui_body("open_system", [&shared, &windows](const Caller&, const json::Value&) -> CommandResult {
    open_system(shared, windows);
    return nullptr;
  });
  d.set_ui_body("open_external", [](const Caller&, const json::Value& args) -> CommandResult {
    auto opened = open_external(args.at("url").get<std::string>());
    if (!opened) return std::unexpected(opened.error());
    return nullptr;
  });
  d.set_ui_body("front_log", [](const Caller&, const json::Value& args) -> CommandResult {
    // A page's message is kept to a readable length; its control characters are escaped by the log.
    const auto& message = args.at("message").get_ref<const std::string&>();
    const std::string_view kept = text::cut_code_points(message, FRONT_LOG_MAX_CHARS);
    log_line("[página] " + std::string(kept) + (kept.size() < message.size() ? "…" : ""));
    return nullptr;
  });
  d.set_ui_body("set_autostart",
                [&shared, &autostart](const Caller&, const json::Value& args) -> CommandResult {
                  auto changed = set_autostart(shared.policy, autostart, args.at("enabled").get<bool>());
                  if (!changed) return std::unexpected(changed.error());
                  return nullptr;
                });
  d.set_ui_body("autostart_enabled", [&autostart](const Caller&, const json::Value&) -> CommandResult {
    return autostart_enabled(autostart);
  });
  d.set_ui_body("page_alive", [&shared](const Caller&, const json::Value&) -> CommandResult {
    page_alive(shared);
    return nullptr;
  });
  d.set_task_body("restart_app",
                  [&shell, &world = deps.world](Caller, json::Value) -> asio::awaitable<CommandResult> {
                    co_await restart_app(shell, world);
                    co_return nullptr;
                  });

  d.set_task_body(
      "prepare_enrollment",
      [&vault, blocking, &enrollment_lock](Caller, json::Value) -> asio::awaitable<CommandResult> {
        auto held = co_await enrollment_lock.lock();
        co_return co_await rt::run_blocking(blocking, [&vault] { return prepare_enrollment(vault); });
      });
  d.set_task_body("store_enrollment",
                  [&vault, &shared, blocking, &enrollment_lock](
                      Caller, json::Value args) -> asio::awaitable<CommandResult> {
                    auto held = co_await enrollment_lock.lock();
                    auto stored = co_await rt::run_blocking(blocking, [&vault, &shared, &args] {
                      return store_enrollment(vault, args.at("token").get<std::string>(), args.at("config"),
                                              shared.wake);
                    });
                    if (!stored) co_return std::unexpected(stored.error());
                    co_return nullptr;
                  });
  d.set_task_body("forget_device",
                  [&shared, &vault, &helper, blocking, &enrollment_lock](
                      Caller, json::Value) -> asio::awaitable<CommandResult> {
                    ForgetContext context{vault, helper, shared.wake, blocking, enrollment_lock};
                    co_await forget_device(shared.policy, context);
                    co_return nullptr;
                  });
}

}  // namespace tavo
